// The download list model: grouping, sorting, search, the effective selection and the ids a
// priority change is sent for; and every derivation, moved with random changes of rows, against
// the same derivation made plainly from the rows.
import { describe, expect, it, vi } from "vitest";
import {
  DownloadList,
  inView,
  LOADING_DRAW_MS,
  type Change,
  type Query,
  type Sort,
  type ViewFilter,
} from "../src/lib/downloadList";
import type { GridRows } from "../src/lib/grouping";
import type { Download, DownloadStatus, Package, StateEvent } from "../src/lib/types";
import { packageSummary } from "../src/screens/downloads/DownloadTable";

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
    errorCode: null,
    errorMessage: null,
    createdAt: t--,
    ...extra,
  }) as Download;
const pkg = (id: string): Package => ({ id, name: id }) as Package;
const added: Sort = { column: "added", direction: "descending" };
const none: ReadonlySet<string> = new Set();

function model(downloads: Download[], packages: Package[] = []): DownloadList {
  const m = new DownloadList();
  m.put({ whole: downloads });
  m.put({ packages });
  return m;
}
const query = (view: ViewFilter, search: string, sort: Sort, collapsed = none): Query => ({
  view,
  search,
  sort,
  collapsed,
});
const ids = (m: DownloadList, q: Query) => m.view(q).visible.map((d) => d.id);
const visibleIds = (l: Download[], view: ViewFilter, search: string, sort: Sort) =>
  ids(model(l), query(view, search, sort));

const list = [
  dl("a.zip", "queued", { packageId: "P" }),
  dl("b.zip", "complete", { packageId: "P", sizeBytes: null }),
  dl("c.zip", "downloading", { packageId: "P" }),
  dl("solo.iso", "paused", { packageId: "S" }),
  dl("odd.bin", "error", { packageId: "gone" }),
];

