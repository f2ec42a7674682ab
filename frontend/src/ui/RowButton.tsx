// The small buttons of a grid's rows (a package's chevron and pencil): plain buttons named by
// one tooltip that every row shares. The widget kit's button with a tooltip of its own costs a
// row about a millisecond to build, and one keystroke of a search can bring a screenful of
// package rows at once. The tip opens after HOVER_MS of hover, and at once when keys move the
// focus to the button (the grid marks that focus as visible).
import { useSyncExternalStore, type ReactNode } from "react";
import { TooltipTriggerStateContext } from "react-aria-components";
import { followed } from "../lib/followed";
import { TooltipBox, TooltipContent } from "./Button";
import { movedByKeys } from "./focus";

const HOVER_MS = 600;

const tip = followed<{ el: HTMLElement; label: string } | null>(null);
let timer: ReturnType<typeof setTimeout> | undefined;
function showTip(next: ReturnType<typeof tip.get>, after = 0) {
  clearTimeout(timer);
  if (after > 0) timer = setTimeout(() => tip.set(next), after);
  else tip.set(next);
}

export function RowButton(p: { label: string; onPress: () => void; className: string; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-label={p.label}
      className={p.className}
      onClick={() => {
        showTip(null);
        p.onPress();
      }}
      onPointerEnter={(e) => showTip({ el: e.currentTarget, label: p.label }, HOVER_MS)}
      onPointerLeave={() => showTip(null)}
      onFocus={(e) => movedByKeys() && showTip({ el: e.currentTarget, label: p.label })}
      onBlur={() => showTip(null)}
    >
      {p.children}
    </button>
  );
}

// The tip's state as the kit's tooltip reads it: open while it is shown.
const OPEN = { isOpen: true, shouldSkipAnimation: false, open: () => {}, close: () => showTip(null) };

/** The one tooltip of the rows' buttons, drawn once in the page. */
export function RowTip() {
  const t = useSyncExternalStore(tip.subscribe, tip.get);
  if (!t?.el.isConnected) return null;
  return (
    <TooltipTriggerStateContext.Provider value={OPEN}>
      <TooltipBox triggerRef={{ current: t.el }} isOpen>
        <TooltipContent label={t.label} />
      </TooltipBox>
    </TooltipTriggerStateContext.Provider>
  );
}
