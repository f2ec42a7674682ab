// Review screens of the simulated core: ?screen= opens one dialog or view of the main window
// over the sample data, once, after the first list. Loaded only in a plain browser.
import type { Api } from "../lib/api";
import type { ArchiveSet, Download, Package, ProbeResult } from "../lib/types";

/** What a review screen can open in the main window. */
export interface ReviewTargets {
  addLinks(text: string): void;
  openCatch(p: ProbeResult): void;
  progress(id: string | null): void;
  complete(id: string | null): void;
  properties(id: string | null): void;
  password(set: ArchiveSet): void;
  settings(): void;
  grabber(): void;
  editPackage(p: Package): void;
  /** A review screen that cannot be set up says why. */
  failed(message: string): void;
}

interface FakeHooks {
  catchDownload(withRefresh?: boolean): void;
  catchLinks(): void;
  clipboard(): Promise<void>;
}

const SEASON = [
  "Season files:",
  "https://files.example.com/show/Show.S01.part1.rar",
  "https://files.example.com/show/Show.S01.part2.rar",
  "https://files.example.com/show/Show.S01.part3.rar",
  "Notes: https://docs.example.org/handbook.pdf",
].join("\n");

interface Review {
  core: Api;
  open: ReviewTargets;
  fake: FakeHooks | undefined;
  first(status: Download["status"]): string | null;
  fail(e: unknown): void;
}

/** Each review screen by its word in the page address. */
const SCREENS: Record<string, (r: Review) => void> = {
  "add-links": ({ open }) => open.addLinks(""),
  "add-links-batch": ({ open }) => open.addLinks(SEASON),
  "new-download": ({ core, open, fail }) =>
    void core.probe("https://files.example.com/releases/dataset-2026-q4.zip").then(open.openCatch, fail),
  "browser-download": ({ fake }) => fake?.catchDownload(false),
  "browser-refresh": ({ fake }) => fake?.catchDownload(true),
  "browser-links": ({ fake }) => fake?.catchLinks(),
  progress: ({ open, first }) => open.progress(first("downloading")),
  finished: ({ open, first }) => open.complete(first("complete")),
  properties: ({ open, first }) => open.properties(first("needs_refresh")),
  "archive-password": ({ core, open, fail }) =>
    setTimeout(
      () =>
        core.archiveList().then((sets) => {
          const locked = sets.find((s) => s.status === "needs_password");
          if (locked) open.password(locked);
        }, fail),
      100,
    ),
  settings: ({ open }) => open.settings(),
  clipboard: ({ fake, fail }) => setTimeout(() => void fake?.clipboard().catch(fail), 100),
  "link-grabber": ({ open }) => open.grabber(),
  package: ({ core, open, fail }) =>
    setTimeout(() => core.grabberList().then((g) => g.packages[0] && open.editPackage(g.packages[0]), fail), 50),
};

export function openReviewScreen(
  screen: string | null,
  downloads: readonly Download[],
  open: ReviewTargets,
  core: Api,
) {
  const show = screen !== null && Object.hasOwn(SCREENS, screen) ? SCREENS[screen] : null;
  show?.({
    core,
    open,
    fake: (window as unknown as { __fake?: FakeHooks }).__fake,
    first: (s) => downloads.find((d) => d.status === s)?.id ?? null,
    fail: (e) => open.failed(e instanceof Error ? e.message : String(e)),
  });
}
