import type { TabProps } from "./tab";
import { RemoteSection } from "../remote/RemoteSection";

export function RemoteTab(_: TabProps) {
  return <RemoteSection />;
}
