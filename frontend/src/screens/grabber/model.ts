// What the Link Grabber shows of the core's state: the links left after the filters and the
// active view chips, grouped under their packages, the counts of the status line, and the
// selection an action is given. Pure functions, so the view stays a thin layer over them.
import {
  CircleCheck,
  CircleExclamationPoint,
  Clock,
  LoaderCircle,
  TriangleExclamationPoint,
  type LucideIcon,
} from "lucide-react";
import { formatBytes, plural } from "../../lib/format";
import type { Availability, GrabbedLink, GrabberAddResult, GrabberRows, GrabberState, Package } from "../../lib/types";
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

export type GrabberRow =
  | { kind: "package"; key: string; pkg: Package; links: GrabbedLink[] }
  | { kind: "link"; key: string; link: GrabbedLink };

export const packageKey = (id: string) => `p:${id}`;

/** What the status line counts, over every link that is not hidden. */
export interface Totals {
  shown: number;
  online: number;
  offline: number;
  pending: number;
}

/** One patch of rows: the ids it replaced, and whether any of them changed what decides the
 *  rows themselves (hidden or not, the package) or the views it matches. Rows that came in as
 *  new packages after every package held, with only new links of their own, are `appended`
 *  (`ids` then names their links): their rows go after the others, and no row held moves. */
interface Change {
  rev: number;
  ids: string[];
  shape: boolean;
  views: boolean;
  appended?: Package[];
}

/**
 * The page's grabber: the core's state as loaded, with what lets a patch of rows cost what it
 * changed: each link's place in `links`, the status line's counts, and the log of the patches
 * since the load, which every state patched from it shares (a view that drew an earlier state
 * redraws only the rows named since). `links` is a new array on each patch; its objects stay
 * but for the links replaced. `at` is shared along the patches and only grows (links that come
 * in are added to it), so an earlier state reads it only for places inside its own `links`.
 */
export interface GrabberModel extends GrabberState {
  at: ReadonlyMap<string, number>;
  totals: Totals;
  log: Change[];
  rev: number;
}

const pending = (l: GrabbedLink) => l.availability === "unknown" || l.availability === "checking";

function count(totals: Totals, views: Map<string, number>, l: GrabbedLink, sign: 1 | -1): number {
  if (l.hiddenBy) return sign;
  totals.shown += sign;
  if (l.availability === "online") totals.online += sign;
  else if (l.availability === "offline") totals.offline += sign;
  else if (pending(l)) totals.pending += sign;
  for (const v of l.viewIds) {
    const n = views.get(v);
    if (n !== undefined) views.set(v, n + sign);
  }
  return 0;
}

const models = new WeakMap<GrabberState, GrabberModel>();
const isModel = (s: GrabberState): s is GrabberModel => "log" in s;

/** The model of a state the core answered (made once per state object). */
export function grabberModel(state: GrabberState): GrabberModel {
  if (isModel(state)) return state;
  let m = models.get(state);
  if (m) return m;
  const at = new Map<string, number>();
  const totals: Totals = { shown: 0, online: 0, offline: 0, pending: 0 };
  const unused = new Map<string, number>();
  state.links.forEach((l, i) => {
    at.set(l.id, i);
    count(totals, unused, l, 1);
  });
  m = { ...state, at, totals, log: [], rev: 0 };
  models.set(state, m);
  return m;
}

/** Whether the state holds the link (a patch replaces only the links it holds). */
export function holds(state: GrabberState, id: string): boolean {
  const s = grabberModel(state);
  const i = s.at.get(id);
  return i !== undefined && i < s.links.length;
}

const sameViews = (a: string[], b: string[]) => a.length === b.length && a.every((v, i) => v === b[i]);

/** `state` with the rows of `links` replaced (the others keep their objects, so only those
 *  rows redraw) and the view, hidden and status counts moved by what those rows changed;
 *  links it does not hold are left out. Costs the links given, not the grabber's size. */
