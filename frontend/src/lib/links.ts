// Finding links in pasted text. The add-links dialog and the window-wide paste count with it,
// and the simulated core splits text the same way. It finds what the core finds in the same
// text (tests/fixtures/links holds the cases both are held to), so the count shown, the link
// probed and the batch the core then reads agree.

/**
 * A link: http, https or ftp in any letter case, not joined to a word before it, up to white
 * space or a character that cannot stand unescaped in a link written in text.
 */
export const LINK_RE =
  /(?<![\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}])(?:https?|ftp):\/\/[^\p{White_Space}<>"'`{}|\\^[\]]+/giu;

// Past 64 KiB (of UTF-8) a candidate is no link: far more than any server takes.
const MAX_LINK_BYTES = 64 * 1024;

const TRAILING = new Set(["!", '"', "'", ",", ".", ":", ";", "?"]);

// Drops what a sentence adds after a link: closing punctuation and a ")" that closes nothing.
function trimEnd(s: string): string {
  let opens = 0;
  let closes = 0;
  for (const c of s) {
    if (c === "(") opens++;
    else if (c === ")") closes++;
  }
  let end = s.length;
  while (end > 0) {
    const c = s[end - 1];
    if (TRAILING.has(c)) end--;
    else if (c === ")" && closes > opens) {
      end--;
      closes--;
    } else break;
  }
  return s.slice(0, end);
}

const utf8 = new TextEncoder();

function byteOrder(a: string, b: string): number {
  const x = utf8.encode(a);
  const y = utf8.encode(b);
  for (let i = 0; i < x.length && i < y.length; i++) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}

// The same link however it is spelled: without its fragment, the query's pairs sorted (by name,
// then value, as UTF-8 bytes), no "?" when the query holds no pair.
function keyOf(url: URL): string {
  url.hash = "";
  const pairs = [...new URLSearchParams(url.search)];
  pairs.sort(([n1, v1], [n2, v2]) => byteOrder(n1, n2) || byteOrder(v1, v2));
  url.search = pairs.length ? new URLSearchParams(pairs).toString() : "";
  return url.href;
}

function parse(link: string): URL | null {
  try {
    return new URL(link);
  } catch {
    return null;
  }
}

/**
 * The distinct links of a text, in order of first appearance (the first spelling wins), as
 * written with trailing punctuation cut and "&amp;" read as "&"; a link whose host is missing
 * or only full stops is none.
 */
export function findLinks(text: string): string[] {
  const seen = new Set<string>();
  const links: string[] = [];
  for (const m of text.matchAll(LINK_RE)) {
    if (utf8.encode(m[0]).length > MAX_LINK_BYTES) continue;
    const link = trimEnd(m[0]).replaceAll("&amp;", "&");
    const url = parse(link);
    if (!url || !/[^.]/.test(url.hostname)) continue;
    const key = keyOf(url);
    if (seen.has(key)) continue;
    seen.add(key);
    links.push(link);
  }
  return links;
}

export const countLinks = (text: string): number => findLinks(text).length;
