// The updates section of the General tab.
import { RefreshCw } from "lucide-react";
import { Checkbox } from "../../ui/Field";
import { Group } from "./Group";
import { NotHereYet } from "./NotHereYet";

export function UpdatesSection({ autoCheck, onAutoCheck }: { autoCheck: boolean; onAutoCheck: (v: boolean) => void }) {
  return (
    <Group legend="Updates">
      <Checkbox isSelected={autoCheck} onChange={onAutoCheck}>
        Check for updates every day
      </Checkbox>
      <NotHereYet icon={RefreshCw} title="Updates" />
    </Group>
  );
}
