// The settings dialog: a working copy of the core's settings edited across nine tabs and
// written by "Save", plus sections that load and save on their own.
import { useEffect, useRef, useState, type ComponentType } from "react";
import { Tab, TabList, TabPanel, Tabs } from "react-aria-components";
import {
  Archive,
  CalendarClock,
  FolderOpen,
  Globe,
  SlidersHorizontal,
  Smartphone,
  User,
  Wifi,
  Workflow,
  type LucideIcon,
} from "lucide-react";
import { api, errorMessage, hasCommand, type CommandMethod } from "../../lib/api";
import type { Category, Settings, SettingsPatch } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { InlineAlert } from "../../ui/Feedback";
import { isTabId, patchOf, workingOf, type TabId, type Working } from "./model";
import type { TabProps } from "./tab";
import { CategoryDialog } from "./CategoryDialog";
import { FooterSlot } from "./footerSlot";
import { NotHereYet } from "./NotHereYet";
import { GeneralTab } from "./GeneralTab";
import { BrowserTab } from "./BrowserTab";
import { ConnectionsTab } from "./ConnectionsTab";
import { FoldersTab } from "./FoldersTab";
import { SchedulerTab } from "./SchedulerTab";
import { ArchivesTab } from "./ArchivesTab";
import { AutomationTab } from "./AutomationTab";
import { AccountsTab } from "./AccountsTab";
import { RemoteTab } from "./RemoteTab";

// A tab whose sections all load through commands the core lacks shows its empty state instead:
// `needs` lists those commands, any one of them is enough.
const TABS: { id: TabId; label: string; icon: LucideIcon; body: ComponentType<TabProps>; needs?: CommandMethod[] }[] = [
  { id: "general", label: "General", icon: SlidersHorizontal, body: GeneralTab },
  { id: "browser", label: "Browser", icon: Globe, body: BrowserTab },
  { id: "connections", label: "Connections", icon: Wifi, body: ConnectionsTab },
  { id: "folders", label: "Folders", icon: FolderOpen, body: FoldersTab },
  { id: "scheduler", label: "Scheduler", icon: CalendarClock, body: SchedulerTab, needs: ["scheduleGet"] },
  { id: "archives", label: "Archives", icon: Archive, body: ArchivesTab },
  { id: "automation", label: "Automation", icon: Workflow, body: AutomationTab, needs: ["rulesList", "watchList"] },
  { id: "accounts", label: "Accounts", icon: User, body: AccountsTab, needs: ["accountsList"] },
  { id: "remote", label: "Remote", icon: Smartphone, body: RemoteTab, needs: ["remoteStatus"] },
];

const queryTab = new URLSearchParams(location.search).get("tab");

export interface SettingsDialogProps {
  isOpen: boolean;
  openTab?: TabId | null;
  onClose: () => void;
  onSaved: (s: Settings) => void;
  categories: Category[];
  onCategories: (list: Category[]) => void;
}

export function SettingsDialog({ isOpen, openTab, onClose, onSaved, categories, onCategories }: SettingsDialogProps) {
  const [work, setWork] = useState<Working | null>(null);
  // What this opening loaded: Save stays off until it arrives and sends only what differs.
  const [loaded, setLoaded] = useState<Settings | null>(null);
  const [tab, setTab] = useState<TabId>(isTabId(queryTab) ? queryTab : "general");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<Category | "new" | null>(null);
  const opening = useRef(0);
  // The footer's place for the buttons of a section that saves on its own.
  const [slot, setSlot] = useState<HTMLDivElement | null>(null);

  useEffect(() => {
    if (isOpen && openTab) setTab(openTab);
  }, [isOpen, openTab]);

  useEffect(() => {
    if (!isOpen) return;
    const n = ++opening.current;
    setError(null);
    setLoaded(null);
    api()
      .settings()
      .then((s) => {
        if (n !== opening.current) return;
        setWork(workingOf(s));
        setLoaded(s);
      })
      .catch((e) => n === opening.current && setError(errorMessage(e)));
  }, [isOpen]);

  const change = (patch: SettingsPatch) => setWork((w) => w && { ...w, settings: { ...w.settings, ...patch } });
  const edit = (p: Partial<Omit<Working, "settings">>) => setWork((w) => w && { ...w, ...p });

  const save = async () => {
    if (!work || !loaded || busy) return;
    const patch = patchOf(loaded, work);
    if (typeof patch === "string") {
      setError(patch);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      onSaved(await api().saveSettings(patch));
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  const props: TabProps | null = work && { work, change, edit, categories, editCategory: setEditing };

  return (
    <>
      <Dialog
        isOpen={isOpen && !editing}
        onClose={onClose}
        size="lg"
        steady
        title="Settings"
        footer={
          <>
            <div ref={setSlot} className="mr-auto flex flex-1 min-w-0 empty:hidden" />
            <Button variant="ghost" onPress={onClose}>
              Cancel
            </Button>
            <Button
              variant="primary"
              needs="saveSettings"
              isDisabled={!loaded}
              isPending={busy}
              onPress={() => void save()}
            >
              Save
            </Button>
          </>
        }
      >
        {error && <InlineAlert tone="danger">{error}</InlineAlert>}
        {props && (
          <FooterSlot.Provider value={slot}>
            <Tabs
              orientation="vertical"
              selectedKey={tab}
              onSelectionChange={(k) => setTab(k as TabId)}
              className="flex gap-8 max-[620px]:flex-col"
            >
              <TabList
                aria-label="Settings sections"
                className="flex flex-col gap-1 w-[168px] shrink-0 max-[620px]:w-auto max-[620px]:flex-row max-[620px]:flex-wrap"
              >
                {TABS.map(({ id, label, icon: Icon }) => (
                  <Tab
                    key={id}
                    id={id}
                    className="h-row flex items-center gap-3 px-4 rounded-sm cursor-default outline-none data-[hovered]:bg-surface data-[selected]:bg-selected data-[selected]:font-medium data-[focus-visible]:outline-2 data-[focus-visible]:outline-focus"
                  >
                    <Icon aria-hidden className="size-icon-md text-muted" />
                    {label}
                  </Tab>
                ))}
              </TabList>
              {TABS.map(({ id, label, icon, body: Body, needs }) => (
                <TabPanel key={id} id={id} className="flex-1 min-w-0 min-h-[360px] flex flex-col gap-6 outline-none">
                  {!needs || needs.some((m) => hasCommand(m)) ? (
                    <Body {...props} />
                  ) : (
                    <NotHereYet icon={icon} title={label} />
                  )}
                </TabPanel>
              ))}
            </Tabs>
          </FooterSlot.Provider>
        )}
      </Dialog>
      <CategoryDialog
        category={editing}
        onClose={() => {
          setEditing(null);
          setTab("folders");
        }}
        onCategories={onCategories}
      />
    </>
  );
}
