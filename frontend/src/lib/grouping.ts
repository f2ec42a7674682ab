// The small parts the page's two lists share (the download list and the Link Grabber): items
// grouped under their package rows for a grid, a record compared field by field, and the place
// an item takes in a sorted array.

/** A row of a grid of grouped items: an item (indented under its package) or a package row. */
export type GroupedRow<T, P> =
  { kind: "item"; key: string; item: T; indented: boolean } | { kind: "package"; key: string; pkg: P; members: T[] };

/** A grid's selection: the keys of the rows picked, or every row (select-all). */
export type GridSelection = "all" | Set<string>;

/** What a grid reads of its rows: no array of row objects, only those asked for. */
export interface GridRows<R> {
  readonly length: number;
  at(i: number): R;
  /** The place of the row with `key`, or -1. */
  indexOf(key: string): number;
  /** Every row's key in order. */
  keys(): readonly string[];
}

/** The rows of a plain array of rows with keys. */
export function arrayRows<R extends { key: string }>(rows: readonly R[]): GridRows<R> {
  let at: Map<string, number> | null = null;
  let keys: string[] | null = null;
  return {
    length: rows.length,
    at: (i) => rows[i],
    indexOf: (key) => (at ??= new Map(rows.map((r, i) => [r.key, i]))).get(key) ?? -1,
    keys: () => (keys ??= rows.map((r) => r.key)),
  };
}

export const packageKey = (id: string) => `p:${id}`;

interface Group<T, P> {
  pkg: P;
  members: T[];
}

// A slot is an item's index in `items` (with INDENTED set under a package row) or, below 0, the
// package row of group -1 - slot.
const INDENTED = 1 << 30;

/**
 * `items` (in the order shown) under their packages: a package row stands where its first item
 * stands and its other items follow it there, in their order, unless it is collapsed; items
 * whose `groupOf` (their package's id) is null stay plain rows. Made in one pass over the items; records put in place
 * of items (the same key, package and place) keep every slot (`replace`).
 */
export class Grouping<T, P> implements GridRows<GroupedRow<T, P>> {
  private readonly slots: Int32Array;
  private readonly groups: Group<T, P>[] = [];
  private readonly ids: string[] = [];
  // Each item's group (-1: none) and its place among the group's members.
  private readonly groupOfItem: Int32Array;
  private readonly memberAt: Int32Array;
  private places: Map<string, number> | null = null;
  private keyList: string[] | null = null;

  constructor(
    private readonly items: T[],
    private readonly keyOf: (t: T) => string,
    groupOf: (t: T) => string | null,
    pkgOf: (id: string) => P,
    collapsed: ReadonlySet<string>,
  ) {
    const n = items.length;
    const byId = new Map<string, number>();
    this.groupOfItem = new Int32Array(n).fill(-1);
    this.memberAt = new Int32Array(n);
    const first: number[] = [];
    for (let j = 0; j < n; j++) {
      const id = groupOf(items[j]);
      if (id === null) continue;
      let k = byId.get(id);
      if (k === undefined) {
        byId.set(id, (k = this.groups.length));
        this.groups.push({ pkg: pkgOf(id), members: [] });
        this.ids.push(id);
        first.push(j);
      }
      this.memberAt[j] = this.groups[k].members.push(items[j]) - 1;
      this.groupOfItem[j] = k;
    }
    const open = this.ids.map((id) => !collapsed.has(id));
    let size = n + this.groups.length;
    this.groups.forEach((g, k) => !open[k] && (size -= g.members.length));
    // Each group's item indexes in order, to follow its row.
    const indexes: number[][] = this.groups.map(() => []);
    for (let j = 0; j < n; j++) if (this.groupOfItem[j] >= 0) indexes[this.groupOfItem[j]].push(j);
    const slots = new Int32Array(size);
    let w = 0;
    for (let j = 0; j < n; j++) {
      const k = this.groupOfItem[j];
      if (k < 0) slots[w++] = j;
      else if (first[k] === j) {
        slots[w++] = -1 - k;
        if (open[k]) for (const m of indexes[k]) slots[w++] = m | INDENTED;
      }
    }
    this.slots = slots;
  }

  get length(): number {
    return this.slots.length;
  }

  at(i: number): GroupedRow<T, P> {
    const s = this.slots[i];
    if (s < 0) {
      const g = this.groups[-1 - s];
      return { kind: "package", key: packageKey(this.ids[-1 - s]), pkg: g.pkg, members: g.members };
    }
    const item = this.items[s & ~INDENTED];
    return { kind: "item", key: this.keyOf(item), item, indented: (s & INDENTED) !== 0 };
  }

  indexOf(key: string): number {
    if (!this.places) {
      this.places = new Map();
      for (let i = 0; i < this.slots.length; i++) this.places.set(this.keyAt(i), i);
    }
    return this.places.get(key) ?? -1;
  }

  keys(): readonly string[] {
    if (!this.keyList) {
      this.keyList = new Array<string>(this.slots.length);
      for (let i = 0; i < this.slots.length; i++) this.keyList[i] = this.keyAt(i);
    }
    return this.keyList;
  }

  private keyAt(i: number): string {
    const s = this.slots[i];
    return s < 0 ? packageKey(this.ids[-1 - s]) : this.keyOf(this.items[s & ~INDENTED]);
  }

  /** The package rows, in order, with their items. */
  packages(): readonly Group<T, P>[] {
    return this.groups;
  }

  /** Puts each record at its item index (the same key, package and place), and among its
   *  group's members: a group touched gets a new members array, so that a package row drawn
   *  before keeps the members it was drawn with. */
  replace(fresh: readonly (readonly [number, T])[]): void {
    const copied = new Set<number>();
    for (const [j, item] of fresh) {
      this.items[j] = item;
      const k = this.groupOfItem[j];
      if (k < 0) continue;
      if (!copied.has(k)) {
        copied.add(k);
        this.groups[k] = { pkg: this.groups[k].pkg, members: this.groups[k].members.slice() };
      }
      this.groups[k].members[this.memberAt[j]] = item;
    }
  }

  /** Puts `pkg` in place of the package of group `id`, when it has a row. */
  setPackage(id: string, pkg: P): void {
    const k = this.ids.indexOf(id);
    if (k >= 0) this.groups[k] = { ...this.groups[k], pkg };
  }
}

/** Whether two records hold the same values (flat records: every field a plain value). */
export function sameRecord<T extends object>(a: T, b: T): boolean {
  for (const k in a) if (a[k] !== b[k]) return false;
  for (const k in b) if (!(k in a)) return false;
  return true;
}

/** The first place in `sorted` whose item does not go before `x`. */
export function placeFor<T>(sorted: readonly T[], x: T, before: (a: T, b: T) => boolean): number {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (before(sorted[mid], x)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
