// The simulated core: an in-memory stand-in with the same interface as the desktop
// client, used when the page runs in a plain browser (design review, screenshots, the
// browser tests). Seed data covers every status and kind of record; running downloads
// tick every 250 ms with segmented progress. Nothing is written anywhere.
import type { Api, Unlisten } from "../lib/api";
import type * as T from "../lib/types";
import { checkedCategory, checkedProxyUrl, checkedSettingsPatch } from "./checked";
import { fakeRemote } from "./fakeRemote";
import { seedMany, seedOddNames } from "./seed";
import { fakeGrabber, lastSegment } from "./fakeGrabber";
export { openReviewScreen } from "./reviewScreens";

const MB = 1048576;
const GB = 1073741824;
const ROOT = "C:\\Users\\you\\Downloads";
const HOST = "files.example.com";
const FREE = Math.round(41.2 * GB);

// The simulated core's checks throw plain errors; they reach the page as the core's refusals.
const checked = <R,>(f: () => R): R => {
  try {
    return f();
  } catch (e) {
    return fail((e as Error).message);
  }
};

const fail = (message: string, code = "other"): never => {
  throw { code, message } satisfies T.AppError;
};
const clone = <V>(v: V): V => structuredClone(v);
// Download records are flat, so a copy of each keeps the page from changing the core's own at
// a fraction of a structured clone's cost (a list of 100,000 took about a second).
const records = (list: T.Download[]): T.Download[] => list.map((d) => ({ ...d }));
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
const rand = (lo: number, hi: number) => lo + Math.random() * (hi - lo);

function httpUrl(text: string): URL | null {
  try {
    const u = new URL(text.trim());
    return u.protocol === "http:" || u.protocol === "https:" ? u : null;
  } catch {
    return null;
  }
}

