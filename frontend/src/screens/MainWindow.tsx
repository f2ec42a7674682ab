// S00: the main window: toolbar with search, the sidebar of views, the table of
// downloads grouped by package, and the status bar. It calls no command itself: every
// action goes back to the shell through a callback.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import {
  Button as AriaButton,
  Cell,
  Column,
  Header,
  Input,
  ListBox,
  ListBoxItem,
  ListBoxSection,
  Menu,
  MenuItem,
  MenuTrigger,
  Popover,
  Row,
  SearchField,
  Separator,
  Table,
  TableBody,
  TableHeader,
  Toolbar,
  TooltipTrigger,
  type Selection,
  type SortDescriptor,
} from "react-aria-components";
import {
  AppWindow,
  ArrowDownToLine,
  ArrowUpDown,
  CalendarClock,
  ChevronDown,
  ChevronRight,
  CircleArrowDown,
  CircleCheck,
  CirclePause,
  EighthNote,
  File,
  FileArchive,
  FileText,
  Film,
  Inbox,
  ListEnd,
  ListPlus,
  ListStart,
  ListX,
  Package as PackageIcon,
  Pause,
  Pencil,
  Play,
  Plus,
  RefreshCw,
  Search,
  Settings,
  Trash,
  X,
  type LucideIcon,
} from "lucide-react";
import { allProgress, useProgress, useProgressVersion } from "../lib/store";
import { formatAdded, formatBytes, formatEta, formatSpeed, percent, plural } from "../lib/format";
import type { ArchiveSet, Category, Download, Limits, Package, QueueStatus } from "../lib/types";
import { Button, TooltipBox, TooltipContent } from "../ui/Button";
import { EmptyState } from "../ui/Feedback";
import { ProgressBar, StatusLabel, toneFor } from "../ui/Status";
import { ArchiveStatus, headlineSet } from "./Archives";
import { SpeedMenu } from "./SpeedMenu";
import {
  effectiveSelection,
  groupRows,
  isActive,
  packageStatus,
  packageSummary,
  prioritySelection,
  visibleDownloads,
  type Sort,
  type SortColumn,
  type TableRow,
  type ViewFilter,
} from "./rows";

export type { ViewFilter };

export const PRIORITIES = [
  { id: 2, name: "Highest" },
  { id: 1, name: "High" },
  { id: 0, name: "Normal" },
  { id: -1, name: "Low" },
  { id: -2, name: "Lowest" },
];

const CATEGORY_ICON: Record<string, LucideIcon> = {
  General: File,
  Compressed: FileArchive,
  Documents: FileText,
  Music: EighthNote,
  Video: Film,
  Programs: AppWindow,
};

export const categoryIcon = (name: string | undefined): LucideIcon => (name && CATEGORY_ICON[name]) || File;

