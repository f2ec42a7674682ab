import { describe, expect, it } from "vitest";
import { segmentedModel, statusText } from "../src/ui/Status";

const MB = 1048576;

describe("segmented bar", () => {
  it("a known size without segments reports 0% and draws stripes", () => {
    const m = segmentedModel([], 10 * MB);
    expect(m.valueText).toBe("0%, 0 B of 10.0 MB");
    expect(m.blocks).toBeNull();
  });

  it("more bytes than the size reports 100% and no fill passes its block", () => {
    const m = segmentedModel(
      [
        { start: 0, end: 99, done: 150, active: false },
        { start: 100, end: 199, done: 100, active: false },
      ],
      200,
    );
    expect(m.pct).toBe(100);
    expect(m.valueText).toBe("100%, 250 B of 200 B");
    expect(m.blocks!.map((b) => b.fill)).toEqual([100, 100]);
  });

  it("an open last segment reaches the last byte; an unknown size counts bytes so far", () => {
    const m = segmentedModel(
      [
        { start: 0, end: 499, done: 500, active: false },
        { start: 500, end: null, done: 250, active: true },
      ],
      1000,
    );
    expect(m.blocks!.map((b) => [b.length, b.fill])).toEqual([
      [500, 100],
      [500, 50],
    ]);
    expect(m.valueText).toBe("75%, 750 B of 1000 B");
    const unknown = segmentedModel([{ start: 0, end: null, done: 2048, active: true }], null);
    expect([unknown.pct, unknown.blocks, unknown.valueText]).toEqual([null, null, "2.00 KB so far"]);
  });
});

describe("status text", () => {
  it("joins a detail with a middle dot and shows none without one", () => {
    expect(statusText("error", "The connection kept dropping")).toBe("Failed · The connection kept dropping");
    expect(statusText("queued")).toBe("Queued");
  });
});
