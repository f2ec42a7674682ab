// The archive sets of finished packages, reloaded on "archive:changed": a set that comes to need
// a password says so in a toast (and a notification) whose action opens the password dialog.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../lib/api";
import { notify } from "../../lib/notify";
import { loadQuietly } from "../../lib/quietly";
import type { ArchiveSet } from "../../lib/types";
import type { ShowToast } from "./Toast";

export function useArchiveNotices({
  show,
  closeToast,
  notesOn,
  askPassword,
}: {
  show: ShowToast;
  closeToast: () => void;
  /** Read at each change: whether notifications are on. */
  notesOn: () => boolean;
  askPassword: (set: ArchiveSet, typedWrong: boolean) => void;
}) {
  const [archives, setArchives] = useState<ArchiveSet[]>([]);
  const typedFor = useRef(new Set<string>());
  const lastStatus = useRef(new Map<string, string>());
  const loaded = useRef(false);
  const notes = useRef(notesOn);
  notes.current = notesOn;

  const load = useCallback(() => {
    loadQuietly(
      () => api().archiveList(),
      (sets) => {
        for (const set of sets) {
          const before = lastStatus.current.get(set.id);
          if (set.status === "needs_password" && before !== "needs_password" && loaded.current) {
            const typedWrong = typedFor.current.has(set.id);
            show(
              "info",
              typedWrong
                ? `The password you typed for ${set.name} didn't work.`
                : `${set.name} needs a password to unpack.`,
              {
                label: "Enter password",
                needs: "archiveRetry",
                run: () => {
                  askPassword(set, typedWrong);
                  closeToast();
                },
              },
            );
            if (notes.current()) void notify("Needs a password", `${set.name} can't be unpacked without its password.`);
          }
          if (set.status === "done") typedFor.current.delete(set.id);
          lastStatus.current.set(set.id, set.status);
        }
        loaded.current = true;
        setArchives(sets);
      },
    );
  }, [show, closeToast, askPassword]);

  useEffect(() => {
    const a = api();
    load();
    const offs = [
      a.onArchives(load),
      a.onArchiveProgress((e) =>
        setArchives((sets) =>
          sets.map((s) => (s.id === e.id ? { ...s, status: "extracting", progress: e.progress } : s)),
        ),
      ),
    ];
    return () => offs.forEach((off) => off());
  }, [load]);

  // The same map until the sets change: every row of the download list is drawn again for a new one.
  const byPackage = useMemo(() => {
    const m = new Map<string, ArchiveSet[]>();
    for (const s of archives) m.set(s.packageId, [...(m.get(s.packageId) ?? []), s]);
    return m;
  }, [archives]);
  /**
   * The person typed a password for this set: a new refusal says it didn't work. The core has
   * put the set back in the queue; a wrong password may be refused before the next load, so
   * that load would show the set locked all along unless it counts as waiting now.
   */
  const tried = useCallback((id: string) => {
    typedFor.current.add(id);
    lastStatus.current.set(id, "waiting");
  }, []);
  return { byPackage, tried };
}
