// The status bar's speed menu: the global speed limit, downloads at once and connections
// per download, each change sent at once (a typed limit after a 400 ms pause).
import { useEffect, useRef, useState } from "react";
import {
  Button as AriaButton,
  Dialog as AriaDialog,
  DialogTrigger,
  Heading,
  Popover,
  Switch,
} from "react-aria-components";
import { Gauge, Minus, Plus } from "lucide-react";
import { api, errorMessage } from "../../lib/api";
import { formatSpeed } from "../../lib/format";
import type { Limits, LimitsPatch } from "../../lib/types";
import { inputClass } from "../../ui/Field";
import { closeOnModal } from "../../ui/overlays";

export const KB = 1024;
export const MB = 1048576;
export type Unit = "KB" | "MB";

export function openingValues(limit: number | null): { unit: Unit; text: string } {
  const unit: Unit = limit !== null && limit < MB ? "KB" : "MB";
  const bytes = limit ?? 2097152;
  const text = unit === "KB" ? String(Math.round(bytes / KB)) : String(Math.round((bytes / MB) * 10) / 10);
  return { unit, text };
}

export const cleanNumber = (t: string) => t.replace(/[^0-9.]/g, "").slice(0, 7);

/** Bytes per second of a typed limit, or null when it doesn't pass the check. */
export function bytesOf(text: string, unit: Unit): number | null {
  const m = /^\d*\.?\d*/.exec(text)?.[0] ?? "";
  if (m === "" || m === ".") return null;
  const bytes = Math.round(parseFloat(m) * (unit === "KB" ? KB : MB));
  return bytes >= 1024 ? bytes : null;
}

const TOO_LOW = "Set a speed limit of at least 1 KB/s.";

function Stepper({
  label,
  value,
  min,
  max,
  onStep,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  onStep: (n: number) => void;
}) {
  const lower = label.toLowerCase();
  const id = `stepper-${lower.replace(/\s+/g, "-")}`;
  const fewer = useRef<HTMLButtonElement>(null);
  const more = useRef<HTMLButtonElement>(null);
  // A press that reaches the end disables its own button; the focus moves to the other one
  // first, or it would be lost to the page and Esc would no longer close the menu.
  const step = (n: number) => {
    if (n <= min) more.current?.focus();
    if (n >= max) fewer.current?.focus();
    onStep(n);
  };
  const btn =
    "h-control-md w-control-md inline-flex items-center justify-center rounded-sm border border-input bg-raised data-[disabled]:opacity-45 data-[hovered]:bg-surface";
  return (
    <div className="flex items-center gap-4">
      <label htmlFor={id} className="flex-1 whitespace-nowrap">
        {label}
      </label>
      <AriaButton
        ref={fewer}
        aria-label={`Fewer ${lower}`}
        isDisabled={value <= min}
        onPress={() => step(value - 1)}
        className={btn}
      >
        <Minus aria-hidden className="size-icon-sm" />
      </AriaButton>
      <output id={id} aria-live="polite" className="w-[28px] text-center font-medium">
        {value}
      </output>
      <AriaButton
        ref={more}
        aria-label={`More ${lower}`}
        isDisabled={value >= max}
        onPress={() => step(value + 1)}
        className={btn}
      >
        <Plus aria-hidden className="size-icon-sm" />
      </AriaButton>
    </div>
  );
}

