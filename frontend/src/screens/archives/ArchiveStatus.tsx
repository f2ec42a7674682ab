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

// How many of a package's sets couldn't be unpacked, counted from the sets the page holds.
export function unpackFailures(sets: ArchiveSet[]): number {
  return sets.filter((s) => s.status === "failed").length;
}

const reasonOf = (set: ArchiveSet) => FAILURE_TEXT[set.error ?? "io"] ?? FAILURE_TEXT.io;

/**
 * What the table says of a set: `text` whole, and `label` where the whole is too long for the
 * status column. A failed set among several says how many of them failed (`failed` of `count`).
 */
export function archiveLine(
  set: ArchiveSet,
  count: number,
  failed = 1,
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
      if (count >= 2)
        return { tone: "warning", icon: CircleExclamationPoint, text: `${failed} of ${count} couldn't be unpacked` };
      return {
        tone: "warning",
        icon: CircleExclamationPoint,
        text: `Downloaded · couldn't unpack (${reasonOf(set)})`,
        label: "Couldn't unpack",
      };
  }
}

// The tooltip: where a done set went, or for failed sets among several each one's reason.
function tipOf(set: ArchiveSet, sets: ArchiveSet[] | undefined, text: string) {
  if (set.status === "done" && set.extractedTo) return `Unpacked to ${set.extractedTo}`;
  const failed = set.status === "failed" ? sets?.filter((s) => s.status === "failed") : undefined;
  if (failed && sets && sets.length >= 2) return [text, ...failed.map((s) => `${s.name}: ${reasonOf(s)}`)].join("\n");
  return text;
}

export function ArchiveStatus({
  set,
  count,
  sets,
  onPassword,
}: {
  set: ArchiveSet;
  count: number;
  /** Every set of the package, when the caller has them: a failure among several is counted. */
  sets?: ArchiveSet[];
  onPassword: (s: ArchiveSet) => void;
}) {
  const line = archiveLine(set, count, sets ? unpackFailures(sets) : 1);
  const Icon = line.icon;
  const tip = tipOf(set, sets, line.text);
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
