// A value whose readers follow it themselves (useSyncExternalStore): a change draws them alone,
// not the screen that holds it.

export interface Followed<T> {
  get: () => T;
  subscribe: (changed: () => void) => () => void;
}

/** A followed value; setting the value it holds already tells no one. */
export function followed<T>(first: T): Followed<T> & { set: (v: T) => void } {
  let value = first;
  const readers = new Set<() => void>();
  return {
    get: () => value,
    set: (v) => {
      if (v === value) return;
      value = v;
      readers.forEach((r) => r());
    },
    subscribe: (changed) => {
      readers.add(changed);
      return () => readers.delete(changed);
    },
  };
}
