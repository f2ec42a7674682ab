// What the Link Grabber shows of the core's state: the links left after the filters and the
// active view chips, grouped under their packages (with the download list's grouping), the
// counts of the status line, and the selection an action is given. One model holds the state
// as loaded and patched; the rest are pure functions, so the view stays a thin layer over them.
import {
  CircleCheck,
  CircleExclamationPoint,
  Clock,
  LoaderCircle,
  TriangleExclamationPoint,
  type LucideIcon,
} from "lucide-react";
import { formatBytes, plural } from "../../lib/format";
import { Grouping, placeFor, type GroupedRow } from "../../lib/grouping";
import type { Availability, GrabbedLink, GrabberRows, GrabberState, Package } from "../../lib/types";
import type { StatusTone } from "../../ui/Status";

export const AVAIL: Record<Availability, { label: string; tone: StatusTone; icon: LucideIcon; spin?: boolean }> = {
  unknown: { label: "Waiting to check", tone: "muted", icon: Clock },
  checking: { label: "Checking", tone: "accent", icon: LoaderCircle, spin: true },
  online: { label: "Online", tone: "success", icon: CircleCheck },
  offline: { label: "Offline", tone: "danger", icon: CircleExclamationPoint },
  temp_unavailable: { label: "Try again later", tone: "warning", icon: TriangleExclamationPoint },
};

export interface GrabberSelection {
  packageIds: string[];
  linkIds: string[];
}

export type GrabberRow = GroupedRow<GrabbedLink, Package>;

const pending = (l: GrabbedLink) => l.availability === "unknown" || l.availability === "checking";

/** Left after the filters and, while any chip is active, matching at least one chip. */
const shownLink = (l: GrabbedLink, chips: ReadonlySet<string>) =>
  !l.hiddenBy && (chips.size === 0 || l.viewIds.some((v) => chips.has(v)));

const sameViews = (a: string[], b: string[]) => a.length === b.length && a.every((v, i) => v === b[i]);
const setKey = (s: ReadonlySet<string>) => [...s].sort().join("\n");
const notAfter = (a: Package, b: Package) => a.sortOrder <= b.sortOrder;

/** What goes into the grabber's model: a whole load, rows read by id, or rows a check stored. */
export type GrabberChange = { whole: GrabberState } | { rows: GrabberRows } | { checked: readonly GrabbedLink[] };

/**
 * The grabber as the page holds it: the core's state (packages in their order, links in the
 * order they came), the counts of the views, the hidden links and the status line, and the
 * rows shown under the chips and collapsed packages last asked for. Only `put` changes it, at
 * the cost of the links it names: a checked link that stays shown, hidden or in its package
 * takes its place in the rows shown; other changes make the rows again from each package's
 * shown links, of which only the packages touched are looked at again.
 */
export class GrabberList implements GrabberState {
  /** Raised by every change. */
  version = 0;
  /** A whole state came in. */
  loaded = false;
  packages: Package[] = [];
  links: GrabbedLink[] = [];
  views: GrabberState["views"] = [];
  hidden = 0;
  /** What the status line counts, over every link that is not hidden. */
  totals = { shown: 0, online: 0, offline: 0, pending: 0 };

  private readonly at = new Map<string, number>();
  private readonly byPackage = new Map<string, Package>();
  // Each package's links in order, and the shown ones under the chips `chips`.
  private readonly linksOf = new Map<string, GrabbedLink[]>();
  private readonly shownOf = new Map<string, GrabbedLink[]>();
  private chips = "";
  private shown: { key: string; rows: Grouping<GrabbedLink, Package>; itemAt: Map<string, number> } | null = null;
  private readonly listeners = new Set<() => void>();

