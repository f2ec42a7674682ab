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

interface Group<T, P> {
  pkg: P;
  members: T[];
}

// A group with a members array of its own: a package row drawn before keeps the members it was
// drawn with.
const ownMembers = <T, P>(g: Group<T, P>): Group<T, P> => ({ pkg: g.pkg, members: g.members.slice() });

/** How items are grouped: each one's key and package (null: a plain row; given the item and its
 *  index), a package's record, the packages collapsed, and the index of the item of a key among
 *  the items (-1: none). */
export interface GroupingOf<T, P> {
  keyOf: (t: T) => string;
  groupOf: (t: T, at: number) => string | null;
  pkgOf: (id: string) => P;
  collapsed: ReadonlySet<string>;
  find: (key: string, items: readonly T[]) => number;
}

// A slot is an item's index in `items` (with INDENTED set under a package row) or, below 0, the
// package row of group -1 - slot.
const INDENTED = 1 << 30;

/**
 * `items` (in the order shown) under their packages: a package row stands where its first item
 * stands and its other items follow it there, in their order, unless it is collapsed; items
 * whose package is null stay plain rows. Made in one pass over the items, or from the grouping
 * of the items before the last ones added (`from`), looking only at those. Records put in place
 * of items (the same key, package and place) keep every slot (`replace`).
 */
export class Grouping<T, P> implements GridRows<GroupedRow<T, P>> {
  private readonly slots: Int32Array;
  // Each item's slot (-1: under a collapsed package), group (-1: none) and place among its
  // group's members.
  private readonly slotOf: Int32Array;
  private readonly groupOfItem: Int32Array;
  private readonly memberAt: Int32Array;
  private readonly groups: Group<T, P>[];
  private readonly ids: string[];
  private readonly groupIndex: Map<string, number>;
  private readonly groupSlot: number[];
  private keyList: string[] | null = null;

  constructor(
    private readonly items: T[],
    private readonly of: GroupingOf<T, P>,
    from?: Grouping<T, P>,
  ) {
    const n = items.length;
    const n0 = from ? from.items.length : 0;
    this.groups = from ? from.groups.slice() : [];
    this.ids = from ? from.ids.slice() : [];
    this.groupIndex = new Map(from?.groupIndex);
    this.groupOfItem = new Int32Array(n).fill(-1);
    this.memberAt = new Int32Array(n);
    if (from) {
      this.groupOfItem.set(from.groupOfItem);
      this.memberAt.set(from.memberAt);
    }
    // The groups that gained members, with a members array of their own.
    const grown = new Set<number>();
    for (let j = n0; j < n; j++) {
      const id = of.groupOf(items[j], j);
      if (id === null) continue;
      let k = this.groupIndex.get(id);
      if (k === undefined) {
        this.groupIndex.set(id, (k = this.groups.length));
        this.groups.push({ pkg: of.pkgOf(id), members: [] });
        this.ids.push(id);
        grown.add(k);
      } else if (!grown.has(k)) {
        grown.add(k);
        this.groups[k] = ownMembers(this.groups[k]);
      }
      this.memberAt[j] = this.groups[k].members.push(items[j]) - 1;
      this.groupOfItem[j] = k;
    }
    const open = this.ids.map((id) => !of.collapsed.has(id));
    let size = n + this.groups.length;
    this.groups.forEach((g, k) => !open[k] && (size -= g.members.length));
    const slots = new Int32Array(size);
    const slotOf = new Int32Array(n).fill(-1);
    // The rows held before the first group that gained items stay where they were: copied.
    let w = 0;
    if (from && from.of.collapsed === of.collapsed) {
      w = from.slots.length;
      for (const k of grown) if (k < from.groups.length) w = Math.min(w, from.groupSlot[k]);
      slots.set(from.slots.subarray(0, w));
      slotOf.set(from.slotOf);
    }
    this.groupSlot = from ? from.groupSlot.slice() : [];
    const kept = w;
    const put = (s: number) => {
      if (s >= 0) slotOf[s & ~INDENTED] = w;
      else this.groupSlot[-1 - s] = w;
      slots[w++] = s;
    };
    // A group's items in order, for its row: those added, after those it had.
    const added: number[][] = this.groups.map(() => []);
    for (let j = n0; j < n; j++) if (this.groupOfItem[j] >= 0) added[this.groupOfItem[j]].push(j);
    const putGroup = (k: number, had: Iterable<number>) => {
      put(-1 - k);
      if (!open[k]) return;
      for (const m of had) put(m | INDENTED);
      for (const m of added[k]) put(m | INDENTED);
    };
    if (from) {
      // The rows held stay in their order; a group that gained items gets them after its own.
      const old = from.slots;
      for (let i = kept; i < old.length; i++) {
        const s = old[i];
        if (s >= 0 && (s & INDENTED) === 0) put(s);
        else if (s < 0) {
          const k = -1 - s;
          const had: number[] = [];
          while (i + 1 < old.length && old[i + 1] >= 0 && (old[i + 1] & INDENTED) !== 0) had.push(old[++i] & ~INDENTED);
          putGroup(k, had);
        }
      }
    }
    // A group new here stands where its first item does.
    for (let j = n0; j < n; j++) {
      const k = this.groupOfItem[j];
      if (k < 0) put(j);
      else if ((!from || k >= from.groups.length) && added[k][0] === j) putGroup(k, []);
    }
    this.slots = slots;
    this.slotOf = slotOf;
  }

