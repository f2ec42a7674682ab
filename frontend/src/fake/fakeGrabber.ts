// The simulated core's link grabber: text into packages of links that settle from "checking"
// after a short while, the grabber's state with its views and hidden links, and confirmation
// into downloads. Confirmation follows the core: a link taken with its whole package is left
// out when it is offline, in the list already, on disk or hidden by a filter; a package that
// keeps some links waiting is copied for the confirmed ones; names are made free per folder.
import type { Api } from "../lib/api";
import type * as T from "../lib/types";
import { findLinks } from "../lib/links";

export interface GrabberHost {
  root: string;
  host: string;
  id(prefix: string): string;
  seq(): number;
  packages: T.Package[];
  makePackage(name: string, saveDir: string, stage: T.Package["stage"], autoFolder?: boolean): T.Package;
  downloads: T.Download[];
  makeDownload(fields: Partial<T.Download> & { fileName: string; url: string }): T.Download;
  catFor(name: string): T.Category;
  rules(): T.Rule[];
  run(downloadId: string): void;
  emitState(d: T.Download): void;
  emitGrabber(added?: T.GrabberChanged): void;
  fail(message: string, code?: string): never;
}

export type GrabberMethods = Pick<
  Api,
  | "grabberAddText"
  | "grabberList"
  | "grabberListByIds"
  | "grabberConfirm"
  | "grabberRemove"
  | "grabberClear"
  | "restoreHidden"
  | "scanPage"
>;

const MB = 1048576;
const GB = 1073741824;
const VARIOUS = /^Various files \(\d+\)$/;
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
const rand = (lo: number, hi: number) => lo + Math.random() * (hi - lo);
const clone = <V>(v: V): V => structuredClone(v);

export function lastSegment(url: string): string {
  try {
    return decodeURIComponent(new URL(url).pathname.split("/").pop() ?? "");
  } catch {
    return "";
  }
}

/** `name`, or "stem (n).ext" with the smallest n from 2 that no name in `taken` (lower case) has. */
export function freeName(name: string, taken: Set<string>): string {
  if (!taken.has(name.toLowerCase())) return name;
  const dot = name.lastIndexOf(".");
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  for (let n = 2; ; n++) {
    const candidate = `${stem} (${n})${ext}`;
    if (!taken.has(candidate.toLowerCase())) return candidate;
  }
}

