// The keyboard focus ring for elements that drop the browser's own outline. The style
// must be named with the width: an "outline-none" beside a bare width leaves no ring.
export const FOCUS_RING =
  "outline-none data-[focus-visible]:outline-solid data-[focus-visible]:outline-2 data-[focus-visible]:outline-offset-1 data-[focus-visible]:outline-focus";
