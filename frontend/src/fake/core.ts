// The simulated core's shared state and what every area of it uses: the categories, the download
// and package records with their seed, the events the page listens to, and the small helpers of
// a core's replies (refusals as the core's errors, copies so the page never holds the core's own
// records). Nothing here is written anywhere.
import type { Unlisten } from "../lib/api";
import type * as T from "../lib/types";
import { seedMany, seedOddNames } from "./seed";

export const MB = 1048576;
export const GB = 1073741824;
export const ROOT = "C:\\Users\\you\\Downloads";
export const HOST = "files.example.com";
export const FREE = Math.round(41.2 * GB);

// The simulated core's checks throw plain errors; they reach the page as the core's refusals.
export const checked = <R>(f: () => R): R => {
  try {
    return f();
  } catch (e) {
    return fail((e as Error).message);
  }
};

export const fail = (message: string, code = "other"): never => {
  throw { code, message } satisfies T.AppError;
};
export const clone = <V>(v: V): V => structuredClone(v);
// Download records are flat, so a copy of each keeps the page from changing the core's own at
// a fraction of a structured clone's cost (a list of 100,000 took about a second).
export const records = (list: T.Download[]): T.Download[] => list.map((d) => ({ ...d }));
export const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
export const rand = (lo: number, hi: number) => lo + Math.random() * (hi - lo);

export function httpUrl(text: string): URL | null {
  try {
    const u = new URL(text.trim());
    return u.protocol === "http:" || u.protocol === "https:" ? u : null;
  } catch {
    return null;
  }
}

export const min = 60_000;
export const hour = 60 * min;

export type EventName =
  | "progress"
  | "state"
  | "catch"
  | "links"
  | "grabber"
  | "queue"
  | "clipboard"
  | "archives"
  | "schedule"
  | "account"
  | "tray";

