import { Checkbox, Select } from "../../ui/Field";
import type { Settings } from "../../lib/types";
import type { TabProps } from "./tab";
import { Group, Hint } from "./Group";
import { UpdatesSection } from "./UpdatesSection";
import { IfCore } from "../../ui/Needs";

const THEMES: { id: Settings["theme"]; name: string }[] = [
  { id: "system", name: "Match the system" },
  { id: "light", name: "Light" },
  { id: "dark", name: "Dark" },
];

export function GeneralTab({ work, change }: TabProps) {
  const s = work.settings;
  return (
    <>
      <Select
        label="Theme"
        items={THEMES}
        selectedKey={s.theme}
        onChange={(id) => change({ theme: id as Settings["theme"] })}
        className="max-w-[240px]"
      />
      <Group legend="Windows">
        <Checkbox isSelected={s.showProgressDialog} onChange={(v) => change({ showProgressDialog: v })}>
          Show the progress window when a download starts
        </Checkbox>
        <Checkbox isSelected={s.showCompleteDialog} onChange={(v) => change({ showCompleteDialog: v })}>
          Show a window when a download finishes
        </Checkbox>
      </Group>
      <Group legend="Clipboard">
        <Checkbox isSelected={s.clipboardWatch} onChange={(v) => change({ clipboardWatch: v })}>
          Add links I copy to the Link Grabber
        </Checkbox>
        <Hint>Only web links, and never text copied inside OVIK. Every time, you can undo it.</Hint>
      </Group>
      <Group legend="Notifications">
        <Checkbox isSelected={s.notifyOnFinish} onChange={(v) => change({ notifyOnFinish: v })}>
          Tell me when downloads finish or fail while OVIK is in the background
        </Checkbox>
      </Group>
      <Group legend="Tray">
        <Checkbox isSelected={s.closeToTray} onChange={(v) => change({ closeToTray: v })}>
          Keep downloading in the tray when I close the window
        </Checkbox>
        <Hint>Quit from the tray icon's menu.</Hint>
      </Group>
      <IfCore needs="updateCheck">
        <UpdatesSection autoCheck={s.autoUpdateCheck} onAutoCheck={(v) => change({ autoUpdateCheck: v })} />
      </IfCore>
    </>
  );
}
