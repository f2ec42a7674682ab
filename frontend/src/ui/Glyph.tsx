// Icons in the rows of long lists. The icon set's own component builds its element afresh at
// every draw (a few dozen copies of attribute objects and a split of its class names), and a
// keystroke of a search draws a screenful of rows with two or three icons each. A glyph draws the
// same element from the icon's shapes, read once from the icon, and only when its icon or its
// class changes.
import { createElement, memo } from "react";
import type { LucideIcon, LucideIconNode } from "lucide-react";

type Made = { props?: { icon?: { name?: string; aliases?: string[]; node?: LucideIconNode[] } } };
const shapes = new Map<LucideIcon, { names: string; node: LucideIconNode[] } | null>();

// The icon component hands its shapes to the set's common icon element; an icon that does not
// is drawn by its own component.
function shapesOf(icon: LucideIcon) {
  if (!shapes.has(icon)) {
    const made = (icon as unknown as { render?: (p: object, r: null) => Made }).render?.({}, null);
    const data = made?.props?.icon;
    const names = [data?.name, ...(data?.aliases ?? [])].map((n) => `lucide-${n}`).join(" ");
    shapes.set(icon, data?.name && data.node ? { names: `lucide ${names}`, node: data.node } : null);
  }
  return shapes.get(icon)!;
}

const draw = ([tag, attrs, children]: LucideIconNode): ReturnType<typeof createElement> =>
  createElement(tag, attrs, children?.map(draw));

export const Glyph = memo(function Glyph({ icon, className }: { icon: LucideIcon; className: string }) {
  const s = shapesOf(icon);
  if (!s) return createElement(icon, { "aria-hidden": true, className });
  return createElement(
    "svg",
    {
      xmlns: "http://www.w3.org/2000/svg",
      width: 24,
      height: 24,
      viewBox: "0 0 24 24",
      fill: "none",
      stroke: "currentColor",
      strokeWidth: 2,
      strokeLinecap: "round",
      strokeLinejoin: "round",
      className: `${s.names} ${className}`,
      "aria-hidden": "true",
    },
    s.node.map(draw),
  );
});
