// Download list and live progress, kept in step with the core's events. Live progress
// lives outside React state so that a tick redraws only the screens that follow it.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { api, errorMessage } from "./api";
import type { Category, Download, ProgressEvent, StateEvent } from "./types";

const progress = new Map<string, ProgressEvent>();
const listeners = new Set<() => void>();
let version = 0;

function changed() {
  version++;
  for (const l of [...listeners]) l();
}

/** Applies one progress event to the map. */
export function feedProgress(e: ProgressEvent) {
  progress.set(e.id, e);
  changed();
}

/** Applies one state event: anything but "downloading" ends the download's live entry. */
export function feedState(e: StateEvent) {
  if (e.status === "downloading") return;
  progress.delete(e.id);
  changed();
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

export function useProgress(id: string | null | undefined): ProgressEvent | undefined {
  // The snapshot is the entry itself: React redraws only when it is another object.
  return useSyncExternalStore(subscribe, () => (id ? progress.get(id) : undefined));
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
