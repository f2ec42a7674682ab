// The main window's row rules: grouping, sorting, the effective selection and the ids a
// priority change is sent for.
import { describe, expect, it } from "vitest";
import {
  countsOf,
  effectiveSelection,
  filterDownloads,
  groupRows,
  inView,
  packageSummary,
  prioritySelection,
  runningOf,
  sortDownloads,
  visibleDownloads,
  type Sort,
  type ViewFilter,
} from "../src/screens/downloads/rows";
import { patchedList } from "../src/lib/store";
import type { Download, DownloadStatus, Package } from "../src/lib/types";

let t = 100;
const dl = (fileName: string, status: DownloadStatus, extra: Partial<Download> = {}): Download =>
  ({
    id: fileName,
    url: `https://h.example/${fileName}`,
    fileName,
    status,
    sizeBytes: 100,
    downloadedBytes: 10,
    packageId: null,
    categoryId: null,
    createdAt: t--,
    ...extra,
  }) as Download;
const pkg = (id: string): Package => ({ id, name: id }) as Package;
const added: Sort = { column: "added", direction: "descending" };

const list = [
  dl("a.zip", "queued", { packageId: "P" }),
  dl("b.zip", "complete", { packageId: "P", sizeBytes: null }),
  dl("c.zip", "downloading", { packageId: "P" }),
  dl("solo.iso", "paused", { packageId: "S" }),
  dl("odd.bin", "error", { packageId: "gone" }),
];

