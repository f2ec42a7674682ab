// The download list as the page holds it: one model that owns the downloads the core gave, in
// the core's order (newest first), and every derivation the screens show of them: the order of a
// sort, what a view and a search leave, the rows grouped into packages, the sidebar's counts, the
// running downloads and what a selection acts on. Screens read it; only `put` changes it, and
// whatever it keeps for its derivations it keeps itself and moves with each change, never looked
// up by the identity of an array. Live progress is not here: it ticks apart, in store.ts.
//
// Its state (`phase`), as its reader (`downloadFeed`, below) drives it:
//
//   empty --first page in--> loading --last page in--> loaded
//   loaded --rows asked for (states, actions)--> patching --rows in--> loaded
//   loaded --the whole list asked for--> reloading --whole list in--> loaded
//
// Every answer goes in through `put` as a change of rows: a row replaced, added or gone. Each
// derivation follows the rows changed at their cost: a record put in place of one with the same
// sort key, view and package takes its place in every order and in the rows shown; moved rows
// are taken out and put in where their keys say (found by halving); a change of more than half
// the rows makes a derivation again when it is next read.
//
// Where a sort of 100,000 names is done: here, in the page. Measured in the real window
// (bench/results/2026-12-17-list-model.md), a click on the name column over 100,000 names in
// no order shows them sorted in 200-230 ms (the median of a first sort and the order turned
// round). The store's index gives the first 100 by name in 0.5 ms, and a round trip through
// the bridge costs 4 ms; but a window in the middle of that order costs 218 ms (an offset walks
// the index), every id in it 548 ms, and each view, search and package grouping would be a
// query of its own per keystroke and per scroll, while the selection, the counts and
// type-ahead need every row here anyway.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { api, errorMessage, getApi, isDesktop } from "./api";
import { Grouping, placeFor, sameRecord, type GridSelection, type GroupedRow } from "./grouping";
import { numberOrder, textOrder, turned, type Order } from "./order";
import { followProgress } from "./store";
import type { Download, DownloadStatus, Package, StateEvent } from "./types";

export type ViewFilter = "grabber" | "all" | "active" | "finished" | "unfinished" | `cat:${string}`;
export type SortColumn = "name" | "size" | "progress" | "status" | "added";
export interface Sort {
  column: SortColumn;
  direction: "ascending" | "descending";
}
export type TableRow = GroupedRow<Download, Package>;

/** What the main window asks the model to show. */
export interface Query {
  sort: Sort;
  view: ViewFilter;
  search: string;
  collapsed: ReadonlySet<string>;
}

/** The rows a query shows: the downloads left in sort order, and the grid's rows made of them. */
export interface ListView {
  visible: readonly Download[];
  rows: Grouping<Download, Package>;
}

export type Counts = Record<"all" | "active" | "finished" | "unfinished", number>;

export type Phase = "empty" | "loading" | "loaded" | "patching" | "reloading";

/** What goes into the model: an answer of the core, or the start of a read. */
export type Change =
  | { reading: "whole" | "rows" }
  /** A page of the first list, in list order after the rows held; `last` when it is the end. */
  | { page: Download[]; last: boolean }
  /** The whole list read again: it replaces what is held. */
  | { whole: Download[] }
  /** Rows read by id (an id asked for and not answered is gone), then states the core sent. */
  | { reads: readonly { ids: readonly string[]; rows: readonly Download[] }[]; states: readonly StateEvent[] }
  | { packages: readonly Package[] }
  | { failed: string };

export const isActive = (s: DownloadStatus) => s === "downloading" || s === "probing" || s === "merging";

export function inView(d: Download, view: ViewFilter): boolean {
  if (view === "active") return isActive(d.status);
  if (view === "finished") return d.status === "complete";
  if (view === "unfinished") return d.status !== "complete";
  if (view.startsWith("cat:")) return d.categoryId === view.slice(4);
  return true;
}

// ---- orders: the list's own, and a sort's ----

/** The list's order: newest first, then by id, as the core lists. */
const listBefore = (a: Download, b: Download) =>
  a.createdAt !== b.createdAt ? a.createdAt > b.createdAt : a.id > b.id;

// A status sort runs in the words' text order: "complete", "downloading", "error", ...
const STATUSES = "complete downloading error merging needs_refresh paused probing queued".split(" ");

const sortKey: Record<SortColumn, (d: Download) => number | string> = {
  name: (d) => d.fileName.toLowerCase(),
  size: (d) => d.sizeBytes ?? -1,
  progress: (d) => (d.sizeBytes ? Math.min(100, Math.max(0, (d.downloadedBytes / d.sizeBytes) * 100)) : -1),
  status: (d) => STATUSES.indexOf(d.status),
  added: (d) => d.createdAt,
};

/** A sort's order: by its key, equal keys in list order whichever the direction. */
function beforeIn(sort: Sort): (a: Download, b: Download) => boolean {
  const key = sortKey[sort.column];
  const up = sort.direction === "ascending";
  return (a, b) => {
    const x = key(a);
    const y = key(b);
    return x !== y ? x < y === up : listBefore(a, b);
  };
}

type Before = (a: Download, b: Download) => boolean;

/** A sort kept: its records in order, and while no change moved them, which tie with the one
 *  before (from a text sort) and the place of each in the list (what a search reads of the
 *  list's search text, see `searched`). */
