import { describe, expect, it } from "vitest";
import { formatAdded, formatBytes, formatEta, formatEtaWords, formatSpeed, hostOf, percent } from "../src/lib/format";

const KB = 1024;
const MB = KB * KB;

describe("formatBytes", () => {
  it.each([
    [null, "Unknown"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.00 KB"],
    [1152, "1.13 KB"],
    [1536, "1.50 KB"],
    [10240, "10.0 KB"],
    [102400, "100 KB"],
    [99.96 * KB, "100.0 KB"],
    [MB - 1, "1024 KB"],
    [MB, "1.00 MB"],
    [2.5 * MB, "2.50 MB"],
    [5 * 1024 ** 5, "5120 TB"],
  ])("%s -> %s", (n, text) => expect(formatBytes(n)).toBe(text));
});

describe("formatSpeed", () => {
  it.each([
    [null, "—"],
    [0, "—"],
    [0.5, "—"],
    [NaN, "—"],
    [1, "1 B/s"],
    [2.5 * MB, "2.50 MB/s"],
  ])("%s -> %s", (n, text) => expect(formatSpeed(n)).toBe(text));
});

describe("formatEta", () => {
  it.each([
    [null, "—"],
    [Infinity, "—"],
    [-5, "0:00"],
    [41, "0:41"],
    [59.5, "1:00"],
    [510, "8:30"],
    [4000, "1:06:40"],
    [86399, "23:59:59"],
    [86400, "> 1 day"],
  ])("%s -> %s", (n, text) => expect(formatEta(n)).toBe(text));
});

describe("formatEtaWords", () => {
  it.each([
    [null, "Working it out…"],
    [NaN, "Working it out…"],
    [0, "0 seconds"],
    [1, "1 second"],
    [59.4, "59 seconds"],
    [59.5, "1 minute"],
    [89, "1 minute"],
    [90, "2 minutes"],
    [3570, "60 minutes"],
    [3599, "60 minutes"],
    [3600, "1.0 hours"],
    [4500, "1.3 hours"],
    [5400, "1.5 hours"],
    [100000, "27.8 hours"],
  ])("%s -> %s", (n, text) => expect(formatEtaWords(n)).toBe(text));
});

describe("percent and hostOf", () => {
  it.each([
    [5, null, null],
    [5, 0, null],
    [50, 200, 25],
    [300, 200, 100],
    [-3, 200, 0],
    [1, 8, 12.5],
  ])("percent(%s, %s) = %s", (done, size, p) => expect(percent(done, size)).toBe(p));

  it.each([
    ["https://Files.Example.COM/a.zip", "files.example.com"],
    ["https://example.com:443/a", "example.com"],
    ["http://example.com:8080/a", "example.com:8080"],
    ["not a link", "not a link"],
    ["/relative/path", "/relative/path"],
  ])("hostOf(%s) = %s", (url, host) => expect(hostOf(url)).toBe(host));
});

describe("formatAdded", () => {
  const now = new Date(2026, 11, 15, 10, 30);
  const time = (d: Date) => d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });

  it("names today and yesterday by local date, with the time", () => {
    const early = new Date(2026, 11, 15, 0, 5);
    const lateYesterday = new Date(2026, 11, 14, 23, 59);
    expect(formatAdded(early.getTime(), now)).toBe(`Today ${time(early)}`);
    expect(formatAdded(lateYesterday.getTime(), now)).toBe(`Yesterday ${time(lateYesterday)}`);
  });

  it("gives month and day, without time, for older dates and across a month start", () => {
    const older = new Date(2026, 11, 13, 9, 0);
    expect(formatAdded(older.getTime(), now)).toBe(
      older.toLocaleDateString(undefined, { month: "short", day: "numeric" }),
    );
    const firstOfMonth = new Date(2026, 11, 1, 8, 0);
    const lastOfPrevious = new Date(2026, 10, 30, 22, 0);
    expect(formatAdded(lastOfPrevious.getTime(), firstOfMonth)).toMatch(/^Yesterday /);
  });
});
