// Download list and live progress, kept in step with the core's events. Live progress
// lives outside React state so that a tick redraws only the screens that follow it.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { api, errorMessage, getApi, isDesktop } from "./api";
import type { Category, Download, ProgressEvent, StateEvent } from "./types";

const progress = new Map<string, ProgressEvent>();
const listeners = new Set<() => void>();
// Rows follow their own download only, so a tick wakes the rows of that download alone.
const byId = new Map<string, Set<() => void>>();
let version = 0;

/**
 * How often live progress reaches the screens. The core ticks four times a second per running
 * download; a figure that changes more often than once a second can't be read anyway, and each
 * redraw of the page costs the web process a frame.
 */
export const PROGRESS_CADENCE_MS = 1000;

// Ticks that came since the last time progress was applied, the latest of each download.
const pending = new Map<string, ProgressEvent>();
let cadence: ReturnType<typeof setTimeout> | null = null;

function changed(ids: Iterable<string>) {
  version++;
  for (const l of [...listeners]) l();
  for (const id of ids) {
    const own = byId.get(id);
    if (own) for (const l of [...own]) l();
  }
}

function applyPending() {
  cadence = null;
  if (pending.size === 0) return;
  const ids = [...pending.keys()];
  for (const e of pending.values()) progress.set(e.id, e);
  pending.clear();
  changed(ids);
}

/**
 * Applies one progress event: a download's first tick at once (its row starts to show live
 * figures without waiting), later ones together on the next beat of PROGRESS_CADENCE_MS. No
 * timer runs while no download ticks.
 */
export function feedProgress(e: ProgressEvent) {
  if (!progress.has(e.id)) {
    progress.set(e.id, e);
    pending.delete(e.id);
    changed([e.id]);
    return;
  }
  pending.set(e.id, e);
  cadence ??= setTimeout(applyPending, PROGRESS_CADENCE_MS);
}

/** Applies one state event: anything but "downloading" ends the download's live entry. */
export function feedState(e: StateEvent) {
  if (e.status === "downloading") return;
  pending.delete(e.id);
  if (!progress.delete(e.id)) return;
  changed([e.id]);
}

/** Feeds the progress map from the core's events; gives the function that stops it. */
export function followProgress(onState?: (e: StateEvent) => void): () => void {
  const a = api();
  const offP = a.onProgress(feedProgress);
  const offS = a.onState((e) => {
    feedState(e);
    onState?.(e);
  });
  return () => {
    offP();
    offS();
  };
}

function subscribe(l: () => void) {
  listeners.add(l);
  return () => {
    listeners.delete(l);
  };
}

export function allProgress(): ReadonlyMap<string, ProgressEvent> {
  return progress;
}

/** Calls `l` whenever one of `ids` gets progress or leaves the live set. */
export function subscribeIds(ids: readonly string[], l: () => void): () => void {
  for (const id of ids) {
    let set = byId.get(id);
    if (!set) byId.set(id, (set = new Set()));
    set.add(l);
  }
  return () => {
    for (const id of ids) {
      const set = byId.get(id);
      set?.delete(l);
      if (set?.size === 0) byId.delete(id);
    }
  };
}

export function useProgress(id: string | null | undefined): ProgressEvent | undefined {
  const sub = useCallback((l: () => void) => (id ? subscribeIds([id], l) : () => {}), [id]);
  // The snapshot is the entry itself: React redraws only when it is another object.
  return useSyncExternalStore(sub, () => (id ? progress.get(id) : undefined));
}

/**
 * What `shown` makes of one download's live entry (undefined without one). The caller redraws
 * only when that changes, so `shown` gives a plain value (a number, a text), not a new object.
 */
export function useLive<T>(id: string | null | undefined, shown: (e: ProgressEvent | undefined) => T): T {
  const sub = useCallback((l: () => void) => (id ? subscribeIds([id], l) : () => {}), [id]);
  return useSyncExternalStore(sub, () => shown(id ? progress.get(id) : undefined));
}

/** What `shown` makes of the live entries of `ids`; redraws only when that changes. */
export function useLiveOf<T>(ids: readonly string[], shown: (live: ReadonlyMap<string, ProgressEvent>) => T): T {
  const key = ids.join("\n");
  const sub = useCallback((l: () => void) => (key ? subscribeIds(key.split("\n"), l) : () => {}), [key]);
  return useSyncExternalStore(sub, () => shown(progress));
}

