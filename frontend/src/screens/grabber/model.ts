// What the Link Grabber shows of the core's state: the links left after the filters and the
// active view chips, grouped under their packages, the counts of the status line, and the
// selection an action is given. Pure functions, so the view stays a thin layer over them.
import { CircleCheck, CircleExclamationPoint, Clock, LoaderCircle, TriangleExclamationPoint, type LucideIcon } from "lucide-react";
import { formatBytes, plural } from "../../lib/format";
import type { Availability, GrabbedLink, GrabberAddResult, GrabberState, Package } from "../../lib/types";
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

/** `state` with the rows of `links` replaced (the others keep their objects, so only those
 *  rows redraw) and the view and hidden counts that follow from the rows. */
export function patchLinks(state: GrabberState, links: GrabbedLink[]): GrabberState {
  const fresh = new Map(links.map((l) => [l.id, l]));
  let found = 0;
  const next = state.links.map((l) => {
    const f = fresh.get(l.id);
    if (f) found++;
    return f ?? l;
  });
  if (found === 0) return state;
  const counts = new Map(state.views.map((v) => [v.id, 0]));
  let hidden = 0;
  for (const l of next) {
    if (l.hiddenBy) {
      hidden++;
      continue;
    }
    for (const v of l.viewIds) if (counts.has(v)) counts.set(v, counts.get(v)! + 1);
  }
  return { ...state, links: next, views: state.views.map((v) => ({ ...v, count: counts.get(v.id)! })), hidden };
}

const pending = (l: GrabbedLink) => l.availability === "unknown" || l.availability === "checking";

/** Links left after the filters and, while any chip is active, matching at least one chip. */
export function shownLinks(state: GrabberState, chips: ReadonlySet<string>): GrabbedLink[] {
  return state.links.filter((l) => !l.hiddenBy && (chips.size === 0 || l.viewIds.some((v) => chips.has(v))));
}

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

/** The shown packages (in the state's order) with their shown links, and the table's rows. */
export function grabberRows(state: GrabberState, chips: ReadonlySet<string>, collapsed: ReadonlySet<string>) {
  const byPackage = new Map<string, GrabbedLink[]>();
  for (const l of shownLinks(state, chips)) {
    const links = byPackage.get(l.packageId);
    if (links) links.push(l);
    else byPackage.set(l.packageId, [l]);
  }
  const groups = state.packages.filter((p) => byPackage.has(p.id)).map((p) => packageRow(p, byPackage.get(p.id)!));
  const rows: GrabberRow[] = [];
  for (const row of groups) {
    rows.push(row);
    if (!collapsed.has(row.pkg.id)) for (const link of row.links) rows.push(linkRow(link));
  }
  return { groups, rows };
}

/** Whether only the empty state shows: nothing loaded, or nothing waiting and nothing hidden. */
export function isEmpty(state: GrabberState | null): boolean {
  return !state || (state.links.every((l) => l.hiddenBy) && state.hidden === 0);
}

/** "{links} link{s} in {packages} package{s} · {online} online[ · {offline} offline][ · checking {pending}]" */
export function statusLine(state: GrabberState, shownPackages: number): string {
  const visible = state.links.filter((l) => !l.hiddenBy);
  const online = visible.filter((l) => l.availability === "online").length;
  const offline = visible.filter((l) => l.availability === "offline").length;
  const waiting = visible.filter(pending).length;
  let s = `${visible.length} link${plural(visible.length)} in ${shownPackages} package${plural(shownPackages)} · ${online} online`;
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
  if (r.added) return { tone: "success", text: `${r.added} link${plural(r.added)} added to the Link Grabber${extras ? ` (${extras})` : ""}.` };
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
  const why = [offline && `${offline} offline`, listed && `${listed} already in your list`, onDisk && `${onDisk} already on disk`].filter(Boolean);
  return `${n} link${plural(n)} stayed in the Link Grabber: ${why.join(", ")}.`;
}

/** "{n} file{s} started." or "... added to your list.", then what stayed behind. */
export const confirmedToast = (n: number, started: boolean, left = "") =>
  `${n} file${plural(n)} ${started ? "started" : "added to your list"}.${left ? ` ${left}` : ""}`;