export function fileIcon(name: string, categories: Category[]): LucideIcon {
  const dot = name.lastIndexOf(".");
  const ext = (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase();
  return categoryIcon(categories.find((c) => c.fileTypes.includes(ext))?.name);
}

export function PriorityMark({ priority }: { priority: number }) {
  const p = PRIORITIES.find((x) => x.id === priority);
  if (!p || priority === 0) return null;
  const high = priority > 0;
  return (
    <span
      title={`${p.name} priority`}
      className={`shrink-0 rounded-pill border px-3 text-xs font-medium leading-[16px] ${high ? "text-accent border-accent" : "text-muted border-line"}`}
    >
      {p.name}
    </span>
  );
}

export interface MainWindowProps {
  downloads: Download[] | null;
  loadError: string | null;
  categories: Category[];
  packages: Package[];
  grabberCount: number;
  grabberView: ReactNode;
  requestedView: { view: ViewFilter; n: number } | null;
  queue: QueueStatus | null;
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
  onStub: (screen: string) => void;
  onStartQueue: () => void;
  onStopQueue: () => void;
  onEditPackage: (p: Package) => void;
  onPriority: (sel: { packageIds: string[]; downloadIds: string[] }, level: number) => void;
  onArchivePassword: (s: ArchiveSet) => void;
  onLimits: (l: Limits) => void;
}

function Tool({
  label,
  icon: Icon,
  shortcut,
  isDisabled,
  onPress,
}: {
  label: string;
  icon: LucideIcon;
  shortcut?: string;
  isDisabled?: boolean;
  onPress: () => void;
}) {
  return (
    <TooltipTrigger delay={600} closeDelay={0}>
      <AriaButton onPress={onPress} isDisabled={isDisabled} className={toolClass}>
        <Icon aria-hidden className="size-icon-toolbar" />
        <span className="text-xs font-medium">{label}</span>
      </AriaButton>
      <TooltipBox>
        <TooltipContent label={label} shortcut={shortcut} />
      </TooltipBox>
    </TooltipTrigger>
  );
}

const toolClass =
  "h-[44px] min-w-[64px] px-2 shrink-0 flex flex-col items-center justify-center gap-[2px] rounded-sm text-fg data-[hovered]:bg-bg data-[pressed]:bg-selected data-[disabled]:opacity-45";

const ToolSeparator = () => <Separator orientation="vertical" className="w-px h-[32px] bg-line mx-2 shrink-0" />;

const ROW_HEADER_CLASS = "h-[28px] px-4 text-xs font-medium text-muted bg-surface border-b border-line sticky top-0 z-10";

function SortTitle({ title, column, sort, right }: { title: string; column: SortColumn; sort: Sort; right?: boolean }) {
  const mark = sort.column === column ? (sort.direction === "ascending" ? "▲" : "▼") : "";
  return (
    <span className={`inline-flex gap-2 ${right ? "flex-row-reverse" : ""}`}>
      {title}
      {mark && <span aria-hidden>{mark}</span>}
    </span>
  );
}

function liveOf(d: Download) {
  return d.status === "downloading" ? allProgress().get(d.id) : undefined;
}

function DownloadCells({
  d,
  indented,
  categories,
  queue,
  archives,
  onArchivePassword,
}: {
  d: Download;
  indented: boolean;
  categories: Category[];
  queue: QueueStatus | null;
  archives: Map<string, ArchiveSet[]>;
  onArchivePassword: (s: ArchiveSet) => void;
}) {
  const live = useProgress(d.status === "downloading" ? d.id : null);
  const Icon = fileIcon(d.fileName, categories);
  const size = live?.sizeBytes ?? d.sizeBytes;
  const done = live?.downloadedBytes ?? d.downloadedBytes;
  const downloading = d.status === "downloading";
  const value =
    downloading && size === null ? null : d.status === "complete" ? 100 : (percent(done, size) ?? 0);
  let detail: string | null = null;
  if (downloading && live) detail = `${live.connections} conn.`;
  else if (d.status === "error" && d.errorMessage) detail = d.errorMessage.replace(/\.$/, "");
  else if (d.status === "paused" && d.resumable === false && d.downloadedBytes > 0) detail = "will restart";
  else if (d.status === "queued" && queue) {
    const place = queue.queued.indexOf(d.id);
    if (place >= 0) detail = place === 0 ? "next in line" : `#${place + 1} in line`;
  }
  let tip = d.errorMessage ?? undefined;
  if (d.status === "queued" && queue)
    tip = `${queue.running} download${queue.running === 1 ? " is" : "s are"} running, and ${queue.maxParallel} at once is the most allowed. Change it from the speed menu in the status bar.`;
  const sets = !indented && d.status === "complete" && d.packageId ? archives.get(d.packageId) : undefined;
  const head = headlineSet(sets);
  return (
    <>
      <Cell className="px-4 min-w-0">
        <span className={`flex items-center gap-3 min-w-0 ${indented ? "pl-[30px]" : ""}`}>
          <Icon aria-hidden className={`size-icon-md ${downloading ? "text-accent" : "text-muted"}`} />
          <span className="truncate" title={d.fileName}>
            {d.fileName}
          </span>
          <PriorityMark priority={d.priority} />
        </span>
      </Cell>
      <Cell className="px-4 text-right">{formatBytes(size)}</Cell>
      <Cell className="px-4">
        <ProgressBar label={`${d.fileName} progress`} tone={toneFor(d.status)} value={value} className="w-[90px]" />
      </Cell>
      <Cell className="px-4 text-right">{downloading ? formatSpeed(live?.speedBps) : "—"}</Cell>
      <Cell className="px-4 text-right">{downloading ? formatEta(live?.etaSecs) : "—"}</Cell>
      <Cell className="px-4 min-w-0">
        <span className="flex min-w-0 max-w-[212px]" title={tip}>
          {head && sets ? (
            <ArchiveStatus set={head} count={sets.length} onPassword={onArchivePassword} />
          ) : (
            <StatusLabel status={d.status} detail={detail} />
          )}
        </span>
      </Cell>
      <Cell className="px-4 text-muted">{formatAdded(d.createdAt)}</Cell>
    </>
  );
}

function PackageCells({
  row,
  collapsed,
  onToggle,
  onEdit,
  archives,
  onArchivePassword,
}: {
  row: Extract<TableRow, { kind: "package" }>;
  collapsed: boolean;
  onToggle: () => void;
  onEdit: () => void;
  archives: Map<string, ArchiveSet[]>;
  onArchivePassword: (s: ArchiveSet) => void;
}) {
  useProgressVersion();
  const { pkg, members } = row;
  let size = 0;
  let done = 0;
  let speed = 0;
  let running = false;
  for (const d of members) {
    const live = liveOf(d);
    size += live?.sizeBytes ?? d.sizeBytes ?? 0;
    done += d.status === "complete" ? (d.sizeBytes ?? 0) : (live?.downloadedBytes ?? d.downloadedBytes);
    if (d.status === "downloading") {
      running = true;
      speed += live?.speedBps ?? 0;
    }
  }
  const status = packageStatus(members);
  const sets = archives.get(pkg.id);
  const head = status === "complete" ? headlineSet(sets) : null;
  const summary = packageSummary(members);
  const Chevron = collapsed ? ChevronRight : ChevronDown;
  return (
    <>
      <Cell className="px-4 min-w-0 font-medium">
        <span className="group flex items-center gap-3 min-w-0">
          <AriaButton
            aria-label={`${collapsed ? "Expand" : "Collapse"} ${pkg.name}`}
            onPress={onToggle}
            className="h-[20px] w-[20px] inline-flex items-center justify-center rounded-sm text-muted data-[hovered]:bg-surface"
          >
            <Chevron aria-hidden className="size-icon-sm" />
          </AriaButton>
          <PackageIcon aria-hidden className="size-icon-md text-accent" />
          <span className="truncate" title={pkg.name}>
            {pkg.name}
          </span>
          <PriorityMark priority={pkg.priority} />
          <span className="shrink-0 text-sm font-normal text-muted">
            {members.length} file{plural(members.length)}
          </span>
          <AriaButton
            aria-label={`Edit package ${pkg.name}`}
            onPress={onEdit}
            className="opacity-0 group-hover:opacity-100 data-[focus-visible]:opacity-100 h-[20px] w-[20px] inline-flex items-center justify-center rounded-sm text-muted data-[hovered]:bg-surface"
          >
            <Pencil aria-hidden className="size-icon-sm" />
          </AriaButton>
        </span>
      </Cell>
      <Cell className="px-4 text-right font-medium">{formatBytes(size > 0 ? size : null)}</Cell>
      <Cell className="px-4">
        <ProgressBar
          label={`${pkg.name} progress`}
          tone={toneFor(status)}
          value={size > 0 ? (percent(done, size) ?? 0) : null}
          className="w-[90px]"
        />
      </Cell>
      <Cell className="px-4 text-right">{running ? formatSpeed(speed) : "—"}</Cell>
      <Cell className="px-4 text-right">{running && speed > 0 ? formatEta((size - done) / speed) : "—"}</Cell>
      <Cell className="px-4 min-w-0">
        {head && sets ? (
          <span className="flex min-w-0 max-w-[212px]">
            <ArchiveStatus set={head} count={sets.length} onPassword={onArchivePassword} />
          </span>
        ) : (
          <span className="block truncate max-w-[212px] text-sm text-muted" title={summary}>
            {summary}
          </span>
        )}
      </Cell>
      <Cell className="px-4 text-muted">{formatAdded(Math.min(...members.map((d) => d.createdAt)))}</Cell>
    </>
  );
}

function StatusBar({ downloads, limits, onLimits }: { downloads: Download[]; limits: Limits | null; onLimits: (l: Limits) => void }) {
  useProgressVersion();
  const running = downloads.filter((d) => d.status === "downloading");
  let speed = 0;
  let known = false;
  for (const d of running) {
    const live = allProgress().get(d.id);
    if (live) {
      known = true;
      speed += live.speedBps;
    }
  }
  return (
    <footer role="status" aria-live="off" className="h-statusbar shrink-0 flex items-center gap-16 px-6 bg-surface border-t border-line text-xs text-muted">
      <span>{running.length > 0 ? `${running.length} active · ${known ? formatSpeed(speed) : "—"}` : "Nothing downloading"}</span>
      <SpeedMenu limits={limits} onChange={onLimits} />
      <span className="ml-auto">{downloads.length} in list</span>
    </footer>
  );
}

export function MainWindow(p: MainWindowProps) {
  const [view, setView] = useState<ViewFilter>("all");
  const [search, setSearch] = useState("");
  const [selection, setSelection] = useState<Selection>(new Set());
  const [sort, setSort] = useState<Sort>({ column: "added", direction: "descending" });
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [wide, setWide] = useState(() => window.innerWidth >= 900);

  useEffect(() => {
    const onResize = () => setWide(window.innerWidth >= 900);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  const requested = p.requestedView?.n;
  useEffect(() => {
    if (p.requestedView) {
      setView(p.requestedView.view);
      setSelection(new Set());
    }
  }, [requested]);

  const list = p.downloads ?? [];
  const visible = useMemo(() => visibleDownloads(list, view, search, sort), [list, view, search, sort]);
  const rows = useMemo(() => groupRows(visible, list, p.packages, collapsed), [visible, list, p.packages, collapsed]);
  const selectedKeys: "all" | Set<string> = selection === "all" ? "all" : (selection as Set<string>);
  const selected = effectiveSelection(selectedKeys, visible);
  const ids = selected.map((d) => d.id);
  const anyActive = list.some((d) => isActive(d.status));
  const anyFinished = list.some((d) => d.status === "complete");
  const canResume = selected.some((d) => ["queued", "paused", "error", "needs_refresh"].includes(d.status));
  const canPause = selected.some((d) => isActive(d.status) || d.status === "queued");

  const choose = (v: ViewFilter) => {
    setView(v);
    setSelection(new Set());
  };
  const toggle = (pid: string) =>
    setCollapsed((c) => {
      const n = new Set(c);
      if (n.has(pid)) n.delete(pid);
      else n.add(pid);
      return n;
    });

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key !== "Delete") return;
    const t = e.target as HTMLElement;
    if (t instanceof HTMLInputElement && t.type !== "checkbox") return;
    if (ids.length > 0) {
      e.preventDefault();
      p.onRemove(ids);
    }
  };

  const counts = {
    all: list.length,
    active: list.filter((d) => isActive(d.status)).length,
    finished: list.filter((d) => d.status === "complete").length,
    unfinished: list.filter((d) => d.status !== "complete").length,
  };
  const library: { id: ViewFilter; name: string; icon: LucideIcon; count: number }[] = [
    { id: "grabber", name: "Link Grabber", icon: ListPlus, count: p.grabberCount },
    { id: "all", name: "All", icon: Inbox, count: counts.all },
    { id: "active", name: "Active", icon: CircleArrowDown, count: counts.active },
    { id: "finished", name: "Finished", icon: CircleCheck, count: counts.finished },
    { id: "unfinished", name: "Unfinished", icon: Pause, count: counts.unfinished },
  ];
  const itemClass =
    "h-row flex items-center gap-4 px-4 rounded-sm cursor-default outline-none data-[hovered]:bg-bg data-[selected]:bg-selected data-[focus-visible]:outline-2 data-[focus-visible]:outline-focus";

  let main: ReactNode;
  if (view === "grabber") main = p.grabberView;
  else if (p.loadError)
    main = (
      <EmptyState icon={RefreshCw} title="Couldn't load your downloads">
        {p.loadError}
      </EmptyState>
    );
  else
    main = (
      <Table
        aria-label="Downloads"
        selectionMode="multiple"
        selectionBehavior="replace"
        selectedKeys={selection}
        onSelectionChange={setSelection}
        sortDescriptor={sort as SortDescriptor}
        onSortChange={(s) => setSort({ column: s.column as SortColumn, direction: s.direction })}
        onRowAction={(key) => {
          const k = String(key);
          if (k.startsWith("p:")) toggle(k.slice(2));
          else {
            const d = list.find((x) => x.id === k);
            if (d) p.onOpenRow(d);
          }
        }}
        className="w-full min-w-[720px] table-fixed border-collapse"
      >
        <TableHeader>
          <Column id="name" isRowHeader allowsSorting className={`${ROW_HEADER_CLASS} text-left`}>
            <SortTitle title="File name" column="name" sort={sort} />
          </Column>
          <Column id="size" allowsSorting className={`${ROW_HEADER_CLASS} text-right w-[90px]`}>
            <SortTitle title="Size" column="size" sort={sort} right />
          </Column>
          <Column id="progress" allowsSorting className={`${ROW_HEADER_CLASS} text-left w-[110px]`}>
            <SortTitle title="Progress" column="progress" sort={sort} />
          </Column>
          <Column id="speed" className={`${ROW_HEADER_CLASS} text-right w-[96px]`}>
            Speed
          </Column>
          <Column id="eta" className={`${ROW_HEADER_CLASS} text-right w-[80px]`}>
            Time left
          </Column>
          <Column id="status" allowsSorting className={`${ROW_HEADER_CLASS} text-left w-[220px]`}>
            <SortTitle title="Status" column="status" sort={sort} />
          </Column>
          <Column id="added" allowsSorting className={`${ROW_HEADER_CLASS} text-left w-[120px]`}>
            <SortTitle title="Added" column="added" sort={sort} />
          </Column>
        </TableHeader>
        {/* The table keeps a row's cells until its item changes; the archive states, queue and
            categories come from outside the items, so a change there must render the rows again. */}
        <TableBody
          items={rows}
          dependencies={[p.archives, p.queue, p.categories]}
          renderEmptyState={() =>
            p.downloads === null ? (
              <p className="text-muted p-8 m-0">Loading…</p>
            ) : list.length === 0 ? (
              <EmptyState
                icon={ArrowDownToLine}
                title="No downloads yet"
                action={
                  <Button variant="primary" icon={<Plus aria-hidden className="size-icon-md" />} onPress={p.onAdd}>
                    Add links
                  </Button>
                }
              >
                Everything lands here: links you click in the browser, paste, copy, scan from a page or send from your phone.
              </EmptyState>
            ) : (
              <EmptyState
                icon={Search}
                title="Nothing matches"
                action={
                  <Button
                    onPress={() => {
                      setSearch("");
                      choose("all");
                    }}
                  >
                    Show everything
                  </Button>
                }
              >
                Try a different search or folder.
              </EmptyState>
            )
          }
        >
          {(row) => (
            <Row
              id={row.key}
              textValue={row.kind === "package" ? row.pkg.name : row.d.fileName}
              className="h-row whitespace-nowrap border-b border-line cursor-default outline-none data-[hovered]:bg-surface data-[selected]:bg-selected data-[focus-visible]:outline-2 data-[focus-visible]:-outline-offset-2 data-[focus-visible]:outline-focus"
            >
              {row.kind === "package" ? (
                <PackageCells
                  row={row}
                  collapsed={collapsed.has(row.pkg.id)}
                  onToggle={() => toggle(row.pkg.id)}
                  onEdit={() => p.onEditPackage(row.pkg)}
                  archives={p.archives}
                  onArchivePassword={p.onArchivePassword}
                />
              ) : (
                <DownloadCells
                  d={row.d}
                  indented={row.indented}
                  categories={p.categories}
                  queue={p.queue}
                  archives={p.archives}
                  onArchivePassword={p.onArchivePassword}
                />
              )}
            </Row>
          )}
        </TableBody>
      </Table>
    );

  return (
    <div className="h-full flex flex-col">
      <Toolbar aria-label="Download actions" className="h-toolbar shrink-0 flex items-center gap-1 px-4 bg-surface border-b border-line overflow-x-auto">
        <Tool label="Add links" icon={Plus} shortcut="Ctrl+N" onPress={p.onAdd} />
        <Tool label="Resume" icon={Play} isDisabled={!canResume} onPress={() => p.onResume(ids)} />
        <Tool label="Pause" icon={Pause} isDisabled={!canPause} onPress={() => p.onPause(ids)} />
        <Tool label="Pause all" icon={CirclePause} isDisabled={!anyActive} onPress={p.onPauseAll} />
        <ToolSeparator />
        <Tool label="Remove" icon={Trash} shortcut="Del" isDisabled={ids.length === 0} onPress={() => p.onRemove(ids)} />
        <Tool label="Clear finished" icon={ListX} isDisabled={!anyFinished} onPress={p.onClearFinished} />
        <ToolSeparator />
        <MenuTrigger>
          <AriaButton isDisabled={ids.length === 0} className={toolClass}>
            <ArrowUpDown aria-hidden className="size-icon-toolbar" />
            <span className="text-xs font-medium">Priority</span>
          </AriaButton>
          <Popover className="min-w-[160px] rounded-md border border-line bg-raised shadow-pop py-1 outline-none">
            <Menu
              aria-label="Set priority"
              className="outline-none"
              onAction={(key) => p.onPriority(prioritySelection(selectedKeys, visible), Number(key))}
            >
              {PRIORITIES.map((x) => (
                <MenuItem key={x.id} id={String(x.id)} className="h-row flex items-center px-6 cursor-default outline-none data-[focused]:bg-selected">
                  {x.name}
                </MenuItem>
              ))}
            </Menu>
          </Popover>
        </MenuTrigger>
        <ToolSeparator />
        <Tool label="Schedule" icon={CalendarClock} onPress={() => p.onStub("S08")} />
        <Tool label="Start queue" icon={ListStart} isDisabled={p.queueRunning} onPress={p.onStartQueue} />
        <Tool label="Stop queue" icon={ListEnd} isDisabled={!p.queueRunning} onPress={p.onStopQueue} />
        <Tool label="Settings" icon={Settings} onPress={() => p.onStub("S07")} />
        <SearchField
          aria-label="Search downloads"
          value={search}
          onChange={setSearch}
          className="group ml-auto relative w-[220px] min-w-[160px] shrink-0"
        >
          <Search aria-hidden className="absolute left-3 top-1/2 -translate-y-1/2 size-icon-sm text-muted" />
          <Input
            placeholder="Search downloads"
            className="h-control-md w-full rounded-sm border border-input bg-bg pl-12 pr-12 text-base placeholder:text-muted [&::-webkit-search-cancel-button]:hidden"
          />
          {search && (
            <AriaButton
              aria-label="Clear search"
              className="absolute right-1 top-1/2 -translate-y-1/2 h-[20px] w-[20px] inline-flex items-center justify-center rounded-sm text-muted data-[hovered]:bg-surface"
            >
              <X aria-hidden className="size-icon-sm" />
            </AriaButton>
          )}
        </SearchField>
      </Toolbar>
      <div className="flex-1 flex min-h-0">
        {wide && (
          <nav aria-label="Folders" className="w-sidebar shrink-0 bg-surface border-r border-line overflow-y-auto p-4">
            <ListBox
              aria-label="Show"
              selectionMode="single"
              disallowEmptySelection
              selectedKeys={[view]}
              onSelectionChange={(keys) => {
                const k = [...(keys as Set<string>)][0];
                if (k) choose(k as ViewFilter);
              }}
              className="flex flex-col gap-4 outline-none"
            >
              <ListBoxSection className="flex flex-col">
                <Header className="px-4 py-2 text-xs text-muted">Library</Header>
                {library.map((item) => (
                  <ListBoxItem key={item.id} id={item.id} textValue={item.name} className={itemClass}>
                    <item.icon aria-hidden className="size-icon-md text-muted" />
                    <span className="flex-1 truncate">{item.name}</span>
                    <span className="text-xs text-muted">{item.count}</span>
                  </ListBoxItem>
                ))}
              </ListBoxSection>
              <ListBoxSection className="flex flex-col">
                <Header className="px-4 py-2 text-xs text-muted">Categories</Header>
                {p.categories.map((c) => {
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
        )}
        <div className="flex-1 min-w-0 overflow-auto" onKeyDown={onKeyDown}>
          {main}
        </div>
      </div>
      <StatusBar downloads={list} limits={p.limits} onLimits={p.onLimits} />
    </div>
  );
}
