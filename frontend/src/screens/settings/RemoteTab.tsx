import { Smartphone } from "lucide-react";
import type { TabProps } from "./tab";
import { NotHereYet } from "./NotHereYet";

export function RemoteTab(_: TabProps) {
  return <NotHereYet icon={Smartphone} title="Remote control" />;
}
