// The archive state of a finished package in one line, for the download table.
import { Button as AriaButton } from "react-aria-components";
import { CircleCheck, CircleExclamationPoint, Clock, Key, LoaderCircle, type LucideIcon } from "lucide-react";
import type { ArchiveSet } from "../../lib/types";
import { present } from "../../ui/Needs";
import { toneText, type StatusTone } from "../../ui/Status";

export const RANK: Record<string, number> = { extracting: 0, needs_password: 1, failed: 2, waiting: 3, done: 4 };

export const FAILURE_TEXT: Record<string, string> = {
  wrong_password: "the password didn't work",
  missing_part: "a part is missing",
  damaged: "the archive is damaged",
  disk_full: "the disk is full",
  unsafe_path: "it tried to write outside its folder, so it was stopped",
  too_large: "it expands to an unsafe size, so it was stopped",
  unsupported: "this kind of archive isn't supported",
  io: "a file couldn't be written",
};

/** The set that best tells a package's archive state: busy first, then problems. */
export function headlineSet(sets: ArchiveSet[] | undefined | null): ArchiveSet | null {
  if (!sets || sets.length === 0) return null;
  return sets.reduce((best, s) => ((RANK[s.status] ?? 2) < (RANK[best.status] ?? 2) ? s : best));
}

/** What the table says of a set: `text` whole, and `label` where the whole is too long for the status column. */
export function archiveLine(
  set: ArchiveSet,
  count: number,
): { tone: StatusTone; icon: LucideIcon; text: string; label?: string; spin?: boolean } {
  const many = count >= 2 ? ` (${count} archives)` : "";
  switch (set.status) {
    case "waiting":
      return { tone: "muted", icon: Clock, text: `Waiting to unpack${many}` };
    case "extracting":
      return { tone: "accent", icon: LoaderCircle, text: `Unpacking ${Math.round(set.progress * 100)}%`, spin: true };
    case "done":
      return { tone: "success", icon: CircleCheck, text: `Unpacked${many}` };
    case "needs_password":
      return { tone: "warning", icon: Key, text: "Needs a password" };
    default:
      return {
        tone: "warning",
        icon: CircleExclamationPoint,
        text: `Downloaded · couldn't unpack (${FAILURE_TEXT[set.error ?? "io"] ?? FAILURE_TEXT.io})`,
        label: "Couldn't unpack",
      };
  }
}

export function ArchiveStatus({
  set,
  count,
  onPassword,
}: {
  set: ArchiveSet;
  count: number;
  onPassword: (s: ArchiveSet) => void;
}) {
  const line = archiveLine(set, count);
  const Icon = line.icon;
  const tip = set.status === "done" && set.extractedTo ? `Unpacked to ${set.extractedTo}` : line.text;
  return (
    <span className={`inline-flex items-center gap-2 min-w-0 ${toneText[line.tone]}`} title={tip}>
      <Icon aria-hidden className={`size-icon-sm ${line.spin ? "spin" : ""}`} />
      <span className="truncate">{line.label ?? line.text}</span>
      {set.status === "needs_password" && present("archiveRetry") && (
        <AriaButton
          onPress={() => onPassword(set)}
          className="ml-2 h-[18px] px-3 rounded-sm border border-warning text-warning text-xs font-medium data-[hovered]:tint-warning"
        >
          Enter
        </AriaButton>
      )}
    </span>
  );
}
