import type { TabProps } from "./tab";
import { SchedulerSection } from "../scheduler/SchedulerSection";

// The schedule saves on its own; the dialog's working copy is not involved.
export function SchedulerTab(_: TabProps) {
  return <SchedulerSection />;
}