export function fakeGrabber(h: GrabberHost, seed: { grabber: boolean; duplicateOf: string | null }): GrabberMethods {
  const grabbed: T.GrabbedLink[] = [];
  const grab = (pkg: T.Package, name: string, size: number | null, extra: Partial<T.GrabbedLink> = {}) => {
    const g: T.GrabbedLink = {
      id: h.id("g-"),
      packageId: pkg.id,
      url: `https://${h.host}/${encodeURIComponent(name)}`,
      name,
      sizeBytes: size === null ? null : Math.round(size),
      host: h.host,
      availability: "online",
      error: null,
      dupOfDownloadId: null,
      enabled: true,
      sortOrder: h.seq(),
      createdAt: Date.now(),
      pageUrl: null,
      hiddenBy: null,
      filterExempt: false,
      onDisk: null,
      resumable: true,
      viewIds: /part[12]\./.test(name) ? ["r-view"] : [],
      ...extra,
    };
    grabbed.push(g);
    return g;
  };

  if (seed.grabber) {
    const root = h.root;
    const show = h.makePackage("Show.S01", `${root}\\Compressed\\Show.S01`, "grabber");
    for (let i = 1; i <= 4; i++) grab(show, `Show.S01.part${i}.rar`, 1.9 * GB);
    const various = h.makePackage("Various files (5)", root, "grabber", true);
    grab(various, "handbook.pdf", 4.2 * MB);
    grab(various, "dataset-2026-q3.zip", 3.88 * GB, { dupOfDownloadId: seed.duplicateOf });
    grab(various, "installer-2.1.msi", 64 * MB, { onDisk: `${root}\\Programs\\installer-2.1.msi` });
    grab(various, "talk-recording.mp4", null, { availability: "checking", resumable: null });
    grab(various, "old-release.zip", null, { availability: "offline", error: "not found on the server" });
    grab(various, "mirror-2.iso", null, { availability: "temp_unavailable", error: "The server answered 503." });
    grab(various, "thumb-01.jpg", 9216, { hiddenBy: "r-filter" });
    grab(various, "thumb-02.jpg", 12288, { hiddenBy: "r-filter" });
  }

  // "Various files (n)" packages carry the number of links (or downloads) they hold.
  const recountVarious = () => {
    for (const p of h.packages) {
      if (!VARIOUS.test(p.name)) continue;
      const n =
        p.stage === "grabber"
          ? grabbed.filter((g) => g.packageId === p.id).length
          : h.downloads.filter((d) => d.packageId === p.id).length;
      p.name = `Various files (${n})`;
    }
  };

  const settle = (g: T.GrabbedLink) =>
    setTimeout(
      () => {
        if (!grabbed.includes(g)) return;
        if (/gone|404/.test(g.url)) {
          g.availability = "offline";
          g.error = "not found on the server";
        } else {
          g.availability = "online";
          g.resumable = true;
          g.sizeBytes = Math.round(rand(5, 905) * MB);
        }
        h.emitGrabber();
      },
      rand(400, 1900),
    );

  const grabberAddText = async (input: T.GrabberAddInput): Promise<T.GrabberAddResult> => {
    await wait(150);
    const links = findLinks(input.text);
    if (links.length === 0) h.fail("No links found. Links start with http://, https:// or ftp://");
    const fresh = links.filter((l) => !grabbed.some((g) => g.url === l));
    const result = {
      added: fresh.length,
      packages: 0,
      alreadyWaiting: links.length - fresh.length,
      alreadyDownloaded: 0,
    };
    if (fresh.length === 0) return result;
    const name = input.packageName?.trim()
      ? input.packageName.trim()
      : fresh.length === 1
        ? lastSegment(fresh[0]) || "download"
        : `Various files (${fresh.length})`;
    const pkg = h.makePackage(name, input.saveDir || h.root, "grabber", !input.saveDir);
    const src = input.source ?? "paste";
    pkg.source = (["paste", "clipboard", "folder", "remote", "crawl"].includes(src) ? src : "paste") as T.PackageSource;
    result.packages = 1;
    for (const url of fresh) {
      let host = "";
      try {
        host = new URL(url).host;
      } catch {
        /* keep empty */
      }
      // A link the download list holds already waits marked, like the core marks it.
      const dup = h.downloads.find((d) => d.url === url)?.id ?? null;
      if (dup) result.alreadyDownloaded++;
      const g = grab(pkg, lastSegment(url.split(/[?#]/)[0]) || "download", null, {
        url,
        host,
        availability: "checking",
        resumable: null,
        dupOfDownloadId: dup,
        viewIds: [],
      });
      settle(g);
    }
    h.emitGrabber({ packageIds: [pkg.id], linkIds: [] });
    return result;
  };

  const methods: GrabberMethods = {
    grabberAddText,
    async grabberList() {
      const pk = h.packages.filter((p) => p.stage === "grabber" && grabbed.some((g) => g.packageId === p.id));
      const order = new Map(pk.map((p, i) => [p.id, i]));
      const links = grabbed
        .filter((g) => order.has(g.packageId))
        .sort((x, y) => order.get(x.packageId)! - order.get(y.packageId)! || x.sortOrder - y.sortOrder);
      const views = h
        .rules()
        .filter((r) => r.kind === "view" && r.enabled)
        .map((r) => ({
          id: r.id,
          name: r.name,
          count: links.filter((g) => g.viewIds.includes(r.id) && !g.hiddenBy).length,
        }));
      return clone({ packages: pk, links, views, hidden: links.filter((g) => g.hiddenBy).length });
    },
    async grabberListByIds(packageIds, linkIds) {
      const { packages, links } = await methods.grabberList();
      const wanted = new Set(packages.filter((p) => packageIds.includes(p.id)).map((p) => p.id));
      return {
        packages: packages.filter((p) => wanted.has(p.id)),
        links: links.filter((g) => wanted.has(g.packageId) || linkIds.includes(g.id)),
      };
    },
    async grabberConfirm(packageIds, linkIds, start) {
      const taken = grabbed.filter(
        (g) =>
          linkIds.includes(g.id) ||
          (packageIds.includes(g.packageId) &&
            g.availability !== "offline" &&
            !g.dupOfDownloadId &&
            !g.onDisk &&
            !g.hiddenBy),
      );
      if (taken.length === 0)
        h.fail("Nothing to add: the selected links are offline, already in your list, or already on disk.");
      // Each package moves whole when all its links go; otherwise its confirmed links go to a copy.
      const target = new Map<string, T.Package>();
      for (const g of taken) {
        if (target.has(g.packageId)) continue;
        const pkg = h.packages.find((p) => p.id === g.packageId)!;
        const all = grabbed.filter((x) => x.packageId === pkg.id).every((x) => taken.includes(x));
        if (all) {
          pkg.stage = "downloads";
          target.set(pkg.id, pkg);
        } else {
          const copy = h.makePackage(pkg.name, pkg.saveDir, "downloads", pkg.autoFolder);
          Object.assign(copy, { comment: pkg.comment, priority: pkg.priority, source: pkg.source });
          target.set(pkg.id, copy);
        }
      }
      const picked = new Map<string, Set<string>>();
      const made: T.Download[] = [];
      for (const g of taken) {
        const pkg = target.get(g.packageId)!;
        const folder = pkg.autoFolder ? h.catFor(g.name).defaultDir : pkg.saveDir;
        const key = folder.toLowerCase();
        if (!picked.has(key))
          picked.set(
            key,
            new Set(h.downloads.filter((d) => d.saveDir.toLowerCase() === key).map((d) => d.fileName.toLowerCase())),
          );
        const names = picked.get(key)!;
        const fileName = freeName(g.name, names);
        names.add(fileName.toLowerCase());
        made.push(
          h.makeDownload({
            fileName,
            url: g.url,
            sizeBytes: g.sizeBytes,
            resumable: g.resumable,
            saveDir: folder,
            packageId: pkg.id,
            status: "paused",
          }),
        );
        grabbed.splice(grabbed.indexOf(g), 1);
      }
      recountVarious();
      h.emitGrabber();
      for (const d of made) {
        if (start) h.run(d.id);
        else h.emitState(d);
      }
      return made.map((d) => d.id);
    },
    async grabberRemove(linkIds, packageIds) {
      const grabberStage = new Set(h.packages.filter((p) => p.stage === "grabber").map((p) => p.id));
      for (let i = grabbed.length - 1; i >= 0; i--) {
        const g = grabbed[i];
        if (linkIds.includes(g.id) || (packageIds.includes(g.packageId) && grabberStage.has(g.packageId)))
          grabbed.splice(i, 1);
      }
      recountVarious();
      h.emitGrabber();
    },
    async grabberClear() {
      grabbed.length = 0;
      h.emitGrabber();
    },
    async restoreHidden(linkIds) {
      let n = 0;
      for (const g of grabbed)
        if (g.hiddenBy && (linkIds.length === 0 || linkIds.includes(g.id))) {
          g.hiddenBy = null;
          g.filterExempt = true;
          n++;
        }
      h.emitGrabber();
      return n;
    },
    async scanPage(url) {
      await wait(600);
      const names = ["slides-week1.pdf", "lecture-01.mp4", "lecture-02.mp4", "dataset.csv"];
      const links = names.map((n) => new URL(n, url).href);
      const added = await grabberAddText({ text: links.join("\n"), packageName: "Course materials", source: "crawl" });
      return { scan: { page: url, title: "Course materials", links, pagesSkipped: 7 }, added };
    },
  };
  return methods;
}
