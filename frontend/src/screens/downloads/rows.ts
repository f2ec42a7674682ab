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

const nameKey = (d: Download) => d.fileName.toLowerCase();

// The lower-cased names of a list, by place: made once per list (and kept for a patched list
// whose patch renamed nothing) rather than on every sort, and without a map from record to name.
const lowerNames = new WeakMap<readonly Download[], string[]>();
function namesOf(list: Download[]): string[] {
  let names = lowerNames.get(list);
  if (names) return names;
  const patch = patchOf(list);
  if (patch && [...patch.replaced].every(([a, b]) => a.fileName === b.fileName)) names = lowerNames.get(patch.from);
  names ??= list.map(nameKey);
  lowerNames.set(list, names);
  return names;
}

/** The key of each row of an order of `list` by its place in the list. */
function keyByPlace(list: Download[], column: SortColumn): (place: number, d: Download) => number | string {
  if (column !== "name") {
    const key = sortKey[column];
    return (_, d) => key(d);
  }
  const names = namesOf(list);
  return (place) => names[place];
}

// The line break between name and link keeps a match from running from one into the other.
const searchText = (d: Download) => `${nameKey(d)}\n${d.url.toLowerCase()}`;

// The search text of a whole list in one string, a line a download, with where each line
// starts (and, last, where the line after the last would): a keystroke is one search of the
// string, not one per download. Kept for a patched list when the patch changed no name or link.
interface Haystack {
  text: string;
  starts: Int32Array;
}
const haystacks = new WeakMap<readonly Download[], Haystack>();
function haystackOf(list: Download[], make = true): Haystack | undefined {
  let h = haystacks.get(list);
  if (h) return h;
  const patch = patchOf(list);
  if (patch && [...patch.replaced].every(([a, b]) => a.fileName === b.fileName && a.url === b.url))
    h = haystacks.get(patch.from);
  if (!h && make) {
    const names = namesOf(list);
    const lines = list.map((d, i) => `${names[i]}\n${d.url.toLowerCase()}`);
    const starts = new Int32Array(lines.length + 1);
    for (let i = 0; i < lines.length; i++) starts[i + 1] = starts[i] + lines[i].length + 1;
    h = { text: lines.join("\n"), starts };
  }
  if (h) haystacks.set(list, h);
  return h;
}

/** Makes the search text of a list ahead of the first keystroke. */
export function prepareSearch(list: Download[]): void {
  haystackOf(list);
}

