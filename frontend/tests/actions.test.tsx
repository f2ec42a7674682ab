// An action on a download is followed by a read of the rows it touched, never of the whole
// list: with a thousand downloads in the window, a pause, a resume or a removal of one reads
// that one row back, and the window shows it changed.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, beforeAll, expect, it, vi } from "vitest";
import App from "../src/App";
import { api, initApi } from "../src/lib/api";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The simulated core with 1,000 downloads more, two of them running.
history.replaceState(null, "", "/?seed=1000&running=2");
let root: Root;
const el = document.createElement("div");
beforeAll(async () => {
  await initApi();
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(1000);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
  vi.useFakeTimers();
  document.body.append(el);
  root = createRoot(el);
  await act(async () => root.render(<App />));
  await act(() => vi.advanceTimersByTimeAsync(1000));
  // The window's first draw is slow on a busy machine; the reads counted below are not timed.
}, 30_000);
afterAll(() => {
  act(() => root.unmount());
  vi.useRealTimers();
});

const rows = () => [...el.querySelectorAll<HTMLElement>("[role=grid] [role=row][data-key]")];
const rowWith = (text: string) => rows().find((r) => r.textContent?.includes(text));
// A button by its words: in the dialog open, or else in the window.
const press = (name: string) =>
  act(async () => {
    const scope = document.querySelector("[role=alertdialog]") ?? document;
    const b = [...scope.querySelectorAll("button")].find((x) => x.textContent?.trim() === name);
    if (!b) throw new Error(`no button ${name}`);
    b.click();
  });

it.each<[string, string, string[], (key: string) => string | undefined]>([
  ["Pause", "Downloading", ["Pause"], (key) => el.querySelector(`[data-key="${key}"]`)?.textContent ?? undefined],
  ["Resume", "Paused", ["Resume"], (key) => el.querySelector(`[data-key="${key}"]`)?.textContent ?? undefined],
  [
    "Remove",
    "Paused",
    ["Remove", "Remove"],
    (key) => (el.querySelector(`[data-key="${key}"]`) ? "still there" : "gone"),
  ],
])("%s of one download reads that row alone", async (_, status, buttons, after) => {
  const row = rowWith(status)!;
  const key = row.getAttribute("data-key")!;
  const before = after(key);
  await act(async () => void row.dispatchEvent(new MouseEvent("click", { bubbles: true })));
  const pages = vi.spyOn(api(), "listPage");
  const byIds = vi.spyOn(api(), "listByIds");
  for (const b of buttons) await press(b);
  await act(() => vi.advanceTimersByTimeAsync(1000));
  const read = byIds.mock.calls.flatMap(([ids]) => ids);
  expect([pages.mock.calls.length, [...new Set(read)]]).toEqual([0, [key]]);
  expect(read.length).toBeLessThanOrEqual(2);
  expect(after(key)).not.toEqual(before);
  pages.mockRestore();
  byIds.mockRestore();
});

it("a removed row leaves before the core answers, and a removal the core refuses brings it back with why", async () => {
  const key = rowWith("Paused")!.getAttribute("data-key")!;
  const at = () => el.querySelector(`[data-key="${key}"]`);
  let refuse!: (e: Error) => void;
  const remove = vi.spyOn(api(), "remove").mockImplementation(() => new Promise((_, no) => (refuse = no)));
  await act(async () => void at()!.dispatchEvent(new MouseEvent("click", { bubbles: true })));
  await press("Remove");
  await press("Remove");
  expect(at()).toBeNull();
  // The command goes out once the frame without the row is drawn.
  expect(remove).not.toHaveBeenCalled();
  await act(() => vi.advanceTimersByTimeAsync(100));
  expect(remove).toHaveBeenCalledTimes(1);
  await act(async () => refuse(new Error("The folder is read-only.")));
  await act(() => vi.advanceTimersByTimeAsync(1000));
  expect(at()).not.toBeNull();
  expect(document.body.textContent).toContain("The folder is read-only.");
  remove.mockRestore();
});
