// The General tab's tray hint against the simulated core, whose panel the test takes away and
// brings back.
import { act } from "react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { mount } from "./mount";
import type { Api } from "../src/lib/api";
import type { TrayStatus } from "../src/lib/types";
import { GeneralTab } from "../src/screens/settings/GeneralTab";
import { workingOf } from "../src/screens/settings/model";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
vi.setConfig({ testTimeout: 30_000 });

const NO_TRAY = "This desktop shows no tray icon, so the window is minimised instead.";
const WITH_TRAY = "Quit from the tray icon's menu.";

let fake: Api;
const panel = () => (window as unknown as { __fake: { setTray(shown: boolean): void } }).__fake;
beforeAll(async () => {
  fake = await (await import("../src/lib/api")).getApi();
});

async function mountTab() {
  const settings = await fake.settings();
  await mount(
    <GeneralTab work={workingOf(settings)} change={() => {}} edit={() => {}} categories={[]} editCategory={() => {}} />,
  );
}
const text = () => document.body.textContent ?? "";

describe("the tray hint", () => {
  it("follows the desktop's panel as it goes and comes back", async () => {
    await mountTab();
    expect(text()).toContain(WITH_TRAY);
    await act(async () => panel().setTray(false));
    expect(text()).toContain(NO_TRAY);
    expect(text()).not.toContain(WITH_TRAY);
    await act(async () => panel().setTray(true));
    expect(text()).toContain(WITH_TRAY);
    expect(text()).not.toContain(NO_TRAY);
  });

  it("keeps a change heard before the first answer over that older answer", async () => {
    let answer!: (t: TrayStatus) => void;
    vi.spyOn(fake, "trayStatus").mockReturnValueOnce(new Promise((r) => (answer = r)));
    await mountTab();
    await act(async () => panel().setTray(false));
    await act(async () => answer({ shown: true }));
    expect(text()).toContain(NO_TRAY);
    await act(async () => panel().setTray(true));
  });
});