describe("rows", () => {
  it("groups packages of two or more where their first download stands; others stay plain", () => {
    const m = model(list, [pkg("P"), pkg("S")]);
    expect(m.view(query("all", "", added)).rows.keys()).toEqual([
      "p:P",
      "a.zip",
      "b.zip",
      "c.zip",
      "solo.iso",
      "odd.bin",
    ]);
    expect(m.view(query("all", "", added, new Set(["P"]))).rows.keys()).toEqual(["p:P", "solo.iso", "odd.bin"]);
  });

  it("a search that leaves one file of a package still shows the package row", () => {
    const rows = model(list, [pkg("P")]).view(query("all", " C.ZIP ", added)).rows;
    expect(rows.keys()).toEqual(["p:P", "c.zip"]);
    const first = rows.at(0);
    expect(first.kind === "package" && packageSummary(first.members)).toBe("1 downloading · 0 of 1 done");
  });

  it.each<[Sort["column"], Sort["direction"], string[]]>([
    ["size", "ascending", ["b.zip", "a.zip", "c.zip", "solo.iso", "odd.bin"]],
    ["status", "ascending", ["b.zip", "c.zip", "odd.bin", "solo.iso", "a.zip"]],
    ["name", "descending", ["solo.iso", "odd.bin", "c.zip", "b.zip", "a.zip"]],
    ["progress", "ascending", ["b.zip", "a.zip", "c.zip", "solo.iso", "odd.bin"]],
  ])("sort by %s %s", (column, direction, order) => {
    expect(visibleIds(list, "all", "", { column, direction })).toEqual(order);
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
    expect(visibleIds(same, "all", "", { column, direction })).toEqual(order);
  });

  it("a search typed, widened and narrowed, and a view changed meanwhile, leave what each would leave afresh", () => {
    const m = model(list);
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
      // Every row (each link holds an "s"), then two searches that leave one row each.
      ["all", "s"],
      ["all", ""],
      ["all", "b.zip"],
      ["all", "a.zip"],
    ];
    for (const [view, q] of steps)
      expect(ids(m, query(view, q, added)), `${view} ${q}`).toEqual(visibleIds([...list], view, q, added));
  });

  it("turning a sorted column the other way keeps ties in the list order", () => {
    const same = [
      dl("b", "paused", { id: "1" }),
      dl("a", "queued", { id: "2" }),
      dl("b", "error", { id: "3" }),
      dl("a", "paused", { id: "4" }),
    ];
    for (const column of ["name", "size"] as const) {
      const m = model(same);
      ids(m, query("all", "", { column, direction: "ascending" }));
      const turned = ids(m, query("all", "", { column, direction: "descending" }));
      expect(turned).toEqual(visibleIds(same, "all", "", { column, direction: "descending" }));
    }
    expect(visibleIds(same, "all", "", { column: "name", direction: "descending" })).toEqual(["1", "3", "2", "4"]);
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
    for (const [direction, other] of [
      ["ascending", "descending"],
      ["descending", "ascending"],
    ] as const) {
      // A model of its own, so that the first direction is sorted afresh; the other is that
      // order turned.
      const m = model(l);
      expect(ids(m, query("all", "", { column: "name", direction }))).toEqual(expected(direction));
      expect(ids(m, query("all", "", { column: "name", direction: other }))).toEqual(expected(other));
    }
  });

  it.each<[string, number[], Sort["direction"], string[]]>([
    ["already in order, ties kept", [3, 2, 2, 1], "descending", ["1", "2", "3", "4"]],
    ["in order but the last", [3, 2, 1, 4], "descending", ["4", "1", "2", "3"]],
    ["already ascending", [1, 1, 2, 3], "ascending", ["1", "2", "3", "4"]],
  ])("a size sort of a list %s", (_, sizes, direction, order) => {
    const l = sizes.map((s, i) => dl(`n${i}`, "paused", { id: String(i + 1), sizeBytes: s }));
    expect(visibleIds(l, "all", "", { column: "size", direction })).toEqual(order);
  });

  it("selecting a package row selects its downloads in view; select-all sends only download ids", () => {
    const m = model(list, [pkg("P"), pkg("S")]);
    const q = query("unfinished", "", added);
    expect(m.selected(new Set(["p:P"]), q).map((d) => d.id)).toEqual(["a.zip", "c.zip"]);
    expect(m.forPriority("all", q)).toEqual({ packageIds: [], downloadIds: ["a.zip", "c.zip", "solo.iso", "odd.bin"] });
    expect(m.forPriority(new Set(["p:P", "hidden.zip"]), q)).toEqual({
      packageIds: ["P"],
      downloadIds: ["hidden.zip"],
    });
  });

  it("a search cleared after a change shows the rows as changed", () => {
    const m = model([...list], [pkg("P")]);
    const all = query("all", "", added);
    m.view(all);
    m.view(query("all", "zip", added));
    m.put({ reads: [{ ids: ["a.zip"], rows: [] }], states: [] });
    m.view(query("all", "https", added));
    expect(ids(m, all)).toEqual(["b.zip", "c.zip", "solo.iso", "odd.bin"]);
    expect(m.view(all).rows.keys()).toEqual(["p:P", "b.zip", "c.zip", "solo.iso", "odd.bin"]);
  });

  const renamed = { id: "P", name: "Renamed" } as Package;
  it.each<[string, Change, Download[], Package[]]>([
    ["a row read again", { reads: [{ ids: ["a.zip"], rows: [] }], states: [] }, list.slice(1), [pkg("P")]],
    ["the package list read again", { packages: [renamed] }, list, [renamed]],
  ])("a search typed back shows its rows as they were, and after %s as changed", (_, change, rows, packages) => {
    const m = model([...list], [pkg("P")]);
    const zip = query("all", "zip", added);
    const typed = m.view(zip);
    m.view(query("all", "", added));
    expect(m.view(zip)).toBe(typed);
    m.view(query("all", "", added));
    m.put(change);
    expect(shownRows(m.view(zip).rows)).toEqual(shownRows(model(rows, packages).view(zip).rows));
  });

  it("a download moved to another package in its place is grouped there by a sort or search shown after", () => {
    const rows = ["c", "a", "d", "b"].map((n, i) =>
      dl(`${n}.bin`, "paused", { id: `m${i}`, createdAt: 100 - i, packageId: i < 2 ? "P0" : "P1" }),
    );
    const packages = [pkg("P0"), pkg("P1")];
    const m = model(rows, packages);
    const byName = query("all", "", { column: "name", direction: "ascending" });
    m.view(byName);
    m.view(query("all", "", added));
    const moved = { ...rows[0], packageId: "P1" };
    m.put({ reads: [{ ids: [moved.id], rows: [moved] }], states: [] });
    for (const q of [byName, query("all", ".bin", added)]) {
      const want = plain([moved, ...rows.slice(1)], packages, q);
      expect(shownRows(m.view(q).rows)).toEqual(want.rows);
    }
  });

  it("a reload keeps the records of unchanged downloads, and the rows shown of them; one it leaves out goes", () => {
    const m = model(list);
    const q = query("all", "", added);
    const before = m.all().slice();
    const reload = list.map((d) => ({ ...d }));
    reload[1] = { ...reload[1], downloadedBytes: 99 };
    m.put({ whole: reload });
    expect(m.all().map((d, i) => d === before[i])).toEqual([true, false, true, true, true]);
    const rows = m.view(q).rows;
    expect(Array.from({ length: rows.length }, (_, i) => rows.at(i).kind === "item" && rows.at(i))).toEqual(
      m.all().map((d) => ({ kind: "item", key: d.id, item: d, indented: false })),
    );
    const left = reload.filter((_, i) => i !== 2);
    m.put({ whole: left });
    expect(m.all()).toEqual(left);
    expect(m.view(q).rows.keys()).toEqual(left.map((d) => d.id));
  });
});