export function patchLinks(state: GrabberModel, links: GrabbedLink[]): GrabberModel;
export function patchLinks(state: GrabberState, links: GrabbedLink[]): GrabberState;
export function patchLinks(state: GrabberState, links: GrabbedLink[]): GrabberState {
  const s = grabberModel(state);
  let next: GrabbedLink[] | null = null;
  const ids: string[] = [];
  const totals = { ...s.totals };
  const views = new Map(s.views.map((v) => [v.id, v.count]));
  let hidden = s.hidden;
  let shape = false;
  let viewsMoved = false;
  for (const fresh of links) {
    const i = s.at.get(fresh.id);
    if (i === undefined || i >= s.links.length) continue;
    next ??= s.links.slice();
    const old = next[i];
    next[i] = fresh;
    ids.push(fresh.id);
    hidden += count(totals, views, old, -1) + count(totals, views, fresh, 1);
    if (!old.hiddenBy !== !fresh.hiddenBy || old.packageId !== fresh.packageId) shape = true;
    if (!sameViews(old.viewIds, fresh.viewIds)) viewsMoved = true;
  }
  if (!next) return state;
  const rev = s.rev + 1;
  s.log.push({ rev, ids, shape, views: viewsMoved });
  const out: GrabberModel = {
    ...s,
    links: next,
    views: s.views.map((v) => (views.get(v.id) === v.count ? v : { ...v, count: views.get(v.id)! })),
    hidden,
    totals,
    rev,
  };
  return out;
}

/** `state` with the packages and links of `rows` put in: a package or link it holds replaced,
 *  a new one added (packages in their sort order, links after those held), and the view,
 *  hidden and status counts moved by what came in. Costs what came in and a copy of the
 *  state's arrays. A paste's rows (new packages after those held, with new links of their own)
 *  are logged as appended, so that the view adds their rows to its own; anything else makes
 *  the view's rows again. */
export function addRows(state: GrabberState, rows: GrabberRows): GrabberModel {
  const s = grabberModel(state);
  if (rows.packages.length === 0 && rows.links.length === 0) return s;
  let packages = s.packages.slice();
  const place = new Map(packages.map((p, i) => [p.id, i]));
  let sorted = true;
  const added = new Set<string>();
  for (const p of rows.packages) {
    const i = place.get(p.id);
    if (i !== undefined) packages[i] = p;
    else {
      if (packages.length > 0 && packages[packages.length - 1].sortOrder > p.sortOrder) sorted = false;
      place.set(p.id, packages.push(p) - 1);
      added.add(p.id);
    }
  }
  let appended = sorted && added.size === rows.packages.length;
  if (!sorted) packages = packages.sort((a, b) => a.sortOrder - b.sortOrder);
  const links = s.links.slice();
  const at = s.at as Map<string, number>;
  const totals = { ...s.totals };
  const views = new Map(s.views.map((v) => [v.id, v.count]));
  let hidden = s.hidden;
  const ids: string[] = [];
  for (const fresh of rows.links) {
    const i = at.get(fresh.id);
    if (i !== undefined && i < links.length) {
      hidden += count(totals, views, links[i], -1);
      links[i] = fresh;
      appended = false;
    } else {
      at.set(fresh.id, links.push(fresh) - 1);
      if (!added.has(fresh.packageId)) appended = false;
    }
    hidden += count(totals, views, fresh, 1);
    ids.push(fresh.id);
  }
  const rev = s.rev + 1;
  s.log.push(
    appended
      ? { rev, ids, shape: false, views: false, appended: rows.packages }
      : { rev, ids, shape: true, views: true },
  );
  return {
    ...s,
    packages,
    links,
    views: s.views.map((v) => (views.get(v.id) === v.count ? v : { ...v, count: views.get(v.id)! })),
    hidden,
    totals,
    rev,
  };
}

/** Left after the filters and, while any chip is active, matching at least one chip. */
const shownLink = (l: GrabbedLink, chips: ReadonlySet<string>) =>
  !l.hiddenBy && (chips.size === 0 || l.viewIds.some((v) => chips.has(v)));

type PackageRow = Extract<GrabberRow, { kind: "package" }>;

// The table redraws a row only when its row object is new, and a patch replaces only the links
// it carries: so a link keeps its row while its object stays, a package while its shown links do.
const linkRows = new WeakMap<GrabbedLink, GrabberRow>();
const packageRows = new WeakMap<Package, PackageRow>();

function linkRow(link: GrabbedLink): GrabberRow {
  let row = linkRows.get(link);
  if (!row) linkRows.set(link, (row = { kind: "link", key: link.id, link }));
  return row;
}

