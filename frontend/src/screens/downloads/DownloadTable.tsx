// The download table: the page's grid (ui/RowGrid) with the cells of downloads and package
// rows. Live values are read by small leaf components that follow one download each, so a
// progress tick redraws the cells of that download and nothing else.
import { createContext, memo, useContext, useMemo, useRef, type ReactNode } from "react";
import { Package as PackageIcon, Pencil } from "lucide-react";
import type { Sort, TableRow } from "../../lib/downloadList";
import type { GridRows, GridSelection } from "../../lib/grouping";
import { useLive, useLiveOf } from "../../lib/store";
import { formatAdded, formatBytes, formatEta, formatSpeed, percent, plural } from "../../lib/format";
import type {
  ArchiveSet,
  Category,
  Download,
  DownloadStatus,
  Package,
  ProgressEvent,
  QueueStatus,
} from "../../lib/types";
import { CollapseButton } from "../../ui/CollapseButton";
import { Glyph } from "../../ui/Glyph";
import { IfCore } from "../../ui/Needs";
import { RowButton } from "../../ui/RowButton";
import { RowGrid, type GridColumn, type GridSort } from "../../ui/RowGrid";
import { ProgressBar, StatusLabel, toneFor } from "../../ui/Status";
import { ArchiveStatus, headlineSet } from "../archives/ArchiveStatus";
import { NAME_MIN, columnsFor, type TableColumn } from "./columns";
import { PriorityMark, fileIcon } from "./marks";
import { RetryStatus, failureReason, retryOf, statusTip } from "./RetryStatus";

interface DownloadTableProps {
  rows: GridRows<TableRow>;
  sort: Sort;
  onSort: (s: Sort) => void;
  selection: GridSelection;
  onSelection: (s: GridSelection) => void;
  collapsed: ReadonlySet<string>;
  onToggle: (packageId: string) => void;
  onAction: (key: string) => void;
  onEditPackage: (p: Package) => void;
  categories: Category[];
  queue: QueueStatus | null;
  archives: Map<string, ArchiveSet[]>;
  onArchivePassword: (s: ArchiveSet) => void;
  empty: ReactNode;
  busy?: boolean;
}

// What the cells of every row read besides their row. It stays the same object while its
// parts do: a new one draws every row in view again.
interface CellContext {
  categories: Category[];
  archives: Map<string, ArchiveSet[]>;
  collapsed: ReadonlySet<string>;
  onArchivePassword: (s: ArchiveSet) => void;
  onToggle: (packageId: string) => void;
  onEdit: (p: Package) => void;
}

// The queue changes with every start and stop of a queue run; only the status of a queued row
// reads it, so it reaches those cells alone, not through the rows; with each queued one's place.
interface Queued {
  status: QueueStatus;
  places: Map<string, number>;
}
const QueueContext = createContext<Queued | null>(null);

// ---- download cells: each follows its own download only while it is downloading ----

const liveId = (d: Download) => (d.status === "downloading" ? d.id : null);

/** Where a name is cut for its extension to stay in view; none for dotless or odd names. */
function splitExtension(name: string): [string, string] {
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || name.length - dot > 12) return [name, ""];
  return [name.slice(0, dot), name.slice(dot)];
}

/**
 * A file name cut in the middle when short of room: its start and its extension stay in
 * view, in either writing direction (the direction follows the name's first letters).
 */
function FileName({ name }: { name: string }) {
  const [stem, ext] = splitExtension(name);
  return (
    <span dir="auto" title={name} className="flex min-w-0">
      {/* Read as one word: the two visible parts would be read as two. */}
      <span className="sr-only">{name}</span>
      <span aria-hidden className="truncate">
        {stem}
      </span>
      {ext && (
        <span aria-hidden className="shrink-0">
          {ext}
        </span>
      )}
    </span>
  );
}

interface ItemCell {
  d: Download;
  indented: boolean;
}

