// Priority levels, the priority badge and the icon of a file by its category; the main
// window's table and the dialogs share them.
import { AppWindow, EighthNote, File, FileArchive, FileText, Film, type LucideIcon } from "lucide-react";
import type { Category } from "../../lib/types";

export const PRIORITIES = [
  { id: 2, name: "Highest" },
  { id: 1, name: "High" },
  { id: 0, name: "Normal" },
  { id: -1, name: "Low" },
  { id: -2, name: "Lowest" },
];

const CATEGORY_ICON: Record<string, LucideIcon> = {
  General: File,
  Compressed: FileArchive,
  Documents: FileText,
  Music: EighthNote,
  Video: Film,
  Programs: AppWindow,
};

export const categoryIcon = (name: string | undefined): LucideIcon => (name && CATEGORY_ICON[name]) || File;

export function fileIcon(name: string, categories: Category[]): LucideIcon {
  const dot = name.lastIndexOf(".");
  const ext = (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase();
  return categoryIcon(categories.find((c) => c.fileTypes.includes(ext))?.name);
}

export function PriorityMark({ priority }: { priority: number }) {
  const p = PRIORITIES.find((x) => x.id === priority);
  if (!p || priority === 0) return null;
  const high = priority > 0;
  return (
    <span
      title={`${p.name} priority`}
      className={`shrink-0 rounded-pill border px-3 text-xs font-medium leading-[16px] ${high ? "text-accent border-accent" : "text-muted border-line"}`}
    >
      {p.name}
    </span>
  );
}
