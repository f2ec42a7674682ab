// The main window's table rows: view, search, sort and grouping by package. Pure, so the
// rules can be checked without a browser.
import { keepUnchanged, packagePlacesOf, patchOf, placesOf } from "../../lib/store";
import type { Download, DownloadStatus, Package } from "../../lib/types";

export type ViewFilter = "grabber" | "all" | "active" | "finished" | "unfinished" | `cat:${string}`;
export type SortColumn = "name" | "size" | "progress" | "status" | "added";
export interface Sort {
  column: SortColumn;
  direction: "ascending" | "descending";
}

export type TableRow =
  | { kind: "download"; key: string; d: Download; indented: boolean }
  | { kind: "package"; key: string; pkg: Package; members: Download[] };

export const isActive = (s: DownloadStatus) => s === "downloading" || s === "probing" || s === "merging";

export function inView(d: Download, view: ViewFilter): boolean {
  if (view === "active") return isActive(d.status);
  if (view === "finished") return d.status === "complete";
  if (view === "unfinished") return d.status !== "complete";
  if (view.startsWith("cat:")) return d.categoryId === view.slice(4);
  return true;
}

// The lower-cased name and the search text (name and link) of each download, made once per
// record rather than on every sort or keystroke.
const lowerName = new WeakMap<Download, string>();
function nameKey(d: Download): string {
  let t = lowerName.get(d);
  if (t === undefined) lowerName.set(d, (t = d.fileName.toLowerCase()));
  return t;
}
const lowered = new WeakMap<Download, string>();
function searchText(d: Download): string {
  let t = lowered.get(d);
  if (t === undefined) lowered.set(d, (t = `${nameKey(d)}\n${d.url.toLowerCase()}`));
  return t;
}

const sortKey: Record<SortColumn, (d: Download) => number | string> = {
  name: nameKey,
  size: (d) => d.sizeBytes ?? -1,
  progress: (d) => (d.sizeBytes ? Math.min(100, Math.max(0, (d.downloadedBytes / d.sizeBytes) * 100)) : -1),
  status: (d) => d.status,
  added: (d) => d.createdAt,
};

// Each list keeps its orders, so going back to a column or turning its direction costs no sort.
const orders = new WeakMap<readonly Download[], Map<string, Download[]>>();

/** The list in sort order, stable over the list order. */
export function sortDownloads(list: Download[], sort: Sort): Download[] {
  let mine = orders.get(list);
  if (!mine) orders.set(list, (mine = new Map()));
  const id = `${sort.column} ${sort.direction}`;
  let out = mine.get(id);
  if (out) return out;
  const other = mine.get(`${sort.column} ${sort.direction === "ascending" ? "descending" : "ascending"}`);
  out = other ? turned(other, sortKey[sort.column]) : (resorted(list, sort, id) ?? sortAfresh(list, sort));
  mine.set(id, out);
  return out;
}

/** Whether `a` goes before `b` in an order. */
type Before = (a: Download, b: Download) => boolean;

// A sort's order: by the key, equal keys in list order.
function orderOf(list: Download[], sort: Sort): Before {
  const key = sortKey[sort.column];
  const up = sort.direction === "ascending";
  const at = placesOf(list);
  return (a, b) => {
    const x = key(a);
    const y = key(b);
    if (x !== y) return x < y === up;
    return at.get(a.id)! < at.get(b.id)!;
  };
}

/**
 * How an order (a sort or a filter of one) was made from the one before it: `from` without the
 * rows `out` and with `into` where the order puts them. `inPlace` when every row put in took
 * the place of one taken out, so that the same places hold other records.
 */
interface Reordered {
  from: Download[];
  out: Download[];
  into: Download[];
  order: Before;
  inPlace: boolean;
}
const reorderedFrom = new WeakMap<readonly Download[], Reordered>();

