// Review screens of the simulated core: ?screen= opens one dialog or view of the main window
// over the sample data, once, after the first list. Loaded only in a plain browser.
import { api } from "../lib/api";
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
  clipboard(): Promise<void>;
}

const SEASON = [
  "Season files:",
  "https://files.example.com/show/Show.S01.part1.rar",
  "https://files.example.com/show/Show.S01.part2.rar",
  "https://files.example.com/show/Show.S01.part3.rar",
  "Notes: https://docs.example.org/handbook.pdf",
].join("\n");

export function openReviewScreen(screen: string | null, downloads: Download[], open: ReviewTargets) {
  const fake = (window as unknown as { __fake?: FakeHooks }).__fake;
  const first = (s: string) => downloads.find((d) => d.status === s)?.id ?? null;
  const fail = (e: unknown) => open.failed(e instanceof Error ? e.message : String(e));
  switch (screen) {
    case "S02":
      open.addLinks("");
      break;
    case "S21":
      open.addLinks(SEASON);
      break;
    case "S03":
      api().probe("https://files.example.com/releases/dataset-2026-q4.zip").then(open.openCatch, fail);
      break;
    case "S03-catch":
      fake?.catchDownload(false);
      break;
    case "S03-refresh":
      fake?.catchDownload(true);
      break;
    case "S04":
      open.progress(first("downloading"));
      break;
    case "S05":
      open.complete(first("complete"));
      break;
    case "S06":
      open.properties(first("needs_refresh"));
      break;
    case "S25-password":
      setTimeout(
        () =>
          api()
            .archiveList()
            .then((sets) => {
              const locked = sets.find((s) => s.status === "needs_password");
              if (locked) open.password(locked);
            }, fail),
        100,
      );
      break;
    case "S07":
    case "S26":
      open.settings();
      break;
    case "clipboard":
      setTimeout(() => void fake?.clipboard().catch(fail), 100);
      break;
    case "S20":
      open.grabber();
      break;
    case "S23":
      setTimeout(
        () =>
          api()
            .grabberList()
            .then((g) => g.packages[0] && open.editPackage(g.packages[0]), fail),
        50,
      );
      break;
  }
}