const NameCell = memo(function NameCell({ d, indented, categories }: ItemCell & { categories: Category[] }) {
  const Icon = fileIcon(d.fileName, categories);
  return (
    <span className={`flex items-center gap-3 min-w-0 h-full ${indented ? "pl-[30px]" : ""}`}>
      <Glyph icon={Icon} className={`size-icon-md ${d.status === "downloading" ? "text-accent" : "text-muted"}`} />
      <FileName name={d.fileName} />
      <PriorityMark priority={d.priority} />
    </span>
  );
});

// Each cell takes from the live entry only what it shows, so a tick that leaves the figure the
// same draws nothing.
const SizeCell = memo(function SizeCell({ d }: { d: Download }) {
  const size = useLive(liveId(d), (l) => l?.sizeBytes);
  return <>{formatBytes(size ?? d.sizeBytes)}</>;
});

// The bar moves in whole percents: 1% of its 90 px is less than a pixel.
function barValue(d: Download, l: ProgressEvent | undefined): number | null {
  const size = l?.sizeBytes ?? d.sizeBytes;
  if (d.status === "downloading" && size === null) return null;
  if (d.status === "complete") return 100;
  return Math.floor(percent(l?.downloadedBytes ?? d.downloadedBytes, size) ?? 0);
}

const ProgressCell = memo(function ProgressCell({ d }: { d: Download }) {
  const value = useLive(liveId(d), (l) => barValue(d, l));
  return <ProgressBar label={`${d.fileName} progress`} tone={toneFor(d.status)} value={value} className="w-[90px]" />;
});

// Speed and time left: shown while the download runs.
const RunningCell = memo(function RunningCell({ d, part }: { d: Download; part: "speed" | "eta" }) {
  const shown = useLive(liveId(d), (l) => (part === "speed" ? formatSpeed(l?.speedBps) : formatEta(l?.etaSecs)));
  return <>{d.status === "downloading" ? shown : "—"}</>;
});

const StatusCell = memo(function StatusCell({ d, indented, ctx }: ItemCell & { ctx: CellContext }) {
  const connections = useLive(liveId(d), (l) => l?.connections);
  const retry = useLive(liveId(d), retryOf);
  if (d.status === "queued") return <QueuedStatus d={d} />;
  if (retry && d.status === "downloading") return <RetryStatus retry={retry} />;
  let detail: string | null = null;
  if (d.status === "downloading" && connections !== undefined) detail = `${connections} conn.`;
  else if (d.status === "error" && d.errorMessage) detail = failureReason(d.errorMessage);
  else if (d.status === "paused" && d.resumable === false && d.downloadedBytes > 0) detail = "will restart";
  const sets = !indented && d.status === "complete" && d.packageId ? ctx.archives.get(d.packageId) : undefined;
  return (
    <span className="flex items-center h-full min-w-0 text-sm" title={statusTip(d)}>
      {archivesOf(sets, ctx) || <StatusLabel status={d.status} detail={detail} />}
    </span>
  );
});

// A finished download's or package's archives, shown in place of its status.
function archivesOf(sets: ArchiveSet[] | undefined, ctx: CellContext) {
  const head = headlineSet(sets);
  return (
    head && sets && <ArchiveStatus set={head} count={sets.length} sets={sets} onPassword={ctx.onArchivePassword} />
  );
}

function QueuedStatus({ d }: { d: Download }) {
  const queued = useContext(QueueContext);
  let detail: string | null = null;
  let tip = d.errorMessage ?? undefined;
  if (queued) {
    const { running, maxParallel } = queued.status;
    const place = queued.places.get(d.id) ?? -1;
    if (place >= 0) detail = place === 0 ? "next in line" : `#${place + 1} in line`;
    tip = `${running} download${running === 1 ? " is" : "s are"} running, and ${maxParallel} at once is the most allowed. Change it from the speed menu in the status bar.`;
  }
  return (
    <span className="flex items-center h-full min-w-0 text-sm" title={tip}>
      <StatusLabel status="queued" detail={detail} />
    </span>
  );
}

