// The download grid at scale: selection over rows that are not in the page, and a progress tick
// touching only the row of its download.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import * as format from "../src/lib/format";
import { feedProgress, resetProgress } from "../src/lib/store";
import type { Download, DownloadStatus } from "../src/lib/types";
import { DownloadTable } from "../src/screens/downloads/DownloadTable";
import { moveSelection, rangeKeys, toggled, typeAheadKey, type Move } from "../src/ui/gridSelection";
import { DownloadList, type Sort, type SortColumn } from "../src/lib/downloadList";
import { arrayRows } from "../src/lib/grouping";

// Counting the sizes formatted tells how many size cells drew again.
vi.mock("../src/lib/format", async (real) => {
  const m = await real<typeof import("../src/lib/format")>();
  return { ...m, formatBytes: vi.fn(m.formatBytes) };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
afterEach(resetProgress);

const order = ["a", "b", "c", "d", "e"];

describe("grid selection", () => {
  it.each<[string | null, string, string[]]>([
    ["b", "d", ["b", "c", "d"]],
    ["d", "b", ["b", "c", "d"]],
    ["c", "c", ["c"]],
    [null, "d", ["d"]],
    ["gone", "d", ["d"]],
    ["a", "e", order],
  ])("range from %s to %s", (anchor, to, keys) => {
    expect([...rangeKeys(order, anchor, to)]).toEqual(keys);
  });

  it("ctrl-click after select-all takes one row out and keeps the rest", () => {
    expect([...toggled("all", order, "c")]).toEqual(["a", "b", "d", "e"]);
    expect([...toggled(new Set(["a"]), order, "a")]).toEqual([]);
  });

  it.each<[string | null, Move, number, string]>([
    ["a", "up", 3, "a"],
    ["e", "down", 3, "e"],
    ["b", "pagedown", 3, "e"],
    ["d", "pageup", 10, "a"],
    ["c", "end", 3, "e"],
    [null, "down", 3, "a"],
    [null, "end", 3, "e"],
  ])("from %s, %s (page %d) goes to %s", (from, move, page, to) => {
    expect(moveSelection(order, from, move, page)).toBe(to);
  });

  it("type-ahead finds the first row whose name starts with the typed letters", () => {
    const names: Record<string, string> = { a: "Report.pdf", b: "lecture-1.mp4", c: "Lecture-2.mp4", d: "x", e: "y" };
    expect(typeAheadKey(order, (k) => names[k], "LEC")).toBe("b");
    expect(typeAheadKey(order, (k) => names[k], "lecture-2")).toBe("c");
    expect(typeAheadKey(order, (k) => names[k], "zz")).toBeNull();
  });
});

let t = 1e6;
const dl = (i: number, status: DownloadStatus = "paused", extra: Partial<Download> = {}): Download =>
  ({
    id: `d${i}`,
    url: `https://h.example/f${i}.bin`,
    fileName: `f${String(i).padStart(5, "0")}.bin`,
    status,
    sizeBytes: 1000,
    downloadedBytes: 10,
    resumable: true,
    packageId: null,
    priority: 0,
    categoryId: null,
    errorMessage: null,
    createdAt: t--,
    ...extra,
  }) as Download;

// What a table needs besides its rows and sort, none of it acted on here.
const idle = {
  selection: new Set<string>(),
  onSelection: () => {},
  collapsed: new Set<string>(),
  onToggle: () => {},
  onAction: () => {},
  onEditPackage: () => {},
  categories: [],
  queue: null,
  archives: new Map(),
  onArchivePassword: () => {},
  empty: null,
};

describe("download table", () => {
  it("puts only the rows in view into the page, and a tick changes only its own row", () => {
    const list = new DownloadList();
    list.put({
      whole: Array.from({ length: 5000 }, (_, i) => dl(i, i === 3 ? "downloading" : i % 2 ? "complete" : "paused")),
    });
    const { rows } = list.view({
      view: "all",
      search: "",
      sort: { column: "added", direction: "descending" },
      collapsed: new Set(),
    });
    const el = document.createElement("div");
    document.body.append(el);
    const root = createRoot(el);
    act(() =>
      root.render(
        <DownloadTable rows={rows} sort={{ column: "added", direction: "descending" }} onSort={() => {}} {...idle} />,
      ),
    );
    const grid = el.querySelector("[role=grid]")!;
    expect(grid.getAttribute("aria-rowcount")).toBe("5001");
    const shown = el.querySelectorAll("[role=row][data-key]");
    expect(shown.length).toBeGreaterThan(3);
    expect(shown.length).toBeLessThan(100);

    const touched = new Set<string>();
    const mo = new MutationObserver((ms) => {
      for (const m of ms) {
        const node = m.target instanceof Element ? m.target : m.target.parentElement;
        touched.add(node?.closest("[data-key]")?.getAttribute("data-key") ?? "outside");
      }
    });
    mo.observe(grid, { subtree: true, childList: true, characterData: true, attributes: true });
    vi.mocked(format.formatBytes).mockClear();
    act(() =>
      feedProgress({
        id: "d3",
        downloadedBytes: 500,
        sizeBytes: 1000,
        speedBps: 2048,
        etaSecs: 3,
        connections: 2,
        segments: [],
        retry: null,
      }),
    );
    mo.takeRecords().forEach((m) => {
      const node = m.target instanceof Element ? m.target : m.target.parentElement;
      touched.add(node?.closest("[data-key]")?.getAttribute("data-key") ?? "outside");
    });
    mo.disconnect();
    expect([...touched]).toEqual(["d3"]);
    expect(vi.mocked(format.formatBytes)).toHaveBeenCalledTimes(1);
    expect(el.querySelector('[data-key="d3"]')!.textContent).toContain("Downloading · 2 conn.");
    act(() => root.unmount());
    el.remove();
  });
});

describe("row elements", () => {
  // Four rows fit in view; the rest in the page are the rows drawn past it.
  const twoFrames = () =>
    act(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));

  it("rows moved by a removal keep their elements; a sort fills the elements in view where they stand, and the rows past the view follow two frames later", async () => {
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(4 * 26);
    const list = new DownloadList();
    list.put({ whole: Array.from({ length: 200 }, (_, i) => dl(i, "paused", { fileName: `n${(i * 37) % 200}.bin` })) });
    const q = (column: SortColumn) => ({
      view: "all" as const,
      search: "",
      sort: { column, direction: "descending" as const },
      collapsed: new Set<string>(),
    });
    const el = document.createElement("div");
    document.body.append(el);
    const root = createRoot(el);
    const draw = (column: SortColumn) =>
      act(() =>
        root.render(
          <DownloadTable rows={list.view(q(column)).rows} sort={q(column).sort} onSort={() => {}} {...idle} />,
        ),
      );
    const rowEls = () => [...el.querySelectorAll<HTMLElement>("[role=row][data-key]")];
    draw("added");
    await twoFrames();
    const before = new Map(rowEls().map((r) => [r.dataset.key!, r]));
    expect(before.size).toBeGreaterThan(8);
    act(() => list.put({ reads: [{ ids: ["d2"], rows: [] }], states: [] }));
    draw("added");
    const after = rowEls();
    expect(after.some((r) => r.dataset.key === "d2")).toBe(false);
    const kept = after.filter((r) => before.has(r.dataset.key!));
    expect(kept.length).toBe(before.size - 1);
    for (const r of kept) expect(r).toBe(before.get(r.dataset.key!));

    const keys = after.map((r) => r.dataset.key);
    draw("name");
    const sorted = rowEls();
    expect(sorted.map((r) => r.dataset.key)).not.toEqual(keys);
    expect(sorted.length).toBeLessThan(after.length);
    expect(sorted.length).toBeGreaterThanOrEqual(4);
    sorted.forEach((r, i) => expect(r).toBe(after[i]));
    await twoFrames();
    const all = rowEls();
    expect(all.length).toBe(after.length);
    expect(all.slice(0, sorted.length)).toEqual(sorted);
    const shown = list.view(q("name")).rows;
    expect(all.map((r) => r.dataset.key)).toEqual(all.map((_, i) => shown.at(i).key));
    act(() => root.unmount());
    height.mockRestore();
    el.remove();
  });
});

describe("column titles", () => {
  it.each<[Sort, SortColumn, Sort["direction"]]>([
    [{ column: "added", direction: "descending" }, "added", "ascending"],
    [{ column: "name", direction: "ascending" }, "name", "descending"],
    [{ column: "name", direction: "descending" }, "name", "ascending"],
    [{ column: "name", direction: "ascending" }, "size", "ascending"],
  ])("sorted by %o, a click and Enter on %s sort it %s", (sort, column, direction) => {
    const onSort = vi.fn();
    const el = document.createElement("div");
    document.body.append(el);
    const root = createRoot(el);
    act(() => root.render(<DownloadTable rows={arrayRows([])} sort={sort} onSort={onSort} {...idle} />));
    const head = el.querySelector<HTMLElement>(`[role=columnheader][data-column=${column}]`)!;
    act(() => head.click());
    act(() => head.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(onSort.mock.calls).toEqual([[{ column, direction }], [{ column, direction }]]);
    act(() => root.unmount());
    el.remove();
  });
});
