// Download status words, status lines and progress bars.
import {
  ArrowDown,
  CircleCheck,
  CircleExclamationPoint,
  Clock,
  LoaderCircle,
  Merge,
  Pause,
  RefreshCw,
  type LucideIcon,
} from "lucide-react";
import { ProgressBar as AriaProgressBar } from "react-aria-components";
import { formatBytes } from "../lib/format";
import { Glyph } from "./Glyph";
import type { DownloadStatus, SegmentProgress } from "../lib/types";

export type StatusTone = "muted" | "accent" | "warning" | "danger" | "success";

export const STATUS: Record<DownloadStatus, { label: string; tone: StatusTone; icon: LucideIcon; spin?: boolean }> = {
  queued: { label: "Queued", tone: "muted", icon: Clock },
  probing: { label: "Connecting", tone: "accent", icon: LoaderCircle, spin: true },
  downloading: { label: "Downloading", tone: "accent", icon: ArrowDown },
  paused: { label: "Paused", tone: "warning", icon: Pause },
  error: { label: "Failed", tone: "danger", icon: CircleExclamationPoint },
  needs_refresh: { label: "Link expired", tone: "warning", icon: RefreshCw },
  merging: { label: "Merging", tone: "accent", icon: Merge },
  complete: { label: "Finished", tone: "success", icon: CircleCheck },
};

export const toneText: Record<StatusTone, string> = {
  muted: "text-muted",
  accent: "text-accent",
  warning: "text-warning",
  danger: "text-danger",
  success: "text-success",
};

const toneFill: Record<StatusTone, string> = {
  muted: "bg-muted",
  accent: "bg-accent",
  warning: "bg-warning",
  danger: "bg-danger",
  success: "bg-success",
};

export function toneFor(status: DownloadStatus): StatusTone {
  return STATUS[status].tone;
}

export function statusText(status: DownloadStatus, detail?: string | null): string {
  return detail ? `${STATUS[status].label} · ${detail}` : STATUS[status].label;
}

export function StatusLabel({ status, detail }: { status: DownloadStatus; detail?: string | null }) {
  const s = STATUS[status];
  return (
    <span className={`inline-flex items-center gap-2 min-w-0 ${toneText[s.tone]}`}>
      <Glyph icon={s.icon} className={`size-icon-sm ${s.spin ? "spin" : ""}`} />
      <span className="truncate">{statusText(status, detail)}</span>
    </span>
  );
}

/**
 * A thin bar of a percentage, or a striped one while the amount is unknown (`value` null). A plain
 * element, since a list draws one per row, and drawn without transitions: the figure changes once
 * a second at most, and an eased width keeps the page drawing frames between.
 */
export function ProgressBar({
  value,
  tone = "accent",
  label,
  className,
}: {
  value: number | null;
  tone?: StatusTone;
  label: string;
  className?: string;
}) {
  const known = value !== null;
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={known ? 0 : undefined}
      aria-valuemax={known ? 100 : undefined}
      aria-valuenow={known ? value : undefined}
      aria-valuetext={known ? `${Math.round(value)}%` : undefined}
      className={`h-progress-thin rounded-pill bg-track overflow-hidden ${className ?? "w-full"}`}
    >
      {known ? (
        <div className={`h-full rounded-pill ${toneFill[tone]}`} style={{ width: `${value}%` }} />
      ) : (
        <div className="h-full w-full stripes" />
      )}
    </div>
  );
}

/** What a segmented bar reports and draws; split out so the arithmetic can be tested. */
export function segmentedModel(segments: SegmentProgress[], size: number | null) {
  const done = segments.reduce((s, x) => s + x.done, 0);
  const pct = size ? Math.min(100, (done / size) * 100) : null;
  const valueText =
    pct !== null ? `${Math.floor(pct)}%, ${formatBytes(done)} of ${formatBytes(size)}` : `${formatBytes(done)} so far`;
  const blocks =
    size && segments.length > 0
      ? segments.map((s) => {
          const length = Math.max(1, (s.end ?? size - 1) - s.start + 1);
          return { key: s.start, length, fill: Math.min(100, (s.done / length) * 100) };
        })
      : null;
  return { pct, valueText, blocks };
}

export function SegmentedBar({
  segments,
  size,
  tone = "accent",
  label,
}: {
  segments: SegmentProgress[];
  size: number | null;
  tone?: StatusTone;
  label: string;
}) {
  const m = segmentedModel(segments, size);
  return (
    <AriaProgressBar
      aria-label={label}
      value={m.pct ?? undefined}
      isIndeterminate={m.pct === null}
      valueLabel={m.valueText}
      className="w-full"
    >
      {m.blocks ? (
        <div className="flex gap-[1px] h-progress-segment">
          {m.blocks.map((b) => (
            <div
              key={b.key}
              className="h-full rounded-xs bg-track overflow-hidden"
              style={{ flexGrow: b.length, flexBasis: 0 }}
            >
              <div className={`h-full ${toneFill[tone]}`} style={{ width: `${b.fill}%` }} />
            </div>
          ))}
        </div>
      ) : (
        <div className="h-progress-segment rounded-xs overflow-hidden stripes" />
      )}
    </AriaProgressBar>
  );
}
