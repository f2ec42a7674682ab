// The progress store: which events keep or drop an entry, and who redraws on a tick.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  DownloadList,
  downloadFeed,
  FIRST_PAGE,
  PAGE,
  pacedFrames,
  ROWS_PUT,
  STATE_GAP_MS,
  TOUCHED_MS,
} from "../src/lib/downloadList";
import {
  allProgress,
  feedProgress,
  feedState,
  PROGRESS_CADENCE_MS,
  resetProgress,
  useLive,
  useLiveAll,
  useProgress,
} from "../src/lib/store";
import type { Download, DownloadStatus, Package, ProgressEvent } from "../src/lib/types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const tick = (id: string, downloadedBytes = 1): ProgressEvent => ({
  id,
  downloadedBytes,
  sizeBytes: 100,
  speedBps: 10,
  etaSecs: 1,
  connections: 1,
  segments: [],
  retry: null,
});
const state = (id: string, status: DownloadStatus) => ({ id, status, errorCode: null, errorMessage: null });

afterEach(() => {
  resetProgress();
  vi.useRealTimers();
});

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
  it("ticks reach the screens once a second, each redrawing only for its own download and a changed figure", () => {
    vi.useFakeTimers();
    const renders = { one: 0, total: 0, speed: 0 };
    function One() {
      useProgress("d1");
      renders.one++;
      return null;
    }
    function Total() {
      useLiveAll((live) => live.get("d2")?.downloadedBytes);
      renders.total++;
      return null;
    }
    function Speed() {
      useLive("d1", (l) => l?.speedBps);
      renders.speed++;
      return null;
    }
    const el = document.createElement("div");
    const root = createRoot(el);
    act(() =>
      root.render(
        <>
          <One />
          <Total />
          <Speed />
        </>,
      ),
    );
    const base = { ...renders };
    // A download's first tick shows at once; the next ones wait for the beat, and go in together.
    act(() => feedProgress(tick("d2")));
    for (const n of [2, 3, 4]) act(() => feedProgress(tick("d2", n)));
    expect(renders).toEqual({ ...base, total: base.total + 1 });
    act(() => vi.advanceTimersByTime(PROGRESS_CADENCE_MS));
    expect(renders).toEqual({ ...base, total: base.total + 2 });
    expect(allProgress().get("d2")?.downloadedBytes).toBe(4);
    // With nothing ticking no timer is left running.
    expect(vi.getTimerCount()).toBe(0);

    act(() => feedProgress(tick("d1")));
    act(() => feedProgress(tick("d1", 5)));
    act(() => vi.advanceTimersByTime(PROGRESS_CADENCE_MS));
    // The entry changed twice; the speed it shows stayed the same after the first.
    expect(renders.one).toBe(base.one + 2);
    expect(renders.speed).toBe(base.speed + 1);
    act(() => feedState(state("d1", "paused")));
    expect(renders.one).toBe(base.one + 3);
    expect(renders.speed).toBe(base.speed + 2);
    act(() => root.unmount());
  });
});