export function fakeApi(params: URLSearchParams = new URLSearchParams(location.search)): Api {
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
  const newestFirst = (x: T.Download, y: T.Download) => y.createdAt - x.createdAt || (x.id < y.id ? 1 : x.id > y.id ? -1 : 0);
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
      ...fields,
    };
    downloads.push(d);
    return d;
  };

  // ---- seed ----
  const min = 60_000;
  const hour = 60 * min;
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
      ["podcast-ep-114.mp3", "error", null, 0, 27 * hour, { errorCode: "http", errorMessage: "The server answered 503." }],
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

  const archives: T.ArchiveSet[] = [];
  const archiveSet = (name: string, packageId: string, status: T.ArchiveStatusWord, error: string | null, progress: number) =>
    archives.push({
      id: id("a-"),
      packageId,
      kind: "rar",
      name,
      firstPart: `${name}.part1.rar`,
      parts: [`${name}.part1.rar`],
      status,
      error,
      progress,
      extractedTo: null,
      createdAt: Date.now(),
    });
  archiveSet("Course videos", courseVideos.id, "needs_password", "wrong_password", 0);
  const dataset = downloads.find((d) => d.fileName === "dataset-2026-q3.zip");
  if (dataset?.packageId) archiveSet("dataset-2026-q3", dataset.packageId, "extracting", null, 0.45);
  if (odd) {
    archiveSet("scans", odd.locked, "needs_password", null, 0);
    for (const n of ["photos", "music"]) archiveSet(n, odd.unpacked, "done", null, 1);
    archiveSet("damaged-backup", odd.broken, "failed", "damaged", 0);
  }

  let rules: T.Rule[] = [
    {
      id: "r-pack",
      kind: "packager",
      name: "TV episodes",
      enabled: true,
      sortOrder: 0,
      conditions: [{ field: "name", op: "matches", value: "*S??E??*" }],
      actions: { package: "{base}", folder: `${ROOT}\\Video\\Series`, priority: 1, extract: null },
    },
    {
      id: "r-filter",
      kind: "filter",
      name: "Small images",
      enabled: true,
      sortOrder: 0,
      conditions: [
        { field: "ext", op: "is", value: "jpg" },
        { field: "size", op: "lt", value: "50 KB" },
      ],
      actions: { package: null, folder: null, priority: null, extract: null },
    },
    {
      id: "r-view",
      kind: "view",
      name: "First episodes",
      enabled: true,
      sortOrder: 0,
      conditions: [{ field: "name", op: "matches", value: "*part[12]*" }],
      actions: { package: null, folder: null, priority: null, extract: null },
    },
  ];

  let limits: T.Limits = { speedLimitBps: has("limited") ? 2097152 : null, maxParallel: 3, connectionsPerDownload: 8 };
  let accounts: T.SiteAccount[] = [
    {
      id: "a-1",
      host: "members.example.org",
      username: "sam.reviewer",
      authKind: "basic",
      status: "valid",
      validUntil: null,
      enabled: true,
      lastCheckedAt: now - hour,
      lastError: null,
      checkUrl: "https://members.example.org/private/",
      hasSecret: true,
      createdAt: now - 40 * 24 * hour,
    },
    {
      id: "a-2",
      host: "video.example.net",
      username: "",
      authKind: "cookies",
      status: "valid",
      validUntil: now + 12 * 24 * hour,
      enabled: true,
      lastCheckedAt: now - 20 * hour,
      lastError: null,
      checkUrl: null,
      hasSecret: true,
      createdAt: now - 5 * 24 * hour,
    },
    {
      id: "a-3",
      host: "old.example.com",
      username: "alex.tester",
      authKind: "basic",
      status: "invalid",
      validUntil: null,
      enabled: false,
      lastCheckedAt: now - 48 * hour,
      lastError: "The site refused this user name and password.",
      checkUrl: null,
      hasSecret: true,
      createdAt: now - 90 * 24 * hour,
    },
  ];
  const remote = fakeRemote(now);
  let watches: T.WatchFolder[] = [{ id: "w-1", path: "C:\\Users\\you\\Desktop\\OVIK inbox", enabled: true }];
  let passwords: { id: string; value: string; hits: number; lastUsedAt: number | null }[] = [
    { id: "pw-1", value: "s3cret", hits: 4, lastUsedAt: now - 24 * hour },
    { id: "pw-2", value: "www.forum.example.com", hits: 1, lastUsedAt: null },
  ];
  let settings: T.Settings = {
    connectionsPerDownload: 8,
    showProgressDialog: true,
    showCompleteDialog: !has("nocomplete"),
    theme: "system",
    userAgent: "",
    clipboardWatch: false,
    autoExtract: true,
    grabberAutoConfirm: false,
    grabberAutoStart: true,
    notifyOnFinish: true,
    deleteArchiveAfterExtract: false,
    extractIntoSubfolder: true,
    closeToTray: true,
    autoUpdateCheck: true,
    fileTypes:
      "7z apk avi deb dmg doc docx epub exe flac gz iso m4a mkv mov mp3 mp4 msi pdf rar tar txt wav webm xlsx zip".split(" "),
    siteExceptions: ["*.bank.example.com"],
    serverLimits: [{ host: "*.mirror.example.net", maxConnections: 2 }],
  };
  const history: string[] = [`https://${HOST}/dataset-2026-q4.zip`];
  let schedule: T.Schedule = {
    enabled: false,
    startMinute: 120,
    stopMinute: null,
    weekdays: 127,
    whenDone: "none",
    retryFailed: true,
    retryDelayMin: 2,
    retryLimit: 5,
  };
  let queueRun: number | null = null;
  let pendingAction: { action: string; at: number } | null = params.get("pending")
    ? { action: params.get("pending")!, at: now + 60_000 }
    : null;
  let trayShown = true;
  let proxy: T.ProxyView = { mode: "system", url: "", username: "", bypass: ["localhost", "127.0.0.1"], hasPassword: false };

  // ---- events ----
  type Name = "progress" | "state" | "catch" | "links" | "grabber" | "queue" | "clipboard" | "archives" | "schedule" | "account" | "tray";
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
    <P,>(cb: (p: P) => void): Unlisten => {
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
    emit("state", { id: d.id, status: d.status, errorCode: d.errorCode, errorMessage: d.errorMessage } satisfies T.StateEvent);

  // ---- running downloads ----
  interface Live {
    segs: { start: number; end: number; done: number }[];
    speed: number;
    timer: ReturnType<typeof setInterval>;
  }
  const live = new Map<string, Live>();

  const segsFor = (d: T.Download) => {
    const size = d.sizeBytes ?? 50 * MB;
    const n = d.resumable === false ? 1 : Math.min(8, Math.max(1, Math.floor(size / MB)));
    const chunk = Math.floor(size / n);
    let left = d.downloadedBytes;
    return Array.from({ length: n }, (_, i) => {
      const start = i * chunk;
      const end = i === n - 1 ? size - 1 : start + chunk - 1;
      const done = Math.max(0, Math.min(end - start + 1, Math.floor(left / (n - i))));
      left -= done;
      return { start, end, done };
    });
  };

  const stop = (did: string) => {
    const l = live.get(did);
    if (l) clearInterval(l.timer);
    live.delete(did);
  };

  const tick = (d: T.Download) => {
    const l = live.get(d.id);
    if (!l) return;
    const sample = rand(8, 18) * MB;
    l.speed = l.speed === 0 ? sample : 0.8 * l.speed + 0.2 * sample;
    const open = l.segs.filter((s) => s.done < s.end - s.start + 1);
    const share = l.speed / 4 / Math.max(1, open.length);
    for (const s of open) s.done = Math.min(s.end - s.start + 1, s.done + share);
    d.downloadedBytes = Math.round(l.segs.reduce((a, s) => a + s.done, 0));
    const finished = d.sizeBytes === null || d.downloadedBytes >= d.sizeBytes;
    const stillOpen = l.segs.filter((s) => s.done < s.end - s.start + 1).length;
    emit("progress", {
      id: d.id,
      downloadedBytes: d.downloadedBytes,
      sizeBytes: d.sizeBytes,
      speedBps: finished ? 0 : l.speed,
      etaSecs: d.sizeBytes === null ? null : (d.sizeBytes - d.downloadedBytes) / l.speed,
      connections: stillOpen,
      segments: l.segs.map((s) => ({
        start: s.start,
        end: d.sizeBytes === null ? null : s.end,
        done: Math.round(s.done),
        active: s.done < s.end - s.start + 1,
      })),
    } satisfies T.ProgressEvent);
    if (finished) {
      stop(d.id);
      d.status = "complete";
      d.completedAt = Date.now();
      emitState(d);
    }
  };

  const run = (did: string) => {
    const d = find(did);
    if (!d || live.has(did) || d.status === "complete") return;
    if (d.resumable === false) d.downloadedBytes = 0;
    d.status = "downloading";
    d.errorCode = null;
    d.errorMessage = null;
    d.startedAt ??= Date.now();
    const l: Live = { segs: segsFor(d), speed: 0, timer: setInterval(() => tick(d), 250) };
    live.set(did, l);
    emitState(d);
  };

  const pauseOne = (did: string) => {
    const d = find(did);
    if (!d || d.status === "complete") return;
    stop(did);
    d.status = "paused";
    emitState(d);
  };

  // The seeded running downloads start moving on the next turn of the event loop.
  for (const d of downloads.filter((x) => x.status === "downloading")) {
    d.status = "paused";
    setTimeout(() => run(d.id), 0);
  }

  // ---- catches ----
  const catches = new Map<string, string>();

  const probeFor = (url: string, fileName: string, size: number | null): T.ProbeResult => {
    const cat = catFor(fileName);
    return {
      url,
      finalUrl: url,
      fileName,
      sizeBytes: size,
      resumable: true,
      mimeType: null,
      etag: null,
      lastModified: null,
      categoryId: cat.id,
      saveDir: cat.defaultDir,
      freeBytes: FREE,
      catchId: null,
      pageUrl: null,
      refreshCandidate: null,
      probeError: null,
    };
  };

  const scheduleState = (): T.ScheduleState => {
    let nextStart: number | null = null;
    if (schedule.enabled) {
      const today = new Date();
      for (let i = 0; i < 8 && nextStart === null; i++) {
        const day = new Date(today.getFullYear(), today.getMonth(), today.getDate() + i, 0, schedule.startMinute);
        const bit = (day.getDay() + 6) % 7; // Monday is bit 0
        if (schedule.weekdays & (1 << bit) && day.getTime() > Date.now()) nextStart = day.getTime();
      }
    }
    return {
      schedule: clone(schedule),
      running: queueRun !== null,
      remaining: queueRun ?? 0,
      pendingAction: pendingAction?.action ?? null,
      pendingAt: pendingAction?.at ?? null,
      nextStart,
    };
  };
  const scheduleChanged = () => {
    const s = scheduleState();
    emit("schedule", s);
    return s;
  };

  const passwordList = (): T.SavedPassword[] =>
    passwords.map((p) => ({ id: p.id, hits: p.hits, length: [...p.value].length, lastUsedAt: p.lastUsedAt }));

  const wildcard = (pattern: string) =>
    new RegExp(
      "^" +
        pattern.replace(/\[[^\]]*\]|[*?]|[^*?[]+/g, (t) =>
          t === "*" ? ".*" : t === "?" ? "." : t.startsWith("[") ? t : t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"),
        ) +
        "$",
      "i",
    );

  const grabber = fakeGrabber(
    {
      root: ROOT,
      host: HOST,
      id,
      seq: () => seq,
      packages,
      makePackage,
      downloads,
      makeDownload,
      catFor,
      rules: () => rules,
      run,
      emitState,
      emitGrabber: (added) => emit("grabber", added),
      fail,
    },
    { grabber: has("grabber"), duplicateOf: dataset?.id ?? null },
  );

  // As the core numbers a new download's name: report.pdf, report (2).pdf, ...
  const freeName = (name: string, dir: string): string => {
    const taken = (n: string) => downloads.some((d) => d.saveDir === dir && d.fileName.toLowerCase() === n.toLowerCase());
    const dot = name.lastIndexOf(".");
    const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
    let n = name;
    for (let i = 2; taken(n); i++) n = `${stem} (${i})${ext}`;
    return n;
  };

  const a: Api = {
    async freeName(fileName, saveDir) {
      const free = freeName(fileName, saveDir);
      return { fileName: free, taken: free !== fileName };
    },
    async probe(url) {
      await wait(500);
      const u = httpUrl(url);
      if (!u) fail("That doesn't look like a link.", "invalid_url");
      if (u!.pathname.includes("expired")) fail("The link has expired or needs a login (server answered 403).", "needs_refresh");
      const name = lastSegment(u!.href) || "download";
      const size = u!.pathname.includes("stream") ? null : Math.round(rand(50, 4050) * MB);
      const r = probeFor(url.trim(), name, size);
      r.finalUrl = u!.href;
      r.resumable = !u!.pathname.includes("noresume");
      return r;
    },
    async add(input) {
      const d = makeDownload({
        fileName: freeName(input.fileName, input.saveDir),
        url: input.url,
        saveDir: input.saveDir,
        categoryId: input.categoryId ?? null,
        description: input.description ?? "",
        sizeBytes: input.sizeBytes ?? null,
        resumable: input.resumable ?? null,
        status: input.startNow ? "queued" : "paused",
        createdAt: Date.now(),
      });
      if (input.catchId) catches.delete(input.catchId);
      if (!history.includes(input.url)) history.unshift(input.url);
      if (input.startNow) run(d.id);
      else emitState(d);
      return clone(d);
    },
    async refresh(did, catchId) {
      const d = find(did);
      const link = catches.get(catchId);
      if (!d || link === undefined) fail("That link is no longer available. Click it in the browser again.");
      catches.delete(catchId);
      stop(did);
      d!.url = link!;
      d!.status = "paused";
      run(did);
      return clone(find(did)!);
    },
    async addLinks(links, startNow) {
      let added = 0;
      for (const l of links) {
        const url = catches.get(l.catchId);
        if (url === undefined) continue;
        catches.delete(l.catchId);
        const name = l.fileName || lastSegment(url) || "download";
        await a.add({ url, fileName: name, saveDir: l.fileName ? catFor(name).defaultDir : ROOT, startNow });
        added++;
      }
      return { added, failed: [] };
    },
    async discardCatch(catchId) {
      catches.delete(catchId);
    },
    async discardCatches(catchIds) {
      catchIds.forEach((c) => catches.delete(c));
    },
    async start(ids) {
      ids.forEach(run);
    },
    async pause(ids) {
      ids.forEach(pauseOne);
    },
    async stopAll() {
      [...live.keys()].forEach(pauseOne);
    },
    async remove(ids) {
      for (const did of ids) {
        stop(did);
        const i = downloads.findIndex((d) => d.id === did);
        if (i >= 0) downloads.splice(i, 1);
      }
    },
    async list() {
      const list = records([...downloads].sort(newestFirst));
      // When the list was handed over, for the benchmarks' page timings.
      performance.mark("fake:list", { detail: list.length });
      return list;
    },
    async listPage(afterCreatedAt, afterId, limit) {
      const sorted = [...downloads].sort(newestFirst);
      const from =
        afterCreatedAt === null || afterId === null
          ? 0
          : sorted.findIndex((d) => d.createdAt < afterCreatedAt || (d.createdAt === afterCreatedAt && d.id < afterId));
      const page = records(from < 0 ? [] : sorted.slice(from, from + Math.max(0, limit)));
      if (afterId === null) performance.mark("fake:list", { detail: page.length });
      return page;
    },
    async listByIds(ids) {
      const wanted = new Set(ids);
      return records(downloads.filter((d) => wanted.has(d.id)).sort(newestFirst));
    },
    async get(did) {
      const d = find(did) ?? fail("Not found.", "not_found");
      const segs = live.get(did)?.segs ?? segsFor(d);
      return {
        download: clone(d),
        segments: segs.map((s, i) => ({
          id: i,
          startByte: s.start,
          endByte: d.sizeBytes === null ? null : s.end,
          downloadedBytes: Math.round(s.done),
          status: "pending",
        })),
      };
    },
    async update(did, patch) {
      const d = find(did) ?? fail("Not found.", "not_found");
      const moving = patch.fileName !== undefined || patch.saveDir !== undefined || patch.url !== undefined;
      if (live.has(did) && moving) fail("Pause the download before changing its name, folder or link.");
      Object.assign(d, Object.fromEntries(Object.entries(patch).filter(([, v]) => v !== undefined)));
      if (patch.url !== undefined && d.status === "needs_refresh") {
        d.status = "paused";
        d.errorCode = null;
        d.errorMessage = null;
      }
      emitState(d);
      return clone(d);
    },
    async urlHistory() {
      return history.slice(0, 20);
    },
    async openFile() {},
    async revealFile() {},
    async popOutProgress() {},

    async settings() {
      return clone(settings);
    },
    async saveSettings(patch) {
      settings = { ...settings, ...clone(checked(() => checkedSettingsPatch(patch))) };
      return clone(settings);
    },
    async categories() {
      return clone(categories);
    },
    async createCategory(raw) {
      const input = checked(() => checkedCategory(raw));
      const name = input.name;
      if (categories.some((c) => c.name.toLowerCase() === name.toLowerCase())) fail(`There's already a category called "${name}".`);
      categories.push({ id: id("c-"), ...input, isBuiltin: false });
      return clone(categories);
    },
    async updateCategory(cid, raw) {
      const input = checked(() => checkedCategory(raw));
      const c = categories.find((x) => x.id === cid);
      if (c) Object.assign(c, input);
      return clone(categories);
    },
    async deleteCategory(cid) {
      const i = categories.findIndex((x) => x.id === cid);
      if (i >= 0 && categories[i].isBuiltin)
        fail("Built-in categories can't be deleted. You can change their folder and file types.");
      if (i >= 0) categories.splice(i, 1);
      return clone(categories);
    },

    ...grabber,
    async packageUpdate(pid, patch) {
      const p = packages.find((x) => x.id === pid) ?? fail("Not found.", "not_found");
      if (patch.name !== undefined && (!patch.name.trim() || [...patch.name.trim()].length > 200))
        fail("Give the package a name (up to 200 characters).");
      if (patch.saveDir !== undefined) p.autoFolder = false;
      for (const k of ["name", "saveDir", "comment", "priority"] as const)
        if (patch[k] !== undefined) (p as unknown as Record<string, unknown>)[k] = patch[k];
      emit("grabber");
      return clone(p);
    },
    async packageList() {
      return clone(packages.filter((p) => p.stage === "downloads"));
    },
    async limitsGet() {
      return clone(limits);
    },
    async limitsSet(patch) {
      if (patch.maxParallel !== undefined && (patch.maxParallel < 1 || patch.maxParallel > 20))
        fail("Downloads at once must be between 1 and 20.");
      if (patch.speedLimitOn === true && !(patch.speedLimitBps !== undefined && patch.speedLimitBps >= 1024))
        fail("Set a speed limit of at least 1 KB/s.");
      const next = { ...limits };
      if (patch.speedLimitOn === false) next.speedLimitBps = null;
      if (patch.speedLimitOn === true) next.speedLimitBps = patch.speedLimitBps!;
      if (patch.maxParallel !== undefined) next.maxParallel = patch.maxParallel;
      if (patch.connectionsPerDownload !== undefined) next.connectionsPerDownload = patch.connectionsPerDownload;
      limits = next;
      emit("queue");
      return clone(limits);
    },
    async queueStatus() {
      const queued = downloads
        .map((d, i) => ({ d, i }))
        .filter(({ d }) => d.status === "queued")
        .sort((x, y) => y.d.priority - x.d.priority || x.i - y.i)
        .map(({ d }) => d.id);
      return { running: live.size, maxParallel: limits.maxParallel, queued };
    },
    async setPriority(ids, priority) {
      const hit = ids.map(find).filter((d): d is T.Download => !!d);
      hit.forEach((d) => (d.priority = priority));
      emit("queue");
      hit.forEach(emitState);
    },

    async archiveList() {
      return clone(archives);
    },
    async archiveExtractNow(packageId) {
      if (!archives.some((s) => s.packageId === packageId))
        fail("No archives to unpack in this package (or they're already done).");
      return 1;
    },
    async archiveRetry(aid, password) {
      const s = archives.find((x) => x.id === aid);
      if (!s) return;
      // As with the real core, a wrong password is refused before the list is read again.
      if (password !== passwords.find((p) => p.id === "pw-1")?.value) {
        setTimeout(() => emit("archives"), 0);
        return;
      }
      s.status = "extracting";
      s.progress = 0;
      s.error = null;
      emit("archives");
      const step = () => {
        s.progress = Math.min(1, s.progress + 0.25);
        if (s.progress >= 1) {
          s.status = "done";
          s.extractedTo = `${ROOT}\\Video\\Course videos`;
        }
        emit("archives");
        if (s.status === "extracting") setTimeout(step, 300);
      };
      setTimeout(step, 300);
    },
    async passwordsList() {
      return passwordList();
    },
    async passwordReveal(pid) {
      return passwords.find((p) => p.id === pid)?.value ?? "";
    },
    async passwordAdd(value) {
      if (passwords.some((p) => p.value === value)) fail("That password is already in the list.");
      passwords = [...passwords, { id: id("pw-"), value, hits: 0, lastUsedAt: null }];
      return passwordList();
    },
    async passwordRemove(pid) {
      passwords = passwords.filter((p) => p.id !== pid);
      return passwordList();
    },
    async rulesList(kind) {
      return clone(rules.filter((r) => !kind || r.kind === kind));
    },
    async ruleSave(rule) {
      if (!rule.name.trim()) fail("Give the rule a name (up to 80 characters).");
      if (rule.conditions.length === 0) fail("Add at least one condition.");
      const blank = rule.conditions.findIndex((c) => !c.value.trim());
      if (blank >= 0) fail(`Condition ${blank + 1}: type a value to compare with`);
      const saved = { ...clone(rule), id: rule.id || id("r-") };
      const i = rules.findIndex((r) => r.id === saved.id);
      rules = i >= 0 ? rules.map((r, j) => (j === i ? saved : r)) : [...rules, saved];
      emit("grabber");
      return clone(rules.filter((r) => r.kind === rule.kind));
    },
    async ruleDelete(rid) {
      rules = rules.filter((r) => r.id !== rid);
      emit("grabber");
    },
    async rulesReorder(ids) {
      rules.forEach((r) => {
        const i = ids.indexOf(r.id);
        if (i >= 0) r.sortOrder = i;
      });
      rules.sort((x, y) => x.sortOrder - y.sortOrder);
    },
    async ruleTest(rule, url) {
      const name = lastSegment(url);
      const conditions = rule.conditions.map((c) => {
        if (c.field === "name") return wildcard(c.value).test(name);
        if (c.field === "host") return url.includes(c.value.replace("*.", ""));
        return true;
      });
      const matches = conditions.every(Boolean);
      return {
        matches,
        conditions,
        needsSize: rule.conditions.some((c) => c.field === "size"),
        package: matches ? rule.actions.package : null,
        folder: matches ? rule.actions.folder : null,
      };
    },
    async watchList() {
      return clone(watches);
    },
    async watchAdd(path) {
      if (watches.some((w) => w.path === path)) fail("That folder is already watched.");
      watches = [...watches, { id: id("w-"), path, enabled: true }];
      return clone(watches);
    },
    async watchRemove(wid) {
      watches = watches.filter((w) => w.id !== wid);
      return clone(watches);
    },

    async accountsList() {
      return clone(accounts);
    },
    async accountSave(input) {
      const site = input.host
        .trim()
        .toLowerCase()
        .replace(/^https?:\/\//, "")
        .split(/[/:?#]/)[0]
        .replace(/^\*\./, "");
      if (!site.includes(".")) fail("Type the site's address, like files.example.com.");
      const old = accounts.find((x) => x.id === input.id);
      if (input.authKind === "basic") {
        if (!input.username.trim()) fail("Type the user name (no colons).");
        if (!input.password && old?.authKind !== "basic") fail("Type the password.");
      } else if (!input.cookies && old?.authKind !== "cookies") {
        fail("Paste the cookies, or send them from the browser extension.");
      }
      const acc: T.SiteAccount = {
        id: old?.id ?? id("a-"),
        host: site,
        username: input.authKind === "basic" ? input.username.trim() : "",
        authKind: input.authKind as T.SiteAccount["authKind"],
        status: "unchecked",
        validUntil: input.authKind === "cookies" ? Date.now() + 30 * 24 * hour : null,
        enabled: input.enabled,
        lastCheckedAt: null,
        lastError: null,
        checkUrl: input.checkUrl ?? null,
        hasSecret: true,
        createdAt: old?.createdAt ?? Date.now(),
      };
      accounts = old ? accounts.map((x) => (x.id === old.id ? acc : x)) : [...accounts, acc];
      return clone(accounts);
    },
    async accountSetEnabled(aid, enabled) {
      accounts = accounts.map((x) => (x.id === aid ? { ...x, enabled } : x));
      return clone(accounts);
    },
    async accountDelete(aid) {
      accounts = accounts.filter((x) => x.id !== aid);
      return clone(accounts);
    },
    async accountCheck(aid) {
      const acc = accounts.find((x) => x.id === aid) ?? fail("Not found.", "not_found");
      acc.status = "checking";
      emit("account", clone(acc));
      await wait(700);
      acc.status = acc.username === "alex.tester" ? "invalid" : "valid";
      acc.lastCheckedAt = Date.now();
      emit("account", clone(acc));
      return clone(acc);
    },
    ...remote.api,
    async scheduleGet() {
      return scheduleState();
    },
    async scheduleSave(next) {
      if (next.stopMinute !== null && next.stopMinute === next.startMinute)
        fail("The stop time can't be the same as the start time.");
      if (next.enabled && (next.weekdays & 127) === 0) fail("Pick at least one day.");
      if (next.retryDelayMin < 1 || next.retryDelayMin > 1440) fail("Wait between 1 and 1440 minutes before retrying.");
      if (next.retryLimit < 1 || next.retryLimit > 100) fail("Retry between 1 and 100 times.");
      schedule = clone(next);
      return scheduleChanged();
    },
    async scheduleStart() {
      const todo = downloads.filter((d) => ["paused", "queued", "error"].includes(d.status));
      if (todo.length === 0) fail("Nothing to download: every download in the list is finished.");
      todo.forEach((d) => run(d.id));
      queueRun = todo.length;
      return scheduleChanged();
    },
    async scheduleStop() {
      queueRun = null;
      pendingAction = null;
      return scheduleChanged();
    },
    async scheduleCancelAction() {
      pendingAction = null;
      return scheduleChanged();
    },
    async proxyGet() {
      return clone(proxy);
    },
    async proxySave(input) {
      let url = input.url;
      if (input.mode === "manual") {
        url = url.trim();
        url = checked(() => checkedProxyUrl(url));
      }
      proxy = {
        mode: input.mode as T.ProxyView["mode"],
        url,
        username: input.username,
        bypass: input.bypass.map((b) => b.trim().toLowerCase()).filter(Boolean),
        hasPassword: input.password === null || input.password === undefined ? proxy.hasPassword : input.password !== "",
      };
      return clone(proxy);
    },
    async proxyTest(url) {
      let host: string;
      try {
        host = new URL(url || "https://www.example.com/").host;
      } catch {
        return fail("That doesn't look like a link.", "invalid_url");
      }
      return `Works: ${host} answered 200.`;
    },
    async updateCheck() {
      const offered = params.get("update") === "1";
      return {
        configured: true,
        current: "0.1.0",
        version: offered ? "0.2.0" : null,
        notes: offered ? "Scheduler, proxy support and a tray icon.\nFixes a crash when a server sends no file name." : null,
        date: offered ? "2026-11-20" : null,
      };
    },
    async updateInstall() {
      fail("Updates install in the desktop app.");
    },
    async trayStatus() {
      return { shown: trayShown };
    },

    async pickFolder(defaultPath) {
      return defaultPath || ROOT;
    },
    async openUrl() {},

    onProgress: on("progress"),
    onState: on("state"),
    onCatch: on("catch"),
    onLinks: on("links"),
    onGrabber: on("grabber"),
    onGrabberChecked: noop, // the simulated core checks nothing
    onQueue: on("queue"),
    onClipboard: on("clipboard"),
    onArchives: on("archives"),
    onSchedule: on("schedule"),
    onArchiveProgress: noop,
    onAccount: on("account"),
    onAccountImported: noop,
    onUpdate: noop,
    onToast: noop,
    onTray: on("tray"),
  };

  const hooks = {
    ...remote.hooks,
    catchDownload(withRefresh = false) {
      const catchId = `catch-${++seq}`;
      const stale = withRefresh ? downloads.find((d) => d.status === "needs_refresh") : undefined;
      let r: T.ProbeResult;
      if (stale) {
        const url = `https://${HOST}/fresh/${encodeURIComponent(stale.fileName)}?sig=SIGNATURE`;
        r = probeFor(url, stale.fileName, stale.sizeBytes);
        r.refreshCandidate = clone(stale);
      } else {
        r = probeFor("https://downloads.example.com/editor-setup-4.2.exe", "editor-setup-4.2.exe", 184 * MB);
      }
      catches.set(catchId, r.url);
      r.mimeType = "application/octet-stream";
      r.catchId = catchId;
      r.pageUrl = "https://www.example.com/downloads";
      emit("catch", r);
      return catchId;
    },
    async clipboard() {
      const result = await grabber.grabberAddText({
        text: `https://${HOST}/copied-1.zip https://${HOST}/copied-2.zip`,
        source: "clipboard",
      });
      const created = packages[packages.length - 1];
      emit("clipboard", { added: result.added, packageIds: result.packages ? [created.id] : [] } satisfies T.ClipboardFound);
    },
    // Lets a running download finish at its next tick.
    finish(fileName: string) {
      const d = downloads.find((x) => x.fileName === fileName);
      const l = d && live.get(d.id);
      for (const s of l?.segs ?? []) s.done = s.end - s.start + 1;
    },
    // The desktop's panel going or coming back.
    setTray(shown: boolean) {
      trayShown = shown;
      emit("tray", { shown } satisfies T.TrayStatus);
    },
    // How many browser catches the simulated core still holds (tests see discards through it).
    pendingCatches() {
      return catches.size;
    },
    // The course page's eight links, or `count` archive parts of it; `page` names another page of the site.
    catchLinks(count = 0, page = "materials") {
      const names = count
        ? Array.from({ length: count }, (_, i) => `part-${i + 1}.zip`)
        : [
            "chapter-01.pdf",
            "chapter-02.pdf",
            "chapter-03.pdf",
            "slides.pptx",
            "dataset.csv",
            "lecture-01.mp4",
            "lecture-02.mp4",
            "notes.txt",
          ];
      const links = names.map((fileName) => {
        const catchId = `catch-${++seq}`;
        const url = `https://course.example.edu/${page}/${fileName}`;
        catches.set(catchId, url);
        return { catchId, url, fileName, text: fileName.replace(/[-.]/g, " "), extension: fileName.split(".").pop()! };
      });
      emit("links", { pageUrl: `https://course.example.edu/${page}/`, links } satisfies T.LinksEvent);
    },
  };
  (window as unknown as { __fake: typeof hooks }).__fake = hooks;
  return a;
}
