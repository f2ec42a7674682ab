import { describe, expect, it } from "vitest";
import { bytesOf, cleanNumber, openingValues } from "../src/screens/main/SpeedMenu";
import { headlineSet, archiveLine, unpackFailures } from "../src/screens/archives/ArchiveStatus";
import { removeTexts } from "../src/screens/downloads/RemoveDialog";
import type { ArchiveSet, Download } from "../src/lib/types";

describe("speed menu values", () => {
  it.each([
    [null, "MB", "2"],
    [512000, "KB", "500"],
    [1572864, "MB", "1.5"],
    [2097152, "MB", "2"],
  ])("a limit of %s opens as %s %s", (limit, unit, text) => expect(openingValues(limit)).toEqual({ unit, text }));

  it.each([
    ["0.5", "KB", null],
    ["1", "KB", 1024],
    ["", "MB", null],
    [".", "MB", null],
    ["1.5", "MB", 1572864],
    ["500", "MB", 524288000],
  ] as const)("%s %s gives %s bytes", (text, unit, bytes) => expect(bytesOf(text, unit)).toBe(bytes));

  it("drops other characters and keeps seven", () => expect(cleanNumber("1a2,3.45678")).toBe("123.456"));
});

const set = (status: ArchiveSet["status"], extra: Partial<ArchiveSet> = {}) =>
  ({ id: status, status, progress: 0, error: null, ...extra }) as ArchiveSet;

describe("archive line", () => {
  it("puts busy sets first, then problems, the first of a kind winning", () => {
    expect(headlineSet([set("done"), set("waiting")])!.id).toBe("waiting");
    expect(headlineSet([set("waiting"), set("extracting"), set("needs_password")])!.id).toBe("extracting");
    expect(headlineSet([])).toBeNull();
  });

  it.each([
    [set("waiting"), 3, "Waiting to unpack (3 archives)"],
    [set("done"), 1, "Unpacked"],
    [set("extracting", { progress: 0.456 }), 2, "Unpacking 46%"],
    [set("failed"), 1, "Downloaded · couldn't unpack (a file couldn't be written)"],
    [set("failed", { error: "missing_part" }), 1, "Downloaded · couldn't unpack (a part is missing)"],
  ])("%j with %s sets", (s, count, text) => expect(archiveLine(s, count).text).toBe(text));

  it.each([
    ["one failed of three", [set("done"), set("failed"), set("done")], "1 of 3 couldn't be unpacked"],
    ["both failed", [set("failed"), set("failed", { error: "damaged" })], "2 of 2 couldn't be unpacked"],
  ])("a package's line counts its failed sets: %s", (_, sets, text) => {
    const head = headlineSet(sets)!;
    expect(archiveLine(head, sets.length, unpackFailures(sets)).text).toBe(text);
  });
});

describe("removal texts", () => {
  const d = (fileName: string, status: Download["status"], downloadedBytes: number) =>
    ({ fileName, status, downloadedBytes }) as Download;
  it("names one download, counts several, and says when parts are deleted", () => {
    expect(removeTexts([d("a.zip", "complete", 5)])).toEqual({
      title: 'Remove "a.zip"?',
      // The same words for one as for several.
      description: "They'll be removed from the list.",
      offerFiles: true,
    });
    expect(removeTexts([d("a", "paused", 0), d("b", "complete", 9)]).description).toBe(
      "They'll be removed from the list.",
    );
    expect(removeTexts([d("a", "paused", 0), d("b", "queued", 0), d("c", "error", 9)])).toEqual({
      title: "Remove 3 downloads?",
      description: "Unfinished parts will be deleted.",
      offerFiles: false,
    });
  });
});
