// The schedule state that the scheduler section and the when-done countdown each follow.
import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import type { ScheduleState } from "../../lib/types";

/** The schedule state, loaded once and replaced by every schedule:state event. */
export function useSchedule(): [ScheduleState | null, (s: ScheduleState) => void] {
  const [state, setState] = useState<ScheduleState | null>(null);
  useEffect(() => {
    let live = true;
    api()
      .scheduleGet()
      .then((s) => live && setState(s))
      .catch(() => {});
    const off = api().onSchedule((s) => live && setState(s));
    return () => {
      live = false;
      off();
    };
  }, []);
  return [state, setState];
}
