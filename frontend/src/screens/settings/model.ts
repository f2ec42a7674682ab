// The settings dialog's working copy: the loaded settings plus the texts edited beside
// them, and the patch a save sends (only what this opening changed).
import type { ServerLimit, Settings, SettingsPatch } from "../../lib/types";

export interface Working {
  settings: Settings;
  fileTypesText: string;
  sitesText: string;
  connectionsText: string;
  rows: ServerLimit[];
}

export type TabId =
  "general" | "browser" | "connections" | "folders" | "scheduler" | "archives" | "automation" | "accounts" | "remote";

export const TAB_IDS: TabId[] = [
  "general",
  "browser",
  "connections",
  "folders",
  "scheduler",
  "archives",
  "automation",
  "accounts",
  "remote",
];

export const isTabId = (t: string | null | undefined): t is TabId => !!t && (TAB_IDS as string[]).includes(t);

/** Cuts a typed list at white space, commas and semicolons, dropping empty pieces. */
export function splitList(text: string): string[] {
  return text
    .split(/[\s,;]+/)
    .map((s) => s.trim())
    .filter(Boolean);
}

export function workingOf(s: Settings): Working {
  return {
    settings: s,
    fileTypesText: s.fileTypes.join(" "),
    sitesText: s.siteExceptions.join("\n"),
    connectionsText: String(s.connectionsPerDownload),
    rows: s.serverLimits.map((r) => ({ ...r })),
  };
}

export const CONNECTIONS_MESSAGE = "Connections per download must be a whole number from 1 to 32.";

/** Typing in a connections box keeps digits only, two at most. */
export const twoDigits = (t: string) => t.replace(/\D/g, "").slice(0, 2);

/**
 * The patch a save sends: every field of the working copy that differs from what this
 * opening loaded, so a save never writes back values that were changed elsewhere since.
 * An error text when the connections text doesn't pass.
 */
export function patchOf(loaded: Settings, w: Working): SettingsPatch | string {
  const n = w.connectionsText === "" ? 0 : Number(w.connectionsText);
  if (!Number.isInteger(n) || n < 1 || n > 32) return CONNECTIONS_MESSAGE;
  const full: Settings = {
    ...w.settings,
    connectionsPerDownload: n,
    fileTypes: splitList(w.fileTypesText),
    siteExceptions: splitList(w.sitesText),
    serverLimits: w.rows.filter((r) => r.host.trim() !== ""),
  };
  const patch: Record<string, unknown> = {};
  for (const k of Object.keys(full) as (keyof Settings)[])
    if (JSON.stringify(full[k]) !== JSON.stringify(loaded[k])) patch[k] = full[k];
  return patch as SettingsPatch;
}
