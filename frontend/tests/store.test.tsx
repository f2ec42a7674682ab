// The progress store: which events keep or drop an entry, and who redraws on a tick.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { allProgress, feedProgress, feedState, resetProgress, useProgress, useProgressVersion } from "../src/lib/store";
import type { DownloadStatus, ProgressEvent } from "../src/lib/types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const tick = (id: string, downloadedBytes = 1): ProgressEvent => ({
  id,
  downloadedBytes,
  sizeBytes: 100,
  speedBps: 10,
  etaSecs: 1,
  connections: 1,
  segments: [],
});
const state = (id: string, status: DownloadStatus) => ({ id, status, errorCode: null, errorMessage: null });

afterEach(resetProgress);

describe("progress map", () => {
  it.each<[DownloadStatus, boolean]>([
    ["downloading", true],
    ["queued", false],
    ["paused", false],
    ["error", false],
    ["needs_refresh", false],
    ["merging", false],
    ["complete", false],
    ["probing", false],
  ])("a state event %s keeps the entry: %s", (status, kept) => {
    feedProgress(tick("d1"));
    feedState(state("d1", status));
    expect(allProgress().has("d1")).toBe(kept);
  });
});

describe("redraws", () => {
  it("a screen following one download redraws only for its own entry; totals redraw on every tick", () => {
    const renders = { one: 0, total: 0 };
    function One() {
      useProgress("d1");
      renders.one++;
      return null;
    }
    function Total() {
      useProgressVersion();
      renders.total++;
      return null;
    }
    const el = document.createElement("div");
    const root = createRoot(el);
    act(() => root.render(<><One /><Total /></>));
    const base = { ...renders };
    act(() => feedProgress(tick("d2")));
    act(() => feedProgress(tick("d2", 2)));
    expect(renders.one).toBe(base.one);
    expect(renders.total).toBe(base.total + 2);
    act(() => feedProgress(tick("d1")));
    expect(renders.one).toBe(base.one + 1);
    act(() => feedState(state("d1", "paused")));
    expect(renders.one).toBe(base.one + 2);
    act(() => root.unmount());
  });
});
