// The main window's table rows: view, search, sort and grouping by package. Pure, so the
// rules can be checked without a browser.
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

const sortKey: Record<SortColumn, (d: Download) => number | string> = {
  name: (d) => d.fileName.toLowerCase(),
  size: (d) => d.sizeBytes ?? -1,
  progress: (d) => (d.sizeBytes ? Math.min(100, Math.max(0, (d.downloadedBytes / d.sizeBytes) * 100)) : -1),
  status: (d) => d.status,
  added: (d) => d.createdAt,
};

/** The list in sort order, stable over the list order. */
export function sortDownloads(list: Download[], sort: Sort): Download[] {
  const key = sortKey[sort.column];
  const dir = sort.direction === "ascending" ? 1 : -1;
  if (sort.column === "name" || sort.column === "status") return sortByText(list, key as (d: Download) => string, dir);
  // Plain code-unit comparison, no collation.
  return list
    .map((d, i) => ({ d, i, k: key(d) }))
    .sort((a, b) => (a.k < b.k ? -dir : a.k > b.k ? dir : a.i - b.i))
    .map((x) => x.d);
}

// Text keys sort as strings with the engine's own sort (plain code units, as `<` compares,
// and several times faster than a comparator in some engines). Each key carries the place
// of its download, after a character below any in a name, so equal keys keep the list order
// in either direction.
function sortByText(list: Download[], key: (d: Download) => string, dir: 1 | -1): Download[] {
  const n = list.length;
  const width = String(n).length;
  const keys = list.map((d, i) => `${key(d)}\u0000${String(dir === 1 ? i : n - 1 - i).padStart(width, "0")}`);
  keys.sort();
  const out = keys.map((k) => {
    const place = Number(k.slice(k.lastIndexOf("\u0000") + 1));
    return list[dir === 1 ? place : n - 1 - place];
  });
  return dir === 1 ? out : out.reverse();
}

// The lower-cased name and link of each download, made once per record rather than on
// every keystroke.
const lowered = new WeakMap<Download, string>();
function searchText(d: Download): string {
  let t = lowered.get(d);
  if (t === undefined) lowered.set(d, (t = `${d.fileName.toLowerCase()}\n${d.url.toLowerCase()}`));
  return t;
}

/** Makes the search text of every download ahead of the first keystroke. */
export function prepareSearch(list: Download[]): void {
  for (const d of list) searchText(d);
}

/** The downloads of `sorted` that the view and search leave, in the same order. */
export function filterDownloads(sorted: Download[], view: ViewFilter, search: string): Download[] {
  const q = search.trim().toLowerCase();
  if (!q && view === "all") return sorted;
  // The line break between name and link keeps a match from running from one into the other.
  return sorted.filter((d) => inView(d, view) && (!q || searchText(d).includes(q)));
}

/** The downloads the view and search leave, in sort order (stable over the list order). */
export function visibleDownloads(list: Download[], view: ViewFilter, search: string, sort: Sort): Download[] {
  // Filtering keeps the order, so filtering the sorted list equals sorting the filtered one.
  return filterDownloads(sortDownloads(list, sort), view, search);
}

export function groupRows(sorted: Download[], all: Download[], packages: Package[], collapsed: Set<string>): TableRow[] {
  const counts = new Map<string, number>();
  for (const d of all) if (d.packageId) counts.set(d.packageId, (counts.get(d.packageId) ?? 0) + 1);
  const byId = new Map(packages.map((p) => [p.id, p]));
  // Members in sorted order, gathered in one pass: a filter per package would be quadratic.
  const inSort = new Map<string, Download[]>();
  for (const d of sorted)
    if (d.packageId) {
      const m = inSort.get(d.packageId);
      if (m) m.push(d);
      else inSort.set(d.packageId, [d]);
    }
  const rows: TableRow[] = [];
  const placed = new Set<string>();
  for (const d of sorted) {
    const pkg = d.packageId ? byId.get(d.packageId) : undefined;
    if (!pkg || (counts.get(pkg.id) ?? 0) < 2) {
      rows.push({ kind: "download", key: d.id, d, indented: false });
      continue;
    }
    if (placed.has(pkg.id)) continue;
    placed.add(pkg.id);
    const members = inSort.get(pkg.id)!;
    rows.push({ kind: "package", key: `p:${pkg.id}`, pkg, members });
    if (!collapsed.has(pkg.id)) for (const m of members) rows.push({ kind: "download", key: m.id, d: m, indented: true });
  }
  return rows;
}

/** What the toolbar's actions work on. */
export function effectiveSelection(selected: "all" | Set<string>, visible: Download[]): Download[] {
  if (selected === "all") return visible;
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

/**
 * The list with every download that did not change since `prev` kept as the earlier
 * object, so that rows of unchanged downloads keep their identity and are not drawn again.
 */
export function keepUnchanged(prev: Download[] | null, next: Download[]): Download[] {
  if (!prev || prev.length === 0) return next;
  const old = new Map(prev.map((d) => [d.id, d]));
  let same = prev.length === next.length;
  const out = next.map((d, i) => {
    const o = old.get(d.id);
    const keep = o !== undefined && shallowEqual(o, d) ? o : d;
    if (keep !== prev[i]) same = false;
    return keep;
  });
  return same ? prev : out;
}

function shallowEqual(a: Download, b: Download): boolean {
  const ka = Object.keys(a) as (keyof Download)[];
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if (a[k] !== b[k]) return false;
  return true;
}

/**
 * groupRows with the row objects of the last call kept where nothing about the row
 * changed; a table that caches rows by identity then draws only the new ones.
 */
export function rowCache() {
  let last = new Map<string, TableRow>();
  return (rows: TableRow[]): TableRow[] => {
    const next = new Map<string, TableRow>();
    const out = rows.map((r) => {
      const o = last.get(r.key);
      const keep = o && sameRow(o, r) ? o : r;
      next.set(r.key, keep);
      return keep;
    });
    last = next;
    return out;
  };
}

function sameRow(a: TableRow, b: TableRow): boolean {
  if (a.kind === "download" && b.kind === "download") return a.d === b.d && a.indented === b.indented;
  if (a.kind === "package" && b.kind === "package")
    return a.pkg === b.pkg && a.members.length === b.members.length && a.members.every((m, i) => m === b.members[i]);
  return false;
}
