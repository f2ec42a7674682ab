// The keyboard focus ring for elements that drop the browser's own outline, and whether the
// focus is being moved by keys. The style must be named with the width: an "outline-none"
// beside a bare width leaves no ring.
export const FOCUS_RING =
  "outline-none data-[focus-visible]:outline-solid data-[focus-visible]:outline-2 data-[focus-visible]:outline-offset-1 data-[focus-visible]:outline-focus";

// The last key pressed, forgotten at a press of the pointer.
let lastKey = "";
if (typeof document !== "undefined") {
  document.addEventListener("keydown", (e) => (lastKey = e.key), true);
  document.addEventListener("pointerdown", () => (lastKey = ""), true);
}

/** The key pressed last, "" once the pointer was pressed after it. */
export const lastKeyPressed = () => lastKey;

/** Whether a focus that comes now was moved by keys: a key was pressed after the pointer was. */
export const movedByKeys = () => lastKey !== "";
