// The scheduler section and the when-done countdown against the simulated core.
import { act } from "react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { mount } from "./mount";
import type { Api } from "../src/lib/api";
import type { Schedule } from "../src/lib/types";
import { digitsOnly, fromTime, runningText, SchedulerSection, toTime } from "../src/screens/scheduler/SchedulerSection";
import { secondsLeft, WhenDoneDialog } from "../src/screens/scheduler/WhenDoneDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// Rendering the widget kit in happy-dom takes seconds on a busy machine.
vi.setConfig({ testTimeout: 30_000 });

let fake: Api;
beforeAll(async () => {
  history.replaceState(null, "", "/?pending=shutdown&clock=24");
  fake = await (await import("../src/lib/api")).getApi();
});

describe("time and number texts", () => {
  it.each([
    ["2:00", 120],
    [" 07:30 ", 450],
    ["23:59", 1439],
    ["24:00", null],
    ["12:60", null],
    ["7", null],
    ["", null],
    ["7:5", null],
  ])("%j gives %s minutes", (text, minutes) => expect(fromTime(text)).toBe(minutes));

  it("writes minutes with two digits each", () => {
    expect(toTime(120)).toBe("02:00");
    expect(toTime(1439)).toBe("23:59");
  });

  it("keeps four digits", () => expect(digitsOnly("12a345")).toBe("1234"));

  it.each([
    [30_200, 31],
    [1_000, 1],
    [-5_000, 0],
  ])("%s ms ahead reads %s seconds", (ahead, n) => expect(secondsLeft(1_000_000 + ahead, 1_000_000)).toBe(n));

  it("counts the downloads of a run", () => {
    const base = { schedule: {} as Schedule, pendingAction: null, pendingAt: null, nextStart: null };
    expect(runningText({ ...base, running: true, remaining: 1 })).toBe("Running: 1 download to go.");
    expect(runningText({ ...base, running: true, remaining: 3 })).toBe("Running: 3 downloads to go.");
    expect(runningText({ ...base, running: false, remaining: 0 })).toBe("Not running.");
  });
});

const text = () => document.body.textContent ?? "";
const input = (label: string) =>
  [...document.querySelectorAll("label")].find((l) => l.textContent?.startsWith(label))!.querySelector("input")!;
async function blur(el: HTMLElement) {
  await act(async () => {
    el.dispatchEvent(new FocusEvent("focusout", { bubbles: true }));
  });
}
async function click(el: HTMLElement) {
  await act(async () => el.click());
}

// A time box's hour and minute fields, typed into as a keyboard does.
const fields = (label: string) => [
  ...[...document.querySelectorAll("label, span")]
    .find((l) => l.textContent?.startsWith(label))!
    .parentElement!.querySelectorAll<HTMLElement>("[role=spinbutton]"),
];
const shown = (label: string) =>
  fields(label)
    .map((f) => f.textContent)
    .join(":");
async function key(el: HTMLElement, k: string) {
  await act(async () => {
    el.focus();
    if (k === "Backspace") el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
    else
      el.dispatchEvent(
        new InputEvent("beforeinput", { inputType: "insertText", data: k, bubbles: true, cancelable: true }),
      );
  });
}
async function typeTime(label: string, hh: string, mm: string) {
  const [h, m] = fields(label);
  for (const d of hh) await key(h, d);
  for (const d of mm) await key(m, d);
}
async function clearTime(label: string) {
  for (const f of fields(label)) for (let i = 0; i < 3; i++) await key(f, "Backspace");
}

describe("scheduler section", () => {
  it("checks the times before saving and sends both together", async () => {
    const save = vi.spyOn(fake, "scheduleSave");
    await mount(<SchedulerSection />);
    expect(shown("Start at")).toBe("02:00");

    await clearTime("Start at");
    await blur(fields("Start at")[0]);
    expect(text()).toContain("Type the start time as hours:minutes, like 02:00.");
    expect(save).not.toHaveBeenCalled();

    await typeTime("Start at", "07", "30");
    await typeTime("Stop at", "07", "30");
    await blur(fields("Stop at")[1]);
    expect(save).toHaveBeenLastCalledWith(expect.objectContaining({ startMinute: 450, stopMinute: 450 }));
    expect(text()).toContain("The stop time can't be the same as the start time.");

    await clearTime("Stop at");
    await blur(fields("Stop at")[0]);
    expect(save).toHaveBeenLastCalledWith(expect.objectContaining({ startMinute: 450, stopMinute: null }));
    expect(text()).not.toContain("can't be the same");
  });

  it("keeps a refused change off the screen and loses no change made while a save runs", async () => {
    await mount(<SchedulerSection />);
    const enabled = [...document.querySelectorAll("label")].find((l) => l.textContent?.includes("by itself"))!;
    await click(enabled);
    // Six days off one at a time, the last one refused by the core.
    for (const day of ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"]) {
      await click(document.querySelector<HTMLInputElement>(`input[aria-label="${day}"]`)!);
    }
    const sunday = document.querySelector<HTMLInputElement>('input[aria-label="Sunday"]')!;
    await click(sunday);
    expect(text()).toContain("Pick at least one day.");
    expect(sunday.checked).toBe(true);

    // Two saves in a row before either answers: the second carries both changes.
    const save = vi.spyOn(fake, "scheduleSave");
    await act(async () => {
      document.querySelector<HTMLInputElement>('input[aria-label="Monday"]')!.click();
      document.querySelector<HTMLInputElement>('input[aria-label="Sunday"]')!.click();
    });
    await act(async () => {});
    expect(save).toHaveBeenCalledTimes(2);
    expect(save.mock.calls[0][0].weekdays).toBe(1 | 64);
    expect(save.mock.calls[1][0].weekdays).toBe(1);
  });

  it("disables the stop button and the retry boxes when they do nothing", async () => {
    await mount(<SchedulerSection />);
    const stop = [...document.querySelectorAll("button")].find((b) => b.textContent === "Stop queue")!;
    expect(stop.disabled).toBe(true);
    expect(text()).toContain("Not running.");
    const retry = [...document.querySelectorAll("label")].find((l) => l.textContent?.startsWith("Try again"))!;
    await click(retry);
    expect(input("Wait (minutes)").disabled).toBe(true);
    expect(input("Up to (times)").disabled).toBe(true);
  });
});

describe("when-done countdown", () => {
  it("counts down, stays open with Cancel live when the cancel fails, and goes when it works", async () => {
    await mount(<WhenDoneDialog />);
    expect(text()).toMatch(/The computer will shut down in \d+ seconds\./);
    const real = fake.scheduleCancelAction;
    const refuse = vi
      .spyOn(fake, "scheduleCancelAction")
      .mockRejectedValueOnce({ code: "other", message: "The core is busy." });
    const cancel = () => [...document.querySelectorAll("button")].find((b) => b.textContent === "Cancel")!;
    await click(cancel());
    expect(text()).toContain("The core is busy.");
    expect(cancel().disabled).toBe(false);

    refuse.mockImplementation(real);
    await click(cancel());
    expect(text()).not.toContain("Downloads finished");
  });
});
