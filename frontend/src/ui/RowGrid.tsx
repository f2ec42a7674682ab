// The page's one grid of rows: fixed-height rows of which only those in view (and the focused
// one) are in the page, while selection, type-ahead, select-all and range selection work on
// every row's key. It keeps no collection: it reads its rows (`GridRows`) by place, and a row in
// view is drawn again only when it shows something else. The download table, the Link Grabber
// and the links dialog are this grid with their own cells. With `toggle` the rows are a list to
// tick: a click or Space adds or takes out one row, and the arrows move the focus alone.
//
// Keyboard focus shows on rows and column titles whenever it was moved by a key, also after a
// click: the grid moves focus with element.focus(), which the web view does not mark as
// focus-visible once the pointer was used, so the grid marks it itself (data-focus-visible).
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { sameRecord, type GridRows } from "../lib/grouping";
import {
  isSelected,
  moveSelection,
  rangeKeys,
  toggled,
  typeAheadKey,
  type GridSelection,
  type Move,
} from "./gridSelection";
import { movedByKeys } from "./focus";

export const ROW_HEIGHT = 26;
const HEADER_HEIGHT = 28;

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
  sortable?: boolean;
}

export interface GridSort {
  column: string;
  direction: "ascending" | "descending";
}

interface RowGridProps<R extends { key: string }, C> {
  label: string;
  rows: GridRows<R>;
  /** The columns, or the columns for a width (the grid's own). */
  columns: GridColumn[] | ((width: number) => GridColumn[]);
  flexMin: number;
  rowHeight?: number;
  headerHeight?: number;
  selection: GridSelection;
  onSelection: (s: GridSelection) => void;
  /** Double click or Enter on a row. */
  onAction: (key: string) => void;
  /** What type-ahead matches. */
  text: (row: R) => string;
  /** The row's cells in column order. A change of `ctx` draws every row in view again. */
  cells: (row: R, ctx: C, columns: GridColumn[]) => ReactNode[];
  ctx: C;
  rowClass: (row: R) => string;
  /** Whether two rows show the same (by default: the same fields). */
  same?: (a: R, b: R) => boolean;
  toggle?: boolean;
  /** A sortable column's title sorts by it, the column sorted by the other way; that one is marked. */
  sort?: GridSort;
  onSort?: (s: GridSort) => void;
  /** Shown in place of the rows while there are none. */
  empty?: ReactNode;
  /** The rows are still coming. */
  busy?: boolean;
}

const OVERSCAN = 8;
const TYPE_AHEAD_MS = 1000;
const HEAD_CLASS =
  "px-4 flex items-center text-xs font-medium text-muted bg-surface border-b border-line cursor-default outline-none data-[focus-visible]:outline-solid data-[focus-visible]:outline-2 data-[focus-visible]:-outline-offset-2 data-[focus-visible]:outline-focus";
// The ring is drawn inside the row: rows fill the scroll box, which would clip it outside.
const ROW_CLASS =
  "absolute left-0 right-0 grid whitespace-nowrap border-b border-line cursor-default outline-none hover:bg-surface aria-selected:bg-selected data-[focus-visible]:outline-solid data-[focus-visible]:outline-2 data-[focus-visible]:-outline-offset-2 data-[focus-visible]:outline-focus";

const MOVES: Record<string, Move> = {
  ArrowUp: "up",
  ArrowDown: "down",
  Home: "home",
  End: "end",
  PageUp: "pageup",
  PageDown: "pagedown",
};

interface Handlers {
  click: (key: string, e: React.MouseEvent) => void;
  action: (key: string) => void;
  focus: (key: string) => void;
}

interface GridRowProps {
  row: { key: string };
  index: number;
  selected: boolean;
  tabStop: boolean;
  columns: GridColumn[];
  template: string;
  height: number;
  // The grid's props with its row and context types left out: a memo component is not generic.
  ctx: unknown;
  cells: (row: { key: string }, ctx: unknown, columns: GridColumn[]) => ReactNode[];
  rowClass: (row: { key: string }) => string;
  same: (a: { key: string }, b: { key: string }) => boolean;
  h: Handlers;
}

