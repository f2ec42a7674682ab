// The updates section of the General tab against the simulated core (which offers 0.2.0 with
// ?update=1); answers it cannot give are put in by spies.
import { act } from "react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { mount } from "./mount";
import type { Api } from "../src/lib/api";
import { UpdatesSection } from "../src/screens/settings/UpdatesSection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
vi.setConfig({ testTimeout: 30_000 });

let fake: Api;
beforeAll(async () => {
  history.replaceState(null, "", "/?update=1");
  fake = await (await import("../src/lib/api")).getApi();
});

const text = () => document.body.textContent ?? "";
const button = (name: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === name)!;
const statuses = () => [...document.querySelectorAll('[role="status"]')].map((s) => s.textContent);
async function press(name: string) {
  await act(async () => button(name).click());
  await act(async () => {});
}

describe("updates section", () => {
  it("shows a newer version with its notes, line breaks kept, and no install outside the desktop", async () => {
    await mount(<UpdatesSection autoCheck onAutoCheck={() => {}} />, { settle: false });
    expect(text()).not.toContain("Version");
    await press("Check now");
    expect(statuses()[0]).toContain("Version 0.2.0 is ready (you have 0.1.0).");
    const notes = [...document.querySelectorAll("p")].find((p) => p.textContent?.startsWith("Scheduler"))!;
    expect(notes.textContent).toBe(
      "Scheduler, proxy support and a tray icon.\nFixes a crash when a server sends no file name.",
    );
    expect(notes.className).toContain("whitespace-pre-line");
    expect(text()).toContain("Downloads pause for the restart and pick up where they were.");
    expect(button("Install and restart").disabled).toBe(true);
  });

  it.each([
    [{ configured: true, current: "0.1.0" }, "You have the latest version (0.1.0)."],
    [{ configured: false, current: "0.1.0" }, "Updates aren't set up in this build."],
  ])("says when there is nothing newer (%j)", async (answer, sentence) => {
    vi.spyOn(fake, "updateCheck").mockResolvedValueOnce({ ...answer, version: null, notes: null, date: null });
    await mount(<UpdatesSection autoCheck onAutoCheck={() => {}} />, { settle: false });
    await press("Check now");
    expect(statuses()).toEqual([sentence]);
    expect(text()).not.toContain("Install and restart");
  });

  it("shows a failed check and a failed install, and stays busy while an install restarts", async () => {
    vi.spyOn(fake, "updateCheck").mockRejectedValueOnce({
      code: "network",
      message: "couldn't check for updates (refused)",
    });
    await mount(<UpdatesSection autoCheck onAutoCheck={() => {}} desktop />, { settle: false });
    await press("Check now");
    expect(text()).toContain("couldn't check for updates (refused)");

    await press("Check now");
    expect(text()).not.toContain("couldn't check");
    const install = vi.spyOn(fake, "updateInstall").mockRejectedValueOnce({
      code: "other",
      message: "The update didn't install: the signature doesn't match the update",
    });
    await press("Install and restart");
    expect(text()).toContain("The update didn't install: the signature doesn't match the update");
    expect(button("Install and restart").disabled).toBe(false);

    install.mockReturnValueOnce(new Promise(() => {})); // the application restarts instead of answering
    await press("Install and restart");
    expect(text()).not.toContain("didn't install");
    expect(button("Install and restart").disabled).toBe(true);
    expect(button("Check now").disabled).toBe(true);
  });

  const dailyBox = () => [...document.querySelectorAll("label")].find((l) => l.textContent?.includes("every day"))!;
  it("hands the daily check's box to the dialog's working copy", async () => {
    const onAutoCheck = vi.fn();
    await mount(<UpdatesSection autoCheck onAutoCheck={onAutoCheck} />);
    expect(dailyBox().querySelector("input")!.checked).toBe(true);
    await act(async () => dailyBox().click());
    expect(onAutoCheck).toHaveBeenCalledWith(false);
  });

  it("shows the daily check off, and why, in a build whose updates aren't set up", async () => {
    vi.spyOn(fake, "updateStatus").mockResolvedValueOnce({
      configured: false,
      current: "0.1.0",
      version: null,
      notes: null,
      date: null,
    });
    const onAutoCheck = vi.fn();
    await mount(<UpdatesSection autoCheck onAutoCheck={onAutoCheck} />);
    const input = dailyBox().querySelector("input")!;
    expect([input.checked, input.disabled]).toEqual([false, true]);
    expect(text()).toContain("Updates aren't set up in this build.");
    await act(async () => dailyBox().click());
    expect(onAutoCheck).not.toHaveBeenCalled();
  });
});