/** What `shown` makes of every live entry; redraws only when that changes. */
export function useLiveAll<T>(shown: (live: ReadonlyMap<string, ProgressEvent>) => T): T {
  return useSyncExternalStore(subscribe, () => shown(progress));
}

export function useProgressVersion(): number {
  return useSyncExternalStore(subscribe, () => version);
}

/**
 * The download list kept in step with state events at the cost of what changed. A state event
 * patches its row's status at once and asks for the rows it names; a full reload is asked for
 * by `all()`. Reads are coalesced: one call in flight at a time, and what was asked for
 * meanwhile goes in one trailing call (the named rows only, unless a full reload was asked).
 */
export interface DownloadFeed {
  /** The rows a state event names: patched now, read again soon. */
  state(e: StateEvent): void;
  /** A full reload (after an action); resolves when the list read after the call is in. */
  all(): Promise<void>;
}

// Where each download sits in a list, made once and shared by the lists patched from it (a
// patch replaces rows in place, so their places stay).
const places = new WeakMap<readonly Download[], Map<string, number>>();
export function placesOf(list: readonly Download[]): Map<string, number> {
  let m = places.get(list);
  if (!m) places.set(list, (m = new Map(list.map((d, i) => [d.id, i]))));
  return m;
}

/** A list made from another by replacing some rows in place: the replaced record of each
 *  position and its successor, so that orders made of the earlier list can follow. */
export interface Patched {
  from: readonly Download[];
  replaced: ReadonlyMap<Download, Download>;
}
const patchedFrom = new WeakMap<readonly Download[], Patched>();
export function patchOf(list: readonly Download[]): Patched | undefined {
  return patchedFrom.get(list);
}

/** `list` with the records of `fresh` (by id) put in their rows' places; the same list when none
 *  differs. Only the rows named are looked at. */
export function patchedList(list: Download[], fresh: Iterable<Download>): Download[] {
  const at = placesOf(list);
  let next: Download[] | null = null;
  const replaced = new Map<Download, Download>();
  for (const d of fresh) {
    const i = at.get(d.id);
    if (i === undefined) continue;
    const old = list[i];
    if (old === d || sameDownload(old, d)) continue;
    next ??= list.slice();
    next[i] = d;
    replaced.set(old, d);
  }
  if (!next) return list;
  places.set(next, at);
  // One step back only: what follows a patch is made from the list shown before it, and a
  // chain of every list since the first would hold a copy of the list per patch.
  patchedFrom.delete(list);
  patchedFrom.set(next, { from: list, replaced });
  return next;
}

/** Whether a patch leaves every download in its package. */
export function keepsPackages(patch: Patched): boolean {
  for (const [a, b] of patch.replaced) if (a.packageId !== b.packageId) return false;
  return true;
}

// Where the downloads of each package sit in a list, shared as the places are by a patched list
// that moves no download to another package.
const packagePlaces = new WeakMap<readonly Download[], Map<string, number[]>>();
export function packagePlacesOf(list: readonly Download[]): ReadonlyMap<string, readonly number[]> {
  let m = packagePlaces.get(list);
  if (m) return m;
  const patch = patchedFrom.get(list);
  m = patch && keepsPackages(patch) ? packagePlaces.get(patch.from) : undefined;
  if (!m) {
    m = new Map();
    for (let i = 0; i < list.length; i++) {
      const p = list[i].packageId;
      if (p === null) continue;
      const at = m.get(p);
      if (at) at.push(i);
      else m.set(p, [i]);
    }
  }
  packagePlaces.set(list, m);
  return m;
}

/** The downloads of a package in list order, found without looking at the rest of the list. */
export function membersOf(list: readonly Download[], packageId: string): Download[] {
  return (packagePlacesOf(list).get(packageId) ?? []).map((i) => list[i]);
}

/**
 * The list with every download that did not change since `prev` kept as the earlier
 * object, so that rows of unchanged downloads keep their identity and are not drawn again.
 */
