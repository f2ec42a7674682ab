// Stable orders of many keys, fast in the web view's engine: the list model's sorts. An order is
// the places of the keys (0 to n-1, the list's own order) in sort order; equal keys keep the
// list order in either direction. Pure: no state, no records, only keys.

/** The places in sort order; from a text order also which places tie with the one before them. */
export interface Order {
  perm: Int32Array;
  ties?: Uint8Array;
}

// Plain loops: the engine's Array.from with a function is several times slower at this size.
function identity(n: number): Int32Array {
  const perm = new Int32Array(n);
  for (let i = 0; i < n; i++) perm[i] = i;
  return perm;
}

// Number keys sort with the engine's own numeric sort, without a comparator (WebKit's sort with
// one is ten times slower at 100,000): each key's rank among the keys and its place are packed
// into one number.
export function numberOrder(keys: Float64Array, dir: 1 | -1): Order {
  const n = keys.length;
  let i = 1;
  while (i < n && (keys[i - 1] - keys[i]) * dir <= 0) i++;
  if (i >= n) return { perm: identity(n) };
  // Keys in the other direction (the list's newest first, sorted oldest first): the runs of
  // equal keys from the last to the first, each in the order it had.
  let j = 1;
  while (j < n && (keys[j - 1] - keys[j]) * dir >= 0) j++;
  if (j >= n) return turned(n, undefined, (a, b) => keys[a] === keys[b]);
  const perm = identity(n);
  orderByPacked(perm, ranksOf(keys), n, dir);
  return { perm };
}

/** The rank of each number among them (equal numbers get one rank: the first place of that
 *  number among them all in order). */
function ranksOf(v: Float64Array): Float64Array {
  const n = v.length;
  const sorted = Float64Array.from(v).sort();
  const r = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (sorted[mid] < v[i]) lo = mid + 1;
      else hi = mid;
    }
    r[i] = lo;
  }
  return r;
}

/**
 * Orders `places` by `values`, whole numbers below `span` (one per entry of `places`), equal
 * ones in the order they had, each packed with its index into one number for the engine's
 * numeric sort (`span` times the entries stays below 2^53). Gives the values in the new order.
 */
function orderByPacked(places: Int32Array, values: Float64Array, span: number, dir: 1 | -1) {
  const m = places.length;
  const packed = new Float64Array(m);
  for (let k = 0; k < m; k++) packed[k] = (dir === 1 ? values[k] : span - 1 - values[k]) * m + k;
  packed.sort();
  const from = places.slice();
  const after = new Float64Array(m);
  for (let j = 0; j < m; j++) {
    const k = packed[j] % m;
    places[j] = from[k];
    after[j] = values[k];
  }
  return after;
}

// Text keys compare as plain code units, as `<` does (no collation). A sort that calls a
// comparator for every pair compares strings 1.7 million times at 100,000 names, a quarter of a
// second in the web view. Instead, a round's units of each key (4 of 8 bits, or 2 of 16 where
// one is wider; each unit one more than its code, 0 past the key's end, so that a key sorts
// before the longer keys it begins) and the key's place are packed into one number, and those
// ordered by the engine's numeric sort; a round that every key shares is skipped, and keys equal
// in a round's units go on among themselves to the next round, a few of them compared as strings.
export function textOrder(keys: readonly string[], dir: 1 | -1): Order {
  const n = keys.length;
  // Keys already in this order are their own; in the very reverse of it, reversed.
  let same = true;
  let reversed = true;
  for (let i = 1; i < n && (same || reversed); i++) {
    const a = keys[i - 1];
    const b = keys[i];
    if (dir === 1 ? a > b : a < b) same = false;
    if (dir === 1 ? a <= b : a >= b) reversed = false;
  }
  const perm = identity(n);
  if (same) return { perm };
  if (reversed) return { perm: perm.reverse() };
  const ties = new Uint8Array(n);
  orderByText(perm, unitsOf(keys), dir, 0, ties);
  return { perm, ties };
}

// Units of a key packed into one number per round: 4 of 8 bits, or 2 where one is wider.
const ROUND = 4;
const FEW = 16;

