// Which columns the download table shows at a width. The name column keeps at least
// NAME_MIN and the status column STATUS_WHOLE, so that a status reads whole; below that
// "Time left" and then "Speed" give way. The number columns are as narrow as their widest
// texts ("1023 KB/s", "23:59:59") allow, so that at the common 1100 px window every column shows.
export type ColumnId = "name" | "size" | "progress" | "speed" | "eta" | "status" | "added";

export interface TableColumn {
  id: ColumnId;
  title: string;
  width: number | null; // null: the rest
  sortable: boolean;
  right: boolean;
}

export const NAME_MIN = 200;
// "Needs a password" with its "Enter" button, "Downloading · 16 conn.", "Unpacked (2 archives)".
export const STATUS_WHOLE = 200;
const STATUS_MAX = 220;
// Room that goes to the name before the status column widens past STATUS_WHOLE: a package
// row's name shares its cell with a badge and a count.
const NAME_COMFORT = 280;

const col = (id: ColumnId, title: string, width: number | null, sortable: boolean, right = false): TableColumn => ({
  id,
  title,
  width,
  sortable,
  right,
});

// "Added" is wide enough for "Yesterday 12:59 PM" in a 12-hour locale; "Progress" for its
// 90 px bar.
const name = col("name", "File name", null, true);
const size = col("size", "Size", 76, true, true);
const progress = col("progress", "Progress", 106, true);
const speed = col("speed", "Speed", 84, false, true);
const eta = col("eta", "Time left", 74, false, true);
const added = col("added", "Added", 144, true);
const status = col("status", "Status", null, true);

const SETS: TableColumn[][] = [
  [name, size, progress, speed, eta, status, added],
  [name, size, progress, speed, status, added],
  [name, size, progress, status, added],
];

const fixed = (cols: TableColumn[]) => cols.reduce((s, c) => s + (c.width ?? 0), 0);

/** The widest set of columns that leaves the name and the status their room within `width`. */
export function columnsFor(width: number): TableColumn[] {
  const room = (cols: TableColumn[]) => width - fixed(cols) - NAME_MIN - STATUS_WHOLE;
  const cols = SETS.find((c) => room(c) >= 0) ?? SETS[SETS.length - 1];
  const grow = Math.min(STATUS_MAX - STATUS_WHOLE, Math.max(0, room(cols) - (NAME_COMFORT - NAME_MIN)));
  return cols.map((c) => (c.id === "status" ? { ...c, width: STATUS_WHOLE + grow } : c));
}
