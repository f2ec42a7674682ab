// What the Link Grabber's actions tell the person once done.
import { plural } from "../../lib/format";
import type { GrabberAddResult, GrabberState } from "../../lib/types";
import type { GrabberSelection } from "./model";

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
