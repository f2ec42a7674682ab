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

// UTF-8 bytes of `s`: up to three per UTF-16 unit, four per surrogate pair.
function utf8Length(s: string): number {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    n += c < 0x80 ? 1 : c < 0x800 || (c >= 0xd800 && c < 0xe000) ? 2 : 3;
  }
  return n;
}

// Pairs by name, then value. The keys are only ever compared with one another, so any one
// total order finds the same repeats as the core's byte order.
function pairOrder([n1, v1]: [string, string], [n2, v2]: [string, string]): number {
  if (n1 !== n2) return n1 < n2 ? -1 : 1;
  return v1 < v2 ? -1 : v1 > v2 ? 1 : 0;
}

// The same link however it is spelled: without its fragment, the query's pairs sorted (by name,
// then value) and form-encoded again, no "?" when the query holds no pair. In the serialised
// link the first "#" and "?" are the fragment's and the query's: elsewhere they are encoded.
function keyOf(url: URL): string {
  const href = url.href;
  const hash = href.indexOf("#");
  const whole = hash < 0 ? href : href.slice(0, hash);
  const q = whole.indexOf("?");
  if (q < 0) return whole;
  const pairs = [...new URLSearchParams(whole.slice(q + 1))];
  if (pairs.length === 0) return whole.slice(0, q);
  pairs.sort(pairOrder);
  return `${whole.slice(0, q)}?${new URLSearchParams(pairs).toString()}`;
}

function parse(link: string): URL | null {
  try {
    return new URL(link);
  } catch {
    return null;
  }
}

// The keys of the links read lately (null: no link), as the dialog counts its text again at
// every key typed: a long paste is parsed once, not once per key. Cleared when full, so it
// holds at most a few thousand links.
const keys = new Map<string, string | null>();
const KEYS_KEPT = 10_000;

function keyOfLink(link: string): string | null {
  let key = keys.get(link);
  if (key === undefined) {
    const url = parse(link);
    key = url && /[^.]/.test(url.hostname) ? keyOf(url) : null;
    if (keys.size >= KEYS_KEPT) keys.clear();
    keys.set(link, key);
  }
  return key;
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
    if (m[0].length * 3 > MAX_LINK_BYTES && utf8Length(m[0]) > MAX_LINK_BYTES) continue;
    const link = trimEnd(m[0]).replaceAll("&amp;", "&");
    const key = keyOfLink(link);
    if (key === null || seen.has(key)) continue;
    seen.add(key);
    links.push(link);
  }
  return links;
}

export const countLinks = (text: string): number => findLinks(text).length;