// Formatting a time in the locale is slow; only rows in view pay for it.
const Added = memo(function Added({ ms }: { ms: number }) {
  return <span className="truncate text-muted">{formatAdded(ms)}</span>;
});

function downloadCell(row: Extract<TableRow, { kind: "item" }>, col: TableColumn, ctx: CellContext): ReactNode {
  const { item: d, indented } = row;
  switch (col.id) {
    case "name":
      return <NameCell d={d} indented={indented} categories={ctx.categories} />;
    case "size":
      return <SizeCell d={d} />;
    case "progress":
      return <ProgressCell d={d} />;
    case "speed":
    case "eta":
      return <RunningCell d={d} part={col.id} />;
    case "status":
      return <StatusCell d={d} indented={indented} ctx={ctx} />;
    case "added":
      return <Added ms={d.createdAt} />;
  }
}

// ---- package cells: the live sums follow the running files of the package ----

type PackageRow = Extract<TableRow, { kind: "package" }>;

type LivePart = "size" | "progress" | "speed" | "eta";

/** What a package row's live cell shows: a text, or the bar's value (null: no size known while a file runs). */
function packageShown(members: Download[], part: LivePart, live: ReadonlyMap<string, ProgressEvent>) {
  let size = 0;
  let done = 0;
  let speed = 0;
  let running = false;
  for (const d of members) {
    const l = d.status === "downloading" ? live.get(d.id) : undefined;
    size += l?.sizeBytes ?? d.sizeBytes ?? 0;
    done += d.status === "complete" ? (d.sizeBytes ?? 0) : (l?.downloadedBytes ?? d.downloadedBytes);
    speed += l?.speedBps ?? 0;
    running ||= d.status === "downloading";
  }
  if (part === "size") return formatBytes(size > 0 ? size : null);
  if (part === "speed") return running ? formatSpeed(speed) : "—";
  if (part === "eta") return running && speed > 0 ? formatEta((size - done) / speed) : "—";
  // Only a package with a file running may show a moving bar; one at rest shows an empty one.
  return size > 0 ? Math.floor(percent(done, size) ?? 0) : running ? null : 0;
}

const PackageLive = memo(function PackageLive({ row, part }: { row: PackageRow; part: LivePart }) {
  const running = row.members.filter((d) => d.status === "downloading").map((d) => d.id);
  const shown = useLiveOf(running, (live) => packageShown(row.members, part, live));
  if (part !== "progress") return <>{shown}</>;
  return (
    <ProgressBar
      label={`${row.pkg.name} progress`}
      tone={toneFor(packageStatus(row.members))}
      value={shown as number | null}
      className="w-[90px]"
    />
  );
});

function PackageName({ row, ctx }: { row: PackageRow; ctx: CellContext }) {
  const { pkg, members } = row;
  return (
    <span className="group flex items-center gap-3 min-w-0 h-full">
      <CollapseButton name={pkg.name} collapsed={ctx.collapsed.has(pkg.id)} onToggle={() => ctx.onToggle(pkg.id)} />
      <Glyph icon={PackageIcon} className="size-icon-md text-accent" />
      <span dir="auto" className="truncate" title={pkg.name}>
        {pkg.name}
      </span>
      <PriorityMark priority={pkg.priority} />
      <span className="shrink-0 text-sm font-normal text-muted">
        {members.length} file{plural(members.length)}
      </span>
      <IfCore needs="packageUpdate">
        <RowButton
          label={`Edit package ${pkg.name}`}
          onPress={() => ctx.onEdit(pkg)}
          className="opacity-0 group-hover:opacity-100 data-[focus-visible]:opacity-100 h-[20px] w-[20px] shrink-0 inline-flex items-center justify-center rounded-sm text-muted hover:bg-surface"
        >
          <Glyph icon={Pencil} className="size-icon-sm" />
        </RowButton>
      </IfCore>
    </span>
  );
}

function packageStatus(members: Download[]): DownloadStatus {
  if (members.every((d) => d.status === "complete")) return "complete";
  if (members.some((d) => d.status === "downloading")) return "downloading";
  if (members.some((d) => d.status === "error" || d.status === "needs_refresh")) return "error";
  if (members.some((d) => d.status === "queued")) return "queued";
  return "paused";
}

