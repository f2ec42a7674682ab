// The page's theme: the ?theme= parameter forces one (review and tests); otherwise the saved
// setting, where "system" leaves it to the desktop.
import type { Settings } from "./types";

export const forcedTheme = new URLSearchParams(location.search).get("theme") ?? "";

export function applyTheme(theme: Settings["theme"] | undefined) {
  if (forcedTheme || !theme) return;
  if (theme === "system") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", theme);
}
