// What a download says while OVIK tries its server again, and after a failure.
import { act } from "react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import type { Download } from "../src/lib/types";
import { RetryStatus, failureReason, nextTryText, retryTexts, type Retry } from "../src/screens/downloads/RetryStatus";
import { mount } from "./mount";

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

const NOW = new Date(2026, 11, 15, 10, 30).getTime();
const retry = (reason: Retry["reason"], inMs: number): Retry => ({ attempt: 2, attempts: 6, atMs: NOW + inMs, reason });

describe("retry texts", () => {
  it.each<[string, Retry, string, string]>([
    [
      "no data within the read limit",
      retry("stalled", 13_200),
      "No data · retry 2 of 6 in 14 s",
      "The server stopped sending. OVIK tries again in 14 s (retry 2 of 6).",
    ],
    [
      "a connection that broke off, its time come",
      retry("dropped", 0),
      "Cut off · retry 2 of 6 now",
      "The connection failed or broke off. OVIK tries again now (retry 2 of 6).",
    ],
    [
      "a busy server, its time past",
      retry("busy", -500),
      "Server busy · retry 2 of 6 now",
      "The server is busy. OVIK tries again now (retry 2 of 6).",
    ],
  ])("%s", (_, r, line, sentence) => expect(retryTexts(r, NOW)).toEqual({ line, sentence }));

  it("counts the seconds down in the row, and stops once the time has come", async () => {
    vi.useFakeTimers({ now: NOW });
    await mount(<RetryStatus retry={retry("stalled", 2_500)} />, { settle: false });
    const text = () => document.body.textContent;
    expect(text()).toBe("No data · retry 2 of 6 in 3 s");
    await act(async () => vi.advanceTimersByTime(500));
    expect(text()).toBe("No data · retry 2 of 6 in 2 s");
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(text()).toBe("No data · retry 2 of 6 in 1 s");
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(text()).toBe("No data · retry 2 of 6 now");
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("failure reasons", () => {
  it.each([
    ["Couldn't reach the server: connection refused.", "Connection refused"],
    ["Disk error: no space left on the device.", "No space left on the device"],
    ["The server answered 404 Not Found.", "The server answered 404 Not Found"],
    ["Couldn't reach the server: ", "Couldn't reach the server:"],
  ])("%s reads %s after the status word", (message, reason) => expect(failureReason(message)).toBe(reason));

  const failed = (nextRetryAtMs: number | null, retryCount = 0) =>
    ({ status: "error", errorMessage: "x", nextRetryAtMs, retryCount }) as unknown as Download;
  it.each<[string, Download, RegExp | null]>([
    ["never again", failed(null), null],
    [
      "later today",
      failed(NOW + 3_600_000, 2),
      /^OVIK starts it again at \S.*\. It has been started again 2 times so far\.$/,
    ],
    ["another day", failed(NOW + 3 * 86_400_000), /^OVIK starts it again on \S[^.]*\.$/],
    ["its time past", failed(NOW - 1, 1), /^OVIK starts it again soon\. It has been started again 1 time so far\.$/],
  ])("a failed download the schedule starts %s", (_, d, want) => {
    const text = nextTryText(d, NOW);
    if (want === null) expect(text).toBeNull();
    else expect(text).toMatch(want);
  });
});
