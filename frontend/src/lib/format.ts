// Texts for sizes, speeds, durations, dates and links, so that one value reads the
// same on every screen. Pure functions; formatAdded also reads the local clock.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// Nearest value with `decimals` decimals, an exact tie going up. toFixed alone rounds
// the binary value (1.125 is exact, but 1.005 is not), so round on a scaled integer with
// a little slack for representation error.
function fixedHalfUp(v: number, decimals: number): string {
  const f = 10 ** decimals;
  const scaled = v * f;
  const r = Math.floor(scaled + 0.5 + 1e-9 * Math.max(1, Math.abs(scaled)));
  return (r / f).toFixed(decimals);
}

export function formatBytes(n: number | null | undefined): string {
  if (n === null || n === undefined) return "Unknown";
  let v = n;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  if (unit === 0) return `${fixedHalfUp(v, 0)} B`;
  const decimals = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return `${fixedHalfUp(v, decimals)} ${UNITS[unit]}`;
}

export function formatSpeed(bps: number | null | undefined): string {
  if (bps === null || bps === undefined || Number.isNaN(bps) || bps < 1) return "—";
  return `${formatBytes(bps)}/s`;
}

const roundHalfUp = (x: number) => Math.floor(x + 0.5);
const two = (n: number) => String(n).padStart(2, "0");

export function formatEta(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || !Number.isFinite(secs)) return "—";
  const s = Math.max(0, roundHalfUp(secs));
  if (s >= 86400) return "> 1 day";
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`;
}

export function formatEtaWords(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || !Number.isFinite(secs)) return "Working it out…";
  const s = roundHalfUp(secs);
  if (s < 60) return s === 1 ? "1 second" : `${s} seconds`;
  if (s < 3600) {
    const m = roundHalfUp(s / 60);
    return m === 1 ? "1 minute" : `${m} minutes`;
  }
  return `${fixedHalfUp(s / 3600, 1)} hours`;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

type HourCycle = "h11" | "h12" | "h23";
let cycle: HourCycle | null = null;

/**
 * The clock every time of day on every screen is written in. The desktop application names the
 * one of the system's time settings in the page's query ("clock=12" or "clock=24"): the web
 * view's own locale never follows them. Elsewhere the locale's own clock stands.
 */
export function hourCycle(): HourCycle {
  if (cycle) return cycle;
  const own = new Intl.DateTimeFormat(undefined, { hour: "numeric" }).resolvedOptions().hourCycle;
  const ownTwelve = own === "h11" || own === "h12";
  const asked = new URLSearchParams(location.search).get("clock");
  const twelve = asked === "12" || (asked !== "24" && ownTwelve);
  cycle = !twelve ? "h23" : own === "h11" ? "h11" : "h12";
  return cycle;
}

/** Whether times are written on the 12-hour clock (see hourCycle). */
export const twelveHour = () => hourCycle() !== "h23";

// toLocale*String builds a new formatter on every call, which costs a list of thousands
// of rows dearly; these are made once, in the page's locale.
let timeFormat: Intl.DateTimeFormat | null = null;
let dayFormat: Intl.DateTimeFormat | null = null;
let weekdayTimeFormat: Intl.DateTimeFormat | null = null;

/** The weekday in full and the time of day with two-digit hours and minutes. */
export function formatWeekdayTime(ms: number): string {
  weekdayTimeFormat ??= new Intl.DateTimeFormat(undefined, {
    weekday: "long",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: hourCycle(),
  });
  return weekdayTimeFormat.format(new Date(ms));
}

export function formatAdded(ms: number, now: Date = new Date()): string {
  const d = new Date(ms);
  timeFormat ??= new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", hourCycle: hourCycle() });
  dayFormat ??= new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
  const time = timeFormat.format(d);
  if (sameDay(d, now)) return `Today ${time}`;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(d, yesterday)) return `Yesterday ${time}`;
  return dayFormat.format(d);
}

export function percent(done: number, size: number | null | undefined): number | null {
  if (size === null || size === undefined || size === 0) return null;
  return Math.min(100, Math.max(0, (done / size) * 100));
}

export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

/** "s" unless the count is exactly 1. */
export const plural = (n: number) => (n === 1 ? "" : "s");
