// The download table: a grid whose page holds only the rows in view (and the focused one),
// while selection, type-ahead, Ctrl+A and range selection work on the whole row model.
// Live values are read by small leaf components that follow one download each, so a
// progress tick redraws the cells of that download and nothing else.
import { createContext, memo, useContext, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Package as PackageIcon, Pencil } from "lucide-react";
import { useLive, useLiveOf } from "../../lib/store";
import { formatAdded, formatBytes, formatEta, formatSpeed, percent, plural } from "../../lib/format";
import type { ArchiveSet, Category, Download, Package, ProgressEvent, QueueStatus } from "../../lib/types";
import { TipButton } from "../../ui/Button";
import { CollapseButton } from "../../ui/CollapseButton";
import { IfCore } from "../../ui/Needs";
import { ProgressBar, StatusLabel, toneFor } from "../../ui/Status";
import { ArchiveStatus, headlineSet } from "../archives/ArchiveStatus";
import { packageStatus, packageSummary, rowPlaces, sameRow, type Sort, type SortColumn, type TableRow } from "./rows";
import {
  isSelected,
  moveSelection,
  rangeKeys,
  toggled,
  typeAheadKey,
  type GridSelection,
  type Move,
} from "../../ui/gridSelection";
import { NAME_MIN, columnsFor, type TableColumn } from "./columns";
import { PriorityMark, fileIcon } from "./marks";
import { RetryStatus, failureReason, retryOf, statusTip } from "./RetryStatus";

export const ROW_HEIGHT = 26;
export const HEADER_HEIGHT = 28;

export interface DownloadTableProps {
  rows: TableRow[];
  sort: Sort;
  onSort: (s: Sort) => void;
  selection: GridSelection;
  onSelection: (s: GridSelection) => void;
  collapsed: Set<string>;
  onToggle: (packageId: string) => void;
  onAction: (key: string) => void;
  onEditPackage: (p: Package) => void;
  categories: Category[];
  queue: QueueStatus | null;
  archives: Map<string, ArchiveSet[]>;
  onArchivePassword: (s: ArchiveSet) => void;
  empty: () => ReactNode;
}

// What the cells of every row read besides their row. It stays the same object while the
// categories and archive sets do: a new one draws every row in view again.
interface CellContext {
  categories: Category[];
  archives: Map<string, ArchiveSet[]>;
  onArchivePassword: (s: ArchiveSet) => void;
}

// The queue changes with every start and stop of a queue run; only the status of a queued row
// reads it, so it reaches those cells alone, not through the rows.
const QueueContext = createContext<QueueStatus | null>(null);

function SortTitle({ col, sort }: { col: TableColumn; sort: Sort }) {
  const mark = sort.column === col.id ? (sort.direction === "ascending" ? "▲" : "▼") : "";
  return (
    <span className={`flex items-center h-full gap-2 ${col.right ? "flex-row-reverse" : ""}`}>
      <span className="truncate">{col.title}</span>
      {mark && <span aria-hidden>{mark}</span>}
    </span>
  );
}

// ---- download cells: each follows its own download only while it is downloading ----

const liveId = (d: Download) => (d.status === "downloading" ? d.id : null);

/** Where a name is cut for its extension to stay in view; none for dotless or odd names. */
export function splitExtension(name: string): [string, string] {
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || name.length - dot > 12) return [name, ""];
  return [name.slice(0, dot), name.slice(dot)];
}

/**
 * A file name cut in the middle when short of room: its start and its extension stay in
 * view, in either writing direction (the direction follows the name's first letters).
 */
