// The main window: toolbar with search, the sidebar of views, the table of
// downloads grouped by package, and the status bar. It calls no command itself: every
// action goes back to the shell through a callback.
import {
  createContext,
  memo,
  useContext,
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type ComponentProps,
  type ReactNode,
} from "react";
import {
  Button as AriaButton,
  Header,
  Input,
  ListBox,
  ListBoxItem,
  ListBoxSection,
  Menu,
  MenuItem,
  MenuTrigger,
  Popover,
  SearchField,
  Separator,
  Toolbar,
  TooltipTrigger,
} from "react-aria-components";
import {
  ArrowDownToLine,
  ArrowUpDown,
  CalendarClock,
  CircleArrowDown,
  CircleCheck,
  CirclePause,
  Inbox,
  ListEnd,
  ListPlus,
  ListStart,
  ListX,
  Pause,
  Play,
  Plus,
  RefreshCw,
  Search,
  Settings,
  Trash,
  X,
  type LucideIcon,
} from "lucide-react";
import {
  isActive,
  type Counts,
  type DownloadList,
  type Query,
  type Sort,
  type ViewFilter,
} from "../../lib/downloadList";
import { useLiveAll } from "../../lib/store";
import { formatSpeed } from "../../lib/format";
import type { ArchiveSet, Category, Download, Limits, Package, QueueStatus } from "../../lib/types";
import { Button, TipButton, TooltipBox, TooltipContent } from "../../ui/Button";
import { FOCUS_RING, lastKeyPressed } from "../../ui/focus";
import { ScrollCues } from "../../ui/ScrollCue";
import { EmptyState } from "../../ui/Feedback";
import { IfCore, present, type Needs } from "../../ui/Needs";
import { ADD_LINKS_NEEDS } from "../adding/AddLinksDialog";
import { SpeedMenu } from "./SpeedMenu";
import { DownloadTable } from "../downloads/DownloadTable";
import type { Followed } from "../../lib/followed";
import { PRIORITIES, categoryIcon } from "../downloads/marks";
import type { GridSelection } from "../../lib/grouping";

export type { ViewFilter };

/** What the shell runs behind the controls that call back rather than run a command. */
const NEEDS = {
  add: ADD_LINKS_NEEDS,
  remove: "remove",
  priority: ["setPriority", "packageUpdate"],
} satisfies Record<string, Needs>;

export interface MainWindowProps {
  /** The download list; `version` names its state, so that a new one draws the window. */
  list: DownloadList;
  version: number;
  categories: Category[];
  grabberCount: number;
  grabberView: ReactNode;
  requestedView: { view: ViewFilter; n: number } | null;
  queue: Followed<QueueStatus | null>;
  queueRunning: boolean;
  limits: Limits | null;
  archives: Map<string, ArchiveSet[]>;
  onAdd: () => void;
  onResume: (ids: string[]) => void;
  onPause: (ids: string[]) => void;
  onPauseAll: () => void;
  onRemove: (ids: string[]) => void;
  onClearFinished: () => void;
  onOpenRow: (d: Download) => void;
  onOpenSettings: () => void;
  onOpenScheduler: () => void;
  onStartQueue: () => void;
  onStopQueue: () => void;
  onEditPackage: (p: Package) => void;
  onPriority: (sel: { packageIds: string[]; downloadIds: string[] }, level: number) => void;
  onArchivePassword: (s: ArchiveSet) => void;
  onLimits: (l: Limits) => void;
}