// The first place in `sorted` whose row does not go before `d`.
function placeFor(sorted: Download[], d: Download, before: Before): number {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (before(sorted[mid], d)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * `sorted` (in the order `before`) without the rows `out` and with the rows `into` where the
 * order puts them, found by halving rather than by looking at every row; undefined when a row
 * of `out` is not there. The same array when nothing changes.
 */
function reorder(sorted: Download[], out: Download[], into: Download[], before: Before): Download[] | undefined {
  if (out.length === 0 && into.length === 0) return sorted;
  const gone = out.map((d) => placeFor(sorted, d, before));
  if (gone.some((i, k) => sorted[i] !== out[k])) return undefined;
  gone.sort((x, y) => x - y);
  const put = into.slice().sort((x, y) => (before(x, y) ? -1 : before(y, x) ? 1 : 0));
  const at = put.map((d) => placeFor(sorted, d, before));
  const inPlace = gone.length === at.length && gone.every((i, k) => i === at[k]);
  let res: Download[];
  if (inPlace) {
    res = sorted.slice();
    for (let k = 0; k < at.length; k++) res[at[k]] = put[k];
  } else {
    res = new Array<Download>(sorted.length - gone.length + put.length);
    let w = 0;
    let g = 0;
    let p = 0;
    for (let i = 0; i <= sorted.length; i++) {
      while (p < put.length && at[p] === i) res[w++] = put[p++];
      if (i === sorted.length) break;
      if (g < gone.length && gone[g] === i) g++;
      else res[w++] = sorted[i];
    }
  }
  // One step back only, as a patched list keeps.
  reorderedFrom.delete(sorted);
  reorderedFrom.set(res, { from: sorted, out, into: put, order: before, inPlace });
  return res;
}

/**
 * The order of a list patched from one already in this order: the rows the patch replaced are
 * taken out and their successors put where their keys put them (the same places when the keys
 * stayed). Undefined when there is no such order to start from.
 */
function resorted(list: Download[], sort: Sort, id: string): Download[] | undefined {
  const patch = patchOf(list);
  const before = patch && orders.get(patch.from)?.get(id);
  if (!patch || !before || patch.replaced.size * 8 > list.length) return undefined;
  return reorder(before, [...patch.replaced.keys()], [...patch.replaced.values()], orderOf(list, sort));
}

function sortAfresh(list: Download[], sort: Sort): Download[] {
  const key = sortKey[sort.column];
  const dir = sort.direction === "ascending" ? 1 : -1;
  if (sort.column === "name" || sort.column === "status") return sortByText(list, key as (d: Download) => string, dir);
  return sortByNumber(list, key as (d: Download) => number, dir);
}

// Number keys sort with the engine's own numeric sort, without a comparator: each download's
// rank among the keys and its place in the list are packed into one number, so equal keys
// keep the list order in either direction.
function sortByNumber(list: Download[], key: (d: Download) => number, dir: 1 | -1): Download[] {
  const n = list.length;
  // A list already in this order (the core lists the newest first, the window's first sort)
  // is its own stable sort.
  let i = 1;
  while (i < n && (key(list[i - 1]) - key(list[i])) * dir <= 0) i++;
  if (i >= n) return list;
  const keys = new Float64Array(n);
  for (let i = 0; i < n; i++) keys[i] = key(list[i]);
  const ranked = Float64Array.from(keys).sort();
  const packed = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    // The first place of this key among the sorted keys: equal keys get one rank.
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (ranked[mid] < keys[i]) lo = mid + 1;
      else hi = mid;
    }
    packed[i] = (dir === 1 ? lo : n - 1 - lo) * n + i;
  }
  packed.sort();
  const out = new Array<Download>(n);
  for (let j = 0; j < n; j++) out[j] = list[packed[j] % n];
  return out;
}

/** A stable order turned the other way: reversed, with each run of equal keys back in list order. */
function turned(sorted: Download[], key: (d: Download) => number | string): Download[] {
  const out = sorted.slice().reverse();
  for (let i = 0; i < out.length;) {
    const k = key(out[i]);
    let j = i + 1;
    while (j < out.length && key(out[j]) === k) j++;
    for (let a = i, b = j - 1; a < b; a++, b--) [out[a], out[b]] = [out[b], out[a]];
    i = j;
  }
  return out;
}

// Text keys compare as plain code units, as `<` does (no collation), through a list of places:
// the engines' sort without a comparator turns every element into a string and runs many times
// slower. Equal keys keep the list order in either direction.
function sortByText(list: Download[], key: (d: Download) => string, dir: 1 | -1): Download[] {
  const keys = list.map(key);
  const places = keys.map((_, i) => i);
  places.sort((a, b) => {
    const x = keys[a];
    const y = keys[b];
    return x < y ? -dir : x > y ? dir : a - b;
  });
  return places.map((i) => list[i]);
}

/** Makes the search text of every download ahead of the first keystroke. */
export function prepareSearch(list: Download[]): void {
  for (const d of list) searchText(d);
}

const lastFilter = new WeakMap<readonly Download[], { view: ViewFilter; q: string; out: Download[] }>();