  static of(state: GrabberState): GrabberList {
    const m = new GrabberList();
    m.put({ whole: state });
    return m;
  }

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };

  /** Whether it holds the link (a check replaces only the links held). */
  holds(id: string): boolean {
    return this.at.has(id);
  }

  put(c: GrabberChange): void {
    if ("whole" in c) this.load(c.whole);
    else if ("rows" in c) {
      if (c.rows.packages.length === 0 && c.rows.links.length === 0) return;
      this.add(c.rows);
    } else if (!this.check(c.checked)) return;
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  /** The rows shown under `chips` and `collapsed` packages: packages in their order with their
   *  shown links, those without any left out. */
  rows(chips: ReadonlySet<string>, collapsed: ReadonlySet<string>): Grouping<GrabbedLink, Package> {
    const c = setKey(chips);
    const key = `${c}\t${setKey(collapsed)}`;
    if (this.shown?.key === key) return this.shown.rows;
    if (c !== this.chips) {
      this.shownOf.clear();
      this.chips = c;
    }
    const items: GrabbedLink[] = [];
    for (const p of this.packages) {
      let of = this.shownOf.get(p.id);
      if (!of) this.shownOf.set(p.id, (of = (this.linksOf.get(p.id) ?? []).filter((l) => shownLink(l, chips))));
      for (const l of of) items.push(l);
    }
    const itemAt = new Map<string, number>();
    items.forEach((l, j) => itemAt.set(l.id, j));
    const rows = new Grouping(items, {
      keyOf: (l) => l.id,
      groupOf: (l) => l.packageId,
      pkgOf: (id) => this.byPackage.get(id)!,
      collapsed,
      find: (id) => itemAt.get(id) ?? -1,
    });
    this.shown = { key, rows, itemAt };
    return rows;
  }

  private load(state: GrabberState): void {
    this.loaded = true;
    this.packages = state.packages.slice();
    this.links = [];
    this.totals = { shown: 0, online: 0, offline: 0, pending: 0 };
    this.at.clear();
    this.byPackage.clear();
    this.linksOf.clear();
    this.shownOf.clear();
    this.shown = null;
    for (const p of this.packages) this.byPackage.set(p.id, p);
    for (const l of state.links) this.append(l, null);
    // The counts of the views and of the hidden links come with the state.
    this.views = state.views;
    this.hidden = state.hidden;
  }

  private append(l: GrabbedLink, views: Map<string, number> | null): void {
    this.at.set(l.id, this.links.push(l) - 1);
    const of = this.linksOf.get(l.packageId);
    if (of) of.push(l);
    else this.linksOf.set(l.packageId, [l]);
    this.count(l, 1, views);
  }

  private count(l: GrabbedLink, sign: 1 | -1, views: Map<string, number> | null): void {
    if (l.hiddenBy) {
      this.hidden += sign;
      return;
    }
    const t = this.totals;
    t.shown += sign;
    if (l.availability === "online") t.online += sign;
    else if (l.availability === "offline") t.offline += sign;
    else if (pending(l)) t.pending += sign;
    if (views)
      for (const v of l.viewIds) {
        const n = views.get(v);
        if (n !== undefined) views.set(v, n + sign);
      }
  }

  // A link held replaced by `fresh`: among the links, its package's links and the counts.
  private replace(i: number, fresh: GrabbedLink, views: Map<string, number>): GrabbedLink {
    const old = this.links[i];
    this.count(old, -1, views);
    this.links[i] = fresh;
    this.count(fresh, 1, views);
    const from = this.linksOf.get(old.packageId)!;
    if (old.packageId === fresh.packageId) from[from.indexOf(old)] = fresh;
    else {
      from.splice(from.indexOf(old), 1);
      const to = this.linksOf.get(fresh.packageId);
      if (to) to.push(fresh);
      else this.linksOf.set(fresh.packageId, [fresh]);
    }
    return old;
  }

  private viewCounts(): Map<string, number> {
    return new Map(this.views.map((v) => [v.id, v.count]));
  }

  private setViews(counts: Map<string, number>): void {
    this.views = this.views.map((v) => (counts.get(v.id) === v.count ? v : { ...v, count: counts.get(v.id)! }));
  }

  // Rows a check stored: those of links held replace them; false when it held none.
  private check(links: readonly GrabbedLink[]): boolean {
    const views = this.viewCounts();
    const inPlace: [number, GrabbedLink][] = [];
    let any = false;
    for (const fresh of links) {
      const i = this.at.get(fresh.id);
      if (i === undefined) continue;
      any = true;
      const old = this.replace(i, fresh, views);
      const moved =
        !old.hiddenBy !== !fresh.hiddenBy ||
        old.packageId !== fresh.packageId ||
        (this.chips !== "" && !sameViews(old.viewIds, fresh.viewIds));
      if (moved) {
        this.shownOf.delete(old.packageId);
        this.shownOf.delete(fresh.packageId);
        this.shown = null;
      } else {
        const of = this.shownOf.get(fresh.packageId);
        const k = of ? of.indexOf(old) : -1;
        if (k >= 0) of![k] = fresh;
        const j = this.shown?.itemAt.get(fresh.id);
        if (j !== undefined) inPlace.push([j, fresh]);
      }
    }
    if (!any) return false;
    this.setViews(views);
    this.shown?.rows.replace(inPlace);
    return true;
  }

  // Rows read by id: a package or link held replaced, a new one added (packages in their sort
  // order, links after those held).
  private add(rows: GrabberRows): void {
    for (const p of rows.packages) {
      const at = this.byPackage.has(p.id) ? this.packages.findIndex((x) => x.id === p.id) : -1;
      if (at >= 0) this.packages[at] = p;
      else this.packages.splice(placeFor(this.packages, p, notAfter), 0, p);
      this.byPackage.set(p.id, p);
    }
    const views = this.viewCounts();
    for (const fresh of rows.links) {
      const i = this.at.get(fresh.id);
      if (i !== undefined) this.shownOf.delete(this.replace(i, fresh, views).packageId);
      else this.append(fresh, views);
      this.shownOf.delete(fresh.packageId);
    }
    this.setViews(views);
    this.shown = null;
  }
}

