// The Automation tab: the rules, filters and views sections, then the watched folders. Each
// section loads and saves on its own; nothing here goes through the dialog's Save.
import type { TabProps } from "./tab";
import { RulesSection } from "../automation/RulesSection";
import { WatchFolders } from "../automation/WatchFolders";
import { IfCore } from "../../ui/Needs";

export function AutomationTab(_: TabProps) {
  return (
    <div className="flex flex-col gap-8">
      <IfCore needs="rulesList">
        <RulesSection kind="packager" />
        <RulesSection kind="filter" />
        <RulesSection kind="view" />
      </IfCore>
      <IfCore needs="watchList">
        <WatchFolders />
      </IfCore>
    </div>
  );
}