describe("a sort that leaves every row where it stood", () => {
  // Names in list order and every size the same: a sort by size leaves the rows where a sort by
  // name (or the list's own order) showed them, and keeps their grouping; the changes after it
  // move the rows by the size order.
  const byName: Sort = { column: "name", direction: "ascending" };
  const bySize: Sort = { column: "size", direction: "ascending" };
  const start = () =>
    ["a1", "a2", "a3", "a4", "a5"].map((n, i) => dl(n, "paused", { id: `s${i}`, packageId: i < 3 ? "P" : null }));
  it.each([
    ["renamed out of name order", (d: Download[]) => [{ ...d[0], fileName: "z9" }]],
    ["a size known", (d: Download[]) => [{ ...d[2], sizeBytes: 50 }]],
    ["moved into the package", (d: Download[]) => [{ ...d[4], packageId: "P" }]],
    ["a download added", () => [dl("a0", "paused", { id: "new", packageId: "P" })]],
  ] as const)("%s", (_, change) => {
    for (const first of [byName, added]) {
      const rows = start();
      const m = model(rows, [pkg("P")]);
      const was = m.view(query("all", "", first));
      expect(m.view(query("all", "", bySize)).rows).toBe(was.rows);
      const fresh = change(rows);
      m.put({ reads: [{ ids: fresh.map((d) => d.id), rows: fresh }], states: [] });
      const now = new Map(rows.map((d) => [d.id, d]));
      for (const d of fresh) now.set(d.id, d);
      const q = query("all", "", bySize);
      const want = plain([...now.values()], [pkg("P")], q);
      const v = m.view(q);
      expect(v.visible.map((d) => d.id)).toEqual(want.visible);
      expect(shownRows(v.rows)).toEqual(want.rows);
      for (const key of v.rows.keys()) expect(v.rows.at(v.rows.indexOf(key)).key).toBe(key);
      for (const search of ["z", "a1"]) {
        const sq = query("all", search, bySize);
        expect(m.view(sq).visible.map((d) => d.id)).toEqual(plain([...now.values()], [pkg("P")], sq).visible);
      }
    }
  });
});

describe("package summary", () => {
  it("lists what is running, waiting and failed before the count done", () => {
    expect(packageSummary(list)).toBe("1 downloading · 1 waiting · 1 failed · 1 of 5 done");
  });
});

// ---- every derivation against a plain one, over random changes ----

// A small generator of its own, so that a failure shows again with its seed.
function random(seed: number) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let x = Math.imul(s ^ (s >>> 15), 1 | s);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) / 2 ** 32;
  };
  const int = (n: number) => Math.floor(next() * n);
  return { int, pick: <T>(xs: readonly T[]) => xs[int(xs.length)], chance: (p: number) => next() < p };
}

const STATUSES: DownloadStatus[] = [
  "queued",
  "paused",
  "error",
  "complete",
  "downloading",
  "probing",
  "merging",
  "needs_refresh",
];
// P5 is named by downloads but not in the package list: its downloads stay plain rows.
const PACKAGES = ["P0", "P1", "P2", "P3", "P4"].map(pkg);
const PACKAGE_IDS = [null, null, "P0", "P1", "P2", "P3", "P4", "P5"];
const CATEGORIES = [null, "c1", "c2"];

