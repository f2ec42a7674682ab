// A grid of fixed-height rows whose page holds only the rows in view (and the focused one),
// while selection, type-ahead, select-all and range selection work on every row's key. It
// keeps no collection of its own: the caller's row array and its key places are the model,
// and a row is drawn again only when its row object, its place or its selection changed.
// With `toggle` the rows are a list to tick: a click or Space adds or takes out one row, and
// the arrows move the focus alone.
import { memo, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  isSelected,
  moveSelection,
  rangeKeys,
  toggled,
  typeAheadKey,
  type GridSelection,
  type Move,
} from "./gridSelection";

export interface GridColumn {
  id: string;
  title: string;
  /** px, or null for the one column that takes the room left (at least `flexMin`). */
  width: number | null;
  right?: boolean;
  /** Drawn in the column's header in place of its title, which then names it. */
  head?: ReactNode;
  /** Its cells name their rows (by default the first column's do). */
  rowHeader?: boolean;
}

export interface GridRowModel {
  key: string;
}

export interface RowGridProps<R extends GridRowModel, C> {
  label: string;
  rows: readonly R[];
  /** Every row's key in order, and each key's place: kept by the caller across patches. */
  keys: readonly string[];
  place: ReadonlyMap<string, number>;
  columns: GridColumn[];
  flexMin: number;
  rowHeight: number;
  headerHeight: number;
  selection: GridSelection;
  onSelection: (s: GridSelection) => void;
  /** Double click or Enter on a row. */
  onAction: (key: string) => void;
  /** What type-ahead matches. */
  text: (row: R) => string;
  /** The row's cells in column order; the first is the row header. A change of `ctx` draws
   *  every row in the page again. */
  cells: (row: R, ctx: C) => ReactNode[];
  ctx: C;
  rowClass: (row: R) => string;
  toggle?: boolean;
}

const OVERSCAN = 8;
const TYPE_AHEAD_MS = 1000;
const HEAD_CLASS =
  "px-4 flex items-center text-xs font-medium text-muted bg-surface border-b border-line cursor-default";
// The ring is drawn inside the row: rows fill the scroll box, which would clip it outside.
const ROW_CLASS =
  "absolute left-0 right-0 grid whitespace-nowrap border-b border-line cursor-default outline-none hover:bg-surface aria-selected:bg-selected focus-visible:outline-solid focus-visible:outline-2 focus-visible:-outline-offset-2 focus-visible:outline-focus";

interface Handlers {
  click: (key: string, e: React.MouseEvent) => void;
  action: (key: string) => void;
  focus: (key: string) => void;
}

interface GridRowProps {
  row: GridRowModel;
  index: number;
  selected: boolean;
  tabStop: boolean;
  columns: GridColumn[];
  template: string;
  height: number;
  ctx: unknown;
  cells: (row: never, ctx: never) => ReactNode[];
  rowClass: (row: never) => string;
  h: Handlers;
}

const GridRow = memo(function GridRow({
  row,
  index,
  selected,
  tabStop,
  columns,
  template,
  height,
  ctx,
  cells,
  rowClass,
  h,
}: GridRowProps) {
  const content = (cells as (r: GridRowModel, c: unknown) => ReactNode[])(row, ctx);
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
      className={`${ROW_CLASS} ${(rowClass as (r: GridRowModel) => string)(row)}`}
      style={{ top: index * height, height, gridTemplateColumns: template }}
    >
      {columns.map((c, i) => (
        <div
          key={c.id}
          role={(c.rowHeader ?? (i === 0 && !columns.some((o) => o.rowHeader))) ? "rowheader" : "gridcell"}
          className={`px-4 min-w-0 overflow-hidden flex items-center ${c.right ? "justify-end text-right" : ""}`}
        >
          {content[i]}
        </div>
      ))}
    </div>
  );
});

