// A large list for the simulated core (?seed=N, ?running=R, ?nopacks): years of downloads
// with every status, a package every few files (none with nopacks), and R of them running. For measuring the main window
// at scale; the names are made up and repeat in a pattern so that a search finds a few.
import type * as T from "../lib/types";

const MB = 1048576;
const KINDS = ["mp4", "zip", "pdf", "mp3", "iso", "exe", "mkv", "7z", "epub", "flac"];
const WORDS = ["report", "lecture", "backup", "photos", "album", "setup", "season", "dataset", "notes", "build"];
const IDLE: T.DownloadStatus[] = [
  "complete",
  "complete",
  "complete",
  "complete",
  "paused",
  "queued",
  "error",
  "complete",
];

export function seedMany(
  params: URLSearchParams,
  makeDownload: (f: Partial<T.Download> & { fileName: string; url: string }) => T.Download,
  makePackage: (name: string, saveDir: string, stage: T.Package["stage"]) => T.Package,
  host: string,
) {
  const n = Math.max(0, Math.floor(Number(params.get("seed")) || 0));
  const running = Math.min(n, Math.max(0, Math.floor(Number(params.get("running") ?? 20) || 0)));
  const now = Date.now();
  let pkg: T.Package | null = null;
  let left = 0;
  for (let i = 0; i < n; i++) {
    // Every seventh download starts a package of three to five.
    if (left === 0 && i % 7 === 0 && !params.has("nopacks")) {
      pkg = makePackage(`Batch ${i / 7 + 1}`, "C:\\Users\\you\\Downloads", "downloads");
      left = 3 + (i % 3);
    }
    const fileName = `${WORDS[i % WORDS.length]}-${String(i).padStart(6, "0")}.${KINDS[(i * 7) % KINDS.length]}`;
    const size = ((i * 7919) % 4000) * MB + MB;
    const status: T.DownloadStatus = i < running ? "downloading" : IDLE[i % IDLE.length];
    makeDownload({
      fileName,
      url: `https://${host}/many/${fileName}`,
      status,
      sizeBytes: i % 13 === 0 && i >= running ? null : size,
      downloadedBytes: status === "complete" ? size : status === "downloading" ? 0 : Math.floor(size / 3),
      createdAt: now - i * 3_600_000,
      packageId: left > 0 ? (pkg?.id ?? null) : null,
      errorMessage: status === "error" ? "The server answered 503." : null,
      errorCode: status === "error" ? "http" : null,
    });
    if (left > 0) left--;
  }
}

// Names that test the layout (?oddnames): one of 200 characters without a blank, a long
// right-to-left one, a package with a long name and a priority badge, and three finished
// packages whose archive states (returned) the table shows in place of a status.
export const LONG_NAME = `${"x".repeat(96)}_${"y".repeat(99)}.iso`;
export const RTL_NAME = "تقرير-المبيعات-السنوي-للربع-الثالث-من-العام-مع-جميع-الملاحق-والجداول.pdf";

export function seedOddNames(
  makeDownload: (f: Partial<T.Download> & { fileName: string; url: string }) => T.Download,
  makePackage: (name: string, saveDir: string, stage: T.Package["stage"]) => T.Package,
  host: string,
) {
  const now = Date.now();
  const url = (name: string) => `https://${host}/odd/${encodeURIComponent(name)}`;
  makeDownload({
    fileName: LONG_NAME,
    url: url(LONG_NAME),
    status: "paused",
    sizeBytes: 4 * MB,
    downloadedBytes: MB,
    createdAt: now - 1000,
  });
  makeDownload({ fileName: RTL_NAME, url: url(RTL_NAME), status: "queued", sizeBytes: 2 * MB, createdAt: now - 2000 });
  const pkg = makePackage(
    "Quarterly figures and every appendix of the annual report, scanned",
    "C:\\Users\\you\\Downloads",
    "downloads",
  );
  pkg.priority = 2;
  for (const n of ["appendix-a.pdf", "appendix-b.pdf"])
    makeDownload({
      fileName: n,
      url: url(n),
      status: "paused",
      sizeBytes: MB,
      packageId: pkg.id,
      priority: -2,
      createdAt: now - 3000,
    });
  const finished = (name: string, files: string[]) => {
    const p = makePackage(name, "C:\\Users\\you\\Downloads", "downloads");
    for (const n of files)
      makeDownload({
        fileName: n,
        url: url(n),
        status: "complete",
        sizeBytes: MB,
        downloadedBytes: MB,
        packageId: p.id,
        createdAt: now - 4000,
      });
    return p.id;
  };
  return {
    locked: finished("Sealed scans", ["scans.part1.rar", "scans.part2.rar"]),
    unpacked: finished("Two archives", ["photos.zip", "music.7z"]),
    broken: finished("damaged-backup.7z", ["damaged-backup.7z"]),
  };
}