function packageRow(pkg: Package, links: GrabbedLink[]): PackageRow {
  const row = packageRows.get(pkg);
  if (row && row.links.length === links.length && row.links.every((l, i) => l === links[i])) return row;
  const fresh: PackageRow = { kind: "package", key: packageKey(pkg.id), pkg, links };
  packageRows.set(pkg, fresh);
  return fresh;
}

/** The rows of those `packages` (in their order) that have shown `links`, with those links. */
function shownGroups(packages: Package[], links: GrabbedLink[], chips: ReadonlySet<string>): PackageRow[] {
  const byPackage = new Map<string, GrabbedLink[]>();
  for (const l of links) {
    if (!shownLink(l, chips)) continue;
    const of = byPackage.get(l.packageId);
    if (of) of.push(l);
    else byPackage.set(l.packageId, [l]);
  }
  return packages.filter((p) => byPackage.has(p.id)).map((p) => packageRow(p, byPackage.get(p.id)!));
}

/** The shown packages (in the state's order) with their shown links, and the table's rows. */
export function grabberRows(state: GrabberState, chips: ReadonlySet<string>, collapsed: ReadonlySet<string>) {
  const groups = shownGroups(state.packages, state.links, chips);
  const rows: GrabberRow[] = [];
  for (const row of groups) {
    rows.push(row);
    if (!collapsed.has(row.pkg.id)) for (const link of row.links) rows.push(linkRow(link));
  }
  return { groups, rows };
}

/**
 * The rows a view shows of a model under its chips and collapsed packages, with each row's
 * place and each shown link's place in its package. Made whole from a load; from the rows of
 * an earlier model of the same load, under the same chips and collapsed packages, only the
 * rows the patches since then named are replaced and the rows of appended packages added (the
 * row arrays are copied, not rebuilt). The place maps are shared with those earlier rows and
 * only grow: rows are only ever added at the end, and earlier rows are not drawn again.
 */
export interface ShownRows {
  model: GrabberModel;
  chips: ReadonlySet<string>;
  collapsed: ReadonlySet<string>;
  groups: PackageRow[];
  rows: GrabberRow[];
  place: ReadonlyMap<string, number>;
  keys: readonly string[];
  /** A shown link's place in its package's `links`; a shown package's place in `groups`. */
  within: ReadonlyMap<string, number>;
}

function changedSince(model: GrabberModel, rev: number): Change[] {
  const out: Change[] = [];
  for (let i = model.log.length - 1; i >= 0 && model.log[i].rev > rev; i--)
    if (model.log[i].rev <= model.rev) out.push(model.log[i]);
  return out;
}

export function shownRows(
  prev: ShownRows | null,
  state: GrabberState,
  chips: ReadonlySet<string>,
  collapsed: ReadonlySet<string>,
): ShownRows {
  const model = grabberModel(state);
  if (
    prev &&
    prev.chips === chips &&
    prev.collapsed === collapsed &&
    prev.model.log === model.log &&
    prev.model.rev <= model.rev
  ) {
    if (prev.model === model) return prev;
    const changes = changedSince(model, prev.model.rev);
    if (!changes.some((c) => c.shape || (c.views && chips.size > 0))) return patched(prev, model, changes);
  }
  const { groups, rows } = grabberRows(model, chips, collapsed);
  const place = new Map<string, number>();
  rows.forEach((r, i) => place.set(r.key, i));
  const within = new Map<string, number>();
  groups.forEach((g, i) => {
    within.set(g.key, i);
    g.links.forEach((l, j) => within.set(l.id, j));
  });
  return { model, chips, collapsed, groups, rows, place, keys: rows.map((r) => r.key), within };
}