export function keepUnchanged(prev: Download[] | null, next: Download[]): Download[] {
  if (!prev || prev.length === 0) return next;
  // A patch of `prev` already keeps every row it did not replace.
  if (patchOf(next)?.from === prev) return next;
  // A reload mostly brings the same downloads in the same order; the map is made only when not.
  let old: Map<string, Download> | null = null;
  let same = prev.length === next.length;
  let kept = false;
  const out = new Array<Download>(next.length);
  for (let i = 0; i < next.length; i++) {
    const d = next[i];
    let o: Download | undefined = prev[i];
    if (o === undefined || o.id !== d.id) o = (old ??= new Map(prev.map((x) => [x.id, x]))).get(d.id);
    const keep = o !== undefined && (o === d || sameDownload(o, d)) ? o : d;
    if (keep !== prev[i]) same = false;
    if (keep !== d) kept = true;
    out[i] = keep;
  }
  // A list whose changed rows are all new records (a patch) is kept as it is, with what it
  // knows of the list it was patched from.
  if (same) return prev;
  const list = kept ? out : next;
  // The same downloads in the same places: the places (and what is kept by them, as the rows
  // of the table) are those of the list before.
  if (old === null && prev.length === next.length && !places.has(list)) places.set(list, placesOf(prev));
  return list;
}

export function sameDownload(a: Download, b: Download): boolean {
  for (const k in a) if (a[k as keyof Download] !== b[k as keyof Download]) return false;
  for (const k in b) if (!(k in a)) return false;
  return true;
}

/** The next frame, or a short while when frames are not drawn (a hidden window). */
export function nextFrame(f: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    f();
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(once);
  setTimeout(once, 50);
}

/**
 * The least time between two changes of the list made by state events. A queue run over
 * thousands of downloads sends states all the time; the list follows them a few times a second
 * instead of on every frame, and reads their rows from the core as often.
 */
export const STATE_GAP_MS = 250;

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

export function downloadFeed(
  read: {
    /** Up to `limit` downloads in list order after `after` (from the start without it). */
    page: (after: Download | null, limit: number) => Promise<Download[]>;
    listByIds: (ids: string[]) => Promise<Download[]>;
  },
  apply: (update: (list: Download[] | null) => Download[] | null) => void,
  onError: (e: unknown) => void,
  schedule: (f: () => void) => void = pacedFrames(STATE_GAP_MS),
): DownloadFeed {
  let shown = false;
  let wantAll = false;
  const wanted = new Set<string>();
  const patches = new Map<string, StateEvent>();
  let running: Promise<void> | null = null;
  let patchScheduled = false;
  // Callers of all() waiting for the next full read to end.
  let waiting: (() => void)[] = [];

  // Rows read for states wait for the next paced frame as well, and go in with its states: a
  // queue run of thousands answers reads all the time, and each list put in redraws the window.
  const reads: { ids: string[]; rows: Download[] }[] = [];

  // The states of a frame go in as one patch of the rows they name, after the rows read since
  // the last frame: the rest of the list is not looked at.
  const flushPatches = () => {
    patchScheduled = false;
    if (patches.size === 0 && reads.length === 0) return;
    const now = [...patches.values()];
    patches.clear();
    const got = reads.splice(0);
    apply((was) => {
      if (!was) return was;
      let list = was;
      // Rows read that are rows already there (nearly always) go in with the states as one
      // patch of the list shown, which the orders and filters made of it follow.
      const fresh = new Map<string, Download>();
      for (const r of got) {
        if (readInPlace(list, r.ids, r.rows)) {
          for (const d of r.rows) fresh.set(d.id, d);
        } else {
          list = merged(patchedList(list, fresh.values()), r.ids, r.rows);
          fresh.clear();
        }
      }
      const at = placesOf(list);
      for (const e of now) {
        const i = at.get(e.id);
        const d = fresh.get(e.id) ?? (i === undefined ? undefined : list[i]);
        if (!d || (d.status === e.status && d.errorCode === e.errorCode && d.errorMessage === e.errorMessage)) continue;
        fresh.set(e.id, { ...d, status: e.status, errorCode: e.errorCode, errorMessage: e.errorMessage });
      }
      return patchedList(list, fresh.values());
    });
  };
  const flushLater = () => {
    if (patchScheduled) return;
    patchScheduled = true;
    schedule(() => {
      flushPatches();
      start();
    });
  };

  const run = async () => {
    while (wantAll || wanted.size > 0) {
      const full = wantAll;
      const ids = [...wanted];
      const done = full ? waiting : [];
      if (full) waiting = [];
      wantAll = false;
      wanted.clear();
      try {
        if (full) {
          // The first list goes in page by page, the rows in view first; a reload is put in
          // whole once read, so that no row is missing meanwhile.
          const progressive = !shown;
          shown = true;
          let rows = await read.page(null, FIRST_PAGE);
          let limit = FIRST_PAGE;
          const all = [...rows];
          // The update may run later, when `rows` names another page: it takes this one.
          const first = rows;
          if (progressive) apply(() => first);
          while (rows.length === limit) {
            limit = PAGE;
            const page = await read.page(rows[rows.length - 1], limit);
            rows = page;
            // Reads go one at a time, so no row an event names was read in while the pages come.
            if (progressive) apply((list) => (list ? list.concat(page) : page));
            else all.push(...page);
          }
          if (!progressive) {
            // Rows read before it are older than this list.
            reads.length = 0;
            apply((old) => keepUnchanged(old, all));
          }
        } else {
          reads.push({ ids, rows: await read.listByIds(ids) });
          flushLater();
        }
      } catch (e) {
        onError(e);
      }
      done.forEach((f) => f());
    }
    running = null;
  };
  const start = () => {
    // With nothing to read the loop would end before `running` is set, and keep it set for good.
    if (running || (!wantAll && wanted.size === 0)) return;
    running = run();
  };

  return {
    state(e) {
      patches.set(e.id, e);
      wanted.add(e.id);
      // The states until the next paced frame make one patch and one read for all.
      flushLater();
    },
    all() {
      wantAll = true;
      const p = new Promise<void>((resolve) => waiting.push(resolve));
      start();
      return p;
    },
  };
}

