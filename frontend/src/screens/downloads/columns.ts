// Which columns the download table shows at a width. The name column keeps at least
// NAME_MIN; the lesser columns give way first: the status column narrows, then "Time left"
// and then "Speed" go.
export type ColumnId = "name" | "size" | "progress" | "speed" | "eta" | "status" | "added";

export interface TableColumn {
  id: ColumnId;
  title: string;
  width: number | null; // null: the rest
  sortable: boolean;
  right: boolean;
}

export const NAME_MIN = 200;

const col = (id: ColumnId, title: string, width: number | null, sortable: boolean, right = false): TableColumn => ({
  id,
  title,
  width,
  sortable,
  right,
});

// "Added" is wide enough for "Yesterday 12:59 PM" in a 12-hour locale.
const name = col("name", "File name", null, true);
const size = col("size", "Size", 90, true, true);
const progress = col("progress", "Progress", 110, true);
const speed = col("speed", "Speed", 96, false, true);
const eta = col("eta", "Time left", 80, false, true);
const added = col("added", "Added", 148, true);
const status = (w: number) => col("status", "Status", w, true);

const SETS: TableColumn[][] = [
  [name, size, progress, speed, eta, status(220), added],
  [name, size, progress, speed, eta, status(160), added],
  [name, size, progress, speed, status(160), added],
  [name, size, progress, status(150), added],
];

const fixed = (cols: TableColumn[]) => cols.reduce((s, c) => s + (c.width ?? 0), 0);

// Below this a package row's name gives way to its badge and count; a lesser column goes
// first while that keeps the name at NAME_MIN or more.
const NAME_COMFORT = 280;

/** The widest set of columns that leaves the name column room within `width`. */
export function columnsFor(width: number): TableColumn[] {
  return (
    SETS.find((cols) => width - fixed(cols) >= NAME_COMFORT) ??
    SETS.find((cols) => width - fixed(cols) >= NAME_MIN) ??
    SETS[SETS.length - 1]
  );
}