interface SortOrder {
  sort: Sort;
  before: Before;
  rows: Download[];
  ties?: Uint8Array;
  places?: Int32Array;
}

/** The rows a query showed last, kept in step with the changes since. `by` is the order its
 *  grouping finds a row's place with: a new sort that leaves the rows where they stood (every
 *  key equal, or the list's own order) keeps the grouping and points it at its own order. */
interface Shown {
  key: string;
  query: Query;
  order: SortOrder;
  visible: Download[];
  rows: Grouping<Download, Package>;
  by: { before: Before };
}

// A replaced record and its successor; an added one has no old, a removed one no fresh.
type Op = readonly [old: Download | undefined, fresh: Download | undefined];

// The sorts kept at once: each is moved with every change.
const ORDERS_KEPT = 3;

/** While the first list comes in, the least time between two changes the screens hear of. */
export const LOADING_DRAW_MS = 250;

export class DownloadList {
  phase: Phase = "empty";
  /** The message of the last read that failed, until a read succeeds. */
  error: string | null = null;
  /** Raised by every change the screens show. */
  version = 0;
  /** Raised by every page or whole list read, and by every read that changed rows. */
  rowsVersion = 0;

  private rows: Download[] = [];
  private readonly byId = new Map<string, Download>();
  private readonly packages = new Map<string, Package>();
  // Over the whole list: the downloads of each package, and the counts of the sidebar.
  private readonly memberIds = new Map<string, Set<string>>();
  private active = 0;
  private finished = 0;
  private readonly runningIds = new Set<string>();
  private runningList: readonly string[] | null = null;
  private countsShown: Counts = { all: 0, active: 0, finished: 0, unfinished: 0 };
  private orders: SortOrder[] = [];
  // The lower-cased names and the search text of the list, in list order: made once for every
  // sort and search, kept until a row moves in the list or a name or link changes.
  private names: string[] | null = null;
  private hay: { text: string; starts: Int32Array } | null = null;
  // The package of each download in list order, as an index into `ids` (-1: none): a grouping
  // of rows in another order reads it through their places, where a read of each record in no
  // order goes to memory row by row.
  private packs: { codes: Int32Array; ids: string[] } | null = null;
  private shown: Shown | null = null;
  // The rows shown by the last few queries without a search, the latest first, kept until the
  // next change: a search that leaves all of one's rows, a search cleared, or a sort that leaves
  // the rows where one showed them, shows them again as they were.
  private unsearched: Shown[] = [];
  // And those of the last few searches, shown again as they were when a search is typed back.
  private searches: Shown[] = [];
  // Each package id as one string for all its downloads: the grouping of 100,000 rows in sort
  // order looks up the package of each, and a string held once is found by its identity, where
  // a copy of it per download is read from memory for every lookup.
  private readonly packageIdText = new Map<string, string>();
  private readonly listeners = new Set<() => void>();
  private drawTimer: ReturnType<typeof setTimeout> | null = null;
  private untold = false;

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };

  // ---- the one way in ----

  put(c: Change): void {
    if ("reading" in c) {
      this.phase = c.reading === "rows" ? "patching" : this.phase === "empty" ? "loading" : "reloading";
      return;
    }
    if ("failed" in c) {
      this.error = c.failed;
      this.phase = this.rows.length > 0 || this.phase !== "empty" ? "loaded" : "empty";
      return this.changed();
    }
    if ("packages" in c) return this.putPackages(c.packages);
    this.error = null;
    if ("page" in c) {
      this.apply(c.page.filter((d) => !this.byId.has(d.id)).map((d) => [undefined, d] as const));
      this.phase = c.last ? "loaded" : "loading";
      this.rowsVersion++;
    } else {
      // Each id answered, and its record now (none: gone).
      const fresh = new Map<string, Download | undefined>();
      if ("whole" in c) {
        for (const d of this.rows) fresh.set(d.id, undefined);
        for (const d of c.whole) fresh.set(d.id, d);
      } else {
        for (const r of c.reads) {
          for (const id of r.ids) fresh.set(id, undefined);
          for (const d of r.rows) fresh.set(d.id, d);
        }
        for (const e of c.states) {
          const d = fresh.has(e.id) ? fresh.get(e.id) : this.byId.get(e.id);
          if (d && (d.status !== e.status || d.errorCode !== e.errorCode || d.errorMessage !== e.errorMessage))
            fresh.set(e.id, { ...d, status: e.status, errorCode: e.errorCode, errorMessage: e.errorMessage });
        }
      }
      const ops: Op[] = [];
      for (const [id, d] of fresh) {
        const old = this.byId.get(id);
        if (old ? !d || !sameRecord(old, d) : d) ops.push([old, d]);
      }
      this.apply(ops);
      this.phase = "loaded";
      if (ops.length > 0 || "whole" in c) this.rowsVersion++;
    }
    this.changed();
  }

  // The package list read again: the rows shown are grouped again only when a package of two
  // or more downloads came or went; a package changed goes into its row.
  private putPackages(list: readonly Package[]): void {
    const fresh = new Map(list.map((p) => [p.id, p]));
    let changed = fresh.size !== this.packages.size;
    let regroup = false;
    const grouped = (id: string) => this.membersOf(id).size >= 2;
    for (const [id, p] of fresh) {
      const old = this.packages.get(id);
      if (!old && grouped(id)) regroup = true;
      if (!old || !sameRecord(old, p)) changed = true;
    }
    for (const id of this.packages.keys()) if (!fresh.has(id) && grouped(id)) regroup = true;
    if (!changed) return;
    this.unsearched = this.searches = [];
    this.packages.clear();
    for (const [id, p] of fresh) this.packages.set(id, p);
    if (regroup) this.shown = null;
    else this.shown?.rows.setPackages((id) => this.packages.get(id)!);
    this.changed();
  }

  // ---- what the screens read ----

  get size(): number {
    return this.rows.length;
  }

  get(id: string): Download | undefined {
    return this.byId.get(id);
  }

  /** Every download, in list order. */
  all(): readonly Download[] {
    return this.rows;
  }

  /** The same object while the figures stay, so that what shows them is not drawn again. */
  counts(): Counts {
    const n = this.rows.length;
    const c = this.countsShown;
    if (c.all !== n || c.active !== this.active || c.finished !== this.finished)
      this.countsShown = { all: n, active: this.active, finished: this.finished, unfinished: n - this.finished };
    return this.countsShown;
  }

  /** The ids of the downloads that run, in no order; the same array while they stay. */
  running(): readonly string[] {
    return (this.runningList ??= [...this.runningIds]);
  }

  /** The downloads of a package, in list order, over the whole list. */
  members(packageId: string): Download[] {
    const ids = this.membersOf(packageId);
    return [...ids].map((id) => this.byId.get(id)!).sort((a, b) => (listBefore(a, b) ? -1 : 1));
  }

  private membersOf(packageId: string): ReadonlySet<string> {
    return this.memberIds.get(packageId) ?? new Set();
  }

  /** The ids of the packages the downloads name. */
  packageIds(): Iterable<string> {
    return this.memberIds.keys();
  }

  /** The package of an id, as the package list last gave it. */
  packageOf(id: string): Package | undefined {
    return this.packages.get(id);
  }

  /** What a query shows: kept, and moved with each change, until another query is asked. */
  view(q: Query): ListView {
    const key = `${q.sort.column} ${q.sort.direction}\n${q.view}\n${q.search.trim().toLowerCase()}\n${[...q.collapsed].sort().join(" ")}`;
    if (this.shown?.key === key) return this.shown;
    const s = this.shown;
    if (s && !s.query.search.trim())
      this.unsearched = [s, ...this.unsearched.filter((u) => u.key !== s.key)].slice(0, ORDERS_KEPT + 1);
    else if (s) this.searches = [s, ...this.searches.filter((u) => u.key !== s.key)].slice(0, ORDERS_KEPT + 1);
    const u = this.unsearched.find((x) => x.key === key) ?? this.searches.find((x) => x.key === key);
    if (u) u.by.before = u.order.before;
    this.shown = u ?? this.makeShown(key, q, s);
    return this.shown;
  }

  /** What the toolbar's actions work on: after select-all every download shown; otherwise the
   *  shown downloads whose row or package row is selected, in the order shown. */
  selected(sel: GridSelection, q: Query): Download[] {
    const v = this.view(q);
    if (sel === "all") return v.visible.slice();
    const passes = this.filterOf(q);
    const out = new Set<Download>();
    for (const key of sel) {
      const ids = key.startsWith("p:") ? this.membersOf(key.slice(2)) : [key];
      for (const id of ids) {
        const d = this.byId.get(id);
        if (d && passes(d)) out.add(d);
      }
    }
    const before = this.shown!.order.before;
    return [...out].sort((a, b) => (before(a, b) ? -1 : 1));
  }

  /** The ids a priority change is sent for: after select-all every download shown and no
   *  package; otherwise the selected package rows' packages and the selected download rows as
   *  they are (also one the search hides at that moment). */
  forPriority(sel: GridSelection, q: Query): { packageIds: string[]; downloadIds: string[] } {
    if (sel === "all") return { packageIds: [], downloadIds: this.view(q).visible.map((d) => d.id) };
    const keys = [...sel];
    return {
      packageIds: keys.filter((k) => k.startsWith("p:")).map((k) => k.slice(2)),
      downloadIds: keys.filter((k) => !k.startsWith("p:")),
    };
  }

  /** Makes the search text of what a query shows, ahead of the first keystroke; not while the
   *  first list comes in, whose every page would make it again. */
  prepareSearch(q: Query): void {
    if (this.phase === "loading") return;
    this.searchText();
    this.placesOf(this.orderFor(q.sort));
  }

  // ---- derivations made afresh ----

  private makeShown(key: string, query: Query, last: Shown | null): Shown {
    const order = this.orderFor(query.sort);
    const q = query.search.trim().toLowerCase();
    const passes = this.filterOf(query);
    let visible: Download[];
    let places: Int32Array | undefined;
    // The order's own rows, copied only when they are shown anew (below).
    if (query.view === "all" && !q) [visible, places] = [order.rows, order.places];
    else if (
      q &&
      last &&
      last.order === order &&
      last.query.view === query.view &&
      q.includes(last.query.search.trim().toLowerCase()) &&
      last.visible.length * (this.hay && order.places ? 64 : 8) < order.rows.length
    )
      // A search that holds the last one, whose matches are few: among those only (fewer
      // still when the list's search text is made, whose one search is quicker than a
      // thousand rows' own).
      visible = last.visible.filter(passes);
    else if (q) [visible, places] = this.searched(order, query.view, q);
    else visible = order.rows.filter(passes);
    // A search that holds the last one, or is held by it, and leaves as many rows leaves the
    // same rows: their grouping is kept (a first letter typed often leaves every row); and so
    // does a search that leaves every row shown before it.
    // A new sort that leaves every row where it stood (a column whose keys are all equal, or
    // that orders as the list does) keeps the grouping too.
    const lastQ = last?.query.search.trim().toLowerCase() ?? "";
    for (const [was, held] of [
      [last, q.includes(lastQ) || lastQ.includes(q)] as const,
      ...this.unsearched.map((u) => [u, true] as const),
    ])
      if (
        was &&
        was.query.view === query.view &&
        was.query.collapsed === query.collapsed &&
        was.visible.length === visible.length &&
        ((was.order === order && held) || was.visible.every((d, i) => d === visible[i]))
      ) {
        was.by.before = order.before;
        return { key, query, order, visible: was.visible, rows: was.rows, by: was.by };
      }
    const by = { before: order.before };
    if (visible === order.rows) visible = visible.slice();
    return { key, query, order, visible, rows: this.grouped(visible, query.collapsed, by, undefined, places), by };
  }

  // A package of fewer than two downloads in the whole list, or one not read yet, shows as its
  // downloads alone. A row's place is found by its record's place in the order shown. With
  // `from`, the grouping of the rows before the last ones added to `visible`; with `places`, the
  // place in the list of each row.
  private grouped(
    visible: Download[],
    collapsed: ReadonlySet<string>,
    by: { readonly before: Before },
    from?: Grouping<Download, Package>,
    places?: Int32Array,
  ): Grouping<Download, Package> {
    const grouped = new Map<string, boolean>();
    const groupOfId = (p: string | null) => {
      if (p === null) return null;
      let g = grouped.get(p);
      if (g === undefined) grouped.set(p, (g = this.packages.has(p) && this.membersOf(p).size >= 2));
      return g ? p : null;
    };
    // Through the places: each package's answer once, by its index.
    const packs = places && this.packagesInList();
    const byCode = new Array<string | null | undefined>(packs ? packs.ids.length : 0);
    const groupOf = packs
      ? (_: Download, j: number) => {
          const c = packs.codes[places[j]];
          if (c < 0) return null;
          const g = byCode[c];
          return g !== undefined ? g : (byCode[c] = groupOfId(packs.ids[c]));
        }
      : (d: Download) => groupOfId(d.packageId);
    const find = (key: string, items: readonly Download[]) => {
      const d = this.byId.get(key);
      const i = d ? placeFor(items, d, by.before) : -1;
      return i >= 0 && items[i] === d ? i : -1;
    };
    return new Grouping(
      visible,
      { keyOf: (d) => d.id, groupOf, pkgOf: (id) => this.packages.get(id)!, collapsed, find },
      from,
    );
  }

  private filterOf(query: Query): (d: Download) => boolean {
    const q = query.search.trim().toLowerCase();
    const view = query.view;
    return (d) => inView(d, view) && (!q || `${d.fileName}\n${d.url}`.toLowerCase().includes(q));
  }

  private orderFor(sort: Sort): SortOrder {
    const kept = this.orders.find((x) => x.sort.column === sort.column && x.sort.direction === sort.direction);
    if (kept) return kept;
    const key = sortKey[sort.column];
    const dir = sort.direction === "ascending" ? 1 : -1;
    // The other direction, when kept, turned round: equal keys go back in list order (and their
    // places in the list with them).
    const other = this.orders.find((x) => x.sort.column === sort.column);
    const from = other ? other.rows : this.rows;
    const n = from.length;
    let order: Order;
    if (other) order = turned(n, other.ties, (i, j) => key(from[i]) === key(from[j]));
    else if (sort.column === "name") order = textOrder(this.lowerNames(), dir);
    else {
      const keys = new Float64Array(n);
      for (let i = 0; i < n; i++) keys[i] = key(from[i]) as number;
      order = numberOrder(keys, dir);
    }
    const { perm, ties } = order;
    const rows = new Array<Download>(n);
    for (let i = 0; i < n; i++) rows[i] = from[perm[i]];
    let places = other ? other.places : perm;
    if (other?.places) {
      places = new Int32Array(n);
      for (let i = 0; i < n; i++) places[i] = other.places[perm[i]];
    }
    const o = { sort, before: beforeIn(sort), rows, ties, places };
    this.orders = [o, ...this.orders].slice(0, ORDERS_KEPT);
    return o;
  }

  /** The lower-cased name of each download, in list order. */
  private lowerNames(): string[] {
    return (this.names ??= this.rows.map(sortKey.name) as string[]);
  }

  // The search text of the list in one string, a line a download in list order, with where
  // each line starts: a keystroke is one search of the string, not one per download, and every
  // order reads it through the places of its rows.
  private searchText() {
    if (!this.hay) {
      const names = this.lowerNames();
      const list = this.rows;
      const lines = new Array<string>(list.length);
      for (let i = 0; i < list.length; i++) lines[i] = `${names[i]}\n${list[i].url.toLowerCase()}`;
      const starts = new Int32Array(lines.length + 1);
      for (let i = 0; i < lines.length; i++) starts[i + 1] = starts[i] + lines[i].length + 1;
      this.hay = { text: lines.join("\n"), starts };
    }
    return this.hay;
  }

  private packagesInList() {
    if (!this.packs) {
      const index = new Map<string, number>();
      const ids: string[] = [];
      const codes = new Int32Array(this.rows.length);
      for (let i = 0; i < codes.length; i++) {
        const p = this.rows[i].packageId;
        let k = p === null ? -1 : index.get(p);
        if (k === undefined) index.set(p!, (k = ids.push(p!) - 1));
        codes[i] = k;
      }
      this.packs = { codes, ids };
    }
    return this.packs;
  }

  // The place in the list of each row of an order, found again after a change moved them.
  private placesOf(o: SortOrder): Int32Array {
    if (!o.places) {
      const at = new Map<Download, number>();
      this.rows.forEach((d, i) => at.set(d, i));
      const places = new Int32Array(o.rows.length);
      for (let j = 0; j < o.rows.length; j++) places[j] = at.get(o.rows[j])!;
      o.places = places;
    }
    return o.places;
  }

  // The rows of `o` that `q` finds, with their places in the list.
  private searched(o: SortOrder, view: ViewFilter, q: string): [Download[], Int32Array] {
    const { text, starts } = this.searchText();
    const n = this.rows.length;
    const hit = new Uint8Array(n);
    let hits = 0;
    let line = 0;
    for (let at = text.indexOf(q); at !== -1; at = text.indexOf(q, starts[line + 1])) {
      while (starts[line + 1] <= at) line++;
      hit[line] = 1;
      hits++;
      if (line + 1 === n) break;
    }
    const places = this.placesOf(o);
    // A first letter typed often leaves every row.
    if (hits === n && view === "all") return [o.rows, places];
    const out: Download[] = [];
    const at = new Int32Array(hits);
    for (let j = 0; j < o.rows.length; j++) {
      const d = o.rows[j];
      if (hit[places[j]] === 1 && (view === "all" || inView(d, view))) at[out.push(d) - 1] = places[j];
    }
    return [out, at];
  }

  // ---- changes, followed by each derivation ----

  private apply(ops: readonly Op[]): void {
    if (ops.length === 0) return;
    const sizes = new Map<string, number>();
    const count = (d: Download, sign: 1 | -1) => {
      if (isActive(d.status)) this.active += sign;
      if (d.status === "complete") this.finished += sign;
      if (d.status === "downloading") {
        if (sign > 0) this.runningIds.add(d.id);
        else this.runningIds.delete(d.id);
        this.runningList = null;
      }
      const p = d.packageId;
      if (p === null) return;
      let ids = this.memberIds.get(p);
      if (!sizes.has(p)) sizes.set(p, ids?.size ?? 0);
      if (!ids) this.memberIds.set(p, (ids = new Set()));
      if (sign > 0) ids.add(d.id);
      else ids.delete(d.id);
      if (ids.size === 0) {
        this.memberIds.delete(p);
        this.packageIdText.delete(p);
      }
    };
    for (const [old, fresh] of ops) {
      if (old) {
        this.byId.delete(old.id);
        count(old, -1);
      }
      if (fresh) {
        const p = fresh.packageId;
        if (p !== null) {
          const text = this.packageIdText.get(p);
          if (text === undefined) this.packageIdText.set(p, p);
          else fresh.packageId = text;
        }
        this.byId.set(fresh.id, fresh);
        count(fresh, 1);
      }
    }
    // A package shown that came to two downloads or left them is grouped or ungrouped.
    let regroup = false;
    for (const [p, before] of sizes) if (before > 0 && before >= 2 !== this.membersOf(p).size >= 2) regroup = true;

    const byList = patchSorted(this.rows, ops, listBefore, (a, b) => a.createdAt === b.createdAt, true);
    this.rows = byList ? byList.rows : [...this.byId.values()].sort((a, b) => (listBefore(a, b) ? -1 : 1));
    // Rows that moved in the list move every place in it; a name or a link changed changes its
    // line of the search text.
    const listMoved = !byList || byList.moved;
    if (listMoved || ops.some(([a, b]) => a && b && a.fileName !== b.fileName)) this.names = null;
    if (listMoved || ops.some(([a, b]) => a && b && (a.fileName !== b.fileName || a.url !== b.url))) this.hay = null;
    if (listMoved || ops.some(([a, b]) => a && b && a.packageId !== b.packageId)) this.packs = null;

    const many = ops.length * 2 > this.rows.length;
    this.orders = many ? [] : this.orders.filter((o) => this.follow(o, ops));
    if (listMoved) for (const o of this.orders) o.places = undefined;
    this.unsearched = this.searches = [];
    const s = this.shown;
    if (s && (many || !this.orders.includes(s.order) || !this.followShown(s, ops, regroup))) this.shown = null;
  }

  // Moves a sort with the changes; false when it is to be made again.
  private follow(o: SortOrder, ops: readonly Op[]): boolean {
    const key = sortKey[o.sort.column];
    const moved = patchSorted(o.rows, ops, o.before, (a, b) => key(a) === key(b) && a.createdAt === b.createdAt, true);
    if (!moved) return false;
    o.rows = moved.rows;
    if (moved.moved) {
      o.ties = undefined;
      o.places = undefined;
    }
    return true;
  }

  // Moves the rows shown with the changes; false when they are to be made again.
  private followShown(s: Shown, ops: readonly Op[], regroup: boolean): boolean {
    const passes = this.filterOf(s.query);
    const key = sortKey[s.query.sort.column];
    const inside = ops.map(([a, b]) => [a && passes(a) ? a : undefined, b && passes(b) ? b : undefined] as const);
    const moved = patchSorted(
      s.visible,
      inside,
      s.order.before,
      (a, b) => key(a) === key(b) && a.createdAt === b.createdAt && a.packageId === b.packageId,
      // The grouping shown holds the rows as they were.
      false,
    );
    if (!moved) return false;
    s.visible = moved.rows;
    const { collapsed } = s.query;
    s.by.before = s.order.before;
    // A few rows only taken out (a removal) leave the others' grouping as it was.
    const less = !regroup && moved.removedAt && s.rows.without(moved.removedAt, s.visible);
    if (less) s.rows = less;
    else if (regroup || (moved.moved && !moved.appended)) s.rows = this.grouped(s.visible, collapsed, s.by);
    else if (moved.moved) s.rows = this.grouped(s.visible, collapsed, s.by, s.rows);
    else s.rows.replace(moved.replaced);
    return true;
  }

  // The screens hear of each change at once; while the first list comes in, of one change at
  // once and then of those after it at most every LOADING_DRAW_MS, so that most pages go in
  // without a draw of their own. The last page is heard of at once.
  private changed(): void {
    this.version++;
    if (this.phase === "loading" && this.drawTimer) this.untold = true;
    else this.tell(this.phase === "loading");
  }

  // With `hold`, what changes in the next LOADING_DRAW_MS is told at its end.
  private tell(hold: boolean): void {
    if (this.drawTimer) clearTimeout(this.drawTimer);
    this.untold = false;
    const later = () => {
      this.drawTimer = null;
      if (this.untold) this.tell(true);
    };
    this.drawTimer = hold ? setTimeout(later, LOADING_DRAW_MS) : null;
    for (const l of [...this.listeners]) l();
  }
}