// Rows of the first page: a window's worth and more. The rest follow in pages of PAGE.
export const FIRST_PAGE = 100;
export const PAGE = 5000;

/** Whether a read of `ids` that gave `rows` only replaces rows of `list`: every row read is in
 *  the list, and every one named that the list holds was read. */
function readInPlace(list: Download[], ids: string[], rows: Download[]): boolean {
  const at = placesOf(list);
  const read = new Set(rows.map((d) => d.id));
  return rows.every((d) => at.has(d.id)) && ids.every((id) => read.has(id) || !at.has(id));
}

/** `list` with the rows of `ids` as read (`rows`): replaced in place, new ones placed by age,
 *  the named ones the read no longer has removed. Rows read the same as before stay the
 *  records they were. */
export function merged(list: Download[], ids: string[], rows: Download[]): Download[] {
  // Mostly the rows read are rows already there: put in their places at the cost of those.
  if (readInPlace(list, ids, rows)) return patchedList(list, rows);
  const at = placesOf(list);
  const fresh = new Map(rows.map((d) => [d.id, d]));
  const gone = new Set(ids.filter((id) => !fresh.has(id) && at.has(id)));
  const out: Download[] = [];
  for (const d of list) {
    if (gone.has(d.id)) continue;
    const f = fresh.get(d.id);
    if (f) fresh.delete(d.id);
    out.push(f && !sameDownload(f, d) ? f : d);
  }
  if (fresh.size === 0) return out;
  // The list is newest created first; the few new rows go where their age puts them.
  for (const d of [...fresh.values()].sort((x, y) => y.createdAt - x.createdAt)) {
    let i = 0;
    while (i < out.length && out[i].createdAt >= d.createdAt) i++;
    out.splice(i, 0, d);
  }
  return out;
}

// In the desktop window the first page of the list is asked for when this module loads, before the first
// frame is drawn: the core reads it and writes it out while the page builds its screen, and the
// first useDownloads takes it instead of asking then. (Events meanwhile wait in the bridge for
// their first listener, as they do before any list.)
let firstList: Promise<Download[]> | null = isDesktop ? getApi().then((a) => a.listPage(null, null, FIRST_PAGE)) : null;
firstList?.catch(() => {}); // a failure is the first reader's to report

export function useDownloads(onState?: (e: StateEvent) => void) {
  const [downloads, setDownloads] = useState<Download[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const handler = useRef(onState);
  handler.current = onState;
  const feed = useRef<DownloadFeed | null>(null);

  const refresh = useCallback(() => feed.current?.all() ?? Promise.resolve(), []);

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
      },
      (update) => {
        setDownloads(update);
        setError(null);
      },
      (e) => setError(errorMessage(e)),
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
  }, []);

  return { downloads, error, refresh };
}

export function useCategories() {
  const [categories, setCategories] = useState<Category[]>([]);
  useEffect(() => {
    let live = true;
    api()
      .categories()
      .then((c) => live && setCategories(c))
      .catch(() => live && setCategories([]));
    return () => {
      live = false;
    };
  }, []);
  return [categories, setCategories] as const;
}

/** Forgets every live entry (tests only). */
export function resetProgress() {
  progress.clear();
  pending.clear();
  if (cadence !== null) clearTimeout(cadence);
  cadence = null;
  version = 0;
}
