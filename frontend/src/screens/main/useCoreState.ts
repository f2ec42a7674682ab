// What several screens of the main window show from the core besides the download list:
// settings, packages, the categories, the queue, the limits and the schedule.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { api } from "../../lib/api";
import type { DownloadList } from "../../lib/downloadList";
import { followed } from "../../lib/followed";
import { loadQuietly } from "../../lib/quietly";
import { applyTheme } from "../../lib/theme";
import type { Category, Limits, Package, QueueStatus, ScheduleState, Settings } from "../../lib/types";

/**
 * A load that runs one at a time: asked for while one is in flight, it runs once more after it,
 * however often it was asked meanwhile.
 */
export function coalesced(load: () => Promise<void>): () => void {
  let running = false;
  let again = false;
  const go = () => {
    running = true;
    again = false;
    void load().finally(() => {
      running = false;
      if (again) go();
    });
  };
  return () => {
    if (running) again = true;
    else go();
  };
}

function sameQueue(a: QueueStatus, b: QueueStatus): boolean {
  return (
    a.running === b.running &&
    a.maxParallel === b.maxParallel &&
    a.queued.length === b.queued.length &&
    a.queued.every((id, i) => id === b.queued[i])
  );
}

/** What the core says besides the list; the packages go into `list` too, for its package rows. */
export function useCoreState(list: DownloadList) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [packages, setPackagesShown] = useState<Package[]>([]);
  const setPackages = useCallback(
    (p: Package[]) => {
      setPackagesShown(p);
      list.put({ packages: p });
    },
    [list],
  );
  // The queue changes with each change of a queue run; only its queued rows show it.
  const [queue] = useState(() => followed<QueueStatus | null>(null));
  const setQueue = useCallback(
    (q: QueueStatus) => {
      const was = queue.get();
      if (!was || !sameQueue(was, q)) queue.set(q);
    },
    [queue],
  );
  const [limits, setLimits] = useState<Limits | null>(null);
  const [schedule, setSchedule] = useState<ScheduleState | null>(null);

  const reloadPackages = useMemo(
    () => coalesced(() => loadQuietly(() => api().packageList(), setPackages)),
    [setPackages],
  );
  // A queue read the same as before keeps the object shown, so nothing that shows it is drawn again.
  const reloadQueue = useMemo(() => coalesced(() => loadQuietly(() => api().queueStatus(), setQueue)), [setQueue]);
  const reloadQueueAndLimits = useCallback(() => {
    reloadQueue();
    loadQuietly(() => api().limitsGet(), setLimits);
  }, [reloadQueue]);

  // Each change of the list's rows (one per frame of state events at most) reads the queue once,
  // and the first list once it is all in. The packages are read again only when the list gains
  // or loses downloads (the first list: once it is all in) or names a package not yet read: a
  // download's state does not change its package.
  const rowsVersion = useSyncExternalStore(list.subscribe, () => list.rowsVersion);
  const size = useRef(-1);
  useEffect(() => {
    if (rowsVersion === 0) return;
    const loading = list.phase === "loading";
    if (!loading) reloadQueue();
    if (!loading && size.current !== list.size) {
      size.current = list.size;
      reloadPackages();
      return;
    }
    for (const id of list.packageIds()) if (!list.packageOf(id)) return reloadPackages();
  }, [list, rowsVersion, reloadPackages, reloadQueue]);

  // The speed menu loads its limits itself when opened without them.
  useEffect(() => {
    const a = api();
    loadQuietly(
      () => a.settings(),
      (s) => {
        setSettings(s);
        applyTheme(s.theme);
      },
    );
    loadQuietly(() => a.scheduleGet(), setSchedule);
    loadQuietly(() => a.limitsGet(), setLimits);
    const offs = [a.onSchedule(setSchedule), a.onQueue(reloadQueueAndLimits)];
    return () => offs.forEach((off) => off());
  }, [reloadQueueAndLimits]);

  return {
    settings,
    setSettings,
    packages,
    setPackages,
    queue,
    setQueue,
    limits,
    setLimits,
    schedule,
    reloadPackages,
    reloadQueue,
  };
}

/** The categories, read once, and the setter that keeps them after an edit. */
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
