// The schedule state that the scheduler section and the when-done countdown each follow.
import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import { loadQuietly } from "../../lib/quietly";
import type { ScheduleState } from "../../lib/types";

/** The schedule state, loaded once and replaced by every schedule:state event. */
export function useSchedule(): [ScheduleState | null, (s: ScheduleState) => void] {
  const [state, setState] = useState<ScheduleState | null>(null);
  useEffect(() => {
    let live = true;
    // Until a state arrives the section shows nothing and no countdown can run.
    void loadQuietly(
      () => api().scheduleGet(),
      (s) => live && setState(s),
    );
    const off = api().onSchedule((s) => live && setState(s));
    return () => {
      live = false;
      off();
    };
  }, []);
  return [state, setState];
}