/** The downloads of `sorted` that the view and search leave, in the same order. */
export function filterDownloads(sorted: Download[], view: ViewFilter, search: string): Download[] {
  const q = search.trim().toLowerCase();
  if (!q && view === "all") return sorted;
  const last = lastFilter.get(sorted);
  if (last && last.view === view && last.q === q) return last.out;
  // The line break between name and link keeps a match from running from one into the other.
  const keep = (d: Download) => inView(d, view) && (!q || searchText(d).includes(q));
  // An order made from the one before by a patch: the same filter of that one, with the rows
  // the patch took out and put in.
  const step = reorderedFrom.get(sorted);
  const prev = step && lastFilter.get(step.from);
  let out =
    prev && prev.view === view && prev.q === q
      ? reorder(prev.out, step.out.filter(keep), step.into.filter(keep), step.order)
      : undefined;
  if (!out) {
    // A search that holds the last one matches among the last one's matches only.
    const from = last && last.view === view && q.includes(last.q) ? last.out : sorted;
    out = from.filter(keep);
    if (out.length === from.length) out = from;
  }
  // When that leaves them all, the same array comes back and nothing is grouped again.
  if (out.length === sorted.length) out = sorted;
  lastFilter.set(sorted, { view, q, out });
  return out;
}
/** The downloads the view and search leave, in sort order (stable over the list order). */
export function visibleDownloads(list: Download[], view: ViewFilter, search: string, sort: Sort): Download[] {
  // Filtering keeps the order, so filtering the sorted list equals sorting the filtered one.
  return filterDownloads(sortDownloads(list, sort), view, search);
}

// The packages by id: made once per package list, not on every sort or keystroke.
const packagesById = new WeakMap<readonly Package[], Map<string, Package>>();
// One row object per download (and per indented download), kept while the record lives: no
// allocation per row on a sort, and a table that compares rows by identity skips them.
const plainRows = new WeakMap<Download, TableRow>();
const memberRows = new WeakMap<Download, TableRow>();
function downloadRow(d: Download, indented: boolean): TableRow {
  const rows = indented ? memberRows : plainRows;
  let r = rows.get(d);
  if (!r) rows.set(d, (r = { kind: "download", key: d.id, d, indented }));
  return r;
}

// Where each row of a table sits, by its key: made when first asked for, and shared by the
// rows made from these by putting other records in the same places.
const rowPlaceMaps = new WeakMap<readonly TableRow[], Map<string, number>>();
export function rowPlaces(rows: readonly TableRow[]): ReadonlyMap<string, number> {
  let m = rowPlaceMaps.get(rows);
  if (!m) rowPlaceMaps.set(rows, (m = new Map(rows.map((r, i) => [r.key, i]))));
  return m;
}

const grouped = new WeakMap<
  readonly Download[],
  { all: Download[]; packages: Package[]; collapsed: Set<string>; rows: TableRow[] }
>();

export function groupRows(
  sorted: Download[],
  all: Download[],
  packages: Package[],
  collapsed: Set<string>,
): TableRow[] {
  const mine = grouped.get(sorted);
  if (mine && mine.all === all && mine.packages === packages && mine.collapsed === collapsed) return mine.rows;
  // Rows made from an order whose patch put other records in the same places, with the same
  // packages and members: the same rows with those records in.
  const step = reorderedFrom.get(sorted);
  const prev = step?.inPlace ? grouped.get(step.from) : undefined;
  const rows =
    prev &&
    prev.packages === packages &&
    prev.collapsed === collapsed &&
    packagePlacesOf(prev.all) === packagePlacesOf(all) &&
    step!.out.every((d, k) => d.packageId === step!.into[k].packageId)
      ? regrouped(prev.rows, step!)
      : groupAfresh(sorted, all, packages, collapsed);
  grouped.set(sorted, { all, packages, collapsed, rows });
  return rows;
}

function regrouped(before: TableRow[], step: Reordered): TableRow[] {
  const at = rowPlaces(before);
  const rows = before.slice();
  const fresh = new Map<Download, Download>();
  const held = new Set<string>();
  step.out.forEach((old, k) => {
    const d = step.into[k];
    fresh.set(old, d);
    const i = at.get(d.id);
    const r = i === undefined ? undefined : rows[i];
    if (r?.kind === "download") rows[i!] = downloadRow(d, r.indented);
    if (d.packageId !== null && at.has(`p:${d.packageId}`)) held.add(d.packageId);
  });
  for (const id of held) {
    const i = at.get(`p:${id}`)!;
    const r = rows[i] as Extract<TableRow, { kind: "package" }>;
    rows[i] = { ...r, members: r.members.map((m) => fresh.get(m) ?? m) };
  }
  rowPlaceMaps.set(rows, at as Map<string, number>);
  return rows;
}