const GridRow = memo(
  function GridRow(r: GridRowProps) {
    const { row, columns, h } = r;
    const content = r.cells(row, r.ctx, columns);
    return (
      <div
        role="row"
        aria-rowindex={r.index + 2}
        aria-selected={r.selected}
        data-key={row.key}
        tabIndex={r.tabStop ? 0 : -1}
        onFocus={(e) => e.target === e.currentTarget && h.focus(row.key)}
        onClick={(e) => h.click(row.key, e)}
        onDoubleClick={(e) => !(e.target as Element).closest("button") && h.action(row.key)}
        className={`${ROW_CLASS} ${r.rowClass(row)}`}
        style={{ top: r.index * r.height, height: r.height, gridTemplateColumns: r.template }}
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
  },
  // Drawn again when any prop is another, but a row only when it shows something else.
  (a, b) => sameRecord({ ...a, row: null }, { ...b, row: null }) && (a.row === b.row || a.same(a.row, b.row)),
);

// Marks the row, title or button in a row that a key gave the focus, and unmarks it when it leaves.
function markFocus(e: React.FocusEvent) {
  const t = e.target as HTMLElement;
  if (!t.matches("[role=row], [role=columnheader], [role=row] button")) return;
  if (movedByKeys()) t.setAttribute("data-focus-visible", "");
  else t.removeAttribute("data-focus-visible");
}

export function RowGrid<R extends { key: string }, C>(p: RowGridProps<R, C>) {
  const box = useRef<HTMLDivElement>(null);
  const laid = useRef({ ids: [] as string[], keys: [] as string[], made: 0 });
  const [view, setView] = useState({ top: 0, height: 600, width: 1000 });
  const [restOf, setRestOf] = useState<unknown>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight, width: el.clientWidth });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const rowHeight = p.rowHeight ?? ROW_HEIGHT;
  const headerHeight = p.headerHeight ?? HEADER_HEIGHT;
  const { rows } = p;
  const given = p.columns;
  const columns = useMemo(() => (typeof given === "function" ? given(view.width) : given), [given, view.width]);
  const template = useMemo(
    () => columns.map((c) => (c.width === null ? `minmax(${p.flexMin}px, 1fr)` : `${c.width}px`)).join(" "),
    [columns, p.flexMin],
  );
  const minWidth = columns.reduce((s, c) => s + (c.width ?? p.flexMin), 0);

  const [focusKey, setFocusKey] = useState<string | null>(null);
  const anchor = useRef<string | null>(null);
  const pendingFocus = useRef<string | null>(null);
  const typed = useRef({ text: "", at: 0 });
  const focusAt = focusKey === null ? -1 : rows.indexOf(focusKey);
  const focused = focusAt >= 0 ? focusKey : null;
  const tabStop = focused ?? (rows.length > 0 ? rows.at(0).key : null);

  // The latest props for the handlers, which stay the same objects so rows need not redraw.
  const latest = useRef(p);
  latest.current = p;

  const scrollTo = (i: number) => {
    const el = box.current;
    if (!el) return;
    const top = i * rowHeight;
    const bottom = top + rowHeight + headerHeight;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (bottom > el.scrollTop + el.clientHeight) el.scrollTop = bottom - el.clientHeight;
    setView((v) => ({ ...v, top: el.scrollTop }));
  };
  const focusRow = (key: string) => {
    pendingFocus.current = key;
    setFocusKey(key);
    const i = latest.current.rows.indexOf(key);
    if (i >= 0) scrollTo(i);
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
        if (e.shiftKey) q.onSelection(rangeKeys(q.rows.keys(), anchor.current, key));
        else {
          q.onSelection(e.ctrlKey || e.metaKey || q.toggle ? toggled(q.selection, q.rows.keys(), key) : new Set([key]));
          anchor.current = key;
        }
        setFocusKey(key);
      },
      action: (key) => latest.current.onAction(key),
      focus: (key) => setFocusKey(key),
    }),
    [],
  );

  const sortBy = (column: string) => {
    const down = p.sort?.column === column && p.sort.direction === "ascending";
    p.onSort?.({ column, direction: down ? "descending" : "ascending" });
  };
  const heads = () => [...(box.current?.querySelectorAll<HTMLElement>("[role=columnheader][tabindex]") ?? [])];
  const onHeadKey = (e: React.KeyboardEvent, target: HTMLElement) => {
    // The header row: left and right between the sortable titles, down back to the rows.
    const all = heads();
    const i = all.indexOf(target);
    if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
      e.preventDefault();
      all[Math.max(0, Math.min(all.length - 1, i + (e.key === "ArrowRight" ? 1 : -1)))]?.focus();
    } else if (e.key === "ArrowDown" && tabStop !== null) {
      e.preventDefault();
      focusRow(tabStop);
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      sortBy(target.dataset.column!);
    }
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    const target = e.target as HTMLElement;
    if (target.getAttribute("role") === "columnheader") return onHeadKey(e, target);
    const rowEl = target.closest<HTMLElement>("[role=row][data-key]");
    if (!rowEl) return;
    const key = rowEl.dataset.key!;
    const inRow = target !== rowEl;
    const page = Math.max(1, Math.floor((view.height - headerHeight) / rowHeight) - 1);
    const ctrl = e.ctrlKey || e.metaKey;
    const move = MOVES[e.key];
    if (move === "up" && !e.shiftKey && !ctrl && !inRow && rows.indexOf(key) === 0 && heads().length > 0) {
      // Up from the first row reaches the column titles, where Enter sorts.
      e.preventDefault();
      heads()[0].focus();
      return;
    }
    if (move && !(inRow && (move === "home" || move === "end"))) {
      e.preventDefault();
      const order = rows.keys();
      const next = moveSelection(order, key, move, page);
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
      if (ctrl || p.toggle) p.onSelection(toggled(p.selection, rows.keys(), key));
      else if (e.shiftKey) p.onSelection(rangeKeys(rows.keys(), anchor.current, key));
      else p.onSelection(new Set([key]));
      if (!e.shiftKey) anchor.current = key;
    } else if (e.key.length === 1 && !ctrl && !e.altKey) {
      const now = Date.now();
      const t = typed.current;
      t.text = now - t.at > TYPE_AHEAD_MS ? e.key : t.text + e.key;
      t.at = now;
      const hit = typeAheadKey(rows.keys(), (k) => p.text(rows.at(rows.indexOf(k))), t.text);
      if (hit !== null) {
        e.preventDefault();
        p.onSelection(new Set([hit]));
        anchor.current = hit;
        focusRow(hit);
      }
    }
  };

  const n = rows.length;
  // A row in view keeps its element while most rows stay in view, in their order with no other
  // between them (a removal or an addition only moves the rows past it); otherwise each place
  // takes the element that place had: a sort or a search fills the row elements in the page,
  // which costs WebKit less than moving them. A tab stop outside them has an element of its own.
  const was = laid.current;
  const had = new Map(was.ids.map((k, j) => [k, j]));
  const rowsAround = (over: number) => {
    const first = Math.max(0, Math.floor(view.top / rowHeight) - over);
    const last = Math.min(n, Math.ceil((view.top + view.height) / rowHeight) + over);
    const ids = Array.from({ length: last - first }, (_, i) => rows.at(first + i).key);
    const at = ids.map((id) => had.get(id) ?? -1);
    const kept = at.flatMap((j, i) => (j >= 0 ? [i] : []));
    const keep =
      kept.length * 2 > at.length && kept.every((i, m) => m === 0 || (i === kept[m - 1] + 1 && at[i] > at[i - 1]));
    return { first, last, ids, at, keep };
  };
  // New rows in the place of others (a search, a sort) are drawn in view alone, and the rows past
  // the view two frames later: the frame that shows them waits for no row out of view.
  const around = rowsAround(OVERSCAN);
  const inView = rowsAround(0);
  const keep = around.keep || inView.keep || restOf === rows;
  const { first, last, ids, at } = keep ? around : inView;
  const short = last - first < around.last - around.first;
  useEffect(() => {
    if (!short) return;
    let frame = requestAnimationFrame(() => (frame = requestAnimationFrame(() => setRestOf(rows))));
    return () => cancelAnimationFrame(frame);
  }, [short, rows]);
  const shown: number[] = [];
  const stopIndex = focused === null ? (n > 0 ? 0 : -1) : focusAt;
  // The row that holds the focus stays in the page while it is scrolled away.
  if (stopIndex >= 0 && stopIndex < first) shown.push(stopIndex);
  for (let i = first; i < last; i++) shown.push(i);
  if (stopIndex >= last) shown.push(stopIndex);
  const keys = at.map((j, i) => (keep ? was.keys[j] : was.keys[i]));
  const free = was.keys.filter((k) => !keys.includes(k));
  for (let i = 0; i < keys.length; i++) keys[i] ??= free.shift() ?? `s${was.made++}`;
  laid.current = { ids, keys, made: was.made };
  const slotKey = (i: number) => (i >= first && i < last ? keys[i - first] : "stop");
  const same = (p.same ?? sameRecord) as GridRowProps["same"];

  return (
    <div
      ref={box}
      role="grid"
      aria-label={p.label}
      aria-multiselectable
      aria-rowcount={n + 1}
      aria-colcount={columns.length}
      aria-busy={p.busy || undefined}
      onScroll={(e) => {
        const top = e.currentTarget.scrollTop;
        setView((v) => (v.top === top ? v : { ...v, top }));
      }}
      onKeyDown={onKeyDown}
      onFocus={markFocus}
      onBlur={(e) => (e.target as HTMLElement).removeAttribute?.("data-focus-visible")}
      // A press of the pointer on the row or title that has the focus takes its ring away.
      onPointerDown={(e) =>
        e.currentTarget.querySelector("[data-focus-visible]")?.removeAttribute("data-focus-visible")
      }
      className="h-full w-full overflow-auto relative"
    >
      <div style={{ minWidth }}>
        <div role="rowgroup" className="sticky top-0 z-10">
          <div role="row" aria-rowindex={1} className="grid" style={{ gridTemplateColumns: template }}>
            {columns.map((c) => {
              const sorted = p.sort?.column === c.id ? p.sort.direction : null;
              const mark = sorted === "ascending" ? "▲" : sorted === "descending" ? "▼" : "";
              return (
                <div
                  key={c.id}
                  role="columnheader"
                  data-column={c.id}
                  aria-label={c.head ? c.title : undefined}
                  aria-sort={sorted ?? (c.sortable ? "none" : undefined)}
                  tabIndex={c.sortable ? -1 : undefined}
                  onClick={c.sortable ? () => sortBy(c.id) : undefined}
                  className={`${HEAD_CLASS} ${c.right ? "justify-end" : ""}`}
                  style={{ height: headerHeight }}
                >
                  {c.head ??
                    (c.sortable ? (
                      <span className={`flex items-center h-full gap-2 ${c.right ? "flex-row-reverse" : ""}`}>
                        <span className="truncate">{c.title}</span>
                        {mark && <span aria-hidden>{mark}</span>}
                      </span>
                    ) : (
                      c.title
                    ))}
                </div>
              );
            })}
          </div>
        </div>
        {n === 0 && p.empty !== undefined ? (
          <div role="rowgroup">
            <div role="row">
              <div role="gridcell" aria-colspan={columns.length}>
                {p.empty}
              </div>
            </div>
          </div>
        ) : (
          <div role="rowgroup" className="relative" style={{ height: n * rowHeight }}>
            {shown.map((i) => {
              const row = rows.at(i);
              return (
                <GridRow
                  key={slotKey(i)}
                  row={row}
                  index={i}
                  selected={isSelected(p.selection, row.key)}
                  tabStop={row.key === tabStop}
                  columns={columns}
                  template={template}
                  height={rowHeight}
                  ctx={p.ctx}
                  cells={p.cells as GridRowProps["cells"]}
                  rowClass={p.rowClass as GridRowProps["rowClass"]}
                  same={same}
                  h={handlers}
                />
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}