/** Gives a patched list the search text of the list before it; whether there was one to give. */
export function followSearch(list: Download[]): boolean {
  return haystackOf(list, false) !== undefined;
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
// The list an order was made of, and the place in it of each of the order's rows (none: the
// order is the list's own); from a sort by text, also which rows tie with the row before them.
const ordered = new WeakMap<readonly Download[], { list: Download[]; perm: Int32Array | null; ties?: Uint8Array }>();

/** The list in sort order, stable over the list order. */
export function sortDownloads(list: Download[], sort: Sort): Download[] {
  let mine = orders.get(list);
  if (!mine) orders.set(list, (mine = new Map()));
  const id = `${sort.column} ${sort.direction}`;
  let out = mine.get(id);
  if (out) return out;
  const other = mine.get(`${sort.column} ${sort.direction === "ascending" ? "descending" : "ascending"}`);
  out = other ? turned(other, sort.column) : (resorted(list, sort, id) ?? sortAfresh(list, sort));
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
 * of `out` is not there. The same array when nothing changes. With `of`, `sorted` is an order of
 * a list and the result one of `of.list`, whose places `of.at` gives.
 */
function reorder(
  sorted: Download[],
  out: Download[],
  into: Download[],
  before: Before,
  of?: { list: Download[]; at: ReadonlyMap<string, number> },
): Download[] | undefined {
  if (out.length === 0 && into.length === 0) return sorted;
  const gone = out.map((d) => placeFor(sorted, d, before));
  if (gone.some((i, k) => sorted[i] !== out[k])) return undefined;
  gone.sort((x, y) => x - y);
  const put = into.slice().sort((x, y) => (before(x, y) ? -1 : before(y, x) ? 1 : 0));
  const at = put.map((d) => placeFor(sorted, d, before));
  // In place: each row put in stands where the earlier record of its download was.
  const inPlace = gone.length === at.length && gone.every((i, k) => i === at[k] && sorted[i].id === put[k].id);
  const src = of && ordered.get(sorted);
  let perm = src ? src.perm : null;
  let res: Download[];
  if (inPlace) {
    res = sorted.slice();
    for (let k = 0; k < at.length; k++) res[at[k]] = put[k];
  } else {
    const n = sorted.length - gone.length + put.length;
    res = new Array<Download>(n);
    const from = perm;
    if (src) perm = new Int32Array(n);
    let w = 0;
    let g = 0;
    let p = 0;
    for (let i = 0; i <= sorted.length; i++) {
      while (p < put.length && at[p] === i) {
        if (perm) perm[w] = of!.at.get(put[p].id)!;
        res[w++] = put[p++];
      }
      if (i === sorted.length) break;
      if (g < gone.length && gone[g] === i) g++;
      else {
        if (perm) perm[w] = from ? from[i] : i;
        res[w++] = sorted[i];
      }
    }
  }
  if (src) ordered.set(res, { list: of!.list, perm });
  // One step back only, as a patched list keeps.
  reorderedFrom.delete(sorted);
  reorderedFrom.set(res, { from: sorted, out: gone.map((i) => sorted[i]), into: put, order: before, inPlace });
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
  const of = { list, at: placesOf(list) };
  return reorder(before, [...patch.replaced.keys()], [...patch.replaced.values()], orderOf(list, sort), of);
}

// The list an order was made of, with its places.
function listOf(sorted: Download[]): { list: Download[]; at: ReadonlyMap<string, number> } | undefined {
  const o = ordered.get(sorted);
  return o && { list: o.list, at: placesOf(o.list) };
}

function sortAfresh(list: Download[], sort: Sort): Download[] {
  const key = sortKey[sort.column];
  const dir = sort.direction === "ascending" ? 1 : -1;
  if (sort.column === "name") return sortByText(list, namesOf(list), dir);
  if (sort.column === "status") return sortByText(list, list.map(key as (d: Download) => string), dir);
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
  if (i >= n) {
    ordered.set(list, { list, perm: null });
    return list;
  }
  const keys = new Float64Array(n);
  for (let i = 0; i < n; i++) keys[i] = key(list[i]);
  const perm = identity(n);
  orderByNumbers(perm, keys, dir);
  return inOrder(list, perm);
}

// Plain loops: the engine's Array.from with a function is several times slower at this size.
function identity(n: number): Int32Array {
  const perm = new Int32Array(n);
  for (let i = 0; i < n; i++) perm[i] = i;
  return perm;
}

function inOrder(list: Download[], perm: Int32Array, ties?: Uint8Array): Download[] {
  const out = new Array<Download>(perm.length);
  for (let j = 0; j < perm.length; j++) out[j] = list[perm[j]];
  ordered.set(out, { list, perm, ties });
  return out;
}

/** The rank of each number among them (equal numbers get one rank, the first place of that
 *  number among them all in order). */
function ranksOf(v: Float64Array): Float64Array {
  const n = v.length;
  const sorted = Float64Array.from(v).sort();
  const r = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (sorted[mid] < v[i]) lo = mid + 1;
      else hi = mid;
    }
    r[i] = lo;
  }
  return r;
}

/**
 * Orders `places` (in list order) by `keys` (one per entry of `places`), equal keys in list
 * order either way, with the engine's numeric sort and no comparator: each entry's rank and its
 * index are packed into one number. Gives the keys in their new order.
 */
function orderByNumbers(places: Int32Array, keys: Float64Array, dir: 1 | -1): Float64Array {
  return orderByPacked(places, ranksOf(keys), places.length, dir, keys);
}

/**
 * Orders `places` by `values`, whole numbers below `span` (one per entry of `places`), equal
 * ones in the order they had, each packed with its index into one number for the engine's
 * numeric sort (`span` times the entries stays below 2^53). Gives `keys` (one per entry) in the
 * new order.
 */
function orderByPacked(places: Int32Array, values: Float64Array, span: number, dir: 1 | -1, keys: Float64Array) {
  const m = places.length;
  const packed = new Float64Array(m);
  for (let k = 0; k < m; k++) packed[k] = (dir === 1 ? values[k] : span - 1 - values[k]) * m + k;
  packed.sort();
  const from = places.slice();
  const after = new Float64Array(m);
  for (let j = 0; j < m; j++) {
    const k = packed[j] % m;
    places[j] = from[k];
    after[j] = keys[k];
  }
  return after;
}

