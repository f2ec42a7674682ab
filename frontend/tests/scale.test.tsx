// The main window's cost per core event: with a long list in the page, a run of state events
// (each its own task, as the core sends them) makes a bounded number of reads and draws only the
// rows in view that changed; and nothing animates while nothing runs.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import * as format from "../src/lib/format";
import * as archiveStatus from "../src/screens/archives/ArchiveStatus";
import { DownloadList, useDownloads } from "../src/lib/downloadList";
import { resetProgress } from "../src/lib/store";
import type { Category, Download, DownloadStatus, Package, QueueStatus, StateEvent } from "../src/lib/types";
import { MainWindow, type MainWindowProps } from "../src/screens/main/MainWindow";
import { followed } from "../src/lib/followed";
import { useCoreState } from "../src/screens/main/useCoreState";
import * as marks from "../src/screens/downloads/marks";
import * as needs from "../src/ui/Needs";
import { DownloadTable } from "../src/screens/downloads/DownloadTable";

// Counting the sizes formatted tells how many size cells drew again, and the archive sets looked
// up how many status cells did.
vi.mock("../src/lib/format", async (real) => {
  const m = await real<typeof import("../src/lib/format")>();
  return { ...m, formatBytes: vi.fn(m.formatBytes) };
});
// Each tool asks whether the core has its command: counting the asks tells how many drew again.
vi.mock("../src/ui/Needs", async (real) => {
  const m = await real<typeof import("../src/ui/Needs")>();
  return { ...m, present: vi.fn(m.present) };
});
// The sidebar draws each category's icon: counting them tells whether it drew again.
vi.mock("../src/screens/downloads/marks", async (real) => {
  const m = await real<typeof import("../src/screens/downloads/marks")>();
  return { ...m, categoryIcon: vi.fn(m.categoryIcon) };
});
vi.mock("../src/screens/archives/ArchiveStatus", async (real) => {
  const m = await real<typeof import("../src/screens/archives/ArchiveStatus")>();
  return { ...m, headlineSet: vi.fn(m.headlineSet) };
});

