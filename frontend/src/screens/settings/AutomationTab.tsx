import { Workflow } from "lucide-react";
import type { TabProps } from "./tab";
import { NotHereYet } from "./NotHereYet";

export function AutomationTab(_: TabProps) {
  return <NotHereYet icon={Workflow} title="Rules and watched folders" />;
}
