import { useEffect, useState } from "react";
import { Checkbox, Select } from "../../ui/Field";
import { api } from "../../lib/api";
import { loadQuietly } from "../../lib/quietly";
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

/** Whether the desktop shows the tray icon now (none until the core has said); panels come and go. */
function useTrayShown(): boolean | null {
  const [shown, setShown] = useState<boolean | null>(null);
  useEffect(() => {
    let heard = false;
    const stop = api().onTray((t) => {
      heard = true;
      setShown(t.shown);
    });
    // A change heard meanwhile is newer than this answer; without one the hint stays as it is.
    void loadQuietly(
      () => api().trayStatus(),
      (t) => {
        if (!heard) setShown(t.shown);
      },
    );
    return stop;
  }, []);
  return shown;
}

export function GeneralTab({ work, change }: TabProps) {
  const s = work.settings;
  const trayShown = useTrayShown();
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
        <Hint>
          {trayShown === false
            ? "This desktop shows no tray icon, so the window is minimised instead. Untick this to quit by closing the window."
            : "Quit from the tray icon's menu."}
        </Hint>
      </Group>
      <IfCore needs="updateCheck">
        <UpdatesSection autoCheck={s.autoUpdateCheck} onAutoCheck={(v) => change({ autoUpdateCheck: v })} />
      </IfCore>
    </>
  );
}