// A core of N downloads in packages of 1,000, counting the reads the page makes.
const core = vi.hoisted(() => ({
  downloads: [] as Download[],
  packages: [] as Package[],
  calls: { list: 0, listByIds: 0, packageList: 0, queueStatus: 0 },
  states: new Set<(e: StateEvent) => void>(),
}));
vi.mock("../src/lib/api", async (real) => {
  const m = await real<typeof import("../src/lib/api")>();
  const none = () => () => {};
  const fake = {
    listPage: async (_after: number | null, afterId: string | null, limit: number) => {
      core.calls.list++;
      const from = afterId === null ? 0 : core.downloads.findIndex((d) => d.id === afterId) + 1;
      return core.downloads.slice(from, from + limit).map((d) => ({ ...d }));
    },
    listByIds: async (ids: string[]) => {
      core.calls.listByIds++;
      const want = new Set(ids);
      return core.downloads.filter((d) => want.has(d.id)).map((d) => ({ ...d }));
    },
    packageList: async () => (core.calls.packageList++, core.packages),
    queueStatus: async () => (core.calls.queueStatus++, { running: 0, maxParallel: 3, queued: [] }),
    settings: () => new Promise(() => {}),
    scheduleGet: () => new Promise(() => {}),
    limitsGet: () => new Promise(() => {}),
    onState: (cb: (e: StateEvent) => void) => (core.states.add(cb), () => core.states.delete(cb)),
    onProgress: none,
    onSchedule: none,
    onQueue: none,
  };
  return { ...m, api: () => fake, getApi: async () => fake };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
afterEach(() => {
  resetProgress();
  vi.useRealTimers();
});

const download = (i: number, status: DownloadStatus = "paused", packageId: string | null = null): Download =>
  ({
    id: `d${i}`,
    url: `http://h.test/f${i}.bin`,
    fileName: `f${i}.bin`,
    sizeBytes: null,
    downloadedBytes: 0,
    status,
    resumable: null,
    packageId,
    priority: 0,
    categoryId: "c",
    errorCode: null,
    errorMessage: null,
    createdAt: 1_000_000 - i,
  }) as unknown as Download;
const pkg = (id: string) => ({ id, name: id, priority: 0 }) as unknown as Package;

const noop = () => {};
// As in the shell, the categories and archive sets stay the same objects from draw to draw.
const noCategories: never[] = [];
const noArchives = new Map();
function Window() {
  const { list, version } = useDownloads();
  const state = useCoreState(list);
  const props = {
    list,
    version,
    categories: noCategories,
    grabberCount: 0,
    grabberView: null,
    requestedView: null,
    queue: state.queue,
    queueRunning: false,
    limits: null,
    archives: noArchives,
  } as unknown as MainWindowProps;
  const calls = [
    "onAdd",
    "onResume",
    "onPause",
    "onPauseAll",
    "onRemove",
    "onClearFinished",
    "onOpenRow",
    "onOpenSettings",
    "onOpenScheduler",
    "onStartQueue",
    "onStopQueue",
    "onEditPackage",
    "onPriority",
    "onArchivePassword",
    "onLimits",
  ];
  // As the shell does, the callbacks are made afresh on each draw.
  return <MainWindow {...props} {...Object.fromEntries(calls.map((c) => [c, () => {}]))} />;
}

describe("a run of state events over a long list", () => {
  it("reads the list, packages and queue a bounded number of times and draws only changed rows in view", async () => {
    // The clock too: the list's pace between changes is measured on it, not on the machine's.
    vi.useFakeTimers({ toFake: ["setTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    const N = 10_000;
    core.packages = Array.from({ length: N / 1000 }, (_, p) => pkg(`p${p}`));
    core.downloads = Array.from({ length: N }, (_, i) =>
      download(i, "paused", i < 20 ? null : `p${Math.floor(i / 1000)}`),
    );
    const el = document.createElement("div");
    document.body.appendChild(el);
    const root = createRoot(el);
    await act(async () => root.render(<Window />));
    // The pages after the first go in a frame each.
    for (let i = 0; i < 4; i++) await act(async () => vi.advanceTimersByTime(100));
    expect(el.querySelector("[role=grid]")!.getAttribute("aria-rowcount")).toBe(String(N + 10 + 1));
    const shown = el.querySelectorAll("[role=row][data-key]").length;
    expect(shown).toBeLessThan(100);

    const before = { ...core.calls };
    vi.mocked(format.formatBytes).mockClear();
    vi.mocked(archiveStatus.headlineSet).mockClear();
    // 2,000 downloads fail, each state its own task: the first 5 in view, the rest far below.
    const failing = [0, 1, 2, 3, 4, ...Array.from({ length: 1995 }, (_, k) => 5000 + k)];
    for (const i of failing) {
      core.downloads[i] = { ...core.downloads[i], status: "error", errorMessage: "Connection refused." };
      const e = {
        id: `d${i}`,
        status: "error",
        errorCode: "network",
        errorMessage: "Connection refused.",
      } as StateEvent;
      await act(async () => core.states.forEach((cb) => cb(e)));
    }
    await act(async () => vi.advanceTimersByTime(100));
    await act(async () => vi.advanceTimersByTime(100));

    const made = Object.fromEntries(
      Object.entries(core.calls).map(([k, v]) => [k, v - before[k as keyof typeof before]]),
    );
    expect(made).toEqual({ list: 0, listByIds: 1, packageList: 0, queueStatus: 1 });
    // The five rows in view drew again, with their package-less size cells; nothing else did.
    expect(vi.mocked(format.formatBytes).mock.calls.length).toBeLessThanOrEqual(5);
    expect(vi.mocked(archiveStatus.headlineSet).mock.calls.length).toBeLessThanOrEqual(5);
    expect(el.querySelector('[data-key="d0"]')!.textContent).toContain("Failed");
    await act(async () => root.unmount());
    el.remove();
  }, 120_000);
});

describe("what a queue read and a change of the counts draw", () => {
  it("a new queue draws its queued rows alone, new counts the sidebar's numbers alone, a queue run its two tools", () => {
    const list = new DownloadList();
    list.put({ whole: [download(0, "queued"), download(1, "queued"), download(2, "downloading")] });
    const queue = followed<QueueStatus | null>({ running: 1, maxParallel: 1, queued: ["d0", "d1"] });
    const categories = [{ id: "c", name: "Video", fileTypes: [] }] as unknown as Category[];
    const props = (version: number, queueRunning = true) =>
      ({
        list,
        version,
        categories,
        grabberCount: 0,
        grabberView: null,
        requestedView: null,
        queue,
        queueRunning,
        limits: null,
        archives: noArchives,
      }) as unknown as MainWindowProps;
    const el = document.createElement("div");
    const root = createRoot(el);
    act(() => root.render(<MainWindow {...props(0)} />));
    const status = (id: string) => el.querySelector(`[data-key="${id}"]`)!.textContent;
    const option = (name: string) =>
      [...el.querySelectorAll("[role=option]")].find((o) => o.textContent!.startsWith(name))!.textContent;
    expect(status("d1")).toContain("#2 in line");
    const drawn = vi.spyOn(DownloadList.prototype, "view");
    vi.mocked(marks.categoryIcon).mockClear();
    try {
      act(() => queue.set({ running: 1, maxParallel: 1, queued: ["d1"] }));
      expect(status("d1")).toContain("next in line");
      expect(drawn).not.toHaveBeenCalled();

      list.put({ reads: [], states: [{ id: "d2", status: "complete", errorCode: null, errorMessage: null }] });
      act(() => root.render(<MainWindow {...props(1)} />));
      expect([option("Active"), option("Finished"), option("Unfinished")]).toEqual([
        "Active0",
        "Finished1",
        "Unfinished2",
      ]);
      expect(marks.categoryIcon).not.toHaveBeenCalled();

      // The queue's start and stop tools, and the two groups of tools that hold others.
      vi.mocked(needs.present).mockClear();
      act(() => root.render(<MainWindow {...props(1, false)} />));
      const tool = (name: string) => [...el.querySelectorAll("button")].find((b) => b.textContent === name)!;
      expect([tool("Start queue").disabled, tool("Stop queue").disabled]).toEqual([false, true]);
      expect(vi.mocked(needs.present).mock.calls.length).toBeLessThanOrEqual(4);
    } finally {
      drawn.mockRestore();
      act(() => root.unmount());
    }
  });
});

describe("nothing animates while nothing runs", () => {
  const statuses: DownloadStatus[] = ["queued", "paused", "error", "needs_refresh", "complete"];
  it.each(statuses)("a package and a file of unknown size, %s", (status) => {
    const members = [download(1, status, "p"), download(2, status, "p"), download(3, status, "p")];
    const alone = download(4, status);
    const list = new DownloadList();
    list.put({ whole: [...members, alone] });
    list.put({ packages: [pkg("p")] });
    const { rows } = list.view({
      view: "all",
      search: "",
      sort: { column: "added", direction: "descending" },
      collapsed: new Set(),
    });
    const el = document.createElement("div");
    const root = createRoot(el);
    act(() =>
      root.render(
        <DownloadTable
          rows={rows}
          sort={{ column: "added", direction: "descending" }}
          onSort={noop}
          selection={new Set()}
          onSelection={noop}
          collapsed={new Set()}
          onToggle={noop}
          onAction={noop}
          onEditPackage={noop}
          categories={[]}
          queue={null}
          archives={new Map()}
          onArchivePassword={noop}
          empty={null}
        />,
      ),
    );
    expect(el.querySelectorAll("[role=row][data-key]").length).toBe(5);
    expect(el.querySelectorAll(".stripes, .spin, [class*=animate-]").length).toBe(0);
    // Every bar shows an amount: none is the moving bar of an unknown one.
    for (const bar of el.querySelectorAll("[role=progressbar]")) expect(bar.hasAttribute("aria-valuenow")).toBe(true);
    act(() => root.unmount());
  });
});