/**
 * `sorted` (in the order `before`) with each old record taken out and each fresh one put in:
 * one that `stays` in the place of its old one is put there, the array kept; the others are
 * taken out and put in where the order says (a few one by one, more in one merge). Gives the
 * array, the places written in place, whether any row moved, whether rows were only added
 * after all the others and, when rows were only taken out, their places in `sorted` as it was
 * (ascending). With `own` the array is the caller's alone and rows taken out leave it in place;
 * otherwise the array given keeps them. Null when an old record is not where the order says (the
 * array is to be made again).
 */
function patchSorted(
  sorted: Download[],
  ops: readonly Op[],
  before: (a: Download, b: Download) => boolean,
  stays: (a: Download, b: Download) => boolean,
  own: boolean,
): {
  rows: Download[];
  replaced: [number, Download][];
  moved: boolean;
  appended: boolean;
  removedAt: readonly number[] | null;
} | null {
  const replaced: [number, Download][] = [];
  const out: Download[] = [];
  const into: Download[] = [];
  for (const [old, fresh] of ops) {
    if (old && fresh && stays(old, fresh)) {
      const i = placeFor(sorted, old, before);
      if (sorted[i] !== old) return null;
      sorted[i] = fresh;
      replaced.push([i, fresh]);
    } else {
      if (old) out.push(old);
      if (fresh) into.push(fresh);
    }
  }
  if (out.length === 0 && into.length === 0)
    return { rows: sorted, replaced, moved: false, appended: false, removedAt: null };
  let rows = sorted;
  let appended = false;
  let removedAt: number[] | null = null;
  if (out.length > 0 && out.length <= 16) {
    // A few rows out: found by halving and spliced out of the array (taken in place when it is
    // the caller's own, of one copy otherwise), from the last so that the places before stay.
    const at = out.map((d) => placeFor(rows, d, before)).sort((a, b) => a - b);
    if (at.some((i, k) => rows[i] !== out.find((d) => d === rows[i]) || at[k - 1] === i)) return null;
    if (!own) rows = rows.slice();
    for (let k = at.length - 1; k >= 0; k--) rows.splice(at[k], 1);
    removedAt = at;
  } else if (out.length > 0) {
    const gone = new Set(out);
    const kept: Download[] = [];
    const at: number[] = [];
    for (let i = 0; i < rows.length; i++) {
      if (gone.has(rows[i])) at.push(i);
      else kept.push(rows[i]);
    }
    if (at.length !== out.length) return null;
    rows = kept;
    removedAt = at;
  }
  if (into.length > 0) {
    // A page of the first list comes in order: the engine's sort with a comparator is slow.
    let inOrder = true;
    for (let i = 1; i < into.length && inOrder; i++) inOrder = before(into[i - 1], into[i]);
    if (!inOrder) into.sort((a, b) => (before(a, b) ? -1 : 1));
    // Rows that go after every row held (a page of the first list) are added at the end.
    if (rows.length === 0 || before(rows[rows.length - 1], into[0])) {
      appended = out.length === 0 && replaced.length === 0;
      rows = rows.concat(into);
    } else {
      const merged = new Array<Download>(rows.length + into.length);
      let r = 0;
      let w = 0;
      for (const d of into) {
        const at = placeFor(rows, d, before);
        while (r < at) merged[w++] = rows[r++];
        merged[w++] = d;
      }
      while (r < rows.length) merged[w++] = rows[r++];
      rows = merged;
    }
  }
  return {
    rows,
    replaced: [],
    moved: true,
    appended,
    removedAt: into.length === 0 && replaced.length === 0 ? removedAt : null,
  };
}

