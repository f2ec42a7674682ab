// Finish notices: one toast for a package once all its files are done, the finished dialog for a
// download of its own, also when files finish before the window's list holds them.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DownloadList } from "../src/lib/downloadList";
import { notify } from "../src/lib/notify";
import { FAILURE_GAP_MS, useFinishNotices } from "../src/screens/main/useFinishNotices";
import { modalOpened } from "../src/ui/overlays";

vi.mock("../src/lib/notify", () => ({ notify: vi.fn(async () => {}) }));
import type { Download, StateEvent } from "../src/lib/types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const download = (id: string, packageId: string | null, status: Download["status"] = "downloading") =>
  ({ id, fileName: `${id}.bin`, packageId, status }) as Download;
const done = (id: string): StateEvent => ({ id, status: "complete", errorCode: null, errorMessage: null });

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

// The window in small: the hook sees the rows given to `render` as the list shown (none before
// the first).
function mount() {
  const show = vi.fn();
  const openComplete = vi.fn();
  let onState: (e: StateEvent) => void = () => {};
  const model = new DownloadList();
  function Window({ list }: { list: DownloadList | null }) {
    const f = useFinishNotices({ show, closeProgress: () => {}, openComplete });
    f.view.current = {
      list,
      packages: [{ id: "p", name: "Trip" } as never],
      settings: null,
      progressId: null,
    };
    onState = f.onState;
    return null;
  }
  root = createRoot(document.createElement("div"));
  const render = (rows: Download[] | null) =>
    act(() => {
      if (rows) model.put({ whole: rows });
      root!.render(<Window list={rows && model} />);
    });
  return {
    show,
    openComplete,
    render,
    event: (id: string) => act(() => onState(done(id))),
    fail: (id: string) =>
      act(() => onState({ id, status: "error", errorCode: "http", errorMessage: "Server said 403." })),
  };
}

const trip = (complete: string[] = []) =>
  ["a", "b", "c"].map((id) => download(id, "p", complete.includes(id) ? "complete" : "downloading"));

describe("finish notices", () => {
  // Each step: a list the window shows, or a finish event. As in the window, a finish is told once
  // a list shows its row changed.
  it.each<[string, (Download[] | null | string)[]]>([
    ["the list holds the package first", [trip(), "a", "b", "c", trip(["a", "b", "c"])]],
    ["one file finishes before the list", [[], "b", trip(["b"]), "a", "c", trip(["a", "b", "c"])]],
    ["every file finishes before the list", [null, "b", "c", "a", trip(["a", "b", "c"])]],
    ["two before the list, the last after it", [[], "c", "a", trip(["a", "c"]), "b", trip(["a", "b", "c"])]],
  ])("a package's files (%s): one toast at the end, no finished dialog", (_, steps) => {
    const w = mount();
    for (const step of steps) {
      if (typeof step === "string") w.event(step);
      else w.render(step);
    }
    expect(w.openComplete).not.toHaveBeenCalled();
    expect(w.show.mock.calls).toEqual([["success", "Trip: all 3 files finished."]]);
  });

  it("a package finishing in bulk: its members gathered once for the change that shows them, one toast", () => {
    const w = mount();
    const ids = Array.from({ length: 300 }, (_, i) => `m${i}`);
    w.render(ids.map((id) => download(id, "p")));
    for (const id of ids) w.event(id);
    const members = vi.spyOn(DownloadList.prototype, "members");
    try {
      w.render(ids.map((id) => download(id, "p", "complete")));
      expect(members).toHaveBeenCalledTimes(1);
    } finally {
      members.mockRestore();
    }
    expect(w.show.mock.calls).toEqual([["success", "Trip: all 300 files finished."]]);
  });

  it("a download of its own gets the finished dialog, also when it finishes before the list", () => {
    const w = mount();
    w.render([]);
    w.event("solo");
    w.render([download("solo", null, "complete")]);
    w.event("next");
    w.render([download("solo", null, "complete"), download("next", null, "complete")]);
    expect(w.openComplete.mock.calls).toEqual([["solo"], ["next"]]);
    expect(w.show).not.toHaveBeenCalled();
  });

  it("the finished dialog waits for the list to show its row finished", () => {
    const w = mount();
    w.render([download("x", null)]);
    w.event("x");
    expect(w.openComplete).not.toHaveBeenCalled();
    w.render([download("x", null, "complete")]);
    expect(w.openComplete.mock.calls).toEqual([["x"]]);
  });

  it("a finished dialog never comes over an open dialog: the latest held comes once the last one closed", async () => {
    const w = mount();
    const frame = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
    w.render([download("x", null), download("y", null)]);
    const closeAddLinks = modalOpened();
    const closeSettings = modalOpened();
    w.event("x");
    w.render([download("x", null, "complete"), download("y", null)]);
    w.event("y");
    w.render([download("x", null, "complete"), download("y", null, "complete")]);
    closeSettings();
    await frame();
    expect(w.openComplete).not.toHaveBeenCalled();
    closeAddLinks();
    expect(w.openComplete).not.toHaveBeenCalled(); // the closed dialog gives the focus back first
    await frame();
    expect(w.openComplete.mock.calls).toEqual([["y"]]);
    // With no dialog open, one comes at once.
    w.render([download("x", null, "complete"), download("y", null, "complete"), download("z", null)]);
    w.event("z");
    w.render([download("x", null, "complete"), download("y", null, "complete"), download("z", null, "complete")]);
    expect(w.openComplete.mock.calls).toEqual([["y"], ["z"]]);
  });

  it("failures in bulk: the first told at once, the rest in one notification a few seconds later, counted", () => {
    vi.useFakeTimers();
    try {
      vi.mocked(notify).mockClear();
      const w = mount();
      w.render([download("x", null)]);
      for (let i = 0; i < 500; i++) w.fail(i === 0 ? "x" : `f${i}`);
      expect(vi.mocked(notify).mock.calls).toEqual([["Download failed", "x.bin: Server said 403."]]);
      act(() => vi.advanceTimersByTime(FAILURE_GAP_MS));
      expect(vi.mocked(notify).mock.calls.slice(1)).toEqual([
        ["Downloads stopped", "499 more downloads failed or need a fresh link."],
      ]);
      // Quiet for a while: the next failure is told at once again.
      act(() => vi.advanceTimersByTime(FAILURE_GAP_MS));
      w.fail("y");
      expect(vi.mocked(notify)).toHaveBeenCalledTimes(3);
      expect(vi.mocked(notify).mock.calls[2][0]).toBe("Download failed");
    } finally {
      vi.useRealTimers();
    }
  });
});
