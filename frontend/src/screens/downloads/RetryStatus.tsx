// What a download's status says beyond its word: that the server stopped sending and OVIK tries
// again (which try of how many, and when), and a failure's reason, short enough for the list.
// The list's rows and the progress view both take their words from here.
import { useEffect, useState } from "react";
import { Hourglass } from "lucide-react";
import { formatAdded } from "../../lib/format";
import type { Download, ProgressEvent } from "../../lib/types";
import { InlineAlert } from "../../ui/Feedback";
import { toneText } from "../../ui/Status";

export type Retry = NonNullable<ProgressEvent["retry"]>;

const WHY: Record<Retry["reason"], { short: string; whole: string }> = {
  stalled: { short: "No data", whole: "The server stopped sending." },
  dropped: { short: "Cut off", whole: "The connection failed or broke off." },
  busy: { short: "Server busy", whole: "The server is busy." },
};

/** "in 14 s", or "now" once the time has come; `now` in epoch milliseconds. */
function when(atMs: number, now: number): string {
  const s = Math.ceil((atMs - now) / 1000);
  return s > 0 ? `in ${s} s` : "now";
}

/** The row's line for a download whose server stopped sending, and the whole sentence. */
export function retryTexts(r: Retry, now: number): { line: string; sentence: string } {
  const why = WHY[r.reason] ?? WHY.dropped;
  const at = when(r.atMs, now);
  return {
    line: `${why.short} · retry ${r.attempt} of ${r.attempts} ${at}`,
    sentence: `${why.whole} OVIK tries again ${at} (retry ${r.attempt} of ${r.attempts}).`,
  };
}

// Lead-ins of the core's failure messages that the status word "Failed" already says: the row
// shows what follows them, the tooltip and the progress view the whole message.
const LEAD_INS = ["Couldn't reach the server: ", "Disk error: "];

/** A failure's reason as the row shows it after "Failed": short, without its final full stop. */
export function failureReason(message: string): string {
  let m = message.trim().replace(/\.$/, "");
  const lead = LEAD_INS.find((l) => m.startsWith(l) && m.length > l.length);
  if (lead) m = m.slice(lead.length);
  return m.charAt(0).toUpperCase() + m.slice(1);
}

/** When the schedule starts a failed download again, as a sentence; null when it never will. */
export function nextTryText(d: Download, now: number = Date.now()): string | null {
  // Records made before the core sent these read as never retried.
  const at = d.nextRetryAtMs;
  if (d.status !== "error" || at === null || at === undefined) return null;
  const day = formatAdded(at, new Date(now));
  const moment = at <= now ? "soon" : day.startsWith("Today ") ? `at ${day.slice(6)}` : `on ${day}`;
  const done = d.retryCount ?? 0;
  const before = done > 0 ? ` It has been started again ${done} time${done === 1 ? "" : "s"} so far.` : "";
  return `OVIK starts it again ${moment}.${before}`;
}

/** The retry under way of a live entry, or null while the server sends (read with useLive). */
export const retryOf = (l: ProgressEvent | undefined) => l?.retry ?? null;

/** The time, read again each second until `atMs` has come: the "in 14 s" counts down. */
function useCountdown(atMs: number): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const left = atMs - now;
    if (left <= 0) return;
    // Woken when the whole seconds left change, not more often.
    const t = setTimeout(() => setNow(Date.now()), left % 1000 || 1000);
    return () => clearTimeout(t);
  }, [now, atMs]);
  return now;
}

/** A row's status tooltip: the whole failure message, and when the schedule tries again. */
export function statusTip(d: Download): string | undefined {
  const next = nextTryText(d);
  return [d.errorMessage, next].filter(Boolean).join(" ") || undefined;
}

/** A row's status while the server has stopped sending: the warning tone, and what is going on. */
export function RetryStatus({ retry }: { retry: Retry }) {
  const { line, sentence } = retryTexts(retry, useCountdown(retry.atMs));
  return (
    <span className={`flex items-center gap-2 min-w-0 h-full text-sm ${toneText.warning}`} title={sentence}>
      <Hourglass aria-hidden className="size-icon-sm shrink-0" />
      <span className="truncate">{line}</span>
    </span>
  );
}

/** The same in the progress view, as a whole sentence. */
export function RetryNotice({ retry }: { retry: Retry }) {
  return <InlineAlert tone="warning">{retryTexts(retry, useCountdown(retry.atMs)).sentence}</InlineAlert>;
}
