import { CalendarClock } from "lucide-react";
import type { TabProps } from "./tab";
import { NotHereYet } from "./NotHereYet";

export function SchedulerTab(_: TabProps) {
  return <NotHereYet icon={CalendarClock} title="Scheduler" />;
}