describe("rows", () => {
  it("groups packages of two or more where their first download stands; others stay plain", () => {
    const rows = groupRows(visibleDownloads(list, "all", "", added), list, [pkg("P"), pkg("S")], new Set());
    expect(rows.map((r) => r.key)).toEqual(["p:P", "a.zip", "b.zip", "c.zip", "solo.iso", "odd.bin"]);
    const collapsed = groupRows(list, list, [pkg("P")], new Set(["P"]));
    expect(collapsed.map((r) => r.key)).toEqual(["p:P", "solo.iso", "odd.bin"]);
  });

  it("a search that leaves one file of a package still shows the package row", () => {
    const visible = visibleDownloads(list, "all", " C.ZIP ", added);
    const rows = groupRows(visible, list, [pkg("P")], new Set());
    expect(rows.map((r) => r.key)).toEqual(["p:P", "c.zip"]);
    expect(rows[0].kind === "package" && packageSummary(rows[0].members)).toBe("1 downloading · 0 of 1 done");
  });

  it.each<[Sort["column"], Sort["direction"], string[]]>([
    ["size", "ascending", ["b.zip", "a.zip", "c.zip", "solo.iso", "odd.bin"]],
    ["status", "ascending", ["b.zip", "c.zip", "odd.bin", "solo.iso", "a.zip"]],
    ["name", "descending", ["solo.iso", "odd.bin", "c.zip", "b.zip", "a.zip"]],
    ["progress", "ascending", ["b.zip", "a.zip", "c.zip", "solo.iso", "odd.bin"]],
  ])("sort by %s %s", (column, direction, order) => {
    expect(visibleDownloads(list, "all", "", { column, direction }).map((d) => d.id)).toEqual(order);
  });

  it.each<[Sort["column"], Sort["direction"], string[]]>([
    ["name", "ascending", ["1", "3", "4", "2", "5"]],
    ["name", "descending", ["5", "2", "1", "3", "4"]],
    ["status", "descending", ["1", "2", "4", "3", "5"]],
  ])("ties keep the list order and a name sorts before its longer self: %s %s", (column, direction, order) => {
    const same = [
      dl("abc", "queued", { id: "1" }),
      dl("abcd", "paused", { id: "2" }),
      dl("ABC", "complete", { id: "3" }),
      dl("abc", "paused", { id: "4" }),
      dl("b", "complete", { id: "5" }),
    ];
    expect(visibleDownloads(same, "all", "", { column, direction }).map((d) => d.id)).toEqual(order);
  });

  it("a search typed, widened and narrowed, and a view changed meanwhile, leave what each would leave afresh", () => {
    const sorted = visibleDownloads(list, "all", "", added);
    const steps: [ViewFilter, string][] = [
      ["all", "z"],
      ["all", ".zip"],
      ["all", "c.zip"],
      ["all", "zip"],
      ["unfinished", "zip"],
      ["all", "b.zip"],
      ["unfinished", "zip"],
      ["unfinished", "a.zip"],
      ["all", "a.zip"],
      ["all", "i"],
      ["all", ""],
    ];
    for (const [view, q] of steps) {
      const fresh = visibleDownloads([...list], view, q, added).map((d) => d.id);
      expect(
        filterDownloads(sorted, view, q).map((d) => d.id),
        `${view} ${q}`,
      ).toEqual(fresh);
    }
  });

  it("turning a sorted column the other way keeps ties in the list order", () => {
    const same = [
      dl("b", "paused", { id: "1" }),
      dl("a", "queued", { id: "2" }),
      dl("b", "error", { id: "3" }),
      dl("a", "paused", { id: "4" }),
    ];
    for (const column of ["name", "size"] as const) {
      visibleDownloads(same, "all", "", { column, direction: "ascending" });
      const turned = visibleDownloads(same, "all", "", { column, direction: "descending" }).map((d) => d.id);
      expect(turned).toEqual(
        visibleDownloads([...same], "all", "", { column, direction: "descending" }).map((d) => d.id),
      );
    }
    expect(visibleDownloads(same, "all", "", { column: "name", direction: "descending" }).map((d) => d.id)).toEqual([
      "1",
      "3",
      "2",
      "4",
    ]);
  });

  // Names as code units compare, ties in list order: long shared beginnings, names that begin
  // others, letters wider than 8 bits, repeats; enough of them to be sorted in packed numbers.
  it.each<[string, (i: number) => string]>([
    ["a shared beginning longer than 12 letters", (i) => `season.one.episode-${(i * 37) % 101}.mkv`],
    ["names that begin others", (i) => "abcdefghijklmnop".slice(0, 1 + ((i * 7) % 16))],
    ["wide letters", (i) => `${["отчёт", "報告", "report", "Ärger"][i % 4]}-${(i * 13) % 50}`],
    ["in the reverse order", (i) => `n${String(1000 - i).padStart(4, "0")}`],
  ])("a name sort: %s", (_, name) => {
    const l = Array.from({ length: 300 }, (_, i) => dl(name(i), "paused", { id: `i${i}` }));
    const expected = (direction: Sort["direction"]) => {
      const up = direction === "ascending" ? 1 : -1;
      return l
        .map((d, i) => [d.fileName.toLowerCase(), i] as const)
        .sort(([a, i], [b, j]) => (a < b ? -up : a > b ? up : i - j))
        .map(([, i]) => l[i].id);
    };
    const sorted = (list: Download[], direction: Sort["direction"]) =>
      visibleDownloads(list, "all", "", { column: "name", direction }).map((d) => d.id);
    for (const [direction, other] of [
      ["ascending", "descending"],
      ["descending", "ascending"],
    ] as const) {
      // A copy, so that the first direction is sorted afresh; the other is that order turned.
      const copy = [...l];
      expect(sorted(copy, direction)).toEqual(expected(direction));
      expect(sorted(copy, other)).toEqual(expected(other));
    }
  });

  it.each<[string, number[], Sort["direction"], string[]]>([
    ["already in order, ties kept", [3, 2, 2, 1], "descending", ["1", "2", "3", "4"]],
    ["in order but the last", [3, 2, 1, 4], "descending", ["4", "1", "2", "3"]],
    ["already ascending", [1, 1, 2, 3], "ascending", ["1", "2", "3", "4"]],
  ])("a size sort of a list %s", (_, sizes, direction, ids) => {
    const l = sizes.map((s, i) => dl(`n${i}`, "paused", { id: String(i + 1), sizeBytes: s }));
    expect(visibleDownloads(l, "all", "", { column: "size", direction }).map((d) => d.id)).toEqual(ids);
  });

  // A patch of a list made its orders, filters, rows and counts from the list before it: each
  // the same as made afresh from a copy of the patched list.
  it.each<[ViewFilter, string]>([
    ["all", ""],
    ["unfinished", ""],
    ["active", ""],
    ["all", "f1"],
    ["finished", "f"],
  ])("a patched list's orders, filter (%s, %j), rows and counts are those of a fresh list", (view, q) => {
    const statuses: DownloadStatus[] = ["queued", "paused", "error", "complete", "downloading"];
    const base = Array.from({ length: 200 }, (_, i) =>
      dl(`f${i % 37}`, statuses[i % 5], { id: `i${i}`, sizeBytes: (i * 7) % 13, packageId: `P${i % 9}` }),
    );
    const packages = Array.from({ length: 9 }, (_, i) => pkg(`P${i}`));
    const none = new Set<string>();
    const sorts: Sort[] = ["status", "name", "size", "added"].flatMap((column) =>
      (["ascending", "descending"] as const).map((direction) => ({ column, direction }) as Sort),
    );
    // A few rows and a package selected, the same selection throughout.
    const selection = new Set(["i3", "i120", "i8", "p:P4"]);
    const shown = (l: Download[], s: Sort) => {
      const visible = visibleDownloads(l, view, q, s);
      const rows = groupRows(visible, l, packages, none);
      return [
        rows.map((r) => (r.kind === "package" ? [r.key, ...r.members] : r.d)),
        effectiveSelection(selection, visible),
      ];
    };
    let l = base;
    for (let round = 0; round < 4; round++) {
      for (const s of sorts) shown(l, s);
      countsOf(l);
      runningOf(l);
      // A few rows change status (moving them in a status sort) and one its size.
      const fresh = [3, 50, 51, 120, 199].map((i) => ({ ...l[i], status: statuses[(i + round + 1) % 5] }));
      fresh.push({ ...l[7], sizeBytes: 100 + round });
      const next = patchedList(l, fresh);
      const copy = [...next];
      const kept = (d: Download) => inView(d, view) && `${d.fileName}\n${d.url}`.toLowerCase().includes(q);
      for (const s of sorts) {
        expect(shown(next, s)).toEqual(shown(copy, s));
        expect(visibleDownloads(next, view, q, s)).toEqual(sortDownloads([...next], s).filter(kept));
      }
      expect(countsOf(next)).toEqual(countsOf(copy));
      expect(new Set(runningOf(next))).toEqual(new Set(runningOf(copy)));
      l = next;
    }
  });

  it("selecting a package row selects its downloads in view; select-all sends only download ids", () => {
    const visible = visibleDownloads(list, "unfinished", "", added);
    expect(effectiveSelection(new Set(["p:P"]), visible).map((d) => d.id)).toEqual(["a.zip", "c.zip"]);
    expect(prioritySelection("all", visible)).toEqual({
      packageIds: [],
      downloadIds: ["a.zip", "c.zip", "solo.iso", "odd.bin"],
    });
    expect(prioritySelection(new Set(["p:P", "hidden.zip"]), visible)).toEqual({
      packageIds: ["P"],
      downloadIds: ["hidden.zip"],
    });
  });
});

describe("package summary", () => {
  it("lists what is running, waiting and failed before the count done", () => {
    expect(packageSummary(list)).toBe("1 downloading · 1 waiting · 1 failed · 1 of 5 done");
  });
});