export function fakeCore(params: URLSearchParams) {
  const now = Date.now();
  let seq = 0;
  const id = (prefix: string) => `${prefix}${++seq}`;
  const has = (k: string) => params.has(k);

  const categories: T.Category[] = [
    ["c-general", "General", []],
    ["c-zip", "Compressed", ["zip", "rar", "7z", "gz", "tar", "iso"]],
    ["c-doc", "Documents", ["pdf", "doc", "docx", "xlsx", "txt", "epub"]],
    ["c-music", "Music", ["mp3", "flac", "wav", "m4a"]],
    ["c-video", "Video", ["mp4", "mkv", "mov", "webm"]],
    ["c-prog", "Programs", ["exe", "msi", "dmg", "deb", "apk"]],
  ].map(([cid, name, types]) => ({
    id: cid as string,
    name: name as string,
    fileTypes: types as string[],
    defaultDir: cid === "c-general" ? ROOT : `${ROOT}\\${name}`,
    isBuiltin: true,
  }));
  const catFor = (name: string) => {
    const dot = name.lastIndexOf(".");
    const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
    return categories.find((c) => c.fileTypes.includes(ext)) ?? categories[0];
  };

  const downloads: T.Download[] = [];
  // The core's list order: newest created first, the greater id first at the same time.
  const newestFirst = (x: T.Download, y: T.Download) =>
    y.createdAt - x.createdAt || (x.id < y.id ? 1 : x.id > y.id ? -1 : 0);
  const packages: T.Package[] = [];
  const makePackage = (name: string, saveDir: string, stage: T.Package["stage"], autoFolder = false): T.Package => {
    const p: T.Package = {
      id: id("p-"),
      name,
      saveDir,
      comment: "",
      priority: 0,
      autoFolder,
      source: "paste",
      stage,
      sortOrder: seq,
      createdAt: Date.now(),
    };
    packages.push(p);
    return p;
  };
  const makeDownload = (fields: Partial<T.Download> & { fileName: string; url: string }): T.Download => {
    const cat = catFor(fields.fileName);
    const d: T.Download = {
      id: id("d-"),
      finalUrl: null,
      referrer: null,
      pageUrl: null,
      saveDir: cat.defaultDir,
      tempPath: null,
      categoryId: cat.id,
      queueId: null,
      sizeBytes: null,
      downloadedBytes: 0,
      status: "paused",
      resumable: true,
      etag: null,
      lastModified: null,
      mimeType: null,
      userAgent: null,
      packageId: null,
      priority: 0,
      host: HOST,
      description: "",
      maxConnections: null,
      errorCode: null,
      errorMessage: null,
      createdAt: Date.now(),
      startedAt: null,
      completedAt: null,
      retryCount: 0,
      nextRetryAtMs: null,
      ...fields,
    };
    downloads.push(d);
    return d;
  };

  // ---- seed ----
  const courseVideos = makePackage("Course videos", `${ROOT}\\Video\\Course videos`, "downloads");
  if (!has("empty")) {
    const seed: [string, T.DownloadStatus, number | null, number, number, Partial<T.Download>][] = [
      ["conference-keynote-2026.mp4", "downloading", 1.42 * GB, 0.3 * GB, 2 * min, {}],
      ["ubuntu-26.04-desktop-amd64.iso", "downloading", 6.1 * GB, 1.4 * GB, 5 * min, {}],
      ["photo-editor-setup.exe", "paused", 212 * MB, 102 * MB, 80 * min, {}],
      [
        "annual-report-with-a-very-long-file-name-for-testing-truncation-2026.pdf",
        "needs_refresh",
        18.4 * MB,
        13 * MB,
        26 * hour,
        { errorCode: "needs_refresh", errorMessage: "The link has expired or needs a login (server answered 403)." },
      ],
      [
        "podcast-ep-114.mp3",
        "error",
        null,
        0,
        27 * hour,
        { errorCode: "http", errorMessage: "The server answered 503." },
      ],
      ["dataset-2026-q3.zip", "complete", 3.88 * GB, 3.88 * GB, 48 * hour, { completedAt: now - 48 * hour }],
      ["tutorial-part-3.mkv", "paused", 640 * MB, 0, 72 * hour, { resumable: false }],
      ["lecture-08.mp4", "queued", 820 * MB, 0, 4 * min, { priority: 2 }],
      ["lecture-09.mp4", "queued", 790 * MB, 0, 3 * min, {}],
      ["backup-archive.7z", "queued", 2.2 * GB, 0, 6 * min, { priority: -1 }],
    ];
    seed.forEach(([fileName, status, size, done, ago, extra]) =>
      makeDownload({
        fileName,
        url: `https://${HOST}/${encodeURIComponent(fileName)}`,
        status,
        sizeBytes: size === null ? null : Math.round(size),
        downloadedBytes: Math.round(done),
        createdAt: now - ago,
        ...extra,
      }),
    );
    downloads[0].packageId = courseVideos.id;
    downloads[6].packageId = courseVideos.id;
    for (const d of downloads) {
      if (!d.packageId) d.packageId = makePackage(d.fileName, d.saveDir, "downloads").id;
    }
  }

  if (has("seed")) seedMany(params, makeDownload, makePackage, HOST);
  const odd = has("oddnames") ? seedOddNames(makeDownload, makePackage, HOST) : null;
  const dataset = downloads.find((d) => d.fileName === "dataset-2026-q3.zip");

  // ---- events ----
  type Name = EventName;
  const subs: Record<Name, Set<(p?: unknown) => void>> = {
    progress: new Set(),
    state: new Set(),
    catch: new Set(),
    links: new Set(),
    grabber: new Set(),
    queue: new Set(),
    clipboard: new Set(),
    archives: new Set(),
    schedule: new Set(),
    account: new Set(),
    tray: new Set(),
  };
  const on =
    (name: Name) =>
    <P>(cb: (p: P) => void): Unlisten => {
      const f = cb as (p?: unknown) => void;
      subs[name].add(f);
      return () => {
        subs[name].delete(f);
      };
    };
  const emit = (name: Name, payload?: unknown) => [...subs[name]].forEach((cb) => cb(payload));
  const noop = () => () => {};

  const find = (did: string) => downloads.find((d) => d.id === did);
  const emitState = (d: T.Download) =>
    emit("state", {
      id: d.id,
      status: d.status,
      errorCode: d.errorCode,
      errorMessage: d.errorMessage,
    } satisfies T.StateEvent);

  return {
    params,
    now,
    id,
    seq: () => seq,
    has,
    categories,
    catFor,
    downloads,
    newestFirst,
    packages,
    makePackage,
    makeDownload,
    courseVideos,
    odd,
    dataset,
    on,
    emit,
    noop,
    find,
    emitState,
  };
}

export type FakeCore = ReturnType<typeof fakeCore>;
