// The simulated core's settings checks: the same sentences and normalised forms as the core,
// so the settings dialog can be reviewed in a plain browser against realistic refusals.
import type * as T from "../lib/types";

const fileType = (t: string): string | null => {
  const s = t.trim().replace(/^\.+/, "").toLowerCase();
  return /^[a-z0-9]{1,10}$/.test(s) ? s : null;
};

const hostPattern = (t: string): string | null => {
  let s = t.trim().toLowerCase();
  while (s.startsWith("https://")) s = s.slice(8);
  while (s.startsWith("http://")) s = s.slice(7);
  s = s.split("/")[0];
  const name = s.startsWith("*.") ? s.slice(2) : s;
  if (!name || (!name.includes(".") && name !== "localhost") || !/^[a-z0-9.:-]+$/.test(name)) return null;
  return s;
};

function patternList(entries: string[], norm: (t: string) => string | null, kind: string): string[] {
  const out: string[] = [];
  for (const e of entries) {
    if (!e.trim()) continue;
    const n = norm(e);
    if (n === null) throw new Error(`"${e.trim()}" isn't a valid ${kind}.`);
    if (!out.includes(n)) out.push(n);
  }
  return out;
}

/** The patch as the core would store it, or throws an Error with the core's sentence. */
export function checkedSettingsPatch(patch: T.SettingsPatch): T.SettingsPatch {
  const out: T.SettingsPatch = { ...patch };
  const c = patch.connectionsPerDownload;
  if (c !== undefined && (c < 1 || c > 32)) throw new Error("Connections per download must be between 1 and 32.");
  if (patch.theme !== undefined && !["dark", "light", "system"].includes(patch.theme))
    throw new Error("Unknown theme.");
  const ua = patch.userAgent;
  if (ua !== undefined && (new TextEncoder().encode(ua).length > 400 || /[\r\n]/.test(ua)))
    throw new Error("The user agent must be one line, up to 400 characters.");
  if (patch.fileTypes) out.fileTypes = patternList(patch.fileTypes, fileType, "file type").sort();
  if (patch.siteExceptions) out.siteExceptions = patternList(patch.siteExceptions, hostPattern, "site").sort();
  if (patch.serverLimits) {
    const rows = new Map<string, T.ServerLimit>();
    for (const r of patch.serverLimits) {
      const host = r.host.trim();
      if (!host) continue;
      const p = hostPattern(host);
      if (p === null) throw new Error(`"${host}" isn't a valid server.`);
      if (r.maxConnections < 1 || r.maxConnections > 32)
        throw new Error(`Connections for ${p} must be between 1 and 32.`);
      rows.set(p, { host: p, maxConnections: r.maxConnections });
    }
    out.serverLimits = [...rows.values()].sort((a, b) => a.host.localeCompare(b.host));
  }
  if (ua !== undefined) out.userAgent = ua.trim();
  return out;
}

/** A category input as the core would store it, or throws an Error with the core's sentence. */
export function checkedCategory(input: T.CategoryInput): T.CategoryInput {
  const name = input.name.trim();
  if (!name || [...name].length > 40) throw new Error("Give the category a name (up to 40 characters).");
  const defaultDir = input.defaultDir.trim();
  if (!defaultDir) throw new Error("Choose a folder for this category.");
  return { name, defaultDir, fileTypes: patternList(input.fileTypes, fileType, "file type") };
}

const PROXY_SCHEMES = ["http", "https", "socks5", "socks5h"];

/** A manual proxy address as the core would store it, or throws an Error with the core's sentence. */
export function checkedProxyUrl(text: string): string {
  const url = text.trim();
  if (!url) throw new Error("Type the proxy's address, like socks5://127.0.0.1:1080.");
  const full = url.includes("://") ? url : `http://${url}`;
  let parsed: URL;
  try {
    parsed = new URL(full);
  } catch {
    throw new Error(`"${full}" isn't a proxy address.`);
  }
  const scheme = parsed.protocol.slice(0, -1);
  if (!PROXY_SCHEMES.includes(scheme)) throw new Error("The proxy must be http://, https://, socks5:// or socks5h://.");
  // A port equal to the scheme's default reads as none; only http and https have one.
  const hasPort = parsed.port !== "" || scheme === "http" || scheme === "https";
  if (!parsed.hostname || !hasPort) throw new Error("Add the proxy's port, like :8080.");
  if (parsed.username || parsed.password)
    throw new Error("Put the user name and password in their own boxes, not in the address.");
  return full;
}