export function packageSummary(members: Download[]): string {
  const n = (f: (d: Download) => boolean) => members.filter(f).length;
  const parts: string[] = [];
  const running = n((d) => d.status === "downloading");
  const waiting = n((d) => d.status === "queued");
  const failed = n((d) => d.status === "error" || d.status === "needs_refresh");
  if (running) parts.push(`${running} downloading`);
  if (waiting) parts.push(`${waiting} waiting`);
  if (failed) parts.push(`${failed} failed`);
  parts.push(`${n((d) => d.status === "complete")} of ${members.length} done`);
  return parts.join(" · ");
}

function PackageStatusCell({ row, ctx }: { row: PackageRow; ctx: CellContext }) {
  const archives = packageStatus(row.members) === "complete" && archivesOf(ctx.archives.get(row.pkg.id), ctx);
  if (archives) return <span className="flex items-center h-full min-w-0 text-sm">{archives}</span>;
  const summary = packageSummary(row.members);
  return (
    <span className="block truncate text-sm text-muted font-normal" title={summary}>
      {summary}
    </span>
  );
}

function packageCell(row: PackageRow, col: TableColumn, ctx: CellContext): ReactNode {
  switch (col.id) {
    case "name":
      return <PackageName row={row} ctx={ctx} />;
    case "size":
    case "progress":
    case "speed":
    case "eta":
      return <PackageLive row={row} part={col.id} />;
    case "status":
      return <PackageStatusCell row={row} ctx={ctx} />;
    case "added":
      return <Added ms={row.members.reduce((t, d) => Math.min(t, d.createdAt), Infinity)} />;
  }
}

const cellsOf = (row: TableRow, ctx: CellContext, columns: GridColumn[]) =>
  (columns as TableColumn[]).map((c) =>
    row.kind === "package" ? packageCell(row, c, ctx) : downloadCell(row, c, ctx),
  );
const textOf = (row: TableRow) => (row.kind === "package" ? row.pkg.name : row.item.fileName);
const classOf = (row: TableRow) => (row.kind === "package" ? "font-medium" : "");

/** Whether a row shows the same as another: the grid skips drawing such a row again. */
export function sameRow(a: TableRow, b: TableRow): boolean {
  if (a.kind === "item" && b.kind === "item") return a.item === b.item && a.indented === b.indented;
  if (a.kind === "package" && b.kind === "package")
    return a.pkg === b.pkg && a.members.length === b.members.length && a.members.every((m, i) => m === b.members[i]);
  return false;
}

export function DownloadTable(p: DownloadTableProps) {
  // The latest props for the handlers, which stay the same objects so rows need not redraw.
  const latest = useRef(p);
  latest.current = p;
  const ctx = useMemo<CellContext>(
    () => ({
      categories: p.categories,
      archives: p.archives,
      collapsed: p.collapsed,
      onArchivePassword: (set) => latest.current.onArchivePassword(set),
      onToggle: (id) => latest.current.onToggle(id),
      onEdit: (pkg) => latest.current.onEditPackage(pkg),
    }),
    [p.categories, p.archives, p.collapsed],
  );
  const queued = useMemo(
    () => p.queue && { status: p.queue, places: new Map(p.queue.queued.map((id, i) => [id, i])) },
    [p.queue],
  );
  return (
    <QueueContext.Provider value={queued}>
      <RowGrid
        label="Downloads"
        rows={p.rows}
        columns={columnsFor}
        flexMin={NAME_MIN}
        selection={p.selection}
        onSelection={p.onSelection}
        onAction={p.onAction}
        text={textOf}
        cells={cellsOf}
        ctx={ctx}
        rowClass={classOf}
        same={sameRow}
        sort={p.sort}
        onSort={p.onSort as (s: GridSort) => void}
        empty={p.empty}
        busy={p.busy}
      />
    </QueueContext.Provider>
  );
}
