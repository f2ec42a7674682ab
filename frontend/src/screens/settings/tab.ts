// What the settings dialog hands every tab body.
import type { Category, SettingsPatch } from "../../lib/types";
import type { Working } from "./model";

export interface TabProps {
  work: Working;
  /** Changes fields of the working copy's settings. */
  change: (patch: SettingsPatch) => void;
  /** Changes the texts edited beside the settings. */
  edit: (w: Partial<Omit<Working, "settings">>) => void;
  categories: Category[];
  /** Opens the category editor on a category, or on a new one with "new". */
  editCategory: (c: Category | "new") => void;
}
