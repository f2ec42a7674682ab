// The scheduler's settings section: runs the queue now or at a set time, picks what happens
// when a queue run has finished and sets the retries, every change saved at once.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { CalendarClock, ListStart, SquareStop } from "lucide-react";
import { DateInput, DateSegment, Label, TimeField } from "react-aria-components";
import { Time } from "@internationalized/date";
import { api, errorMessage } from "../../lib/api";
import { formatWeekdayTime, plural, twelveHour } from "../../lib/format";
import type { Schedule, ScheduleState, WhenDone } from "../../lib/types";
import { Button } from "../../ui/Button";
import { InlineAlert } from "../../ui/Feedback";
import { Checkbox, inputClass, Select } from "../../ui/Field";
import { IfCore } from "../../ui/Needs";
import { Group } from "../settings/Group";
import { useSchedule } from "./useSchedule";

export const DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
export const DAY_NAMES = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"];

export const WHEN_DONE: { id: WhenDone; name: string }[] = [
  { id: "none", name: "Nothing" },
  { id: "sleep", name: "Put the computer to sleep" },
  { id: "hibernate", name: "Hibernate the computer" },
  { id: "shutdown", name: "Shut down the computer" },
  { id: "exit_app", name: "Quit OVIK" },
];

const START_MESSAGE = "Type the start time as hours:minutes, like 02:00.";
const STOP_MESSAGE = "Type the stop time as hours:minutes, or leave it empty.";
const WAIT_MESSAGE = "Wait between 1 and 1440 minutes before retrying.";
const TIMES_MESSAGE = "Retry between 1 and 100 times.";

const two = (n: number) => String(n).padStart(2, "0");

/** Minutes after midnight as "HH:MM". */
export const toTime = (minutes: number) => `${two(Math.floor(minutes / 60))}:${two(minutes % 60)}`;

/** "H:MM" or "HH:MM" (blanks around allowed) as minutes after midnight; null for anything else. */
export function fromTime(text: string): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  return h < 24 && min < 60 ? h * 60 + min : null;
}

/** What a number box keeps of typed text: digits only, at most four. */
export const digitsOnly = (text: string) => text.replace(/\D/g, "").slice(0, 4);

export const runningText = (s: ScheduleState) =>
  s.running ? `Running: ${s.remaining} download${plural(s.remaining)} to go.` : "Not running.";

const commitKeys = (commit: () => void) => (e: KeyboardEvent<HTMLInputElement>) => {
  if (e.key === "Enter") commit();
};

/**
 * A time-of-day box: hour and minute fields (and the half of the day on the 12-hour clock) on the
 * clock every other time is written in. Its value is the time in 24-hour form, hours:minutes, or
 * empty while incomplete.
 */
function TimeInput(p: { label: string; value: string; onChange: (v: string) => void; onCommit: () => void }) {
  const minutes = fromTime(p.value);
  return (
    <TimeField
      className="flex flex-col gap-2 w-[140px]"
      value={minutes === null ? null : new Time(Math.floor(minutes / 60), minutes % 60)}
      onChange={(t) => p.onChange(t ? toTime(t.hour * 60 + t.minute) : "")}
      hourCycle={twelveHour() ? 12 : 24}
      shouldForceLeadingZeros
      onBlur={p.onCommit}
      onKeyDown={(e) => e.key === "Enter" && p.onCommit()}
    >
      <Label className="text-sm font-medium">{p.label}</Label>
      <DateInput className={`${inputClass} flex items-center data-[focus-within]:border-accent`}>
        {(segment) => (
          <DateSegment
            segment={segment}
            className="rounded-xs px-[1px] tabular-nums outline-none focus:bg-accent focus:text-on-accent data-[placeholder]:text-muted"
          >
            {/* An empty time names no half of the day. */}
            {(s) => (s.type === "dayPeriod" && s.isPlaceholder ? "––" : s.text)}
          </DateSegment>
        )}
      </DateInput>
    </TimeField>
  );
}

function NumberInput(p: {
  label: string;
  value: string;
  disabled: boolean;
  onChange: (v: string) => void;
  onCommit: () => void;
}) {
  return (
    <label className="flex flex-col gap-2 w-[120px]">
      <span className={`text-sm font-medium ${p.disabled ? "opacity-45" : ""}`}>{p.label}</span>
      <input
        inputMode="numeric"
        className={`${inputClass} text-right`}
        value={p.value}
        disabled={p.disabled}
        onChange={(e) => p.onChange(digitsOnly(e.target.value))}
        onBlur={p.onCommit}
        onKeyDown={commitKeys(p.onCommit)}
      />
    </label>
  );
}

