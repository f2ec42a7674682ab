// Finding links in pasted text. The add-links dialog and the window-wide paste count
// with it, and the simulated core splits text the same way the core does.

/** A link: http, https or ftp in any case at a word boundary, up to white space or a quote or angle bracket. */
export const LINK_RE = /\b(?:https?|ftp):\/\/[^\s<>"'`]+/gi;

// Sentence punctuation that follows a link in prose is not part of it.
const TRAILING = /[.,;:!?)]+$/;

/** The distinct links of a text, in order of first appearance, trailing punctuation cut. */
export function findLinks(text: string): string[] {
  const seen = new Set<string>();
  for (const m of text.matchAll(LINK_RE)) seen.add(m[0].replace(TRAILING, ""));
  return [...seen];
}

export const countLinks = (text: string): number => findLinks(text).length;
