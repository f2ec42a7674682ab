// The page's theme: the ?theme= parameter forces one (review and tests); otherwise the saved
// setting, where "system" leaves it to the desktop. The main window applies it and tells the
// other pages of the app (progress pop-outs), which follow it while they are open.
import { loadQuietly } from "./quietly";
import type { Settings } from "./types";

type Theme = Settings["theme"];

export const forcedTheme = new URLSearchParams(location.search).get("theme") ?? "";

const CHANNEL = "ovik-theme";
const THEMES: readonly string[] = ["system", "light", "dark"] satisfies Theme[];

function setRootTheme(theme: Theme) {
  if (theme === "system") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", theme);
}

/** In the main window: applies the saved theme and tells the pop-outs. */
export function applyTheme(theme: Theme | undefined) {
  if (forcedTheme || !theme) return;
  setRootTheme(theme);
  if (typeof BroadcastChannel === "undefined") return;
  const c = new BroadcastChannel(CHANNEL);
  c.postMessage(theme);
  c.close();
}

/** In a pop-out: the saved theme once, then each theme the main window applies, until the
 * returned function is called. A theme heard from the main window is newer than the load. */
export function followTheme(loadSaved: () => Promise<Settings>): () => void {
  if (forcedTheme) return () => {};
  let heard = false;
  const c = typeof BroadcastChannel === "undefined" ? null : new BroadcastChannel(CHANNEL);
  if (c)
    c.onmessage = (e: MessageEvent<unknown>) => {
      if (typeof e.data !== "string" || !THEMES.includes(e.data)) return;
      heard = true;
      setRootTheme(e.data as Theme);
    };
  void loadQuietly(loadSaved, (s) => {
    if (!heard) setRootTheme(s.theme);
  });
  return () => c?.close();
}
