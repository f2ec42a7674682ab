// Row icons drawn from the icon's shapes: the same element as the icon set's own component.
import { renderToStaticMarkup } from "react-dom/server";
import { ChevronDown, File, LoaderCircle, Package } from "lucide-react";
import { describe, expect, it } from "vitest";
import { Glyph } from "../src/ui/Glyph";

describe("glyphs", () => {
  it.each([
    ["file", File],
    ["package", Package],
    ["chevron", ChevronDown],
    ["spinner", LoaderCircle],
  ])("a %s glyph is the element of the icon's own component", (_, Icon) => {
    const own = renderToStaticMarkup(<Icon aria-hidden className="size-icon-sm spin" />);
    expect(renderToStaticMarkup(<Glyph icon={Icon} className="size-icon-sm spin" />)).toBe(own);
    expect(own).toContain("<path");
  });
});
