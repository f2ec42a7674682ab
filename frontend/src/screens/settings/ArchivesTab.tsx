import { Checkbox } from "../../ui/Field";
import type { TabProps } from "./tab";
import { Group } from "./Group";
import { PasswordList } from "../archives/PasswordList";
import { IfCore } from "../../ui/Needs";

export function ArchivesTab({ work, change }: TabProps) {
  const s = work.settings;
  return (
    <>
      <Group legend="After a package finishes">
        <Checkbox isSelected={s.autoExtract} onChange={(v) => change({ autoExtract: v })}>
          Unpack its archives (zip, 7z, rar, tar…)
        </Checkbox>
        <Checkbox isSelected={s.extractIntoSubfolder} onChange={(v) => change({ extractIntoSubfolder: v })}>
          Into a folder named after the archive
        </Checkbox>
        <Checkbox isSelected={s.deleteArchiveAfterExtract} onChange={(v) => change({ deleteArchiveAfterExtract: v })}>
          Delete the archive files once unpacked
        </Checkbox>
      </Group>
      <IfCore needs="passwordsList">
        <PasswordList />
      </IfCore>
    </>
  );
}