function plainKey(column: Sort["column"], d: Download): number | string {
  if (column === "name") return d.fileName.toLowerCase();
  if (column === "size") return d.sizeBytes ?? -1;
  if (column === "progress")
    return d.sizeBytes ? Math.min(100, Math.max(0, (d.downloadedBytes / d.sizeBytes) * 100)) : -1;
  if (column === "status") return d.status;
  return d.createdAt;
}

// The derivations written as plainly as they are said.
function plain(rows: Download[], packages: Package[], q: Query) {
  const listOrder = [...rows].sort((a, b) => b.createdAt - a.createdAt || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0));
  const place = new Map(listOrder.map((d, i) => [d.id, i]));
  const up = q.sort.direction === "ascending" ? 1 : -1;
  const s = q.search.trim().toLowerCase();
  const visible = listOrder
    .filter((d) => inView(d, q.view) && `${d.fileName}\n${d.url}`.toLowerCase().includes(s))
    .sort((a, b) => {
      const x = plainKey(q.sort.column, a);
      const y = plainKey(q.sort.column, b);
      return x < y ? -up : x > y ? up : place.get(a.id)! - place.get(b.id)!;
    });
  const known = new Set(packages.map((p) => p.id));
  const grouped = (id: string | null) =>
    id !== null && known.has(id) && rows.filter((d) => d.packageId === id).length >= 2;
  const out: [string, unknown, unknown, unknown?][] = [];
  const done = new Set<string>();
  for (const d of visible) {
    if (!grouped(d.packageId)) out.push(["item", d, false]);
    else if (!done.has(d.packageId!)) {
      done.add(d.packageId!);
      const members = visible.filter((m) => m.packageId === d.packageId);
      out.push(["package", `p:${d.packageId}`, members, packages.find((p) => p.id === d.packageId)]);
      if (!q.collapsed.has(d.packageId!)) for (const m of members) out.push(["item", m, true]);
    }
  }
  const active = (x: Download) => ["downloading", "probing", "merging"].includes(x.status);
  return {
    visible: visible.map((d) => d.id),
    rows: out,
    counts: {
      all: rows.length,
      active: rows.filter(active).length,
      finished: rows.filter((d) => d.status === "complete").length,
      unfinished: rows.filter((d) => d.status !== "complete").length,
    },
    running: rows
      .filter((d) => d.status === "downloading")
      .map((d) => d.id)
      .sort(),
    listOrder: listOrder.map((d) => d.id),
  };
}

const shownRows = (rows: GridRows<ReturnType<DownloadList["view"]>["rows"] extends GridRows<infer R> ? R : never>) =>
  Array.from({ length: rows.length }, (_, i) => {
    const r = rows.at(i);
    return r.kind === "item" ? ["item", r.item, r.indented] : ["package", r.key, r.members, r.pkg];
  });

