// Counting the links of pasted text: the rule that decides between a probe and the link grabber.
import { describe, expect, it } from "vitest";
import { countLinks, findLinks } from "../src/lib/links";

describe("countLinks", () => {
  it.each<[string, string, number]>([
    [
      "a repeat with a full stop after it is one link",
      "see https://a.example.com/f.zip and https://a.example.com/f.zip.",
      1,
    ],
    ["any mix of trailing punctuation is cut", "(https://a.example.com/f.zip?!;:,.) https://a.example.com/f.zip", 1],
    ["a scheme in capitals is found", "HTTPS://A.example.com/x FTP://b.example.com/y Http://c.example.com/z", 3],
    ["text without :// finds nothing", "https:/a.example.com www.example.com mailto:me@example.com", 0],
    ["letter case of the rest counts", "https://a.example.com/F.zip https://a.example.com/f.zip", 2],
    ["a scheme inside a word is no link", "xhttps://a.example.com/f", 0],
    ["quotes and angle brackets end a link", `<a href="https://a.example.com/1">x</a> 'https://a.example.com/2'`, 2],
    ["empty text", "", 0],
  ])("%s", (_, text, n) => expect(countLinks(text)).toBe(n));

  it("keeps the first occurrence of each link, in order", () => {
    expect(findLinks("ftp://b.example.com/2, https://a.example.com/1. ftp://b.example.com/2")).toEqual([
      "ftp://b.example.com/2",
      "https://a.example.com/1",
    ]);
  });
});