// ---- the reader: the core's answers into the model ----

/**
 * Keeps a model in step with the core at the cost of what changed. A state event patches its
 * row's status on the next paced frame and has the row read again; an action has the rows it
 * touched read (its own events may not come: a paused download paused again sends none), and an
 * addition that names no ids the newest rows, up to the first one held. Only the start reads
 * the whole list. Reads go one at a time; what is asked for meanwhile goes in one read after it.
 * Rows read for states wait for the next paced frame and go in with its states as one change;
 * rows an action asked for go in on the very next frame, with the states there are.
 */
export interface DownloadFeed {
  state(e: StateEvent): void;
  rows(ids: readonly string[]): void;
  /** Rows being removed leave the list at once, before the core answers; what reads and states
   *  say of them is left out until `rows` asks for them again (once the removal has answered). */
  hide(ids: readonly string[]): void;
  newest(): void;
  /** Resolves when the whole list read after the call is in. */
  all(): Promise<void>;
}

// Rows of the first page: a window's worth and more. The rest follow in pages of PAGE, and a
// read by id asks for at most PAGE ids at once. 5,000 rows are 3.4 MB of JSON, whose answer
// and parse held the window for 30 ms and more each; pages of 1,000 cost a round trip each and
// brought the whole list later. The first list's pages go into the model ROWS_PUT rows at once:
// each change of the model costs the rows it holds too, and one a page cost more in all.
export const ROWS_PUT = 5000;
export const FIRST_PAGE = 100;
export const PAGE = 2500;

