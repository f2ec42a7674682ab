// Download list and live progress, kept in step with the core's events. Live progress
// lives outside React state so that a tick redraws only the screens that follow it.
import { useCallback, useEffect, useReducer, useRef, useState, useSyncExternalStore } from "react";
import { api, errorMessage } from "./api";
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

export function useDownloads(onState?: (e: StateEvent) => void) {
  const [downloads, setDownloads] = useState<Download[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const handler = useRef(onState);
  handler.current = onState;

  const refresh = useCallback(async () => {
    try {
      const list = await api().list();
      setDownloads(list);
      setError(null);
    } catch (e) {
      setError(errorMessage(e));
    }
  }, []);

  useEffect(() => {
    void refresh();
    return followProgress((e) => {
      handler.current?.(e);
      void refresh();
    });
  }, [refresh]);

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
