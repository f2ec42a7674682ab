// Finding and counting the links of pasted text: the count decides between probing one link and
// sending the text to the link grabber, which finds its links with the core's own finder.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { countLinks, findLinks } from "../src/lib/links";

interface LinkCase {
  what: string;
  text: string;
  links: string[];
}

// The cases the core's link finder is held to as well.
const shared: LinkCase[] = JSON.parse(
  readFileSync(join(__dirname, "../../tests/fixtures/links/link_cases.json"), "utf8"),
).cases;

describe("findLinks", () => {
  it("has the shared cases", () => expect(shared.length).toBeGreaterThanOrEqual(20));

  it.each(shared.map((c) => [c.what, c] as const))("%s", (_, c) => {
    expect(findLinks(c.text)).toEqual(c.links);
    expect(countLinks(c.text)).toBe(c.links.length);
  });

  it("takes a link of up to 64 KiB of UTF-8 and no longer", () => {
    const link = (bytes: number) => "https://host/" + "é".repeat((bytes - 13) / 2) + "a".repeat((bytes - 13) % 2);
    const [fits, over] = [link(64 * 1024), link(64 * 1024 + 1)];
    expect(new TextEncoder().encode(fits).length).toBe(64 * 1024);
    expect(findLinks(`${fits} ${over}`)).toEqual([fits]);
  });
});