// A focus that follows Tab or an arrow key is the person's own move; one given back by Esc or
// Enter when a dialog closes is not.
const movedByKeys = () =>
  ["Tab", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"].includes(lastKeyPressed());

// Each tool draws again only when its own state changes: the queue's start and stop, say, flip two
// of them, not the whole bar.
const Tool = memo(function Tool({
  label,
  icon: Icon,
  shortcut,
  isDisabled,
  onPress,
  needs,
}: {
  label: string;
  icon: LucideIcon;
  shortcut?: string;
  isDisabled?: boolean;
  onPress: () => void;
  needs?: Needs;
}) {
  const [tip, setTip] = useState(false);
  const hovered = useRef(false);
  if (!present(needs)) return null;
  return (
    // The tip opens on hover or on the person's own move to the tool, not on focus given back
    // to it when a dialog closes.
    <TooltipTrigger
      delay={600}
      closeDelay={0}
      isOpen={tip}
      onOpenChange={(o) => setTip(o && (hovered.current || movedByKeys()))}
    >
      <AriaButton
        onPress={onPress}
        isDisabled={isDisabled}
        className={toolClass}
        onHoverChange={(h) => {
          hovered.current = h;
        }}
      >
        <Icon aria-hidden className="size-icon-toolbar" />
        <span className="text-xs font-medium">{label}</span>
      </AriaButton>
      <TooltipBox>
        <TooltipContent label={label} shortcut={shortcut} />
      </TooltipBox>
    </TooltipTrigger>
  );
});

const toolClass =
  "h-[44px] min-w-[64px] px-2 shrink-0 flex flex-col items-center justify-center gap-[2px] rounded-sm text-fg data-[hovered]:bg-bg data-[pressed]:bg-selected data-[disabled]:opacity-45";

const ToolSeparator = () => <Separator orientation="vertical" className="w-px h-[32px] bg-line mx-2 shrink-0" />;

// "{count} active · {speed}": the one part of the status bar that follows live progress, drawn
// again only when the text changes.
function ActiveSummary({ running }: { running: readonly string[] }) {
  const text = useLiveAll((live) => {
    if (running.length === 0) return "Nothing downloading";
    let speed = 0;
    let known = false;
    for (const id of running) {
      const l = live.get(id);
      if (l) {
        known = true;
        speed += l.speedBps;
      }
    }
    return `${running.length} active · ${known ? formatSpeed(speed) : "—"}`;
  });
  return <span>{text}</span>;
}

// The toolbar, the sidebar and the status bar are drawn again only when what they show
// changed, not on every sort, keystroke or selection in a long list.
const StatusBar = memo(function StatusBar({
  running,
  count,
  limits,
  onLimits,
}: {
  running: readonly string[];
  count: number;
  limits: Limits | null;
  onLimits: (l: Limits) => void;
}) {
  return (
    <footer
      role="status"
      aria-live="off"
      className="h-statusbar shrink-0 flex items-center gap-16 px-6 bg-surface border-t border-line text-xs text-muted"
    >
      <ActiveSummary running={running} />
      <IfCore needs="limitsSet">
        <SpeedMenu limits={limits} onChange={onLimits} />
      </IfCore>
      <span className="ml-auto">{count} in list</span>
    </footer>
  );
});

interface ToolActions {
  add: () => void;
  resume: () => void;
  pause: () => void;
  pauseAll: () => void;
  remove: () => void;
  clearFinished: () => void;
  priority: (level: number) => void;
  scheduler: () => void;
  startQueue: () => void;
  stopQueue: () => void;
  settings: () => void;
}

const Tools = memo(function Tools({
  canResume,
  canPause,
  anyActive,
  anyFinished,
  anySelected,
  queueRunning,
  run,
}: {
  canResume: boolean;
  canPause: boolean;
  anyActive: boolean;
  anyFinished: boolean;
  anySelected: boolean;
  queueRunning: boolean;
  run: ToolActions;
}) {
  const bar = useRef<HTMLDivElement>(null);
  return (
    <div className="relative h-full flex-1 min-w-0">
      <Toolbar ref={bar} aria-label="Download actions" className="h-full flex items-center gap-1 px-4 overflow-x-auto">
        <Tool label="Add links" icon={Plus} shortcut="Ctrl+N" needs={NEEDS.add} onPress={run.add} />
        <Tool label="Resume" icon={Play} needs="start" isDisabled={!canResume} onPress={run.resume} />
        <Tool label="Pause" icon={Pause} needs="pause" isDisabled={!canPause} onPress={run.pause} />
        <Tool label="Pause all" icon={CirclePause} needs="stopAll" isDisabled={!anyActive} onPress={run.pauseAll} />
        <IfCore needs={NEEDS.remove}>
          <ToolSeparator />
          <Tool label="Remove" icon={Trash} shortcut="Del" isDisabled={!anySelected} onPress={run.remove} />
          <Tool label="Clear finished" icon={ListX} isDisabled={!anyFinished} onPress={run.clearFinished} />
        </IfCore>
        <IfCore needs={NEEDS.priority}>
          <ToolSeparator />
          <MenuTrigger>
            <AriaButton isDisabled={!anySelected} className={toolClass}>
              <ArrowUpDown aria-hidden className="size-icon-toolbar" />
              <span className="text-xs font-medium">Priority</span>
            </AriaButton>
            <Popover className="min-w-[160px] rounded-md border border-line bg-raised shadow-pop py-1 outline-none">
              <Menu aria-label="Set priority" className="outline-none" onAction={(key) => run.priority(Number(key))}>
                {PRIORITIES.map((x) => (
                  <MenuItem
                    key={x.id}
                    id={String(x.id)}
                    className="h-row flex items-center px-6 cursor-default outline-none data-[focused]:bg-selected"
                  >
                    {x.name}
                  </MenuItem>
                ))}
              </Menu>
            </Popover>
          </MenuTrigger>
        </IfCore>
        <ToolSeparator />
        <Tool label="Schedule" icon={CalendarClock} needs="scheduleGet" onPress={run.scheduler} />
        <Tool
          label="Start queue"
          icon={ListStart}
          needs="scheduleStart"
          isDisabled={queueRunning}
          onPress={run.startQueue}
        />
        <Tool
          label="Stop queue"
          icon={ListEnd}
          needs="scheduleStop"
          isDisabled={!queueRunning}
          onPress={run.stopQueue}
        />
        <Tool label="Settings" icon={Settings} needs="settings" onPress={run.settings} />
      </Toolbar>
      <ScrollCues target={bar} more="tools" />
    </div>
  );
});

// The counts change with nearly every change of a queue run; they reach the sidebar's numbers
// alone, so that its list of views is not built again for each.
const CountsContext = createContext<Counts>({ all: 0, active: 0, finished: 0, unfinished: 0 });
const Count = ({ of }: { of: keyof Counts }) => useContext(CountsContext)[of];

const itemClass = `h-row flex items-center gap-4 px-4 rounded-sm cursor-default data-[hovered]:bg-bg data-[selected]:bg-selected ${FOCUS_RING}`;

const Sidebar = memo(function Sidebar({
  view,
  grabberCount,
  categories,
  onChoose,
}: {
  view: ViewFilter;
  grabberCount: number;
  categories: Category[];
  onChoose: (v: ViewFilter) => void;
}) {
  const library: { id: ViewFilter; name: string; icon: LucideIcon; count: ReactNode; needs?: Needs }[] = [
    { id: "grabber", name: "Link Grabber", icon: ListPlus, count: grabberCount, needs: "grabberList" },
    { id: "all", name: "All", icon: Inbox, count: <Count of="all" /> },
    { id: "active", name: "Active", icon: CircleArrowDown, count: <Count of="active" /> },
    { id: "finished", name: "Finished", icon: CircleCheck, count: <Count of="finished" /> },
    { id: "unfinished", name: "Unfinished", icon: Pause, count: <Count of="unfinished" /> },
  ];
  return (
    <nav aria-label="Folders" className="w-sidebar shrink-0 bg-surface border-r border-line overflow-y-auto p-4">
      <ListBox
        aria-label="Show"
        selectionMode="single"
        selectionBehavior="replace"
        disallowEmptySelection
        selectedKeys={[view]}
        onSelectionChange={(keys) => {
          const k = [...(keys as Set<string>)][0];
          if (k) onChoose(k as ViewFilter);
        }}
        className="flex flex-col gap-4 outline-none"
      >
        <ListBoxSection className="flex flex-col">
          <Header className="px-4 py-2 text-xs text-muted">Library</Header>
          {library
            .filter((item) => present(item.needs))
            .map((item) => (
              <ListBoxItem key={item.id} id={item.id} textValue={item.name} className={itemClass}>
                <item.icon aria-hidden className="size-icon-md text-muted" />
                <span className="flex-1 truncate">{item.name}</span>
                <span className="text-xs text-muted">{item.count}</span>
              </ListBoxItem>
            ))}
        </ListBoxSection>
        <ListBoxSection className="flex flex-col">
          <Header className="px-4 py-2 text-xs text-muted">Categories</Header>
          {categories.map((c) => {
            const Icon = categoryIcon(c.name);
            return (
              <ListBoxItem key={c.id} id={`cat:${c.id}`} textValue={c.name} className={itemClass}>
                <Icon aria-hidden className="size-icon-md text-muted" />
                <span className="flex-1 truncate">{c.name}</span>
              </ListBoxItem>
            );
          })}
        </ListBoxSection>
      </ListBox>
    </nav>
  );
});

// ---- the window's own state: view, search, selection, sort and folded packages ----

function useWindowState(requested: MainWindowProps["requestedView"]) {
  const [view, setView] = useState<ViewFilter>("all");
  const [search, setSearch] = useState("");
  const [selection, setSelection] = useState<GridSelection>(new Set());
  const [sort, setSort] = useState<Sort>({ column: "added", direction: "descending" });
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [wide, setWide] = useState(() => window.innerWidth >= 900);
  useEffect(() => {
    const onResize = () => setWide(window.innerWidth >= 900);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  useEffect(() => {
    if (requested) {
      setView(requested.view);
      setSelection(new Set());
    }
  }, [requested]);
  const choose = useCallback((v: ViewFilter) => {
    setView(v);
    setSelection(new Set());
  }, []);
  const toggle = useCallback(
    (pid: string) =>
      setCollapsed((c) => {
        const n = new Set(c);
        if (n.has(pid)) n.delete(pid);
        else n.add(pid);
        return n;
      }),
    [],
  );
  const query = useMemo<Query>(() => ({ sort, view, search, collapsed }), [sort, view, search, collapsed]);
  return { query, selection, setSelection, setSort, setSearch, choose, toggle, wide };
}

// ---- what the list model shows of it, and what the toolbar acts on ----

function useShown(list: DownloadList, version: number, query: Query, selection: GridSelection) {
  const shown = list.view(query);
  // The search text of a long list is made while the window is idle, not on the first keystroke.
  useEffect(() => {
    const t = setTimeout(() => list.prepareSearch(query), 200);
    return () => clearTimeout(t);
  }, [list, version, query]);
  const selected = useMemo(
    () => list.selected(selection, query),
    // The selection's downloads follow the list's changes, not only the window's.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [list, version, selection, query],
  );
  const ids = useMemo(() => selected.map((d) => d.id), [selected]);
  return {
    shown,
    selected,
    ids,
    counts: list.counts(),
    running: list.running(),
    canResume: selected.some((d) => ["queued", "paused", "error", "needs_refresh"].includes(d.status)),
    canPause: selected.some((d) => isActive(d.status) || d.status === "queued"),
  };
}

// The toolbar's actions stay the same objects and read what is selected when pressed.
function useToolActions(p: MainWindowProps, ids: string[], selection: GridSelection, query: Query) {
  const latest = useRef({ p, ids, selection, query });
  latest.current = { p, ids, selection, query };
  return useMemo<ToolActions>(
    () => ({
      add: () => latest.current.p.onAdd(),
      resume: () => latest.current.p.onResume(latest.current.ids),
      pause: () => latest.current.p.onPause(latest.current.ids),
      pauseAll: () => latest.current.p.onPauseAll(),
      remove: () => latest.current.p.onRemove(latest.current.ids),
      clearFinished: () => latest.current.p.onClearFinished(),
      priority: (level) => {
        const { p: q, selection: sel, query: now } = latest.current;
        q.onPriority(q.list.forPriority(sel, now), level);
      },
      scheduler: () => latest.current.p.onOpenScheduler(),
      startQueue: () => latest.current.p.onStartQueue(),
      stopQueue: () => latest.current.p.onStopQueue(),
      settings: () => latest.current.p.onOpenSettings(),
    }),
    [],
  );
}

function SearchBox({ search, onChange }: { search: string; onChange: (s: string) => void }) {
  return (
    <SearchField
      aria-label="Search downloads"
      value={search}
      onChange={onChange}
      className="group relative w-[220px] max-[900px]:w-[160px] shrink-0"
    >
      <Search aria-hidden className="absolute left-3 top-1/2 -translate-y-1/2 size-icon-sm text-muted" />
      <Input
        placeholder="Search downloads"
        className="h-control-md w-full rounded-sm border border-input bg-bg pl-12 pr-12 text-base placeholder:text-muted [&::-webkit-search-cancel-button]:hidden"
      />
      {search && (
        <TipButton
          label="Clear search"
          className="absolute right-1 top-1/2 -translate-y-1/2 h-[20px] w-[20px] inline-flex items-center justify-center rounded-sm text-muted data-[hovered]:bg-surface"
        >
          <X aria-hidden className="size-icon-sm" />
        </TipButton>
      )}
    </SearchField>
  );
}

// The table follows the queue itself: a queue read draws its queued rows, not the window.
function QueueTable({
  queue,
  ...p
}: Omit<ComponentProps<typeof DownloadTable>, "queue"> & { queue: Followed<QueueStatus | null> }) {
  return <DownloadTable {...p} queue={useSyncExternalStore(queue.subscribe, queue.get)} />;
}

// What the table shows with no rows: the list still coming, an empty list, or nothing left.
function emptyTable(list: DownloadList, onAdd: () => void, showEverything: () => void): ReactNode {
  if (list.size === 0 && (list.phase === "empty" || list.phase === "loading"))
    return <p className="text-muted p-8 m-0">Loading…</p>;
  if (list.size === 0)
    return (
      <EmptyState
        icon={ArrowDownToLine}
        title="No downloads yet"
        action={
          <Button
            variant="primary"
            icon={<Plus aria-hidden className="size-icon-md" />}
            needs={NEEDS.add}
            onPress={onAdd}
          >
            Add links
          </Button>
        }
      >
        Everything lands here: links you click in the browser, paste, copy, scan from a page or send from your phone.
      </EmptyState>
    );
  return (
    <EmptyState
      icon={Search}
      title="Nothing matches"
      action={<Button onPress={showEverything}>Show everything</Button>}
    >
      Try a different search or folder.
    </EmptyState>
  );
}

export function MainWindow(p: MainWindowProps) {
  const { list, version } = p;
  const w = useWindowState(p.requestedView);
  const { query, selection } = w;
  const s = useShown(list, version, query, selection);
  const run = useToolActions(p, s.ids, selection, query);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key !== "Delete") return;
    const t = e.target as HTMLElement;
    if (t instanceof HTMLInputElement && t.type !== "checkbox") return;
    if (s.ids.length > 0 && present(NEEDS.remove)) {
      e.preventDefault();
      p.onRemove(s.ids);
    }
  };

  let main: ReactNode;
  if (query.view === "grabber") main = p.grabberView;
  else if (list.error)
    main = (
      <EmptyState icon={RefreshCw} title="Couldn't load your downloads">
        {list.error}
      </EmptyState>
    );
  else
    main = (
      <QueueTable
        rows={s.shown.rows}
        sort={query.sort}
        onSort={w.setSort}
        selection={selection}
        onSelection={w.setSelection}
        collapsed={query.collapsed}
        onToggle={w.toggle}
        onAction={(k) => {
          if (k.startsWith("p:")) w.toggle(k.slice(2));
          else {
            const d = list.get(k);
            if (d) p.onOpenRow(d);
          }
        }}
        onEditPackage={p.onEditPackage}
        categories={p.categories}
        queue={p.queue}
        archives={p.archives}
        onArchivePassword={p.onArchivePassword}
        busy={list.phase === "loading" || list.phase === "reloading"}
        empty={emptyTable(list, p.onAdd, () => {
          w.setSearch("");
          w.choose("all");
        })}
      />
    );

  return (
    <div className="h-full flex flex-col">
      {/* The tools scroll sideways when the window is narrow; the search field stays in view. */}
      <div className="h-toolbar shrink-0 flex items-center gap-4 pr-4 bg-surface border-b border-line">
        <Tools
          canResume={s.canResume}
          canPause={s.canPause}
          anyActive={s.counts.active > 0}
          anyFinished={s.counts.finished > 0}
          anySelected={s.ids.length > 0}
          queueRunning={p.queueRunning}
          run={run}
        />
        <SearchBox search={query.search} onChange={w.setSearch} />
      </div>
      <div className="flex-1 flex min-h-0">
        {w.wide && (
          <CountsContext.Provider value={s.counts}>
            <Sidebar view={query.view} grabberCount={p.grabberCount} categories={p.categories} onChoose={w.choose} />
          </CountsContext.Provider>
        )}
        <div className="flex-1 min-w-0 overflow-hidden" onKeyDown={onKeyDown}>
          {main}
        </div>
      </div>
      <StatusBar running={s.running} count={s.counts.all} limits={p.limits} onLimits={p.onLimits} />
    </div>
  );
}