function patched(prev: ShownRows, model: GrabberModel, changes: Change[]): ShownRows {
  const rows = prev.rows.slice();
  const groups = prev.groups.slice();
  const place = prev.place as Map<string, number>;
  const within = prev.within as Map<string, number>;
  let keys = prev.keys;
  // Appended packages first, oldest first: a later patch may name their links.
  for (let k = changes.length - 1; k >= 0; k--) {
    const pkgs = changes[k].appended;
    if (!pkgs) continue;
    const links = changes[k].ids.map((id) => model.links[model.at.get(id)!]);
    const more: string[] = [];
    const add = (row: GrabberRow) => {
      place.set(row.key, rows.push(row) - 1);
      more.push(row.key);
    };
    for (const row of shownGroups(pkgs, links, prev.chips)) {
      within.set(row.key, groups.push(row) - 1);
      row.links.forEach((l, j) => within.set(l.id, j));
      add(row);
      if (!prev.collapsed.has(row.pkg.id)) for (const l of row.links) add(linkRow(l));
    }
    keys = keys.concat(more);
  }
  const fresh = new Map<number, PackageRow>();
  for (const c of changes) {
    if (c.appended) continue;
    for (const id of c.ids) {
      const link = model.links[model.at.get(id)!];
      const j = within.get(id);
      // Not shown before, and nothing moved a link in or out: not shown now.
      if (j === undefined) continue;
      const g = within.get(packageKey(link.packageId))!;
      let group = fresh.get(g);
      if (!group) fresh.set(g, (group = { ...groups[g], links: groups[g].links.slice() }));
      group.links[j] = link;
      const r = place.get(id);
      if (r !== undefined) rows[r] = linkRow(link);
    }
  }
  for (const [g, group] of fresh) {
    packageRows.set(group.pkg, group);
    groups[g] = group;
    rows[place.get(group.key)!] = group;
  }
  return { ...prev, model, rows, groups, keys };
}

/** Whether only the empty state shows: nothing loaded, or nothing waiting and nothing hidden. */
export function isEmpty(state: GrabberState | null): boolean {
  return !state || (grabberModel(state).totals.shown === 0 && state.hidden === 0);
}

/** "{links} link{s} in {packages} package{s} · {online} online[ · {offline} offline][ · checking {pending}]" */
export function statusLine(state: GrabberState, shownPackages: number): string {
  const { shown, online, offline, pending: waiting } = grabberModel(state).totals;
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

/** The toast after links went to the link grabber. */
export function grabbedToast(r: GrabberAddResult): { tone: "success" | "info"; text: string } {
  const extras = [
    r.alreadyWaiting ? `${r.alreadyWaiting} already waiting` : "",
    r.alreadyDownloaded ? `${r.alreadyDownloaded} already in your list` : "",
  ]
    .filter(Boolean)
    .join(", ");
  if (r.added)
    return {
      tone: "success",
      text: `${r.added} link${plural(r.added)} added to the Link Grabber${extras ? ` (${extras})` : ""}.`,
    };
  return { tone: "info", text: `Nothing new: ${extras}.` };
}

/**
 * What a confirm leaves in the Link Grabber, and why: links of packages confirmed whole stay
 * when they are offline, already in the list or already on disk (hidden links stay unsaid).
 * Empty when nothing stays. Read from the state the confirm was given.
 */
export function leftBehind(state: GrabberState | null, sel: GrabberSelection): string {
  if (!state) return "";
  const whole = new Set(sel.packageIds);
  const picked = new Set(sel.linkIds);
  let offline = 0;
  let listed = 0;
  let onDisk = 0;
  for (const l of state.links) {
    if (!whole.has(l.packageId) || picked.has(l.id) || l.hiddenBy) continue;
    if (l.availability === "offline") offline++;
    else if (l.dupOfDownloadId) listed++;
    else if (l.onDisk) onDisk++;
  }
  const n = offline + listed + onDisk;
  if (n === 0) return "";
  const why = [
    offline && `${offline} offline`,
    listed && `${listed} already in your list`,
    onDisk && `${onDisk} already on disk`,
  ].filter(Boolean);
  return `${n} link${plural(n)} stayed in the Link Grabber: ${why.join(", ")}.`;
}

/** "{n} file{s} started." or "... added to your list.", then what stayed behind. */
export const confirmedToast = (n: number, started: boolean, left = "") =>
  `${n} file${plural(n)} ${started ? "started" : "added to your list"}.${left ? ` ${left}` : ""}`;

/**
 * The grabber's state as the shell keeps it: outside React state, so that a patch of rows
 * draws the view that reads it and not the window around it. `get` gives the latest model.
 */
export interface GrabberSource {
  get: () => GrabberModel | null;
  subscribe: (listener: () => void) => () => void;
}

export function grabberSource() {
  let current: GrabberModel | null = null;
  const listeners = new Set<() => void>();
  return {
    get: () => current,
    subscribe: (listener: () => void) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    set(next: GrabberModel | null) {
      if (next === current) return;
      current = next;
      for (const l of [...listeners]) l();
    },
  };
}

export const isSource = (s: GrabberState | GrabberSource | null): s is GrabberSource => !!s && "subscribe" in s;
