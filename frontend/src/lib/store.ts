// Download list and live progress, kept in step with the core's events. Live progress
// lives outside React state so that a tick redraws only the screens that follow it.
import { useCallback, useEffect, useReducer, useRef, useState, useSyncExternalStore } from "react";
import { api, errorMessage, getApi, isDesktop } from "./api";
import type { Category, Download, ProgressEvent, StateEvent } from "./types";

const progress = new Map<string, ProgressEvent>();
const listeners = new Set<() => void>();
// Rows follow their own download only, so a tick wakes the rows of that download alone.
const byId = new Map<string, Set<() => void>>();
let version = 0;

function changed(id: string) {
  version++;
  for (const l of [...listeners]) l();
  const own = byId.get(id);
  if (own) for (const l of [...own]) l();
}

/** Applies one progress event to the map. */
export function feedProgress(e: ProgressEvent) {
  progress.set(e.id, e);
  changed(e.id);
}

/** Applies one state event: anything but "downloading" ends the download's live entry. */
export function feedState(e: StateEvent) {
  if (e.status === "downloading") return;
  progress.delete(e.id);
  changed(e.id);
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

/** Redraws on every tick of any of `ids` (a package row over its running files). */
export function useProgressOf(ids: readonly string[]): void {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const key = ids.join("\n");
  useEffect(() => (key ? subscribeIds(key.split("\n"), bump) : undefined), [key]);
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

export function downloadFeed(
  read: {
    list: () => Promise<Download[]>;
    listByIds: (ids: string[]) => Promise<Download[]>;
  },
  apply: (update: (list: Download[] | null) => Download[] | null) => void,
  onError: (e: unknown) => void,
): DownloadFeed {
  let wantAll = false;
  const wanted = new Set<string>();
  const patches = new Map<string, StateEvent>();
  let running: Promise<void> | null = null;
  let patchScheduled = false;
  // Callers of all() waiting for the next full read to end.
  let waiting: (() => void)[] = [];

  const flushPatches = () => {
    patchScheduled = false;
    if (patches.size === 0) return;
    const now = new Map(patches);
    patches.clear();
    apply((list) => {
      if (!list) return list;
      let changed = false;
      const next = list.map((d) => {
        const e = now.get(d.id);
        if (!e || (d.status === e.status && d.errorCode === e.errorCode && d.errorMessage === e.errorMessage)) return d;
        changed = true;
        return { ...d, status: e.status, errorCode: e.errorCode, errorMessage: e.errorMessage };
      });
      return changed ? next : list;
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
          const list = await read.list();
          apply(() => list);
        } else {
          const rows = await read.listByIds(ids);
          apply((list) => (list ? merged(list, ids, rows) : list));
        }
      } catch (e) {
        onError(e);
      }
      done.forEach((f) => f());
    }
    running = null;
  };
  const start = () => {
    running ??= run();
  };

  return {
    state(e) {
      patches.set(e.id, e);
      wanted.add(e.id);
      // A batch of states arrives as many calls in one turn: one patch and one read for all.
      if (!patchScheduled) {
        patchScheduled = true;
        queueMicrotask(() => {
          flushPatches();
          start();
        });
      }
    },
    all() {
      wantAll = true;
      const p = new Promise<void>((resolve) => waiting.push(resolve));
      start();
      return p;
    },
  };
}

/** `list` with the rows of `ids` as read (`rows`): replaced in place, new ones placed by age,
 *  the named ones the read no longer has removed. */
export function merged(list: Download[], ids: string[], rows: Download[]): Download[] {
  const fresh = new Map(rows.map((d) => [d.id, d]));
  const gone = new Set(ids.filter((id) => !fresh.has(id)));
  const out: Download[] = [];
  for (const d of list) {
    if (gone.has(d.id)) continue;
    const f = fresh.get(d.id);
    if (f) fresh.delete(d.id);
    out.push(f ?? d);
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

// In the desktop window the first list is asked for when this module loads, before the first
// frame is drawn: the core reads it and writes it out while the page builds its screen, and the
// first useDownloads takes it instead of asking then. (Events meanwhile wait in the bridge for
// their first listener, as they do before any list.)
let firstList: Promise<Download[]> | null = isDesktop ? getApi().then((a) => a.list()) : null;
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
        list: () => {
          const early = firstList;
          firstList = null;
          return early ?? a.list();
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
  version = 0;
}