export function FileName({ name }: { name: string }) {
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

const NameCell = memo(function NameCell({
  d,
  indented,
  categories,
}: {
  d: Download;
  indented: boolean;
  categories: Category[];
}) {
  const Icon = fileIcon(d.fileName, categories);
  return (
    <span className={`flex items-center gap-3 min-w-0 h-full ${indented ? "pl-[30px]" : ""}`}>
      <Icon aria-hidden className={`size-icon-md ${d.status === "downloading" ? "text-accent" : "text-muted"}`} />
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

const SpeedCell = memo(function SpeedCell({ d }: { d: Download }) {
  const speed = useLive(liveId(d), (l) => formatSpeed(l?.speedBps));
  return <>{d.status === "downloading" ? speed : "—"}</>;
});

const EtaCell = memo(function EtaCell({ d }: { d: Download }) {
  const eta = useLive(liveId(d), (l) => formatEta(l?.etaSecs));
  return <>{d.status === "downloading" ? eta : "—"}</>;
});

const StatusCell = memo(function StatusCell({
  d,
  indented,
  ctx,
}: {
  d: Download;
  indented: boolean;
  ctx: CellContext;
}) {
  const connections = useLive(liveId(d), (l) => l?.connections);
  const retry = useLive(liveId(d), retryOf);
  if (d.status === "queued") return <QueuedStatus d={d} />;
  if (retry && d.status === "downloading") return <RetryStatus retry={retry} />;
  const { archives } = ctx;
  let detail: string | null = null;
  if (d.status === "downloading" && connections !== undefined) detail = `${connections} conn.`;
  else if (d.status === "error" && d.errorMessage) detail = failureReason(d.errorMessage);
  else if (d.status === "paused" && d.resumable === false && d.downloadedBytes > 0) detail = "will restart";
  const sets = !indented && d.status === "complete" && d.packageId ? archives.get(d.packageId) : undefined;
  const head = headlineSet(sets);
  return (
    <span className="flex items-center h-full min-w-0 text-sm" title={statusTip(d)}>
      {head && sets ? (
        <ArchiveStatus set={head} count={sets.length} sets={sets} onPassword={ctx.onArchivePassword} />
      ) : (
        <StatusLabel status={d.status} detail={detail} />
      )}
    </span>
  );
});

const placesInQueue = new WeakMap<QueueStatus, Map<string, number>>();
function queuePlaces(q: QueueStatus): Map<string, number> {
  let m = placesInQueue.get(q);
  if (!m) placesInQueue.set(q, (m = new Map(q.queued.map((id, i) => [id, i]))));
  return m;
}

function QueuedStatus({ d }: { d: Download }) {
  const queue = useContext(QueueContext);
  let detail: string | null = null;
  let tip = d.errorMessage ?? undefined;
  if (queue) {
    const place = queuePlaces(queue).get(d.id) ?? -1;
    if (place >= 0) detail = place === 0 ? "next in line" : `#${place + 1} in line`;
    tip = `${queue.running} download${queue.running === 1 ? " is" : "s are"} running, and ${queue.maxParallel} at once is the most allowed. Change it from the speed menu in the status bar.`;
  }
  return (
    <span className="flex items-center h-full min-w-0 text-sm" title={tip}>
      <StatusLabel status="queued" detail={detail} />
    </span>
  );
}

// Formatting a time in the locale is slow; only rows in view pay for it.
const Added = memo(function Added({ ms }: { ms: number }) {
  return <span className="truncate">{formatAdded(ms)}</span>;
});

function downloadCell(row: Extract<TableRow, { kind: "download" }>, col: TableColumn, ctx: CellContext): ReactNode {
  const { d, indented } = row;
  switch (col.id) {
    case "name":
      return <NameCell d={d} indented={indented} categories={ctx.categories} />;
    case "size":
      return <SizeCell d={d} />;
    case "progress":
      return <ProgressCell d={d} />;
    case "speed":
      return <SpeedCell d={d} />;
    case "eta":
      return <EtaCell d={d} />;
    case "status":
      return <StatusCell d={d} indented={indented} ctx={ctx} />;
    case "added":
      return <Added ms={d.createdAt} />;
  }
}

// ---- package cells: the live sums follow the running files of the package ----

type PackageRow = Extract<TableRow, { kind: "package" }>;

function packageAmounts(members: Download[], live: ReadonlyMap<string, ProgressEvent>) {
  let size = 0;
  let done = 0;
  let speed = 0;
  let running = false;
  for (const d of members) {
    const l = d.status === "downloading" ? live.get(d.id) : undefined;
    size += l?.sizeBytes ?? d.sizeBytes ?? 0;
    done += d.status === "complete" ? (d.sizeBytes ?? 0) : (l?.downloadedBytes ?? d.downloadedBytes);
    if (d.status === "downloading") {
      running = true;
      speed += l?.speedBps ?? 0;
    }
  }
  return { size, done, speed, running };
}

type LivePart = "size" | "progress" | "speed" | "eta";

/** What a package row's live cell shows: a text, or the bar's value (null: no size known while a file runs). */
function packageShown(members: Download[], part: LivePart, live: ReadonlyMap<string, ProgressEvent>) {
  const { size, done, speed, running } = packageAmounts(members, live);
  if (part === "size") return formatBytes(size > 0 ? size : null);
  if (part === "speed") return running ? formatSpeed(speed) : "—";
  if (part === "eta") return running && speed > 0 ? formatEta((size - done) / speed) : "—";
  // Only a package with a file running may show a moving bar; one at rest shows an empty one.
  return size > 0 ? Math.floor(percent(done, size) ?? 0) : running ? null : 0;
}

const runningIds = (members: Download[]) => members.filter((d) => d.status === "downloading").map((d) => d.id);

const PackageLive = memo(function PackageLive({ row, part }: { row: PackageRow; part: LivePart }) {
  const shown = useLiveOf(runningIds(row.members), (live) => packageShown(row.members, part, live));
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

function PackageName({
  row,
  collapsed,
  onToggle,
  onEdit,
}: {
  row: PackageRow;
  collapsed: boolean;
  onToggle: (id: string) => void;
  onEdit: (p: Package) => void;
}) {
  const { pkg, members } = row;
  return (
    <span className="group flex items-center gap-3 min-w-0 h-full">
      <CollapseButton name={pkg.name} collapsed={collapsed} onToggle={() => onToggle(pkg.id)} />
      <PackageIcon aria-hidden className="size-icon-md text-accent" />
      <span dir="auto" className="truncate" title={pkg.name}>
        {pkg.name}
      </span>
      <PriorityMark priority={pkg.priority} />
      <span className="shrink-0 text-sm font-normal text-muted">
        {members.length} file{plural(members.length)}
      </span>
      <IfCore needs="packageUpdate">
        <TipButton
          label={`Edit package ${pkg.name}`}
          onPress={() => onEdit(pkg)}
          className="opacity-0 group-hover:opacity-100 data-[focus-visible]:opacity-100 h-[20px] w-[20px] shrink-0 inline-flex items-center justify-center rounded-sm text-muted data-[hovered]:bg-surface"
        >
          <Pencil aria-hidden className="size-icon-sm" />
        </TipButton>
      </IfCore>
    </span>
  );
}

function PackageStatusCell({ row, ctx }: { row: PackageRow; ctx: CellContext }) {
  const status = packageStatus(row.members);
  const sets = ctx.archives.get(row.pkg.id);
  const head = status === "complete" ? headlineSet(sets) : null;
  if (head && sets)
    return (
      <span className="flex items-center h-full min-w-0 text-sm">
        <ArchiveStatus set={head} count={sets.length} sets={sets} onPassword={ctx.onArchivePassword} />
      </span>
    );
  const summary = packageSummary(row.members);
  return (
    <span className="block truncate text-sm text-muted font-normal" title={summary}>
      {summary}
    </span>
  );
}

// ---- the grid ----

const OVERSCAN = 8;
const HEAD_CLASS =
  "h-[28px] px-4 flex items-center text-xs font-medium text-muted bg-surface border-b border-line cursor-default";
// The ring is drawn inside the row: rows fill the scroll box, which would clip it outside.
export const ROW_CLASS =
  "absolute left-0 right-0 h-row grid whitespace-nowrap border-b border-line cursor-default outline-none hover:bg-surface aria-selected:bg-selected focus-visible:outline-solid focus-visible:outline-2 focus-visible:-outline-offset-2 focus-visible:outline-focus";

interface Handlers {
  click: (key: string, e: React.MouseEvent) => void;
  action: (key: string) => void;
  focus: (key: string) => void;
  toggle: (packageId: string) => void;
  edit: (p: Package) => void;
}

interface GridRowProps {
  row: TableRow;
  index: number;
  selected: boolean;
  tabStop: boolean;
  columns: TableColumn[];
  template: string;
  ctx: CellContext;
  collapsed: boolean;
  h: Handlers;
}

// A row is drawn again only when what it shows changed: a sort or a search that leaves it in
// view moves it, and a package row made afresh with the same members stays as it is.
const sameRowProps = (a: GridRowProps, b: GridRowProps) =>
  a.index === b.index &&
  a.selected === b.selected &&
  a.tabStop === b.tabStop &&
  a.columns === b.columns &&
  a.template === b.template &&
  a.ctx === b.ctx &&
  a.collapsed === b.collapsed &&
  a.h === b.h &&
  (a.row === b.row || sameRow(a.row, b.row));

const GridRow = memo(function GridRow({
  row,
  index,
  selected,
  tabStop,
  columns,
  template,
  ctx,
  collapsed,
  h,
}: GridRowProps) {
  return (
    <div
      role="row"
      aria-rowindex={index + 2}
      aria-selected={selected}
      data-key={row.key}
      tabIndex={tabStop ? 0 : -1}
      onFocus={(e) => e.target === e.currentTarget && h.focus(row.key)}
      onClick={(e) => h.click(row.key, e)}
      onDoubleClick={(e) => !(e.target as Element).closest("button") && h.action(row.key)}
      className={`${ROW_CLASS} ${row.kind === "package" ? "font-medium" : ""}`}
      style={{ top: index * ROW_HEIGHT, gridTemplateColumns: template }}
    >
      {columns.map((c) => (
        <div
          key={c.id}
          role={c.id === "name" ? "rowheader" : "gridcell"}
          className={`px-4 min-w-0 overflow-hidden flex items-center ${c.right ? "justify-end text-right" : ""} ${c.id === "added" ? "text-muted" : ""}`}
        >
          {row.kind === "package" ? packageCell(row, c, ctx, h, collapsed) : downloadCell(row, c, ctx)}
        </div>
      ))}
    </div>
  );
}, sameRowProps);

const TYPE_AHEAD_MS = 1000;

// The keys of a row model in order and the place of each key, made when first asked for (a
// click, a key, a focused row) rather than on every sort or keystroke.
const keyLists = new WeakMap<TableRow[], string[]>();
function keysOf(rows: TableRow[]): string[] {
  let keys = keyLists.get(rows);
  if (!keys) keyLists.set(rows, (keys = rows.map((r) => r.key)));
  return keys;
}
const placeOf = (rows: TableRow[], key: string): number | undefined => rowPlaces(rows).get(key);

export function DownloadTable(p: DownloadTableProps) {
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 600, width: 1000 });
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight, width: el.clientWidth });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const columns = useMemo(() => columnsFor(view.width), [view.width]);
  const template = columns.map((c) => (c.width === null ? `minmax(${NAME_MIN}px, 1fr)` : `${c.width}px`)).join(" ");
  const minWidth = columns.reduce((s, c) => s + (c.width ?? NAME_MIN), 0);
  // The latest props for the handlers, which stay the same objects so rows need not redraw.
  const latest = useRef(p);
  latest.current = p;
  const ctx = useMemo<CellContext>(
    () => ({
      categories: p.categories,
      archives: p.archives,
      onArchivePassword: (set) => latest.current.onArchivePassword(set),
    }),
    [p.categories, p.archives],
  );

  const [focusKey, setFocusKey] = useState<string | null>(null);
  const anchor = useRef<string | null>(null);
  const pendingFocus = useRef<string | null>(null);
  const typed = useRef({ text: "", at: 0 });
  const focused = focusKey !== null && placeOf(p.rows, focusKey) !== undefined ? focusKey : null;
  const tabStop = focused ?? p.rows[0]?.key ?? null;

  const focusRow = (key: string) => {
    pendingFocus.current = key;
    setFocusKey(key);
    const el = box.current;
    const i = placeOf(latest.current.rows, key);
    if (el && i !== undefined) {
      const top = i * ROW_HEIGHT;
      const bottom = top + ROW_HEIGHT + HEADER_HEIGHT;
      if (top < el.scrollTop) el.scrollTop = top;
      else if (bottom > el.scrollTop + el.clientHeight) el.scrollTop = bottom - el.clientHeight;
      setView((v) => ({ ...v, top: el.scrollTop }));
    }
  };
  // Row elements are reused for other rows (below); whether one of them holds the focus is
  // read before the page changes, so that the focus can follow its row to another element.
  const rowHadFocus = useRef(false);
  const active = typeof document === "undefined" ? null : document.activeElement;
  rowHadFocus.current = !!active && active.matches("[role=row][data-key]") && !!box.current?.contains(active);
  useLayoutEffect(() => {
    const rowEl = (k: string) => box.current?.querySelector<HTMLElement>(`[data-key="${CSS.escape(k)}"]`);
    const k = pendingFocus.current;
    if (k !== null) {
      pendingFocus.current = null;
      rowEl(k)?.focus();
      return;
    }
    if (!rowHadFocus.current || focused === null) return;
    const el = rowEl(focused);
    if (el && document.activeElement !== el) el.focus({ preventScroll: true });
  });

  const handlers = useMemo<Handlers>(
    () => ({
      click: (key, e) => {
        if ((e.target as Element).closest("button")) return;
        const q = latest.current;
        const o = keysOf(q.rows);
        if (e.shiftKey) q.onSelection(rangeKeys(o, anchor.current, key));
        else if (e.ctrlKey || e.metaKey) {
          q.onSelection(toggled(q.selection, o, key));
          anchor.current = key;
        } else {
          q.onSelection(new Set([key]));
          anchor.current = key;
        }
        setFocusKey(key);
      },
      action: (key) => latest.current.onAction(key),
      focus: (key) => setFocusKey(key),
      toggle: (id) => latest.current.onToggle(id),
      edit: (pkg) => latest.current.onEditPackage(pkg),
    }),
    [],
  );

  const onKeyDown = (e: React.KeyboardEvent) => {
    const target = e.target as HTMLElement;
    if (target.getAttribute("role") === "columnheader") {
      // The header row: left and right between the sortable titles, down back to the rows.
      const heads = [...(box.current?.querySelectorAll<HTMLElement>("[role=columnheader][tabindex]") ?? [])];
      const i = heads.indexOf(target);
      if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
        e.preventDefault();
        heads[Math.max(0, Math.min(heads.length - 1, i + (e.key === "ArrowRight" ? 1 : -1)))]?.focus();
      } else if (e.key === "ArrowDown" && tabStop !== null) {
        e.preventDefault();
        focusRow(tabStop);
      }
      return;
    }
    const rowEl = target.closest<HTMLElement>("[role=row][data-key]");
    if (!rowEl) return;
    const order = keysOf(p.rows);
    const key = rowEl.dataset.key!;
    const inRow = target !== rowEl;
    const page = Math.max(1, Math.floor((view.height - HEADER_HEIGHT) / ROW_HEIGHT) - 1);
    const moves: Record<string, Move> = {
      ArrowUp: "up",
      ArrowDown: "down",
      Home: "home",
      End: "end",
      PageUp: "pageup",
      PageDown: "pagedown",
    };
    const ctrl = e.ctrlKey || e.metaKey;
    if (e.key === "ArrowUp" && !e.shiftKey && !ctrl && !inRow && key === order[0]) {
      // Up from the first row reaches the column titles, where Enter sorts.
      e.preventDefault();
      box.current?.querySelector<HTMLElement>("[role=columnheader][tabindex]")?.focus();
      return;
    }
    if (moves[e.key] && !(inRow && (e.key === "Home" || e.key === "End"))) {
      e.preventDefault();
      const next = moveSelection(order, key, moves[e.key], page);
      if (next === null) return;
      if (e.shiftKey) p.onSelection(rangeKeys(order, anchor.current ?? key, next));
      else if (!ctrl) {
        p.onSelection(new Set([next]));
        anchor.current = next;
      }
      focusRow(next);
      return;
    }
    if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
      // Left and right walk the row and the buttons in it.
      const stops = [rowEl, ...rowEl.querySelectorAll<HTMLElement>("button")];
      const i = stops.indexOf(target);
      const j = i + (e.key === "ArrowRight" ? 1 : -1);
      if (i >= 0 && j >= 0 && j < stops.length) {
        e.preventDefault();
        stops[j].focus();
      }
      return;
    }
    if (inRow) return;
    if (ctrl && e.key.toLowerCase() === "a") {
      e.preventDefault();
      p.onSelection("all");
    } else if (e.key === "Escape") {
      if (p.selection === "all" || p.selection.size > 0) {
        e.preventDefault();
        p.onSelection(new Set());
      }
    } else if (e.key === "Enter") {
      e.preventDefault();
      p.onAction(key);
    } else if (e.key === " " && !typed.current.text) {
      e.preventDefault();
      if (ctrl) p.onSelection(toggled(p.selection, order, key));
      else if (e.shiftKey) p.onSelection(rangeKeys(order, anchor.current, key));
      else p.onSelection(new Set([key]));
      if (!e.shiftKey) anchor.current = key;
    } else if (e.key.length === 1 && !ctrl && !e.altKey) {
      const now = Date.now();
      const t = typed.current;
      t.text = now - t.at > TYPE_AHEAD_MS ? e.key : t.text + e.key;
      t.at = now;
      const text = (k: string) => {
        const r = p.rows[placeOf(p.rows, k)!];
        return r.kind === "package" ? r.pkg.name : r.d.fileName;
      };
      const hit = typeAheadKey(order, text, t.text);
      if (hit !== null) {
        e.preventDefault();
        p.onSelection(new Set([hit]));
        anchor.current = hit;
        focusRow(hit);
      }
    }
  };

  const n = p.rows.length;
  const first = Math.max(0, Math.floor(view.top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(n, Math.ceil((view.top + view.height) / ROW_HEIGHT) + OVERSCAN);
  const shown: number[] = [];
  const stopIndex = focused === null ? (n > 0 ? 0 : -1) : placeOf(p.rows, focused)!;
  // The row that holds the focus stays in the page while it is scrolled away.
  if (stopIndex >= 0 && stopIndex < first) shown.push(stopIndex);
  for (let i = first; i < last; i++) shown.push(i);
  if (stopIndex >= last) shown.push(stopIndex);
  // The rows in view are keyed by their place modulo the most that fit, not by what they
  // show: a sort, a search or a scroll then fills the row elements already in the page with
  // other rows instead of building new ones. A tab stop outside them has an element of its own.
  const slots = Math.ceil(view.height / ROW_HEIGHT) + 2 * OVERSCAN + 2;
  const slotKey = (i: number) => (i >= first && i < last ? `s${i % slots}` : "stop");

  const sortBy = (c: TableColumn) => {
    if (!c.sortable) return;
    const column = c.id as SortColumn;
    p.onSort({
      column,
      direction: p.sort.column === column && p.sort.direction === "ascending" ? "descending" : "ascending",
    });
  };

  const grid = (
    <div
      ref={box}
      role="grid"
      aria-label="Downloads"
      aria-multiselectable
      aria-rowcount={n + 1}
      aria-colcount={columns.length}
      onScroll={(e) => {
        const top = e.currentTarget.scrollTop;
        setView((v) => (v.top === top ? v : { ...v, top }));
      }}
      onKeyDown={onKeyDown}
      className="h-full w-full overflow-auto relative"
    >
      <div style={{ minWidth }}>
        <div role="rowgroup" className="sticky top-0 z-10">
          <div role="row" aria-rowindex={1} className="grid" style={{ gridTemplateColumns: template }}>
            {columns.map((c) => (
              <div
                key={c.id}
                role="columnheader"
                aria-sort={p.sort.column === c.id ? p.sort.direction : c.sortable ? "none" : undefined}
                tabIndex={c.sortable ? -1 : undefined}
                onClick={() => sortBy(c)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" || e.key === " ") {
                    e.preventDefault();
                    sortBy(c);
                  }
                }}
                className={`${HEAD_CLASS} ${c.right ? "justify-end" : ""} outline-none focus-visible:outline-solid focus-visible:outline-2 focus-visible:-outline-offset-2 focus-visible:outline-focus`}
              >
                {c.sortable ? <SortTitle col={c} sort={p.sort} /> : c.title}
              </div>
            ))}
          </div>
        </div>
        {n === 0 ? (
          <div role="rowgroup">
            <div role="row">
              <div role="gridcell" aria-colspan={columns.length}>
                {p.empty()}
              </div>
            </div>
          </div>
        ) : (
          <div role="rowgroup" className="relative" style={{ height: n * ROW_HEIGHT }}>
            {shown.map((i) => {
              const row = p.rows[i];
              return (
                <GridRow
                  key={slotKey(i)}
                  row={row}
                  index={i}
                  selected={isSelected(p.selection, row.key)}
                  tabStop={row.key === tabStop}
                  columns={columns}
                  template={template}
                  ctx={ctx}
                  collapsed={row.kind === "package" && p.collapsed.has(row.pkg.id)}
                  h={handlers}
                />
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
  return <QueueContext.Provider value={p.queue}>{grid}</QueueContext.Provider>;
}

function packageCell(row: PackageRow, col: TableColumn, ctx: CellContext, h: Handlers, collapsed: boolean): ReactNode {
  switch (col.id) {
    case "name":
      return <PackageName row={row} collapsed={collapsed} onToggle={h.toggle} onEdit={h.edit} />;
    case "size":
    case "progress":
    case "speed":
    case "eta":
      return <PackageLive row={row} part={col.id} />;
    case "status":
      return <PackageStatusCell row={row} ctx={ctx} />;
    case "added":
      return <Added ms={Math.min(...row.members.map((d) => d.createdAt))} />;
  }
}