/**
 * The least time between two changes of the list made by state events. A queue run over
 * thousands of downloads sends states all the time; the list follows them a few times a second
 * instead of on every frame, and reads their rows from the core as often.
 */
export const STATE_GAP_MS = 250;

/** The next frame, or a short while when frames are not drawn (a hidden window). */
export function nextFrame(f: () => void): void {
  let done = false;
  const once = () => void (done || ((done = true), f()));
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(once);
  setTimeout(once, 50);
}

/** A schedule that runs each task on a frame, and no sooner than `gap` ms after the last began. */
export function pacedFrames(gap: number, now: () => number = () => performance.now()): (f: () => void) => void {
  let last = -Infinity;
  return (f) => {
    const go = () =>
      nextFrame(() => {
        last = now();
        f();
      });
    const wait = last + gap - now();
    if (wait <= 0) go();
    else setTimeout(go, wait);
  };
}

export interface ListReads {
  /** Up to `limit` downloads in list order after `after` (from the start without it). */
  page: (after: Download | null, limit: number) => Promise<Download[]>;
  listByIds: (ids: string[]) => Promise<Download[]>;
  /** The package list; without it pages go in before the packages they name are known. */
  packages?: () => Promise<Package[]>;
}

/** How long after an action the states of the downloads it touched skip the pace. */
export const TOUCHED_MS = 2000;

