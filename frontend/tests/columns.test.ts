// The download table's columns at a width: every column at the common window, the lesser
// ones giving way below it, and the name and a status always keeping their room.
import { describe, expect, it } from "vitest";
import { NAME_MIN, STATUS_WHOLE, columnsFor } from "../src/screens/downloads/columns";

const ALL = ["name", "size", "progress", "speed", "eta", "status", "added"];

describe("columnsFor", () => {
  it.each([
    // The 1100 px window less its 208 px sidebar: the room beyond the name's goes to the status,
    // for a failure's reason ("Failed · The server answered 503").
    { width: 892, ids: ALL, status: 232 },
    { width: 892, twelve: true, ids: ALL, status: 208 },
    { width: 1072, ids: ALL, status: 300 },
    { width: 850, ids: ALL.filter((c) => c !== "eta") },
    { width: 760, ids: ALL.filter((c) => c !== "eta" && c !== "speed") },
    { width: 760, twelve: true, ids: ALL.filter((c) => c !== "eta" && c !== "speed") },
  ])("at $width px (12-hour clock: $twelve): $ids", ({ width, twelve = false, ids, status }) => {
    const cols = columnsFor(width, twelve);
    expect(cols.map((c) => c.id)).toEqual(ids);
    const rest = width - cols.reduce((s, c) => s + (c.width ?? 0), 0);
    expect(rest).toBeGreaterThanOrEqual(NAME_MIN);
    const w = cols.find((c) => c.id === "status")?.width ?? 0;
    expect(w).toBeGreaterThanOrEqual(STATUS_WHOLE);
    if (status) expect(w).toBe(status);
    expect(cols.find((c) => c.id === "added")?.width).toBe(twelve ? 144 : 120);
  });
});