/** A stable order turned the other way: reversed, with each run of equal keys back in list order. */
function turned(sorted: Download[], column: SortColumn): Download[] {
  const n = sorted.length;
  const src = ordered.get(sorted)!;
  const out = new Array<Download>(n);
  const perm = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    out[i] = sorted[n - 1 - i];
    perm[i] = src.perm ? src.perm[n - 1 - i] : n - 1 - i;
  }
  // Where the runs of equal keys end: known from a text sort, else each key read (the rows of
  // an order lie in no order in memory, so a key read costs a walk there).
  let ties: Uint8Array | undefined;
  if (src.ties) {
    ties = new Uint8Array(n);
    for (let i = 1; i < n; i++) ties[i] = src.ties[n - i];
  }
  const key = ties ? null : keyByPlace(src.list, column);
  for (let i = 0; i < n;) {
    let j = i + 1;
    if (ties) while (j < n && ties[j] === 1) j++;
    else {
      const k = key!(perm[i], out[i]);
      while (j < n && key!(perm[j], out[j]) === k) j++;
    }
    for (let a = i, b = j - 1; a < b; a++, b--) {
      const d = out[a];
      out[a] = out[b];
      out[b] = d;
      const p = perm[a];
      perm[a] = perm[b];
      perm[b] = p;
    }
    i = j;
  }
  ordered.set(out, { list: src.list, perm, ties });
  return out;
}

// Text keys compare as plain code units, as `<` does (no collation). A sort that calls a
// comparator for every pair compares strings 1.7 million times at 100,000 downloads, a quarter
// of a second in the web view for names like "report-012345.mp4". Instead, a round's units of
// each key (4 of 8 bits, or 2 of 16 where one is wider; each unit one more than its code, 0 past
// the key's end, so that a key sorts before the longer keys it begins) and the key's place are
// packed into one number, and those ordered by the engine's numeric sort; a round that every key
// shares is skipped, and keys equal in a round's units go on among themselves to the next round,
// a few of them compared as strings. Equal keys keep the list order in either direction.
function sortByText(list: Download[], keys: string[], dir: 1 | -1): Download[] {
  const n = keys.length;
  // A list already in this order is its own; one in the very reverse of it, reversed.
  let same = true;
  let reversed = true;
  for (let i = 1; i < n && (same || reversed); i++) {
    const a = keys[i - 1];
    const b = keys[i];
    if (dir === 1 ? a > b : a < b) same = false;
    if (dir === 1 ? a <= b : a >= b) reversed = false;
  }
  if (same) {
    ordered.set(list, { list, perm: null });
    return list;
  }
  const perm = identity(n);
  if (reversed) {
    perm.reverse();
    return inOrder(list, perm);
  }
  const ties = new Uint8Array(n);
  orderByText(perm, unitsOf(keys), dir, 0, ties);
  return inOrder(list, perm, ties);
}

// Units of a key packed into one number per round: 4 of 8 bits, or 2 where one is wider.
const ROUND = 4;
const FEW = 16;

// The first units of each key and its length, read once in list order: the rounds after the
// first visit the keys in no order, and a string there costs a walk through memory per key.
const SPAN = 16;
interface Units {
  keys: string[];
  units: Uint16Array;
  lens: Int32Array;
}
function unitsOf(keys: string[]): Units {
  const n = keys.length;
  const units = new Uint16Array(n * SPAN);
  const lens = new Int32Array(n);
  for (let p = 0; p < n; p++) {
    const k = keys[p];
    lens[p] = k.length;
    for (let u = 0; u < SPAN && u < k.length; u++) units[p * SPAN + u] = k.charCodeAt(u);
  }
  return { keys, units, lens };
}
// A key's unit `u` as it sorts: its code plus one, 0 past the key's end.
function unitAt(t: Units, p: number, u: number): number {
  if (u >= t.lens[p]) return 0;
  return (u < SPAN ? t.units[p * SPAN + u] : t.keys[p].charCodeAt(u)) + 1;
}