export function downloadFeed(
  read: ListReads,
  list: DownloadList,
  schedule: (f: () => void) => void = pacedFrames(STATE_GAP_MS),
  soon: (f: () => void) => void = nextFrame,
  now: () => number = () => performance.now(),
): DownloadFeed {
  let wantAll = false;
  let wantNewest = false;
  // An action asked for rows: the read that takes them goes in without waiting for the pace,
  // and so do the states of the few downloads it touched for a while after (a pause ends in the
  // core after its answer).
  let asked = false;
  const touched = new Map<string, number>();
  const wanted = new Set<string>();
  const states = new Map<string, StateEvent>();
  const hidden = new Set<string>();
  let reads: { ids: string[]; rows: Download[] }[] = [];
  let running = false;
  let frameAsked = false;
  // Callers of all() waiting for the next whole read to end.
  let waiting: (() => void)[] = [];

  // Every answer goes into the model without the rows hidden for a removal.
  const unhidden = <T extends { id: string }>(xs: T[]) => (hidden.size ? xs.filter((x) => !hidden.has(x.id)) : xs);

  const flush = () => {
    frameAsked = false;
    if (states.size === 0 && reads.length === 0) return;
    const now = unhidden([...states.values()]);
    states.clear();
    const got = reads.splice(0).map((r) => ({ ids: r.ids.filter((id) => !hidden.has(id)), rows: unhidden(r.rows) }));
    list.put({ reads: got, states: now });
  };
  let soonAsked = false;
  const onFrame = (now = false) => {
    if (now) {
      if (soonAsked) return;
      soonAsked = true;
      return soon(() => ((soonAsked = false), flush(), start()));
    }
    if (frameAsked) return;
    frameAsked = true;
    schedule(() => (flush(), start()));
  };

  const whole = async () => {
    const done = waiting;
    waiting = [];
    // The first list goes in page by page, the rows in view first; a reload goes in whole once
    // read, so that no row is missing meanwhile.
    const progressive = list.phase === "empty";
    list.put({ reading: "whole" });
    const all: Download[] = [];
    // A page after the first that names packages not known yet goes in after they are read: its
    // rows go in grouped, and the rows before them are not grouped again when the packages come.
    const looked = new Set<string>();
    const packagesFor = async (rows: readonly Download[]) => {
      let unknown = false;
      for (const d of rows) {
        const p = d.packageId;
        if (p === null || looked.has(p) || list.packageOf(p)) continue;
        looked.add(p);
        unknown = true;
      }
      if (!unknown || !read.packages) return;
      // Without them (a failed read) the page goes in all the same, its packages read later.
      const got = await read.packages().catch(() => null);
      if (got) list.put({ packages: got });
    };
    let limit = FIRST_PAGE;
    let rows = await read.page(null, limit);
    let held: Download[] = [];
    for (let first = true; ; first = false) {
      // The next page is asked for before this one goes in: the core reads it meanwhile. Pages
      // after the first go in ROWS_PUT rows at once, on a frame of their own, not in the task
      // that took an answer.
      const next = rows.length === limit ? read.page(rows[rows.length - 1], PAGE) : null;
      if (!progressive) all.push(...rows);
      else if (first) list.put({ page: unhidden(rows), last: !next });
      else if (held.push(...rows) >= ROWS_PUT || !next) {
        await packagesFor(held);
        await new Promise<void>((go) => soon(go));
        list.put({ page: unhidden(held), last: !next });
        held = [];
      }
      if (!next) break;
      limit = PAGE;
      rows = await next;
    }
    if (!progressive) {
      // Rows read before it are older than this list.
      reads = [];
      list.put({ whole: unhidden(all) });
    }
    return done;
  };

  const newest = async () => {
    // New rows are the newest: read from the top until a row already held.
    const got: Download[] = [];
    let rows = await read.page(null, FIRST_PAGE);
    got.push(...rows);
    while (rows.length === FIRST_PAGE && rows.every((d) => !list.get(d.id))) {
      rows = await read.page(rows[rows.length - 1], PAGE);
      got.push(...rows);
    }
    reads.push({ ids: got.map((d) => d.id), rows: got });
  };

  const run = async () => {
    running = true;
    while (wantAll || wantNewest || wanted.size > 0) {
      let done: (() => void)[] = [];
      try {
        if (wantAll) {
          wantAll = false;
          done = await whole();
        } else {
          const now = asked;
          asked = false;
          list.put({ reading: "rows" });
          if (wantNewest) {
            wantNewest = false;
            await newest();
          } else {
            const ids = [...wanted].slice(0, PAGE);
            ids.forEach((id) => wanted.delete(id));
            reads.push({ ids, rows: await read.listByIds(ids) });
          }
          onFrame(now);
        }
      } catch (e) {
        list.put({ failed: errorMessage(e) });
      }
      done.forEach((f) => f());
    }
    running = false;
  };
  const start = () => {
    if (!running && (wantAll || wantNewest || wanted.size > 0)) void run();
  };

  return {
    state(e) {
      states.set(e.id, e);
      wanted.add(e.id);
      // The states until the next paced frame make one change and one read for all.
      const until = touched.get(e.id);
      if (until !== undefined && until < now()) touched.delete(e.id);
      onFrame(until !== undefined && until >= now());
    },
    rows(ids) {
      ids.forEach((id) => (hidden.delete(id), wanted.add(id)));
      const t = now();
      for (const [id, until] of touched) if (until < t) touched.delete(id);
      if (ids.length <= FIRST_PAGE) for (const id of ids) touched.set(id, t + TOUCHED_MS);
      asked = true;
      start();
    },
    hide(ids) {
      ids.forEach((id) => hidden.add(id));
      list.put({ reads: [{ ids, rows: [] }], states: [] });
    },
    newest() {
      wantNewest = true;
      asked = true;
      start();
    },
    all() {
      wantAll = true;
      const p = new Promise<void>((resolve) => waiting.push(resolve));
      start();
      return p;
    },
  };
}

