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

/**
 * The order of a list patched from one already in this order: the replaced rows whose key is
 * the same take their forerunners' places, and only those whose key changed are taken out and
 * put back where the key puts them. Undefined when there is no such order to start from.
 */
function resorted(list: Download[], sort: Sort, id: string): Download[] | undefined {
  const patch = patchOf(list);
  const before = patch && orders.get(patch.from)?.get(id);
  if (!patch || !before || patch.replaced.size * 8 > list.length) return undefined;
  const key = sortKey[sort.column];
  const moved = new Set<Download>();
  for (const [old, d] of patch.replaced) if (key(old) !== key(d)) moved.add(old);
  const out: Download[] = [];
  for (const d of before) if (!moved.has(d)) out.push(patch.replaced.get(d) ?? d);
  if (moved.size === 0) return out;
  // Equal keys keep the list order: a row goes after every row whose key is smaller (greater,
  // descending) or equal and earlier in the list.
  const dir = sort.direction === "ascending" ? 1 : -1;
  const at = placesOf(list);
  const before_ = (a: Download, b: Download) => {
    const x = key(a);
    const y = key(b);
    if (x !== y) return (x < y ? -1 : 1) * dir < 0;
    return at.get(a.id)! < at.get(b.id)!;
  };
  for (const old of moved) {
    const d = patch.replaced.get(old)!;
    let lo = 0;
    let hi = out.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (before_(out[mid], d)) lo = mid + 1;
      else hi = mid;
    }
    out.splice(lo, 0, d);
  }
  return out;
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
  // A search that holds the last one matches among the last one's matches only; when that
  // leaves them all, or the whole list, the same array comes back and nothing is grouped again.
  const last = lastFilter.get(sorted);
  const from = last && last.view === view && q.includes(last.q) ? last.out : sorted;
  // The line break between name and link keeps a match from running from one into the other.
  let out = from.filter((d) => inView(d, view) && (!q || searchText(d).includes(q)));
  if (out.length === from.length) out = from;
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

export function groupRows(
  sorted: Download[],
  all: Download[],
  packages: Package[],
  collapsed: Set<string>,
): TableRow[] {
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
