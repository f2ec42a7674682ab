// The simulated core's downloads: adding, probing and numbering names, the list and its pages,
// running downloads that tick every 250 ms with segmented progress, the browser's catches, and
// the limits and queue that decide what runs. Each part below is one of these; fakeDownloads
// puts them together. As in the core, a removal sends no event: the page reads the rows it
// touched.
import type { Api } from "../lib/api";
import type * as T from "../lib/types";
import { clone, fail, FREE, HOST, httpUrl, MB, rand, records, ROOT, wait, type FakeCore } from "./core";
import { lastSegment } from "./fakeGrabber";

export function fakeDownloads(core: FakeCore) {
  const running = runningDownloads(core);
  const catches = browserCatches(core);
  const queue = limitsAndQueue(core, running.live);
  const api = {
    ...adding(core, running, catches),
    ...controls(core, running),
    ...listReads(core, running.live, running.segsFor),
    ...queue,
  } satisfies Partial<Api>;
  const hooks = { ...catches.hooks, finish: running.finish };
  return { api, hooks, run: running.run };
}

// ---- running downloads: started, ticking, paused ----

function runningDownloads(core: FakeCore) {
  const { downloads, emit, find, emitState } = core;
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
      retry: null,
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

  // Lets a running download finish at its next tick.
  const finish = (fileName: string) => {
    const d = downloads.find((x) => x.fileName === fileName);
    const l = d && live.get(d.id);
    for (const s of l?.segs ?? []) s.done = s.end - s.start + 1;
  };

  return { live, segsFor, stop, run, pauseOne, finish };
}

type Running = ReturnType<typeof runningDownloads>;

// ---- the browser's catches: what a click in the browser hands over, until added or discarded ----

function browserCatches(core: FakeCore) {
  const { id, downloads, catFor, emit } = core;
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

  const hooks = {
    catchDownload(withRefresh = false) {
      const catchId = id("catch-");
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
        const catchId = id("catch-");
        const url = `https://course.example.edu/${page}/${fileName}`;
        catches.set(catchId, url);
        const dupOfDownloadId = downloads.find((d) => d.url === url)?.id ?? null;
        const text = fileName.replace(/[-.]/g, " ");
        return { catchId, url, fileName, text, extension: fileName.split(".").pop()!, dupOfDownloadId };
      });
      const pageUrl = `https://course.example.edu/${page}/`;
      emit("links", { pageUrl, links, refused: 0, waitLimit: 10000 } satisfies T.LinksEvent);
    },
  };
  return { catches, probeFor, hooks };
}

// ---- adding: probing a link, numbering a name, adding one download or a page's links ----

function adding(core: FakeCore, { run, stop }: Running, { catches, probeFor }: ReturnType<typeof browserCatches>) {
  const { downloads, makeDownload, catFor, find, emitState } = core;
  const history: string[] = [`https://${HOST}/dataset-2026-q4.zip`];
  // As the core numbers a new download's name: report.pdf, report (2).pdf, ...
  const freeName = (name: string, dir: string): string => {
    const taken = (n: string) =>
      downloads.some((d) => d.saveDir === dir && d.fileName.toLowerCase() === n.toLowerCase());
    const dot = name.lastIndexOf(".");
    const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
    let n = name;
    for (let i = 2; taken(n); i++) n = `${stem} (${i})${ext}`;
    return n;
  };

  const api = {
    async freeName(fileName, saveDir) {
      const free = freeName(fileName, saveDir);
      return { fileName: free, taken: free !== fileName };
    },
    async probe(url) {
      await wait(500);
      const u = httpUrl(url);
      if (!u) fail("That doesn't look like a link.", "invalid_url");
      if (u!.pathname.includes("expired"))
        fail("The link has expired or needs a login (server answered 403).", "needs_refresh");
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
        await api.add({ url, fileName: name, saveDir: l.fileName ? catFor(name).defaultDir : ROOT, startNow });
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
    async urlHistory() {
      return history.slice(0, 20);
    },
  } satisfies Partial<Api>;
  return api;
}

// ---- a person's controls: start, pause, remove, edit, open ----

function controls(core: FakeCore, { live, run, stop, pauseOne }: Running) {
  const { downloads, find, emitState } = core;
  return {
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
    async openFile() {},
    async revealFile() {},
    async popOutProgress() {},
  } satisfies Partial<Api>;
}

// ---- the list as the page reads it: whole, by pages in list order, by ids, one with its parts ----

function listReads(core: FakeCore, live: Running["live"], segsFor: Running["segsFor"]) {
  const { downloads, newestFirst, find } = core;
  return {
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
  } satisfies Partial<Api>;
}

// ---- the limits and the queue that decide what runs ----

function limitsAndQueue(core: FakeCore, live: Running["live"]) {
  const { has, downloads, emit, find, emitState } = core;
  let limits: T.Limits = { speedLimitBps: has("limited") ? 2097152 : null, maxParallel: 3, connectionsPerDownload: 8 };
  return {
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
  } satisfies Partial<Api>;
}