function Body({ limits, onChange }: { limits: Limits; onChange: (l: Limits) => void }) {
  const opening = openingValues(limits.speedLimitBps);
  const [on, setOn] = useState(limits.speedLimitBps !== null);
  const [text, setText] = useState(opening.text);
  const [unit, setUnit] = useState<Unit>(opening.unit);
  const [message, setMessage] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancelWaiting = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  // A limit still waiting out its pause when the menu closes is dropped.
  useEffect(() => cancelWaiting, []);

  const apply = async (patch: LimitsPatch) => {
    try {
      const next = await api().limitsSet(patch);
      setMessage(null);
      onChange(next);
    } catch (e) {
      setMessage(errorMessage(e));
    }
  };
  const applyLimit = (t: string, u: Unit, delay: number) => {
    cancelWaiting();
    const bytes = bytesOf(t, u);
    if (bytes === null) {
      setMessage(TOO_LOW);
      return;
    }
    const send = () => void apply({ speedLimitOn: true, speedLimitBps: bytes });
    if (delay) timer.current = setTimeout(send, delay);
    else send();
  };

  return (
    <div className="flex flex-col gap-6">
      <Heading slot="title" className="text-md font-semibold m-0">
        Speed and limits
      </Heading>
      <div className="flex flex-col gap-3">
        <Switch
          isSelected={on}
          onChange={(v) => {
            setOn(v);
            if (v) applyLimit(text, unit, 0);
            else {
              cancelWaiting();
              void apply({ speedLimitOn: false });
            }
          }}
          className="group flex items-center justify-between gap-4 data-[focus-visible]:outline-none"
        >
          Limit download speed
          <span className="relative w-[30px] h-[18px] rounded-pill bg-track group-data-[selected]:bg-accent transition-colors group-data-[focus-visible]:outline-2 group-data-[focus-visible]:outline-focus group-data-[focus-visible]:outline-offset-1">
            <span className="absolute top-[2px] left-[2px] size-[14px] rounded-pill bg-bg transition-transform group-data-[selected]:translate-x-[12px]" />
          </span>
        </Switch>
        <div className="flex gap-3">
          <input
            aria-label="Speed limit"
            inputMode="decimal"
            disabled={!on}
            value={text}
            onChange={(e) => {
              const t = cleanNumber(e.target.value);
              setText(t);
              if (on) applyLimit(t, unit, 400);
            }}
            className={`${inputClass} flex-1 min-w-0 text-right`}
          />
          <select
            aria-label="Unit"
            disabled={!on}
            value={unit}
            onChange={(e) => {
              const u = e.target.value as Unit;
              setUnit(u);
              if (on) applyLimit(text, u, 0);
            }}
            // The shared style fills the row; the unit keeps its own width beside the number.
            className={`${inputClass.replace("w-full", "w-[84px]")} shrink-0`}
          >
            <option value="KB">KB/s</option>
            <option value="MB">MB/s</option>
          </select>
        </div>
        <p className="text-sm text-muted m-0">Shared by every download, applied right away.</p>
      </div>
      <div className="flex flex-col gap-1">
        <Stepper
          label="Downloads at once"
          value={limits.maxParallel}
          min={1}
          max={20}
          onStep={(n) => void apply({ maxParallel: n })}
        />
        <p className="text-sm text-muted m-0">The rest wait their turn, highest priority first.</p>
      </div>
      <div className="flex flex-col gap-1">
        <Stepper
          label="Connections per download"
          value={limits.connectionsPerDownload}
          min={1}
          max={32}
          onStep={(n) => void apply({ connectionsPerDownload: n })}
        />
        <p className="text-sm text-muted m-0">Applies to downloads that start after this.</p>
      </div>
      {message && (
        <p role="alert" className="text-sm text-danger m-0">
          {message}
        </p>
      )}
    </div>
  );
}

// Limits that were not loaded yet (or failed to load) are fetched when the menu opens, so the
// pop-up never opens empty.
function Loading({ onLoaded }: { onLoaded: (l: Limits) => void }) {
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const loaded = useRef(onLoaded);
  loaded.current = onLoaded;
  useEffect(() => {
    let live = true;
    setError(null);
    api()
      .limitsGet()
      .then(
        (l) => live && loaded.current(l),
        (e) => live && setError(errorMessage(e)),
      );
    return () => {
      live = false;
    };
  }, [attempt]);
  return (
    <div className="flex flex-col gap-4">
      <Heading slot="title" className="text-md font-semibold m-0">
        Speed and limits
      </Heading>
      {error ? (
        <>
          <p role="alert" className="text-sm text-danger m-0">
            {error}
          </p>
          <AriaButton onPress={() => setAttempt((n) => n + 1)} className="self-start text-sm text-accent underline">
            Try again
          </AriaButton>
        </>
      ) : (
        <p className="text-sm text-muted m-0">Loading…</p>
      )}
    </div>
  );
}

export function SpeedMenu({ limits, onChange }: { limits: Limits | null; onChange: (l: Limits) => void }) {
  const label = limits?.speedLimitBps != null ? `Speed limit: ${formatSpeed(limits.speedLimitBps)}` : "No speed limit";
  const [open, setOpen] = useState(false);
  useEffect(() => closeOnModal(() => setOpen(false)), []);
  return (
    <DialogTrigger isOpen={open} onOpenChange={setOpen}>
      <AriaButton className="inline-flex items-center gap-2 text-xs text-muted data-[hovered]:text-fg data-[hovered]:underline">
        <Gauge aria-hidden className="size-icon-sm" />
        {label}
        {limits && ` · ${limits.maxParallel} at once`}
      </AriaButton>
      <Popover
        placement="top start"
        offset={6}
        className="w-[320px] max-w-[calc(100vw-24px)] rounded-md border border-line bg-raised shadow-pop p-8 outline-none"
      >
        <AriaDialog aria-label="Speed and limits" className="outline-none">
          {limits ? <Body limits={limits} onChange={onChange} /> : <Loading onLoaded={onChange} />}
        </AriaDialog>
      </Popover>
    </DialogTrigger>
  );
}
