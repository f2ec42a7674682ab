// The simulated core's downloads, progress and catches, on a fake clock.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeApi } from "../src/fake/fakeApi";
import type { ProbeResult, ProgressEvent, StateEvent } from "../src/lib/types";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

const byName = async (a: ReturnType<typeof fakeApi>, name: string) =>
  (await a.list()).find((d) => d.fileName === name)!;

describe("simulated core", () => {
  it("seeds ten downloads newest first, and the two running ones tick", async () => {
    const a = fakeApi(new URLSearchParams());
    const ticks: ProgressEvent[] = [];
    a.onProgress((e) => ticks.push(e));
    const list = await a.list();
    expect(list).toHaveLength(10);
    expect(list.map((d) => d.createdAt)).toEqual([...list.map((d) => d.createdAt)].sort((x, y) => y - x));
    await vi.advanceTimersByTimeAsync(260);
    expect(new Set(ticks.map((t) => t.id)).size).toBe(2);
    expect(ticks[0].segments).toHaveLength(8);
  });

  it("with empty keeps the Course videos package and its locked set only", async () => {
    const a = fakeApi(new URLSearchParams("empty"));
    expect(await a.list()).toEqual([]);
    expect((await a.packageList()).map((p) => p.name)).toEqual(["Course videos"]);
    expect((await a.archiveList()).map((s) => [s.name, s.status])).toEqual([["Course videos", "needs_password"]]);
  });

  it("restarts an unresumable download from 0 in one segment and finishes one of unknown size at once", async () => {
    const a = fakeApi(new URLSearchParams());
    const states: StateEvent[] = [];
    const ticks: ProgressEvent[] = [];
    a.onState((e) => states.push(e));
    a.onProgress((e) => ticks.push(e));
    const tutorial = await byName(a, "tutorial-part-3.mkv");
    const podcast = await byName(a, "podcast-ep-114.mp3");
    await a.start([tutorial.id, podcast.id]);
    await vi.advanceTimersByTimeAsync(260);
    const t = ticks.find((e) => e.id === tutorial.id)!;
    expect(t.segments).toHaveLength(1);
    expect(t.segments[0].start).toBe(0);
    expect(states.filter((s) => s.id === podcast.id).map((s) => s.status)).toEqual(["downloading", "complete"]);
    expect((await byName(a, "podcast-ep-114.mp3")).errorMessage).toBeNull();
  });

  it.each([
    ["https://files.example.com/stream/live.mp4", { sizeBytes: null, resumable: true }],
    ["https://files.example.com/noresume/a.zip", { resumable: false }],
  ])("probe %s", async (url, expected) => {
    const a = fakeApi(new URLSearchParams());
    const p = a.probe(url);
    await vi.advanceTimersByTimeAsync(500);
    expect(await p).toMatchObject(expected);
  });

  it("probe refuses a non-link and an expired link with their codes", async () => {
    const a = fakeApi(new URLSearchParams());
    const bad = a.probe("ftp://x/y").catch((e) => e);
    const expired = a.probe("https://x.example.com/expired/a.zip").catch((e) => e);
    await vi.advanceTimersByTimeAsync(500);
    expect(await bad).toEqual({ code: "invalid_url", message: "That doesn't look like a link." });
    expect((await expired).code).toBe("needs_refresh");
  });

  it("a caught download with refresh offers the expired download and its catch continues it once", async () => {
    const a = fakeApi(new URLSearchParams());
    const caught: ProbeResult[] = [];
    a.onCatch((p) => caught.push(p));
    const hooks = (window as unknown as { __fake: { catchDownload(r?: boolean): string } }).__fake;
    hooks.catchDownload(true);
    const p = caught[0];
    expect(p.refreshCandidate?.status).toBe("needs_refresh");
    expect(p.catchId).toMatch(/^catch-/);
    const d = await a.refresh(p.refreshCandidate!.id, p.catchId!);
    expect([d.status, d.url]).toEqual(["downloading", p.url]);
    await expect(a.refresh(d.id, p.catchId!)).rejects.toMatchObject({
      message: "That link is no longer available. Click it in the browser again.",
    });
  });

  it("limits refuse out-of-range values with the core's messages", async () => {
    const a = fakeApi(new URLSearchParams("limited"));
    expect((await a.limitsGet()).speedLimitBps).toBe(2097152);
    await expect(a.limitsSet({ maxParallel: 21 })).rejects.toMatchObject({
      message: "Downloads at once must be between 1 and 20.",
    });
    await expect(a.limitsSet({ speedLimitOn: true, speedLimitBps: 512 })).rejects.toMatchObject({
      message: "Set a speed limit of at least 1 KB/s.",
    });
    expect((await a.limitsSet({ speedLimitOn: false })).speedLimitBps).toBeNull();
  });
});