  /**
   * The grouping of `items`, which are this one's items without those at the indices `gone`
   * (ascending, in their order): every row kept keeps its place. Null when a package row would
   * move or be left with no item shown (the caller groups again). Its passes go over typed
   * arrays only, the kept runs between the items gone copied whole.
   */
  without(gone: readonly number[], items: T[]): Grouping<T, P> | null {
    const n0 = this.items.length;
    const n = items.length;
    if (n !== n0 - gone.length) return null;
    // A package row stands where its first item stands: without that item it moves.
    const groups = this.groups.slice();
    // A group whose members changed gets a members array of its own.
    for (let g = 0; g < gone.length; g++) {
      const j = gone[g];
      if (j < 0 || j >= n0 || gone[g - 1] >= j) return null;
      const k = this.groupOfItem[j];
      if (k < 0) continue;
      if (this.memberAt[j] === 0) return null;
      if (groups[k] === this.groups[k]) groups[k] = ownMembers(groups[k]);
    }
    const groupOfItem = new Int32Array(n);
    const memberAt = new Int32Array(n);
    for (let g = 0, from = 0; g <= gone.length; g++) {
      const to = g < gone.length ? gone[g] : n0;
      groupOfItem.set(this.groupOfItem.subarray(from, to), from - g);
      memberAt.set(this.memberAt.subarray(from, to), from - g);
      from = to + 1;
    }
    // The members after one gone move up in their group, and the one gone leaves its members
    // (taken from the last so that the places before stay).
    if (gone.some((j) => this.groupOfItem[j] >= 0)) {
      const dropped = new Int32Array(groups.length);
      for (let g = 0; g < gone.length; g++) {
        const k = this.groupOfItem[gone[g]];
        if (k >= 0) dropped[k]++;
        // The items between this one gone and the next, at their new indices.
        const end = g + 1 < gone.length ? gone[g + 1] - (g + 1) : n;
        for (let i = gone[g] - g; i < end; i++) {
          const m = groupOfItem[i];
          if (m >= 0 && dropped[m] > 0) memberAt[i] -= dropped[m];
        }
      }
      for (let g = gone.length - 1; g >= 0; g--) {
        const j = gone[g];
        const k = this.groupOfItem[j];
        if (k >= 0) groups[k].members.splice(this.memberAt[j], 1);
      }
      if (groups.some((g) => g.members.length === 0)) return null;
    }
    const old = this.slots;
    const slots = new Int32Array(old.length);
    const slotOf = new Int32Array(n).fill(-1);
    const groupSlot = this.groupSlot.slice();
    let at = 0;
    for (let i = 0; i < old.length; i++) {
      const s = old[i];
      if (s < 0) {
        groupSlot[-1 - s] = at;
        slots[at++] = s;
        continue;
      }
      // An old item's index among `items`: less the items gone before it (found by halving).
      let j = s & ~INDENTED;
      let lo = 0;
      for (let hi = gone.length; lo < hi;) {
        const mid = (lo + hi) >>> 1;
        if (gone[mid] < j) lo = mid + 1;
        else hi = mid;
      }
      if (gone[lo] === j) continue;
      j -= lo;
      slotOf[j] = at;
      slots[at++] = j | (s & INDENTED);
    }
    return Object.assign(Object.create(Grouping.prototype) as Grouping<T, P>, {
      items,
      of: this.of,
      slots: slots.subarray(0, at),
      slotOf,
      groupOfItem,
      memberAt,
      groups,
      ids: this.ids,
      groupIndex: this.groupIndex,
      groupSlot,
      keyList: null,
    });
  }

  get length(): number {
    return this.slots.length;
  }

  at(i: number): GroupedRow<T, P> {
    const s = this.slots[i];
    if (s < 0) {
      const g = this.groups[-1 - s];
      return { kind: "package", key: this.keyAt(s), pkg: g.pkg, members: g.members };
    }
    return { kind: "item", key: this.keyAt(s), item: this.items[s & ~INDENTED], indented: (s & INDENTED) !== 0 };
  }

  indexOf(key: string): number {
    if (key.startsWith("p:")) {
      const k = this.groupIndex.get(key.slice(2));
      return k === undefined ? -1 : this.groupSlot[k];
    }
    const j = this.of.find(key, this.items);
    return j < 0 ? -1 : this.slotOf[j];
  }

  keys(): readonly string[] {
    if (!this.keyList) {
      this.keyList = new Array<string>(this.slots.length);
      for (let i = 0; i < this.slots.length; i++) this.keyList[i] = this.keyAt(this.slots[i]);
    }
    return this.keyList;
  }

  private keyAt(s: number): string {
    return s < 0 ? `p:${this.ids[-1 - s]}` : this.of.keyOf(this.items[s & ~INDENTED]);
  }

  /** The package rows, in order, with their items. */
  packages(): readonly Group<T, P>[] {
    return this.groups;
  }

  /** Gives each package row the record `pkgOf` has for it now. */
  setPackages(pkgOf: (id: string) => P): void {
    this.ids.forEach((id, k) => {
      const pkg = pkgOf(id);
      if (pkg !== this.groups[k].pkg) this.groups[k] = { pkg, members: this.groups[k].members };
    });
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
        this.groups[k] = ownMembers(this.groups[k]);
      }
      this.groups[k].members[this.memberAt[j]] = item;
    }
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