// In the desktop window the first page of the list is asked for when this module loads, before
// the first frame is drawn: the core reads it and writes it out while the page builds its
// screen, and the first useDownloads takes it instead of asking then. (Events meanwhile wait in
// the bridge for their first listener, as they do before any list.)
let firstList: Promise<Download[]> | null = isDesktop ? getApi().then((a) => a.listPage(null, null, FIRST_PAGE)) : null;
firstList?.catch(() => {}); // a failure is the first reader's to report

/** The reads a screen asks for after an action (see DownloadFeed). */
export type ListFollow = Omit<DownloadFeed, "state">;

/**
 * The download list of the screen that owns it (the main window): the model, its version (a
 * new one draws the screen), and the reads to ask for after actions. While the screen lives it
 * feeds the live progress and calls `onState` with every state event (the handler given last;
 * it sees the list as it stood before the event).
 */
export function useDownloads(onState?: (e: StateEvent) => void) {
  const [list] = useState(() => new DownloadList());
  const version = useSyncExternalStore(list.subscribe, () => list.version);
  const handler = useRef(onState);
  handler.current = onState;
  const feed = useRef<DownloadFeed | null>(null);

  useEffect(() => {
    const a = api();
    const f = downloadFeed(
      {
        page: (after, limit) => {
          const early = after === null && limit === FIRST_PAGE ? firstList : null;
          firstList = null;
          return early ?? a.listPage(after?.createdAt ?? null, after?.id ?? null, limit);
        },
        listByIds: (ids) => a.listByIds(ids),
        packages: () => a.packageList(),
      },
      list,
    );
    feed.current = f;
    void f.all();
    const stop = followProgress((e) => {
      handler.current?.(e);
      f.state(e);
    });
    return () => {
      stop();
      feed.current = null;
    };
  }, [list]);

  const [follow] = useState<ListFollow>(() => ({
    rows: (ids) => feed.current?.rows(ids),
    hide: (ids) => feed.current?.hide(ids),
    newest: () => feed.current?.newest(),
    all: () => feed.current?.all() ?? Promise.resolve(),
  }));
  return { list, version, follow };
}
