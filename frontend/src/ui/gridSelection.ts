// Selection and focus movement of a grid of rows, over the keys of the whole row model
// (most rows are not in the page). Pure, so the rules can be checked without a browser.
import type { GridSelection } from "../lib/grouping";

export type { GridSelection };

export const isSelected = (sel: GridSelection, key: string) => sel === "all" || sel.has(key);

/** The keys from `a` to `b` inclusive, in row order; just `b` when `a` is gone. */
export function rangeKeys(order: readonly string[], a: string | null, b: string): Set<string> {
  const j = order.indexOf(b);
  const i = a === null ? -1 : order.indexOf(a);
  if (i < 0 || j < 0) return new Set([b]);
  const [lo, hi] = i <= j ? [i, j] : [j, i];
  return new Set(order.slice(lo, hi + 1));
}

/** The selection with `key` added or taken out; from select-all, every other row stays. */
export function toggled(sel: "all" | ReadonlySet<string>, order: readonly string[], key: string): Set<string> {
  const next = new Set(sel === "all" ? order : sel);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}

export type Move = "up" | "down" | "home" | "end" | "pageup" | "pagedown";

/** Where the focus goes from `from` (null: nothing focused yet). */
export function moveSelection(order: readonly string[], from: string | null, move: Move, page: number): string | null {
  if (order.length === 0) return null;
  const i = from === null ? -1 : order.indexOf(from);
  const last = order.length - 1;
  const at = (n: number) => order[Math.max(0, Math.min(last, n))];
  if (i < 0) return move === "end" ? order[last] : order[0];
  switch (move) {
    case "up":
      return at(i - 1);
    case "down":
      return at(i + 1);
    case "home":
      return order[0];
    case "end":
      return order[last];
    case "pageup":
      return at(i - page);
    case "pagedown":
      return at(i + page);
  }
}

/** The first row whose text starts with `prefix` (case folded), or null. */
export function typeAheadKey(order: readonly string[], text: (key: string) => string, prefix: string): string | null {
  const q = prefix.toLowerCase();
  return order.find((k) => text(k).toLowerCase().startsWith(q)) ?? null;
}