// Orders `places` (in list order, their keys equal before `from`) by their keys from `from` on,
// and marks in `ties` each place whose key equals the one before it within `places`.
function orderByText(places: Int32Array, t: Units, dir: 1 | -1, from: number, ties: Uint8Array): void {
  const m = places.length;
  if (m < 2) return;
  const { keys, lens } = t;
  if (m <= FEW) {
    // A few: in place, as strings.
    for (let i = 1; i < m; i++) {
      const p = places[i];
      const k = keys[p];
      let j = i - 1;
      while (j >= 0 && (dir === 1 ? keys[places[j]] > k : keys[places[j]] < k)) {
        places[j + 1] = places[j];
        j--;
      }
      places[j + 1] = p;
    }
    for (let i = 1; i < m; i++) if (keys[places[i]] === keys[places[i - 1]]) ties[i] = 1;
    return;
  }
  let wide = false;
  for (let i = 0; i < m && !wide; i++)
    for (let u = from; u < from + ROUND; u++) if (unitAt(t, places[i], u) > 256) wide = true;
  const base = wide ? 65537 : 257;
  // The round's units and the place among these, packed into one number below 2^53.
  let per = wide ? ROUND / 2 : ROUND;
  while (per > 1 && base ** per * m > 2 ** 53) per--;
  const end = from + per;
  const code = new Float64Array(m);
  let longer = false;
  let differ = false;
  for (let i = 0; i < m; i++) {
    const p = places[i];
    let c = 0;
    for (let u = from; u < end; u++) c = c * base + unitAt(t, p, u);
    code[i] = c;
    if (c !== code[0]) differ = true;
    if (lens[p] > end) longer = true;
  }
  if (!differ) {
    // Units every key shares (a common beginning) order nothing; keys that end here are equal.
    if (longer) orderByText(places, t, dir, end, ties);
    else ties.fill(1, 1);
    return;
  }
  const after = orderByPacked(places, code, base ** per, dir, code);
  // Runs equal in these units go on with the next ones; keys that all end here are equal.
  for (let a = 0; a < m;) {
    let b = a + 1;
    while (b < m && after[b] === after[a]) b++;
    if (b - a > 1) {
      if (longer) orderByText(places.subarray(a, b), t, dir, end, ties.subarray(a, b));
      else ties.fill(1, a + 1, b);
    }
    a = b;
  }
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
      ? reorder(prev.out, step.out.filter(keep), step.into.filter(keep), step.order, listOf(sorted))
      : undefined;
  if (!out) {
    // A search that holds the last one matches among the last one's matches only, when they
    // are few; else the list's search text is searched.
    const few = last && last.view === view && q.includes(last.q) && last.out.length * 8 < sorted.length;
    const from = few ? last.out : sorted;
    out = (q && !few && searched(sorted, view, q)) || pick(from, keep);
    if (out.length === from.length) out = from;
  }
  // When that leaves them all, the same array comes back and nothing is grouped again.
  if (out.length === sorted.length) out = sorted;
  lastFilter.set(sorted, { view, q, out });
  return out;
}

// The rows of an order of a list whose search text holds `q` and that the view leaves.
function searched(sorted: Download[], view: ViewFilter, q: string): Download[] | undefined {
  const o = ordered.get(sorted);
  if (!o) return undefined;
  const { text, starts } = haystackOf(o.list)!;
  const n = o.list.length;
  const hit = new Uint8Array(n);
  let hits = 0;
  let line = 0;
  for (let at = text.indexOf(q); at !== -1; at = text.indexOf(q, starts[line + 1])) {
    while (starts[line + 1] <= at) line++;
    hit[line] = 1;
    hits++;
    if (line + 1 === n) break;
  }
  if (hits === n && view === "all") return sorted;
  return pick(sorted, (d, place) => hit[place] === 1 && (view === "all" || inView(d, view)));
}

// The rows of an order that `keep` keeps, in the same order and with their places.
function pick(from: Download[], keep: (d: Download, place: number) => boolean): Download[] {
  const o = ordered.get(from);
  const out: Download[] = [];
  const places: number[] = [];
  for (let j = 0; j < from.length; j++) {
    const place = o?.perm ? o.perm[j] : j;
    if (!keep(from[j], place)) continue;
    out.push(from[j]);
    places.push(place);
  }
  if (o) ordered.set(out, { list: o.list, perm: Int32Array.from(places) });
  return out;
}

/** The downloads the view and search leave, in sort order (stable over the list order). */
export function visibleDownloads(list: Download[], view: ViewFilter, search: string, sort: Sort): Download[] {
  // Filtering keeps the order, so filtering the sorted list equals sorting the filtered one.
  return filterDownloads(sortDownloads(list, sort), view, search);
}

// The packages by id: made once per package list, not on every sort or keystroke.
const packagesById = new WeakMap<readonly Package[], Map<string, Package>>();

// The packages of a list numbered, and the number of each place's package (-1: none), shared by
// the lists that share the places of their packages.
const numbered = new WeakMap<object, { of: Int32Array; ids: string[] }>();
function packageNumbers(all: Download[]) {
  const held = packagePlacesOf(all);
  let m = numbered.get(held);
  if (!m) {
    const of = new Int32Array(all.length).fill(-1);
    const ids: string[] = [];
    for (const [id, places] of held) {
      const k = ids.push(id) - 1;
      for (const p of places) of[p] = k;
    }
    numbered.set(held, (m = { of, ids }));
  }
  return m;
}