describe("the model against a plain recomputation", () => {
  it.each([1, 2, 3, 4, 5, 6])("random changes, seed %i", (seed) => {
    const r = random(seed);
    let serial = 0;
    const name = () =>
      r.pick(["a", "B", "b", "c.zip", "C.ZIP", "movie", "Movie.mkv", "z"]) + (r.chance(0.5) ? r.int(9) : "");
    const make = (): Download =>
      dl(name(), r.pick(STATUSES), {
        id: `d${serial++}`,
        createdAt: r.int(40),
        sizeBytes: r.chance(0.2) ? null : r.int(5) * 100,
        downloadedBytes: r.int(5) * 100,
        packageId: r.pick(PACKAGE_IDS),
        categoryId: r.pick(CATEGORIES),
      });
    const rows = new Map<string, Download>();
    for (let i = 0; i < 120; i++) {
      const d = make();
      rows.set(d.id, d);
    }
    let packages = PACKAGES;
    const m = model([...rows.values()], packages);
    const sorts: Sort[] = (["name", "size", "progress", "status", "added"] as const).flatMap((column) =>
      (["ascending", "descending"] as const).map((direction) => ({ column, direction })),
    );
    const views: ViewFilter[] = ["all", "all", "active", "finished", "unfinished", "cat:c1"];
    const searches = ["", "", "b", "c.zip", "movie", "zip", "z"];
    let q = query("all", "", added);
    for (let round = 0; round < 60; round++) {
      // Mostly the query shown before, so that what it shows is moved by the changes.
      if (r.chance(0.4))
        q = query(
          r.pick(views),
          r.chance(0.5) ? q.search + r.pick(searches) : r.pick(searches),
          r.chance(0.3) ? r.pick(sorts) : q.sort,
          r.chance(0.2) ? new Set([r.pick(PACKAGES).id]) : q.collapsed,
        );
      m.view(q);
      // A change: states, rows read again (changed, new or gone), now and then most of the list.
      const states: StateEvent[] = [];
      const reads: { ids: string[]; rows: Download[] }[] = [];
      const many = r.chance(0.05);
      const count = many ? rows.size : 1 + r.int(6);
      const held = [...rows.keys()];
      for (let k = 0; k < count; k++) {
        const id = r.pick(held);
        const d = rows.get(id);
        const what = r.int(6);
        if (what === 0 && d) {
          const status = r.pick(STATUSES);
          states.push({ id, status, errorCode: null, errorMessage: null });
          rows.set(id, { ...d, status });
        } else if (what === 1) {
          const fresh = make();
          rows.set(fresh.id, fresh);
          reads.push({ ids: [fresh.id], rows: [fresh] });
        } else if (what === 2 && d) {
          rows.delete(id);
          reads.push({ ids: [id], rows: [] });
        } else if (d) {
          const fresh = {
            ...d,
            fileName: r.chance(0.3) ? name() : d.fileName,
            sizeBytes: r.chance(0.3) ? r.int(5) * 100 : d.sizeBytes,
            downloadedBytes: r.chance(0.5) ? r.int(5) * 100 : d.downloadedBytes,
            packageId: r.chance(0.2) ? r.pick(PACKAGE_IDS) : d.packageId,
            categoryId: r.chance(0.2) ? r.pick(CATEGORIES) : d.categoryId,
          };
          rows.set(id, fresh);
          reads.push({ ids: [id], rows: [fresh] });
        }
      }
      // The states came after the reads: they are newer.
      if (r.chance(0.5)) m.put({ reads, states });
      else {
        m.put({ reads, states: [] });
        m.put({ reads: [], states });
      }
      // Now and then the package list read again: some packages gone, one renamed.
      if (r.chance(0.1)) {
        packages = PACKAGES.filter(() => r.chance(0.8)).map((p) => (r.chance(0.2) ? { ...p, name: `${p.name}!` } : p));
        m.put({ packages });
      }
      const want = plain([...rows.values()], packages, q);
      const v = m.view(q);
      const at = `seed ${seed} round ${round} ${JSON.stringify({ ...q, collapsed: [...q.collapsed] })}`;
      expect(
        v.visible.map((d) => d.id),
        at,
      ).toEqual(want.visible);
      expect(shownRows(v.rows), at).toEqual(want.rows);
      expect(v.rows.keys(), at).toEqual(
        want.rows.map(([kind, x]) => (kind === "item" ? (x as Download).id : (x as string))),
      );
      for (const key of v.rows.keys()) expect(v.rows.at(v.rows.indexOf(key)).key, at).toBe(key);
      expect(
        m.all().map((d) => d.id),
        at,
      ).toEqual(want.listOrder);
      expect(m.counts(), at).toEqual(want.counts);
      expect([...m.running()].sort(), at).toEqual(want.running);
      for (const p of PACKAGES)
        expect(
          m.members(p.id).map((d) => d.id),
          at,
        ).toEqual(want.listOrder.filter((id) => rows.get(id)!.packageId === p.id));
      const picked = new Set([r.pick(held), `p:${r.pick(PACKAGES).id}`]);
      const shown = new Set(want.visible);
      expect(
        m.selected(picked, q).map((d) => d.id),
        at,
      ).toEqual(
        want.visible.filter((id) => shown.has(id) && (picked.has(id) || picked.has(`p:${rows.get(id)!.packageId}`))),
      );
    }
  });
});