export function RowGrid<R extends GridRowModel, C>(p: RowGridProps<R, C>) {
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 600 });
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const { rowHeight, headerHeight } = p;
  const template = useMemo(
    () => p.columns.map((c) => (c.width === null ? `minmax(${p.flexMin}px, 1fr)` : `${c.width}px`)).join(" "),
    [p.columns, p.flexMin],
  );
  const minWidth = p.columns.reduce((s, c) => s + (c.width ?? p.flexMin), 0);

  const [focusKey, setFocusKey] = useState<string | null>(null);
  const anchor = useRef<string | null>(null);
  const pendingFocus = useRef<string | null>(null);
  const typed = useRef({ text: "", at: 0 });
  const focused = focusKey !== null && p.place.has(focusKey) ? focusKey : null;
  const tabStop = focused ?? p.keys[0] ?? null;

  // The latest props for the handlers, which stay the same objects so rows need not redraw.
  const latest = useRef(p);
  latest.current = p;

  const focusRow = (key: string) => {
    pendingFocus.current = key;
    setFocusKey(key);
    const el = box.current;
    const i = latest.current.place.get(key);
    if (el && i !== undefined) {
      const top = i * rowHeight;
      const bottom = top + rowHeight + headerHeight;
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
        if (e.shiftKey) q.onSelection(rangeKeys(q.keys, anchor.current, key));
        else if (e.ctrlKey || e.metaKey || q.toggle) {
          q.onSelection(toggled(q.selection, q.keys, key));
          anchor.current = key;
        } else {
          q.onSelection(new Set([key]));
          anchor.current = key;
        }
        setFocusKey(key);
      },
      action: (key) => latest.current.onAction(key),
      focus: (key) => setFocusKey(key),
    }),
    [],
  );

  const onKeyDown = (e: React.KeyboardEvent) => {
    const target = e.target as HTMLElement;
    const rowEl = target.closest<HTMLElement>("[role=row][data-key]");
    if (!rowEl) return;
    const order = p.keys;
    const key = rowEl.dataset.key!;
    const inRow = target !== rowEl;
    const page = Math.max(1, Math.floor((view.height - headerHeight) / rowHeight) - 1);
    const moves: Record<string, Move> = {
      ArrowUp: "up",
      ArrowDown: "down",
      Home: "home",
      End: "end",
      PageUp: "pageup",
      PageDown: "pagedown",
    };
    const ctrl = e.ctrlKey || e.metaKey;
    if (moves[e.key] && !(inRow && (e.key === "Home" || e.key === "End"))) {
      e.preventDefault();
      const next = moveSelection(order, key, moves[e.key], page);
      if (next === null) return;
      if (e.shiftKey) p.onSelection(rangeKeys(order, anchor.current ?? key, next));
      else if (!ctrl && !p.toggle) {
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
      if (ctrl || p.toggle) p.onSelection(toggled(p.selection, order, key));
      else if (e.shiftKey) p.onSelection(rangeKeys(order, anchor.current, key));
      else p.onSelection(new Set([key]));
      if (!e.shiftKey) anchor.current = key;
    } else if (e.key.length === 1 && !ctrl && !e.altKey) {
      const now = Date.now();
      const t = typed.current;
      t.text = now - t.at > TYPE_AHEAD_MS ? e.key : t.text + e.key;
      t.at = now;
      const hit = typeAheadKey(order, (k) => p.text(p.rows[p.place.get(k)!]), t.text);
      if (hit !== null) {
        e.preventDefault();
        p.onSelection(new Set([hit]));
        anchor.current = hit;
        focusRow(hit);
      }
    }
  };

  const n = p.rows.length;
  const first = Math.max(0, Math.floor(view.top / rowHeight) - OVERSCAN);
  const last = Math.min(n, Math.ceil((view.top + view.height) / rowHeight) + OVERSCAN);
  const shown: number[] = [];
  const stopIndex = focused === null ? (n > 0 ? 0 : -1) : p.place.get(focused)!;
  // The row that holds the focus stays in the page while it is scrolled away.
  if (stopIndex >= 0 && stopIndex < first) shown.push(stopIndex);
  for (let i = first; i < last; i++) shown.push(i);
  if (stopIndex >= last) shown.push(stopIndex);
  // The rows in view are keyed by their place modulo the most that fit, not by what they
  // show: a scroll then fills the row elements already in the page with other rows instead of
  // building new ones. A tab stop outside them has an element of its own.
  const slots = Math.ceil(view.height / rowHeight) + 2 * OVERSCAN + 2;
  const slotKey = (i: number) => (i >= first && i < last ? `s${i % slots}` : "stop");

  return (
    <div
      ref={box}
      role="grid"
      aria-label={p.label}
      aria-multiselectable
      aria-rowcount={n + 1}
      aria-colcount={p.columns.length}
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
            {p.columns.map((c) => (
              <div
                key={c.id}
                role="columnheader"
                aria-label={c.head ? c.title : undefined}
                className={`${HEAD_CLASS} ${c.right ? "justify-end" : ""}`}
                style={{ height: headerHeight }}
              >
                {c.head ?? c.title}
              </div>
            ))}
          </div>
        </div>
        <div role="rowgroup" className="relative" style={{ height: n * rowHeight }}>
          {shown.map((i) => {
            const row = p.rows[i];
            return (
              <GridRow
                key={slotKey(i)}
                row={row}
                index={i}
                selected={isSelected(p.selection, row.key)}
                tabStop={row.key === tabStop}
                columns={p.columns}
                template={template}
                height={rowHeight}
                ctx={p.ctx}
                cells={p.cells}
                rowClass={p.rowClass}
                h={handlers}
              />
            );
          })}
        </div>
      </div>
    </div>
  );
}