export function SchedulerSection() {
  const [state, setState] = useSchedule();
  const [error, setError] = useState<string | null>(null);
  const [start, setStart] = useState("");
  const [stop, setStop] = useState("");
  const [wait, setWait] = useState("");
  const [times, setTimes] = useState("");
  // Changes whose save has not answered yet: each save carries the last received schedule
  // with all of them applied, so quick changes in a row never undo each other.
  const pending = useRef(new Map<number, Partial<Schedule>>());
  const seq = useRef(0);
  const received = useRef<Schedule | null>(null);

  if (state) received.current = state.schedule;
  useEffect(() => {
    if (!state) return;
    const s = state.schedule;
    setStart(toTime(s.startMinute));
    setStop(s.stopMinute === null ? "" : toTime(s.stopMinute));
    setWait(String(s.retryDelayMin));
    setTimes(String(s.retryLimit));
  }, [state]);

  if (!state) return null;
  const s = state.schedule;

  // The schedule as the core will hold it once every save under way has answered.
  const working = (): Schedule => Object.assign({}, received.current, ...pending.current.values());
  const save = (change: Partial<Schedule>) => {
    const n = ++seq.current;
    pending.current.set(n, change);
    const next = working();
    api()
      .scheduleSave(next)
      .then((answer) => {
        pending.current.delete(n);
        received.current = answer.schedule;
        setState(answer);
        setError(null);
      })
      .catch((e) => {
        pending.current.delete(n);
        setError(errorMessage(e));
      });
  };

  const run = (call: () => Promise<ScheduleState>) =>
    call()
      .then((answer) => {
        setState(answer);
        setError(null);
      })
      .catch((e) => setError(errorMessage(e)));

  const commitTimes = () => {
    const startMinute = fromTime(start);
    if (startMinute === null) return setError(START_MESSAGE);
    let stopMinute: number | null = null;
    if (stop.trim() !== "") {
      stopMinute = fromTime(stop);
      if (stopMinute === null) return setError(STOP_MESSAGE);
    }
    save({ startMinute, stopMinute });
  };

  const commitRetries = () => {
    const retryDelayMin = Number(wait || "0");
    if (!Number.isInteger(retryDelayMin) || retryDelayMin < 1 || retryDelayMin > 1440) return setError(WAIT_MESSAGE);
    const retryLimit = Number(times || "0");
    if (!Number.isInteger(retryLimit) || retryLimit < 1 || retryLimit > 100) return setError(TIMES_MESSAGE);
    save({ retryDelayMin, retryLimit });
  };

  return (
    <div className="flex flex-col gap-8">
      <p className="text-sm text-muted m-0">
        Changes here save right away. A queue run starts every unfinished download, as many at once as the speed menu
        allows, highest priority first.
      </p>
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      <div className="flex items-center gap-4 flex-wrap">
        <Button
          size="sm"
          variant="primary"
          icon={<ListStart aria-hidden className="size-icon-md" />}
          needs="scheduleStart"
          onPress={() => run(() => api().scheduleStart())}
        >
          Start queue now
        </Button>
        <Button
          size="sm"
          icon={<SquareStop aria-hidden className="size-icon-md" />}
          needs="scheduleStop"
          isDisabled={!state.running}
          onPress={() => run(() => api().scheduleStop())}
        >
          Stop queue
        </Button>
        <span role="status" className="text-sm text-muted">
          {runningText(state)}
        </span>
      </div>

      <IfCore needs="scheduleSave">
        <Group legend="Schedule">
          <Checkbox isSelected={s.enabled} onChange={(enabled) => save({ enabled })}>
            Start the queue by itself at a set time
          </Checkbox>
          <div className="flex gap-6">
            <TimeInput label="Start at" value={start} onChange={setStart} onCommit={commitTimes} />
            <TimeInput label="Stop at (optional)" value={stop} onChange={setStop} onCommit={commitTimes} />
          </div>
          <div role="group" aria-labelledby="scheduler-days" className="flex flex-col gap-2">
            <span id="scheduler-days" className="text-sm font-medium">
              Days
            </span>
            <div className="flex gap-2 flex-wrap">
              {DAYS.map((label, bit) => {
                const on = (s.weekdays & (1 << bit)) !== 0;
                return (
                  <label
                    key={label}
                    className={`flex items-center gap-2 px-3 h-control-sm rounded-sm border ${on ? "border-accent tint-accent" : "border-input"}`}
                  >
                    <input
                      type="checkbox"
                      aria-label={DAY_NAMES[bit]}
                      checked={on}
                      style={{ accentColor: "var(--color-accent)" }}
                      onChange={() => save({ weekdays: working().weekdays ^ (1 << bit) })}
                    />
                    <span aria-hidden>{label}</span>
                  </label>
                );
              })}
            </div>
          </div>
          {s.enabled && state.nextStart !== null && (
            <p className="flex items-center gap-2 text-sm m-0">
              <CalendarClock aria-hidden className="size-icon-md text-muted" />
              Next start: {formatWeekdayTime(state.nextStart)}.
            </p>
          )}
        </Group>

        <Group legend="When a queue run finishes">
          <Select
            label="Then"
            items={WHEN_DONE}
            selectedKey={s.whenDone}
            onChange={(id) => save({ whenDone: id as WhenDone })}
            className="max-w-[320px]"
          />
          <p className="text-sm text-muted m-0">
            You get a minute's warning and can cancel. Downloads you start yourself never trigger it.
          </p>
        </Group>

        <Group legend="Failed downloads">
          <Checkbox isSelected={s.retryFailed} onChange={(retryFailed) => save({ retryFailed })}>
            Try again when the network or the server had a problem
          </Checkbox>
          <div className="flex gap-6">
            <NumberInput
              label="Wait (minutes)"
              value={wait}
              disabled={!s.retryFailed}
              onChange={setWait}
              onCommit={commitRetries}
            />
            <NumberInput
              label="Up to (times)"
              value={times}
              disabled={!s.retryFailed}
              onChange={setTimes}
              onCommit={commitRetries}
            />
          </div>
          <p className="text-sm text-muted m-0">Missing files and expired links aren't retried: they need you.</p>
        </Group>
      </IfCore>
    </div>
  );
}