describe("rows taken out of the grouping shown", () => {
  // 40 rows, newest first: packages P0-P2 in turns, every fifth row plain. Each case takes rows
  // out in one read (none of them a package's first row shown, so that the rows kept keep
  // their places), then changes the state of every row left, each going into its place among
  // its package's members; both against the plain recomputation.
  const rows = Array.from({ length: 40 }, (_, i) =>
    dl(`r${String(i).padStart(2, "0")}.bin`, "paused", {
      id: `r${String(i).padStart(2, "0")}`,
      createdAt: 1000 - i,
      packageId: i % 5 === 4 ? null : `P${i % 3}`,
    }),
  );
  const packages = ["P0", "P1", "P2"].map(pkg);
  it.each<[string, number[], Query]>([
    ["one plain row", [4], query("all", "", added)],
    ["one member", [6], query("all", "", added)],
    ["the members of a package but its first", [3, 6, 12, 15, 18, 21, 27, 30], query("all", "", added)],
    [
      "members of every package and plain rows",
      [5, 7, 8, 9, 10, 11, 13, 14, 16, 17, 19, 20, 22, 23, 25, 26, 28, 29, 31, 32],
      query("all", "", added),
    ],
    ["members with their package collapsed", [6, 10, 13], query("all", "", added, new Set(["P1"]))],
    ["members in a sort by name", [35, 22, 17], query("unfinished", "", { column: "name", direction: "ascending" })],
  ])("%s", (_, gone, q) => {
    const m = model(
      rows.map((d) => ({ ...d })),
      packages,
    );
    m.view(q);
    const ids = gone.map((i) => rows[i].id);
    m.put({ reads: [{ ids, rows: [] }], states: [] });
    let left = rows.filter((d) => !ids.includes(d.id));
    const check = () => {
      const want = plain(left, packages, q);
      const v = m.view(q);
      expect(v.visible.map((d) => d.id)).toEqual(want.visible);
      expect(shownRows(v.rows)).toEqual(want.rows);
      for (const key of v.rows.keys()) expect(v.rows.at(v.rows.indexOf(key)).key).toBe(key);
    };
    check();
    for (const d of left) {
      m.put({ reads: [], states: [{ id: d.id, status: "queued", errorCode: null, errorMessage: null }] });
      left = left.map((x) => (x.id === d.id ? { ...x, status: "queued" } : x));
      check();
    }
  });
});

describe("the first list page by page", () => {
  // In list order (the newest first, the greater id first at one time). Packages that run across
  // pages, one that comes to two members only on a later page, one
  // of one member, and plain rows; each query shown between the pages.
  const rows = Array.from({ length: 90 }, (_, i) =>
    dl(`n${(i * 37) % 90}.bin`, STATUSES[i % STATUSES.length], {
      id: `r${String(999 - i).padStart(3, "0")}`,
      createdAt: 1000 - Math.floor(i / 3),
      packageId:
        i % 5 === 0
          ? null
          : i === 7 || i === 80
            ? "P4"
            : i === 11 || i === 70
              ? "P3"
              : i < 45
                ? "P0"
                : `P${1 + (i % 2)}`,
    }),
  );
  it.each<[string, Query]>([
    ["in list order", query("all", "", added)],
    ["by name", query("all", "", { column: "name", direction: "ascending" })],
    ["a view, a search and a package collapsed", query("unfinished", "n", added, new Set(["P1"]))],
  ])("%s: each page's rows as the rows read so far made afresh", (_, q) => {
    const m = model([], PACKAGES);
    m.view(q);
    // Pages small beside the rows held, so that the rows shown follow them.
    for (let at = 0; at < rows.length;) {
      const page = rows.slice(at, (at += 5));
      m.put({ page, last: at >= rows.length });
      const want = plain(rows.slice(0, at), PACKAGES, q);
      const v = m.view(q);
      expect(shownRows(v.rows), `${at} rows`).toEqual(want.rows);
      for (const key of v.rows.keys()) expect(v.rows.at(v.rows.indexOf(key)).key).toBe(key);
    }
  });

  it("the screens hear of the first page at once, of later ones at most once a while, of the last at once", () => {
    vi.useFakeTimers();
    try {
      const m = model([], PACKAGES);
      const heard: number[] = [];
      m.subscribe(() => heard.push(m.size));
      m.put({ reading: "whole" });
      const page = (n: number) => m.put({ page: rows.slice(m.size, m.size + n), last: m.size + n >= rows.length });
      const steps: [string, () => void, number[]][] = [
        ["first page", () => page(10), [10]],
        ["two more", () => (page(10), page(10)), []],
        ["a while", () => vi.advanceTimersByTime(LOADING_DRAW_MS), [30]],
        ["a quiet while", () => vi.advanceTimersByTime(LOADING_DRAW_MS), []],
        ["a page after it", () => page(10), [40]],
        ["one more and the last", () => (page(10), page(40)), [90]],
        ["after the last", () => vi.advanceTimersByTime(LOADING_DRAW_MS * 2), []],
      ];
      for (const [name, step, want] of steps) {
        heard.length = 0;
        step();
        expect(heard, name).toEqual(want);
      }
    } finally {
      vi.useRealTimers();
    }
  });
});
