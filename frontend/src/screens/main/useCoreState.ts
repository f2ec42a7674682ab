// What several screens of the main window show from the core besides the download list:
// settings, packages, the queue, the limits and the schedule.
import { useCallback, useEffect, useState } from "react";
import { api } from "../../lib/api";
import { loadQuietly } from "../../lib/quietly";
import { applyTheme } from "../../lib/theme";
import type { Limits, Package, QueueStatus, ScheduleState, Settings } from "../../lib/types";

export function useCoreState(downloadsChanged: unknown) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [packages, setPackages] = useState<Package[]>([]);
  const [queue, setQueue] = useState<QueueStatus | null>(null);
  const [limits, setLimits] = useState<Limits | null>(null);
  const [schedule, setSchedule] = useState<ScheduleState | null>(null);

  const reloadPackages = useCallback(() => loadQuietly(() => api().packageList(), setPackages), []);
  const reloadQueue = useCallback(() => loadQuietly(() => api().queueStatus(), setQueue), []);
  const reloadQueueAndLimits = useCallback(() => {
    reloadQueue();
    loadQuietly(() => api().limitsGet(), setLimits);
  }, [reloadQueue]);

  useEffect(() => {
    if (!downloadsChanged) return;
    reloadPackages();
    reloadQueue();
  }, [downloadsChanged, reloadPackages, reloadQueue]);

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