function groupAfresh(sorted: Download[], all: Download[], packages: Package[], collapsed: Set<string>): TableRow[] {
  const held = packagePlacesOf(all);
  let byId = packagesById.get(packages);
  if (!byId) packagesById.set(packages, (byId = new Map(packages.map((p) => [p.id, p]))));
  // Members in sorted order, gathered in one pass: a filter per package would be quadratic.
  // A package of fewer than two downloads is shown as its download alone.
  const inSort = new Map<string, Download[]>();
  for (const d of sorted)
    if (d.packageId && (held.get(d.packageId)?.length ?? 0) >= 2 && byId.has(d.packageId)) {
      const m = inSort.get(d.packageId);
      if (m) m.push(d);
      else inSort.set(d.packageId, [d]);
    }
  const rows: TableRow[] = [];
  for (const d of sorted) {
    const members = d.packageId ? inSort.get(d.packageId) : undefined;
    if (!members) rows.push(downloadRow(d, false));
    else if (members[0] === d) {
      const pkg = byId.get(d.packageId!)!;
      rows.push({ kind: "package", key: `p:${pkg.id}`, pkg, members });
      if (!collapsed.has(pkg.id)) for (const m of members) rows.push(downloadRow(m, true));
    }
  }
  return rows;
}

export interface Counts {
  all: number;
  active: number;
  finished: number;
  unfinished: number;
}

// The counts and the running downloads of a list patched from one already counted follow from
// the rows the patch replaced.
const counted = new WeakMap<readonly Download[], Counts>();
export function countsOf(list: Download[]): Counts {
  let c = counted.get(list);
  if (c) return c;
  const patch = patchOf(list);
  const was = patch && counted.get(patch.from);
  let active = 0;
  let finished = 0;
  if (was) {
    active = was.active;
    finished = was.finished;
    for (const [a, b] of patch!.replaced) {
      active += Number(isActive(b.status)) - Number(isActive(a.status));
      finished += Number(b.status === "complete") - Number(a.status === "complete");
    }
    if (active === was.active && finished === was.finished) c = was;
  } else
    for (const d of list) {
      if (isActive(d.status)) active++;
      else if (d.status === "complete") finished++;
    }
  c ??= { all: list.length, active, finished, unfinished: list.length - finished };
  counted.set(list, c);
  return c;
}

const running = new WeakMap<readonly Download[], readonly string[]>();
/** The ids of the downloads that run, in no particular order. */
export function runningOf(list: Download[]): readonly string[] {
  let ids = running.get(list);
  if (ids) return ids;
  const patch = patchOf(list);
  const was = patch && running.get(patch.from);
  if (was) {
    const stopped = new Set<string>();
    const started: string[] = [];
    for (const [a, b] of patch!.replaced) {
      const before = a.status === "downloading";
      if (before !== (b.status === "downloading")) {
        if (before) stopped.add(a.id);
        else started.push(b.id);
      }
    }
    ids = stopped.size === 0 && started.length === 0 ? was : was.filter((id) => !stopped.has(id)).concat(started);
  } else ids = list.filter((d) => d.status === "downloading").map((d) => d.id);
  running.set(list, ids);
  return ids;
}

/** What the toolbar's actions work on. */
export function effectiveSelection(selected: "all" | Set<string>, visible: Download[]): Download[] {
  if (selected === "all") return visible;
  if (selected.size === 0) return [];
  return visible.filter((d) => selected.has(d.id) || (d.packageId !== null && selected.has(`p:${d.packageId}`)));
}

/** The ids that a priority change is sent for. */
export function prioritySelection(selected: "all" | Set<string>, visible: Download[]) {
  if (selected === "all") return { packageIds: [] as string[], downloadIds: visible.map((d) => d.id) };
  const keys = [...selected];
  return {
    packageIds: keys.filter((k) => k.startsWith("p:")).map((k) => k.slice(2)),
    downloadIds: keys.filter((k) => !k.startsWith("p:")),
  };
}

export function packageStatus(members: Download[]): DownloadStatus {
  if (members.every((d) => d.status === "complete")) return "complete";
  if (members.some((d) => d.status === "downloading")) return "downloading";
  if (members.some((d) => d.status === "error" || d.status === "needs_refresh")) return "error";
  if (members.some((d) => d.status === "queued")) return "queued";
  return "paused";
}

export function packageSummary(members: Download[]): string {
  const n = (f: (d: Download) => boolean) => members.filter(f).length;
  const parts: string[] = [];
  const running = n((d) => d.status === "downloading");
  const waiting = n((d) => d.status === "queued");
  const failed = n((d) => d.status === "error" || d.status === "needs_refresh");
  if (running) parts.push(`${running} downloading`);
  if (waiting) parts.push(`${waiting} waiting`);
  if (failed) parts.push(`${failed} failed`);
  parts.push(`${n((d) => d.status === "complete")} of ${members.length} done`);
  return parts.join(" · ");
}

export { keepUnchanged };

/** Whether a row shows the same as another: a table skips drawing such a row again. */
export function sameRow(a: TableRow, b: TableRow): boolean {
  if (a.kind === "download" && b.kind === "download") return a.d === b.d && a.indented === b.indented;
  if (a.kind === "package" && b.kind === "package")
    return a.pkg === b.pkg && a.members.length === b.members.length && a.members.every((m, i) => m === b.members[i]);
  return false;
}