describe("download feed", () => {
  const row = (id: string, createdAt: number, status: DownloadStatus = "paused", packageId: string | null = null) =>
    ({ id, createdAt, status, errorCode: null, errorMessage: null, fileName: id, packageId }) as unknown as Download;

  function harness(
    initial: Download[],
    schedule: (f: () => void) => void = queueMicrotask,
    soon: (f: () => void) => void = queueMicrotask,
    now: () => number = () => 0,
  ) {
    const model = new DownloadList();
    const calls: (string[] | "all" | "packages")[] = [];
    const pending: { resolve: (rows: Download[]) => void; reject: (e: Error) => void; ids: (typeof calls)[0] }[] = [];
    const serve = <T = Download,>(ids: (typeof calls)[0]) =>
      new Promise<T[]>((resolve, reject) => {
        calls.push(ids);
        pending.push({ resolve: resolve as (rows: unknown[]) => void, reject, ids });
      });
    const feed = downloadFeed(
      {
        page: (after) => serve(after ? [`after ${after.id}`] : "all"),
        listByIds: (ids) => serve(ids),
        packages: () => serve<Package>("packages"),
      },
      model,
      schedule,
      soon,
      now,
    );
    const answer = async (rows: Download[] = initial) => {
      pending.shift()!.resolve(rows);
      await new Promise((r) => setTimeout(r, 0));
    };
    // The list's rows, and its version: the same while nothing changed.
    return { feed, calls, pending, answer, list: () => model.all(), version: () => model.version, model };
  }

  it("patches a batch of states at once and reads only the named rows, one call at a time", async () => {
    const h = harness([row("a", 3), row("b", 2), row("c", 1)]);
    void h.feed.all();
    await h.answer();
    for (const id of ["a", "b"]) h.feed.state(state(id, "queued"));
    await Promise.resolve();
    expect(h.list()!.map((d) => d.status)).toEqual(["queued", "queued", "paused"]);
    expect(h.calls).toEqual(["all", ["a", "b"]]);
    // More states while that read is in flight: none starts until it ends, then one for them.
    h.feed.state(state("c", "error"));
    h.feed.state(state("a", "downloading"));
    await Promise.resolve();
    expect(h.calls).toHaveLength(2);
    await h.answer([row("a", 3, "queued"), row("b", 2, "queued")]);
    expect(h.calls).toEqual(["all", ["a", "b"], ["c", "a"]]);
    // The read answers a new row and leaves out a removed one.
    await h.answer([row("c", 1, "error"), row("a", 3, "downloading"), row("d", 4)].filter((d) => d.id !== "c"));
    expect(h.list()!.map((d) => [d.id, d.status])).toEqual([
      ["d", "paused"],
      ["a", "downloading"],
      ["b", "queued"],
    ]);
    expect(h.pending).toHaveLength(0);
  });

  it("states until the next frame, each in its own task, make one patch and one read", async () => {
    const frames: (() => void)[] = [];
    const h = harness([row("a", 3), row("b", 2), row("c", 1)], (f) => frames.push(f));
    void h.feed.all();
    await h.answer();
    const first = h.version();
    for (const id of ["a", "b", "c"]) {
      h.feed.state(state(id, "error"));
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(h.version()).toBe(first);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    await Promise.resolve();
    expect(h.list()!.map((d) => d.status)).toEqual(["error", "error", "error"]);
    expect(h.calls).toEqual(["all", ["a", "b", "c"]]);
    // A read that brings the rows as patched leaves the list as it is.
    const patched = h.list().slice();
    const rowsVersion = h.model.rowsVersion;
    await h.answer([row("a", 3, "error"), row("b", 2, "error"), row("c", 1, "error")]);
    expect(h.list()).toEqual(patched);
    expect(h.list().every((d, i) => d === patched[i])).toBe(true);
    expect(h.model.rowsVersion).toBe(rowsVersion);
  });

  it("states that keep coming change the list a few times a second, the first on the next frame", async () => {
    const rows = Array.from({ length: 300 }, (_, i) => row(`r${i}`, 1000 - i));
    const h = harness(
      rows,
      pacedFrames(STATE_GAP_MS, () => Date.now()),
    );
    void h.feed.all();
    await h.answer();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "Date"] });
    const t0 = Date.now();
    const changes: number[] = [];
    let shown = h.version();
    // A state every 10 ms for 2 s.
    for (const d of rows.slice(0, 200)) {
      h.feed.state(state(d.id, "error"));
      vi.advanceTimersByTime(10);
      if (h.version() !== shown) {
        shown = h.version();
        changes.push(Date.now() - t0);
      }
    }
    expect(changes[0]).toBeLessThanOrEqual(60);
    expect(changes.length).toBeLessThanOrEqual(2000 / STATE_GAP_MS + 1);
    for (let i = 1; i < changes.length; i++) expect(changes[i] - changes[i - 1]).toBeGreaterThanOrEqual(STATE_GAP_MS);
  });

  it("the first list shows page by page; an event for a row not read yet is read after the pages", async () => {
    const rows = Array.from({ length: FIRST_PAGE + 3 }, (_, i) => row(`r${i}`, 1000 - i));
    const h = harness(rows);
    void h.feed.all();
    await h.answer(rows.slice(0, FIRST_PAGE));
    expect(h.list()).toHaveLength(FIRST_PAGE);
    expect(h.calls).toEqual(["all", [`after ${rows[FIRST_PAGE - 1].id}`]]);
    const late = rows[FIRST_PAGE + 1];
    h.feed.state(state(late.id, "error"));
    await new Promise((r) => setTimeout(r, 0));
    await h.answer(rows.slice(FIRST_PAGE));
    expect(h.list()!.map((d) => d.id)).toEqual(rows.map((d) => d.id));
    expect(h.calls.at(-1)).toEqual([late.id]);
    await h.answer([{ ...late, status: "error" }]);
    expect(h.list()!.map((d) => d.id)).toEqual(rows.map((d) => d.id));
    expect(h.model.get(late.id)!.status).toBe("error");
    expect(h.pending).toHaveLength(0);
    // A reload after that comes in whole: no row goes missing while it is read.
    void h.feed.all();
    await h.answer(rows.slice(0, FIRST_PAGE));
    expect(h.list()).toHaveLength(rows.length);
    await h.answer(rows.slice(FIRST_PAGE));
    expect(h.list()!.map((d) => d.id)).toEqual(rows.map((d) => d.id));
  });

  it.each([
    ["answered", true],
    ["failed", false],
  ])("a page naming packages not known goes in after they are read (%s); the first page at once", async (_, ok) => {
    const rows = Array.from({ length: FIRST_PAGE + 4 }, (_, i) => row(`r${i}`, 1000 - i, "paused", `P${i >> 6}`));
    const h = harness(rows);
    void h.feed.all();
    await h.answer(rows.slice(0, FIRST_PAGE));
    expect(h.list()).toHaveLength(FIRST_PAGE);
    await h.answer(rows.slice(FIRST_PAGE));
    expect(h.calls.at(-1)).toBe("packages");
    expect(h.list()).toHaveLength(FIRST_PAGE);
    const packages = ["P0", "P1"].map((id) => ({ id, name: id }) as unknown as Package);
    if (ok) await h.answer(packages as unknown as Download[]);
    else {
      h.pending.shift()!.reject(new Error("no"));
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(h.list()).toHaveLength(rows.length);
    expect(h.model.packageOf("P1")).toBe(ok ? packages[1] : undefined);
    expect(h.calls.filter((c) => c === "packages")).toHaveLength(1);
    expect(h.pending).toHaveLength(0);
  });

  it("pages after the first go into the list a few at once, the last one whatever its size", async () => {
    const n = FIRST_PAGE + ROWS_PUT + PAGE + 1;
    const rows = Array.from({ length: n }, (_, i) => row(`r${i}`, n - i));
    const h = harness(rows);
    const put = vi.spyOn(h.model, "put");
    void h.feed.all();
    for (let at = 0; at < n; at = at === 0 ? FIRST_PAGE : at + PAGE)
      await h.answer(rows.slice(at, at === 0 ? FIRST_PAGE : at + PAGE));
    const pages = put.mock.calls.flatMap(([c]) => ("page" in c ? [c.page.length] : []));
    expect(pages).toEqual([FIRST_PAGE, ROWS_PUT, PAGE + 1]);
    expect(h.list().map((d) => d.id)).toEqual(rows.map((d) => d.id));
    expect(h.model.phase).toBe("loaded");
  });

  it("pages put in before the list is next drawn are each there once", async () => {
    const rows = Array.from({ length: FIRST_PAGE + 3 }, (_, i) => row(`r${i}`, 1000 - i));
    const h = harness(rows);
    void h.feed.all();
    await h.answer(rows.slice(0, FIRST_PAGE));
    await h.answer(rows.slice(FIRST_PAGE));
    expect(h.list()!.map((d) => d.id)).toEqual(rows.map((d) => d.id));
  });

  it("a frame that comes after its rows were read leaves later reads free to start", async () => {
    const frames: (() => void)[] = [];
    const h = harness([row("a", 1)], (f) => void frames.push(f));
    void h.feed.all();
    h.feed.state(state("a", "queued"));
    await h.answer();
    // The read in flight took the state's row with it; its frame comes after.
    await h.answer([row("a", 1, "queued")]);
    frames.splice(0).forEach((f) => f());
    void h.feed.all();
    await Promise.resolve();
    expect(h.calls).toEqual(["all", ["a"], "all"]);
  });

  it("rows read go in on the next frame with its states, in one patch of the list shown", async () => {
    const frames: (() => void)[] = [];
    const h = harness([row("a", 3), row("b", 2), row("c", 1)], (f) => void frames.push(f));
    void h.feed.all();
    await h.answer();
    h.feed.state(state("a", "downloading"));
    frames.shift()!();
    await Promise.resolve();
    const patched = h.version();
    expect(h.calls.at(-1)).toEqual(["a"]);
    // A read answered between frames leaves the list alone until the next one.
    await h.answer([{ ...row("a", 3, "downloading"), fileName: "a.bin" }]);
    expect(h.version()).toBe(patched);
    // A state that came after the read's answer is newer than the row read.
    h.feed.state(state("a", "error"));
    h.feed.state(state("b", "queued"));
    expect(frames).toHaveLength(1);
    frames.shift()!();
    const next = h.list()!;
    expect(next.map((d) => [d.fileName, d.status])).toEqual([
      ["a.bin", "error"],
      ["b", "queued"],
      ["c", "paused"],
    ]);
    expect(h.version()).toBe(patched + 1);
  });

  it("rows an action asks for go in on the next frame, not after the pace of the states", async () => {
    const paced: (() => void)[] = [];
    const frames: (() => void)[] = [];
    const h = harness(
      [row("a", 3), row("b", 2)],
      (f) => void paced.push(f),
      (f) => void frames.push(f),
    );
    void h.feed.all();
    await h.answer();
    // A state waits for its paced frame; the action's read, which takes the state's row along,
    // goes in on the next frame with the state.
    h.feed.state(state("b", "queued"));
    h.feed.rows(["a"]);
    expect(h.calls.at(-1)).toEqual(["b", "a"]);
    await h.answer([row("a", 3, "downloading"), row("b", 2)]);
    expect([paced.length, frames.length]).toEqual([1, 1]);
    frames.shift()!();
    expect(h.list().map((d) => [d.id, d.status])).toEqual([
      ["a", "downloading"],
      ["b", "queued"],
    ]);
  });

  it("the states of the downloads an action touched skip the pace for a while after it", async () => {
    const paced: (() => void)[] = [];
    const frames: (() => void)[] = [];
    let clock = 0;
    const h = harness(
      [row("a", 3), row("b", 2)],
      (f) => void paced.push(f),
      (f) => void frames.push(f),
      () => clock,
    );
    void h.feed.all();
    await h.answer();
    h.feed.rows(["a"]);
    await h.answer([row("a", 3)]);
    frames.splice(0).forEach((f) => f());
    // The pause ends in the core after its answer: its state goes in on the next frame, another
    // download's waits for the pace, and so does the touched one's once the while is over.
    const steps: [string, number, string, number, number][] = [
      ["the touched download", 100, "a", 1, 0],
      ["another download", 200, "b", 0, 1],
      ["the touched download after the while", 100 + TOUCHED_MS + 1, "a", 0, 1],
    ];
    for (const [what, at, id, onFrame, onPace] of steps) {
      clock = at;
      h.feed.state(state(id, "queued"));
      expect([frames.length, paced.length], what).toEqual([onFrame, onPace]);
      frames.splice(0).forEach((f) => f());
      paced.splice(0).forEach((f) => f());
      expect(h.model.get(id)?.status, what).toBe("queued");
      // Its row read back, and what that read asks for: nothing waits before the next step.
      while (h.pending.length || frames.length || paced.length) {
        if (h.pending.length) await h.answer([row(id, id === "a" ? 3 : 2, "queued")]);
        frames.splice(0).forEach((f) => f());
        paced.splice(0).forEach((f) => f());
      }
    }
  });

  it("rows hidden for a removal leave at once and stay out of reads and states until read again", async () => {
    const h = harness([row("a", 3), row("b", 2), row("c", 1)]);
    void h.feed.all();
    await h.answer();
    // A read of "a" and "b" is in flight when "a" is removed; it answers "a" as it was.
    h.feed.state(state("a", "queued"));
    h.feed.state(state("b", "queued"));
    await Promise.resolve();
    h.feed.hide(["a"]);
    expect(h.list().map((d) => d.id)).toEqual(["b", "c"]);
    h.feed.state(state("a", "paused"));
    await h.answer([row("a", 3, "queued"), row("b", 2, "queued")]);
    expect(h.list().map((d) => [d.id, d.status])).toEqual([
      ["b", "queued"],
      ["c", "paused"],
    ]);
    // The removal failed: read again, the row is back.
    h.feed.rows(["a"]);
    await h.answer([row("a", 3)]);
    await new Promise((r) => setTimeout(r, 0));
    expect(h.list().map((d) => d.id)).toEqual(["a", "b", "c"]);
  });

  it("a full reload drops the rows read before it", async () => {
    const frames: (() => void)[] = [];
    const h = harness([row("a", 1)], (f) => void frames.push(f));
    void h.feed.all();
    await h.answer();
    h.feed.state(state("a", "queued"));
    frames.shift()!();
    await Promise.resolve();
    void h.feed.all();
    await h.answer([row("a", 1, "queued")]);
    await h.answer([row("a", 1, "complete")]);
    expect(h.list()![0].status).toBe("complete");
    frames.splice(0).forEach((f) => f());
    expect(h.list()![0].status).toBe("complete");
  });

  it("a full reload asked for during a read follows it once, and its callers wait for it", async () => {
    const h = harness([row("a", 1)]);
    void h.feed.all();
    let settled = 0;
    void h.feed.all().then(() => settled++);
    void h.feed.all().then(() => settled++);
    await Promise.resolve();
    expect(h.calls).toEqual(["all"]);
    await h.answer();
    expect(settled).toBe(0);
    expect(h.calls).toEqual(["all", "all"]);
    await h.answer();
    expect(settled).toBe(2);
  });
});

describe("rows read by id", () => {
  // Rows as id letter and age: "a3" is download a created at 3.
  it.each<[string, string[], string[], string[], string[]]>([
    ["replaces in place", ["a3", "b2", "c1"], ["b"], ["b2"], ["a3", "b2", "c1"]],
    ["places new rows by age", ["a5", "c1"], ["d", "b", "e"], ["d9", "b3", "e0"], ["d9", "a5", "b3", "c1", "e0"]],
    ["drops named rows the read lacks", ["a3", "b2", "c1"], ["b"], [], ["a3", "c1"]],
  ])("%s", (_, list, named, rows, out) => {
    const mk = (s: string) => ({ id: s[0], createdAt: Number(s.slice(1)), status: "paused" }) as unknown as Download;
    const model = new DownloadList();
    model.put({ whole: list.map(mk) });
    model.put({ reads: [{ ids: named, rows: rows.map(mk) }], states: [] });
    expect(model.all().map((d) => `${d.id}${d.createdAt}`)).toEqual(out);
  });
});
