import { User } from "lucide-react";
import type { TabProps } from "./tab";
import { NotHereYet } from "./NotHereYet";

export function AccountsTab(_: TabProps) {
  return <NotHereYet icon={User} title="Site accounts" />;
}
