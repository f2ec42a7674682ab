// What several screens of the main window show from the core besides the download list:
// settings, packages, the queue, the limits and the schedule.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../lib/api";
import { keepsPackages, patchOf } from "../../lib/store";
import { loadQuietly } from "../../lib/quietly";
import { applyTheme } from "../../lib/theme";
import type { Download, Limits, Package, QueueStatus, ScheduleState, Settings } from "../../lib/types";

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

export function useCoreState(downloads: Download[] | null) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [packages, setPackages] = useState<Package[]>([]);
  const [queue, setQueue] = useState<QueueStatus | null>(null);
  const [limits, setLimits] = useState<Limits | null>(null);
  const [schedule, setSchedule] = useState<ScheduleState | null>(null);

  const reloadPackages = useMemo(() => coalesced(() => loadQuietly(() => api().packageList(), setPackages)), []);
  // A queue read the same as before keeps the object shown, so nothing that shows it is drawn again.
  const reloadQueue = useMemo(
    () =>
      coalesced(() =>
        loadQuietly(
          () => api().queueStatus(),
          (q) => setQueue((was) => (was && sameQueue(was, q) ? was : q)),
        ),
      ),
    [],
  );
  const reloadQueueAndLimits = useCallback(() => {
    reloadQueue();
    loadQuietly(() => api().limitsGet(), setLimits);
  }, [reloadQueue]);

  // A new list (one per frame of state events at most) reads the queue once. The packages are
  // read again only when the list gains or loses downloads or names a package not yet read:
  // a download's state does not change its package.
  const seen = useRef<{ list: Download[] | null; length: number }>({ list: null, length: -1 });
  useEffect(() => {
    if (!downloads) return;
    reloadQueue();
    const before = seen.current;
    seen.current = { list: downloads, length: downloads.length };
    if (before.list === null || before.length !== downloads.length) {
      reloadPackages();
      return;
    }
    // A patch of the list shown before that moves no download to another package names none new.
    const patch = patchOf(downloads);
    if (patch?.from === before.list && keepsPackages(patch)) return;
    const known = new Set(packages.map((p) => p.id));
    if (downloads.some((d) => d.packageId !== null && !known.has(d.packageId))) reloadPackages();
    // Packages are looked at only to find one missing; one edited here is read again by its editor.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [downloads, reloadPackages, reloadQueue]);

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
