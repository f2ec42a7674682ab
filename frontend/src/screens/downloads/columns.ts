// Which columns the download table shows at a width. The name column keeps at least
// NAME_MIN and the status column STATUS_WHOLE, so that a status reads whole; below that
// "Time left" and then "Speed" give way. The number columns are as narrow as their widest
// texts ("1023 KB/s", "23:59:59") allow, so that at the common 1100 px window every column shows.
// Room left over goes to the status first, up to STATUS_MAX, so that a failure's reason reads
// at the common window too; past that the name takes the rest.
import { twelveHour as twelveHourClock } from "../../lib/format";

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
const STATUS_MAX = 300;

const col = (id: ColumnId, title: string, width: number | null, sortable: boolean, right = false): TableColumn => ({
  id,
  title,
  width,
  sortable,
  right,
});

// "Added" is as wide as "Yesterday 23:59" needs, or "Yesterday 12:59 PM" on a 12-hour clock;
// "Progress" holds its 90 px bar.
const name = col("name", "File name", null, true);
const size = col("size", "Size", 76, true, true);
const progress = col("progress", "Progress", 106, true);
const speed = col("speed", "Speed", 84, false, true);
const eta = col("eta", "Time left", 74, false, true);
const added24 = col("added", "Added", 120, true);
const added12 = col("added", "Added", 144, true);
const status = col("status", "Status", null, true);

const setsWith = (added: TableColumn): TableColumn[][] => [
  [name, size, progress, speed, eta, status, added],
  [name, size, progress, speed, status, added],
  [name, size, progress, status, added],
];
const SETS = { h24: setsWith(added24), h12: setsWith(added12) };

const fixed = (cols: TableColumn[]) => cols.reduce((s, c) => s + (c.width ?? 0), 0);

/**
 * The widest set of columns that leaves the name and the status their room within `width`;
 * `twelveHour`: times are written on the 12-hour clock, which needs a wider "Added".
 */
export function columnsFor(width: number, twelveHour = twelveHourClock()): TableColumn[] {
  const sets = twelveHour ? SETS.h12 : SETS.h24;
  const room = (cols: TableColumn[]) => width - fixed(cols) - NAME_MIN - STATUS_WHOLE;
  const cols = sets.find((c) => room(c) >= 0) ?? sets[sets.length - 1];
  const grow = Math.min(STATUS_MAX - STATUS_WHOLE, Math.max(0, room(cols)));
  return cols.map((c) => (c.id === "status" ? { ...c, width: STATUS_WHOLE + grow } : c));
}
