// A progress pop-out's theme: the saved one, then each theme the main window applies; a theme
// told by the main window is newer than the pop-out's own load.
import { afterEach, expect, it } from "vitest";
import { followTheme } from "../src/lib/theme";
import type { Settings } from "../src/lib/types";

const root = () => document.documentElement.getAttribute("data-theme");
// Resolves at the next change of the root element's theme attribute.
const nextChange = () =>
  new Promise<void>((resolve) => {
    const o = new MutationObserver(() => {
      o.disconnect();
      resolve();
    });
    o.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
  });
// What the main window's applyTheme sends, from another page's channel.
const mainWindowSays = (theme: string) => {
  const c = new BroadcastChannel("ovik-theme");
  c.postMessage(theme);
  c.close();
};
const settings = (theme: Settings["theme"]) => ({ theme }) as Settings;

let stop = () => {};
afterEach(() => {
  stop();
  document.documentElement.removeAttribute("data-theme");
});

it("takes the saved theme, then follows the main window, to the system's theme too", async () => {
  const loaded = nextChange();
  stop = followTheme(async () => settings("light"));
  await loaded;
  expect(root()).toBe("light");
  for (const [told, attribute] of [
    ["dark", "dark"],
    ["system", null],
  ]) {
    const changed = nextChange();
    mainWindowSays(told!);
    await changed;
    expect(root()).toBe(attribute);
  }
});

it("keeps what the main window told over a load that answers later, and ignores anything else", async () => {
  let answer: (s: Settings) => void = () => {};
  const load = new Promise<Settings>((resolve) => (answer = resolve));
  stop = followTheme(() => load);
  const changed = nextChange();
  mainWindowSays("not a theme");
  mainWindowSays("dark");
  await changed;
  expect(root()).toBe("dark");
  answer(settings("light"));
  await load;
  await Promise.resolve();
  expect(root()).toBe("dark");
});