/** Whether only the empty state shows: nothing loaded, or nothing waiting and nothing hidden. */
export function isEmpty(state: GrabberList | null): boolean {
  return !state?.loaded || (state.totals.shown === 0 && state.hidden === 0);
}

/** "{links} link{s} in {packages} package{s} · {online} online[ · {offline} offline][ · checking {pending}]" */
export function statusLine(state: GrabberList, shownPackages: number): string {
  const { shown, online, offline, pending: waiting } = state.totals;
  let s = `${shown} link${plural(shown)} in ${shownPackages} package${plural(shownPackages)} · ${online} online`;
  if (offline) s += ` · ${offline} offline`;
  if (waiting) s += ` · checking ${waiting}`;
  return s;
}

export function packageSize(links: GrabbedLink[]): string {
  const sum = links.reduce((a, l) => a + (l.sizeBytes ?? 0), 0);
  if (sum === 0) return "—";
  return formatBytes(sum) + (links.some((l) => l.sizeBytes === null) ? "+" : "");
}

export function packageSites(links: GrabbedLink[]): string {
  return [...new Set(links.map((l) => l.host))].slice(0, 2).join(", ");
}

export function packageState(links: GrabbedLink[]): string {
  const waiting = links.filter(pending).length;
  if (waiting) return `Checking ${waiting}…`;
  const online = links.filter((l) => l.availability === "online").length;
  const offline = links.filter((l) => l.availability === "offline").length;
  return `${online} online${offline ? ` · ${offline} offline` : ""}`;
}

/** The muted note after a link's availability. */
export function linkNote(l: GrabbedLink): string {
  let note = "";
  if (l.dupOfDownloadId) note = " · already in your list";
  else if (l.onDisk) note = " · already on disk";
  if (l.availability === "online" && l.resumable === false) note += " · can't resume";
  return note;
}

/** What an action gets: every shown package for "all" or nothing, else the selected rows. */
export function selectionFor(selected: "all" | ReadonlySet<string>, shownPackages: Package[]): GrabberSelection {
  if (selected === "all" || selected.size === 0) return { packageIds: shownPackages.map((p) => p.id), linkIds: [] };
  const packageIds: string[] = [];
  const linkIds: string[] = [];
  for (const k of selected) {
    if (k.startsWith("p:")) packageIds.push(k.slice(2));
    else linkIds.push(k);
  }
  return { packageIds, linkIds };
}
