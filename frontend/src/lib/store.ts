// Live progress, kept in step with the core's events. Live progress lives
// outside React state so that a tick redraws only the screens that follow it. The download list
// is its own model (downloadList.ts).
import { useCallback, useSyncExternalStore } from "react";
import { api } from "./api";
import type { ProgressEvent, StateEvent } from "./types";

const progress = new Map<string, ProgressEvent>();
const listeners = new Set<() => void>();
// Rows follow their own download only, so a tick wakes the rows of that download alone.
const byId = new Map<string, Set<() => void>>();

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
  return () => void listeners.delete(l);
}

export function allProgress(): ReadonlyMap<string, ProgressEvent> {
  return progress;
}

/** Calls `l` whenever one of `ids` gets progress or leaves the live set. */
function subscribeIds(ids: readonly string[], l: () => void): () => void {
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

/** One download's live entry: a redraw whenever it is another object. */
export const useProgress = (id: string | null | undefined) => useLive(id, (e) => e);

/**
 * What `shown` makes of one download's live entry (undefined without one). The caller redraws
 * only when that changes, so `shown` gives a plain value (a number, a text), not a new object.
 */
export function useLive<T>(id: string | null | undefined, shown: (e: ProgressEvent | undefined) => T): T {
  return useLiveOf(id ? [id] : [], (live) => shown(id ? live.get(id) : undefined));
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

/** Forgets every live entry (tests only). */
export function resetProgress() {
  progress.clear();
  pending.clear();
  if (cadence !== null) clearTimeout(cadence);
  cadence = null;
}