// The first units of each key and its length, read once in list order: the rounds after the
// first visit the keys in no order, and a string there costs a walk through memory per key.
const SPAN = 16;
interface Units {
  keys: readonly string[];
  units: Uint16Array;
  lens: Int32Array;
}
function unitsOf(keys: readonly string[]): Units {
  const n = keys.length;
  const units = new Uint16Array(n * SPAN);
  const lens = new Int32Array(n);
  for (let p = 0; p < n; p++) {
    const k = keys[p];
    lens[p] = k.length;
    for (let u = 0; u < SPAN && u < k.length; u++) units[p * SPAN + u] = k.charCodeAt(u);
  }
  return { keys, units, lens };
}
// A key's unit `u` as it sorts: its code plus one, 0 past the key's end.
function unitAt(t: Units, p: number, u: number): number {
  if (u >= t.lens[p]) return 0;
  return (u < SPAN ? t.units[p * SPAN + u] : t.keys[p].charCodeAt(u)) + 1;
}

// Orders `places` (in list order, their keys equal before `from`) by their keys from `from` on,
// and marks in `ties` each place whose key equals the one before it within `places`.
function orderByText(places: Int32Array, t: Units, dir: 1 | -1, from: number, ties: Uint8Array): void {
  const m = places.length;
  if (m < 2) return;
  const { keys, lens } = t;
  if (m <= FEW) {
    // A few: in place, as strings.
    for (let i = 1; i < m; i++) {
      const p = places[i];
      const k = keys[p];
      let j = i - 1;
      while (j >= 0 && (dir === 1 ? keys[places[j]] > k : keys[places[j]] < k)) {
        places[j + 1] = places[j];
        j--;
      }
      places[j + 1] = p;
    }
    for (let i = 1; i < m; i++) if (keys[places[i]] === keys[places[i - 1]]) ties[i] = 1;
    return;
  }
  let wide = false;
  for (let i = 0; i < m && !wide; i++)
    for (let u = from; u < from + ROUND; u++) if (unitAt(t, places[i], u) > 256) wide = true;
  const base = wide ? 65537 : 257;
  // The round's units and the place among these, packed into one number below 2^53.
  let per = wide ? ROUND / 2 : ROUND;
  while (per > 1 && base ** per * m > 2 ** 53) per--;
  const end = from + per;
  const code = new Float64Array(m);
  let longer = false;
  let differ = false;
  for (let i = 0; i < m; i++) {
    const p = places[i];
    let c = 0;
    for (let u = from; u < end; u++) c = c * base + unitAt(t, p, u);
    code[i] = c;
    if (c !== code[0]) differ = true;
    if (lens[p] > end) longer = true;
  }
  if (!differ) {
    // Units every key shares (a common beginning) order nothing; keys that end here are equal.
    if (longer) orderByText(places, t, dir, end, ties);
    else ties.fill(1, 1);
    return;
  }
  const after = orderByPacked(places, code, base ** per, dir);
  // Runs equal in these units go on with the next ones; keys that all end here are equal.
  for (let a = 0; a < m;) {
    let b = a + 1;
    while (b < m && after[b] === after[a]) b++;
    if (b - a > 1) {
      if (longer) orderByText(places.subarray(a, b), t, dir, end, ties.subarray(a, b));
      else ties.fill(1, a + 1, b);
    }
    a = b;
  }
}

/**
 * An order of `n` places turned the other way: the places reversed, with each run of equal keys
 * back in list order. Where the runs end comes from the order's ties when it has them, else from
 * `same`, whether the keys at two places of the order are equal (a read of each key: slower, the
 * keys of an order lie in no order in memory).
 */
export function turned(n: number, ties: Uint8Array | undefined, same: (i: number, j: number) => boolean): Order {
  const rows = new Int32Array(n);
  for (let i = 0; i < n; i++) rows[i] = n - 1 - i;
  let out: Uint8Array | undefined;
  if (ties) {
    out = new Uint8Array(n);
    for (let i = 1; i < n; i++) out[i] = ties[n - i];
  }
  for (let i = 0; i < n;) {
    let j = i + 1;
    if (out) while (j < n && out[j] === 1) j++;
    else while (j < n && same(rows[i], rows[j])) j++;
    for (let a = i, b = j - 1; a < b; a++, b--) {
      const x = rows[a];
      rows[a] = rows[b];
      rows[b] = x;
    }
    i = j;
  }
  return { perm: rows, ties: out };
}
