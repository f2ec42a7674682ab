// Each review screen's word in the page address and what it opens over the sample data.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { fakeApi } from "../src/fake/fakeApi";
import { openReviewScreen, type ReviewTargets } from "../src/fake/reviewScreens";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** Opens one review screen and gives what it asked of the main window and of the core's listeners. */
async function review(screen: string, params = "") {
  const core = fakeApi(new URLSearchParams(params));
  const calls: [string, unknown][] = [];
  const record = (name: string) => (arg: unknown) => void calls.push([name, arg]);
  const open = Object.fromEntries(
    [
      "addLinks",
      "openCatch",
      "progress",
      "complete",
      "properties",
      "password",
      "settings",
      "grabber",
      "editPackage",
      "failed",
    ].map((n) => [n, record(n)]),
  ) as unknown as ReviewTargets;
  core.onCatch(record("catch:incoming"));
  core.onLinks(record("links:incoming"));
  core.onClipboard(record("clipboard:found"));
  // The seeded running downloads start on the next turn; the probe and the clipboard take a while.
  await vi.advanceTimersByTimeAsync(1);
  const downloads = await core.list();
  openReviewScreen(screen, downloads, open, core);
  await vi.advanceTimersByTimeAsync(1000);
  return { calls, downloads };
}

it.each([
  ["add-links", "addLinks", (a: unknown) => expect(a).toBe("")],
  ["add-links-batch", "addLinks", (a: unknown) => expect(String(a).split("\n")).toHaveLength(5)],
  ["new-download", "openCatch", (a: unknown) => expect(a).toMatchObject({ fileName: "dataset-2026-q4.zip" })],
  ["browser-download", "catch:incoming", (a: unknown) => expect(a).toMatchObject({ fileName: "editor-setup-4.2.exe" })],
  [
    "browser-refresh",
    "catch:incoming",
    (a: unknown) => expect(a).toHaveProperty("refreshCandidate.status", "needs_refresh"),
  ],
  ["browser-links", "links:incoming", (a: unknown) => expect(a).toHaveProperty("links.length", 8)],
  ["archive-password", "password", (a: unknown) => expect(a).toMatchObject({ name: "Course videos" })],
  ["settings", "settings", () => {}],
  ["clipboard", "clipboard:found", (a: unknown) => expect(a).toHaveProperty("added", 2)],
  ["link-grabber", "grabber", () => {}],
])("%s opens %s, once", async (screen, target, check) => {
  const { calls } = await review(screen);
  expect(calls.map((c) => c[0])).toEqual([target]);
  check(calls[0][1]);
});

it.each([
  ["progress", "progress", "downloading"],
  ["finished", "complete", "complete"],
  ["properties", "properties", "needs_refresh"],
])("%s opens the %s dialog for the first download in status %s", async (screen, target, status) => {
  const { calls, downloads } = await review(screen);
  expect(calls).toEqual([[target, downloads.find((d) => d.status === status)!.id]]);
});

it("the package screen opens the first grabber package, and nothing without the grabber's sample", async () => {
  expect((await review("package", "grabber")).calls).toEqual([
    ["editPackage", expect.objectContaining({ name: "Show.S01" })],
  ]);
  expect((await review("package")).calls).toEqual([]);
});

it.each(["", "S07", "toString", "Settings"])("the word %j opens nothing", async (screen) => {
  expect((await review(screen)).calls).toEqual([]);
});