// One row object per place (plain and indented) while the same record stands there, shared by
// the lists that share their places: no allocation per row on a sort, and a table that compares
// rows by identity skips them.
type RowCache = { plain: TableRow[]; member: TableRow[] };
const rowCaches = new WeakMap<object, RowCache>();
function rowCacheOf(all: Download[]): RowCache {
  const at = placesOf(all);
  let c = rowCaches.get(at);
  if (!c) rowCaches.set(at, (c = { plain: [], member: [] }));
  return c;
}
function rowAt(cache: RowCache, place: number, d: Download, indented: boolean): TableRow {
  const rows = indented ? cache.member : cache.plain;
  let r = rows[place];
  if (r === undefined || (r.kind === "download" && r.d !== d))
    rows[place] = r = { kind: "download", key: d.id, d, indented };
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
      ? regrouped(prev.rows, step!, all)
      : groupAfresh(sorted, all, packages, collapsed);
  grouped.set(sorted, { all, packages, collapsed, rows });
  return rows;
}

function regrouped(before: TableRow[], step: Reordered, all: Download[]): TableRow[] {
  const at = rowPlaces(before);
  const rows = before.slice();
  const fresh = new Map<Download, Download>();
  const held = new Set<string>();
  step.out.forEach((old, k) => {
    const d = step.into[k];
    fresh.set(old, d);
    const i = at.get(d.id);
    const r = i === undefined ? undefined : rows[i];
    if (r?.kind === "download") rows[i!] = rowAt(rowCacheOf(all), placesOf(all).get(d.id)!, d, r.indented);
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
  // Each row's place in the list: known from the order it came from, else looked up.
  const o = ordered.get(sorted);
  let perm = o?.list === all ? o.perm : null;
  if (o?.list !== all) {
    const at = placesOf(all);
    perm = Int32Array.from(sorted, (d) => at.get(d.id)!);
  }
  const place = (j: number) => (perm ? perm[j] : j);
  // A package of fewer than two downloads, or one not read yet, is shown as its downloads alone.
  const { of, ids } = packageNumbers(all);
  const grouped = ids.map((id) => held.get(id)!.length >= 2 && byId.has(id));
  // Members in sorted order, gathered in one pass: a filter per package would be quadratic.
  const members: Download[][] = [];
  const memberPlaces: number[][] = [];
  for (let j = 0; j < sorted.length; j++) {
    const p = place(j);
    const k = of[p];
    if (k < 0 || !grouped[k]) continue;
    if (members[k]) {
      members[k].push(sorted[j]);
      memberPlaces[k].push(p);
    } else {
      members[k] = [sorted[j]];
      memberPlaces[k] = [p];
    }
  }
  const cache = rowCacheOf(all);
  const rows: TableRow[] = [];
  for (let j = 0; j < sorted.length; j++) {
    const p = place(j);
    const k = of[p];
    const d = sorted[j];
    if (k < 0 || !grouped[k]) rows.push(rowAt(cache, p, d, false));
    else if (members[k][0] === d) {
      const id = ids[k];
      rows.push({ kind: "package", key: `p:${id}`, pkg: byId.get(id)!, members: members[k] });
      if (!collapsed.has(id)) members[k].forEach((m, x) => rows.push(rowAt(cache, memberPlaces[k][x], m, true)));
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

const lastSelection = new WeakMap<readonly Download[], { selected: Set<string>; out: Download[] }>();

/** What the toolbar's actions work on. Of rows patched in place or moved by a patch, only those
 *  rows are looked at again. */
export function effectiveSelection(selected: "all" | Set<string>, visible: Download[]): Download[] {
  if (selected === "all") return visible;
  if (selected.size === 0) return [];
  const last = lastSelection.get(visible);
  if (last?.selected === selected) return last.out;
  const chosen = (d: Download) => selected.has(d.id) || (d.packageId !== null && selected.has(`p:${d.packageId}`));
  const step = reorderedFrom.get(visible);
  const prev = step && lastSelection.get(step.from);
  const out =
    (prev?.selected === selected
      ? reorder(prev.out, step!.out.filter(chosen), step!.into.filter(chosen), step!.order)
      : undefined) ?? visible.filter(chosen);
  lastSelection.set(visible, { selected, out });
  return out;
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
