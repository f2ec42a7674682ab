// Pure parts of the site accounts screen: status labels, the detail line and how a typed site
// is cleaned to find the saved account again.
import { formatAdded } from "../../lib/format";
import type { SiteAccount } from "../../lib/types";
import type { StatusTone } from "../../ui/Status";

export const STATUS_TEXT: Record<SiteAccount["status"], { label: string; tone: StatusTone }> = {
  unchecked: { label: "Not checked", tone: "muted" },
  checking: { label: "Checking", tone: "accent" },
  valid: { label: "Works", tone: "success" },
  invalid: { label: "Refused", tone: "danger" },
  expired: { label: "Expired", tone: "warning" },
};

export const KINDS: { id: SiteAccount["authKind"]; name: string }[] = [
  { id: "basic", name: "User name and password" },
  { id: "cookies", name: "Cookies from the browser" },
];

const shortDate = (ms: number) =>
  new Date(ms).toLocaleDateString(undefined, { month: "short", day: "numeric", year: "numeric" });

export function detail(a: SiteAccount, now = Date.now()): string {
  const parts: string[] = [];
  if (a.authKind === "cookies" && a.validUntil !== null)
    parts.push(`${a.validUntil < now ? "Expired" : "Valid until"} ${shortDate(a.validUntil)}`);
  if (a.lastCheckedAt !== null) parts.push(`checked ${formatAdded(a.lastCheckedAt, new Date(now))}`);
  return parts.join(" · ");
}

/** The host the core stores for a typed site. */
export function cleanHost(typed: string): string {
  return typed
    .trim()
    .toLowerCase()
    .replace(/^https?:\/\//, "")
    .split(/[/:?#]/)[0]
    .replace(/^\*\./, "");
}

/** The saved account a save answered: by id when editing, else by site, kind and user name. */
export function findSaved(
  list: SiteAccount[],
  editing: SiteAccount | null,
  typed: { host: string; kind: SiteAccount["authKind"]; username: string },
): SiteAccount | undefined {
  if (editing) return list.find((a) => a.id === editing.id);
  const host = cleanHost(typed.host);
  return list.find(
    (a) =>
      a.host === host && a.authKind === typed.kind && (typed.kind !== "basic" || a.username === typed.username.trim()),
  );
}
