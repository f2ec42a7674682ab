import type { TabProps } from "./tab";
import { AccountsSection } from "./AccountsSection";

export function AccountsTab(_: TabProps) {
  return <AccountsSection />;
}
