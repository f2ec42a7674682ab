// A download's state changes turned into what the person sees: a notification for a failure, the
// finished dialog for a single download, one toast once every file of a package is done.
import { useEffect, useRef } from "react";
import { api } from "../../lib/api";
import { notify } from "../../lib/notify";
import type { DownloadList } from "../../lib/downloadList";
import { followPopOuts, hasPopOut } from "../downloads/popOuts";
import { modalsOpen, onNoModal } from "../../ui/overlays";
import type { Download, Package, Settings, StateEvent } from "../../lib/types";
import type { ShowToast } from "./Toast";

/** The least time between two desktop notifications of failures. */
export const FAILURE_GAP_MS = 5000;

export interface FinishView {
  list: DownloadList | null;
  packages: Package[];
  settings: Settings | null;
  progressId: string | null;
}

interface Waiting {
  e: StateEvent;
  version: number;
  row: Download | undefined;
}

const rowOf = (list: DownloadList | null, id: string): Download | undefined => list?.get(id);

/** Whether `list` shows the finish `w` waits for. */
const shownIn = (w: Waiting, list: DownloadList | null): boolean =>
  w.row === undefined ? (list?.version ?? -1) !== w.version : rowOf(list, w.e.id) !== w.row;

export function useFinishNotices({
  show,
  closeProgress,
  openComplete,
}: {
  show: ShowToast;
  closeProgress: () => void;
  openComplete: (id: string) => void;
}) {
  const finished = useRef(new Set<string>());
  // What is shown now; the handler is called from the core's events, between renders.
  const view = useRef<FinishView>({ list: null, packages: [], settings: null, progressId: null });
  // Finishes not shown yet, with the list and the row shown when each came. A finish waits until
  // its row has changed in the list shown (the state's patch goes in with a later frame), so that
  // the finished dialog never comes while the row still says "Downloading". One whose row was
  // missing (a small file can finish before the list that holds it arrives) waits for a later
  // list: until then, whether it belongs to a package is unknown. The finishes after one that
  // waits wait too, in order.
  const waiting = useRef<Waiting[]>([]);
  // A finished dialog held back while another dialog is open: coming over it, it would take the
  // keyboard from what the person is typing there. The latest one held comes once the last
  // dialog has closed, after that dialog has given the focus back (the widget kit does so in
  // the next frame), so that closing the finished dialog returns the focus there too.
  const held = useRef<string | null>(null);
  const present = (id: string) => {
    if (modalsOpen() === 0) openComplete(id);
    else held.current = id;
  };
  useEffect(
    () =>
      onNoModal(() => {
        if (held.current === null) return;
        requestAnimationFrame(() => {
          const id = held.current;
          if (id === null || modalsOpen() > 0) return;
          held.current = null;
          openComplete(id);
        });
      }),
    [openComplete],
  );

  const finish = (e: StateEvent, list: DownloadList | null, membersOf = (id: string) => list?.members(id) ?? []) => {
    const { packages: pkgs, settings: s } = view.current;
    const notes = s?.notifyOnFinish !== false;
    const d = rowOf(list, e.id);
    finished.current.add(e.id);
    const siblings = d?.packageId ? membersOf(d.packageId) : [];
    if (siblings.length >= 2) {
      // A row shown complete whose finish still waits is not counted as told yet.
      let later: Set<string> | null = null;
      const over = (x: Download) =>
        finished.current.has(x.id) ||
        (x.status === "complete" && !(later ??= new Set(waiting.current.map((w) => w.e.id))).has(x.id));
      if (siblings.every(over)) {
        const count = siblings.length;
        const say = (pkgName: string) => {
          show("success", `${pkgName}: all ${count} files finished.`);
          if (notes) void notify("Package finished", `${pkgName}: all ${count} files.`);
        };
        // A package confirmed a moment ago may not be in the loaded list yet: its name is read.
        const pkgId = d!.packageId;
        const known = pkgs.find((p) => p.id === pkgId)?.name;
        if (known !== undefined) say(known);
        else
          void api()
            .packageList()
            .then(
              (list) => say(list.find((p) => p.id === pkgId)?.name ?? "Package"),
              () => say("Package"),
            );
      }
      return;
    }
    if (notes) void notify("Download finished", d?.fileName ?? "Your download is ready.");
    // A pop-out of the download shows its finish itself.
    if (s?.showCompleteDialog !== false && !hasPopOut(e.id)) present(e.id);
  };

  // Failures in bulk: the first is told at once, those after it within a few seconds in one
  // notification that says how many, and so on while they keep coming.
  const failures = useRef<{ more: number; timer: ReturnType<typeof setTimeout> | null }>({ more: 0, timer: null });
  const told = () => {
    const f = failures.current;
    if (f.more === 0) {
      f.timer = null;
      return;
    }
    const n = f.more;
    f.more = 0;
    void notify(
      "Downloads stopped",
      `${n} more download${n === 1 ? "" : "s"} failed or need${n === 1 ? "s" : ""} a fresh link.`,
    );
    f.timer = setTimeout(told, FAILURE_GAP_MS);
  };
  // The text is made only for a notification that goes out.
  const failed = (title: string, body: () => string) => {
    const f = failures.current;
    if (f.timer !== null) {
      f.more++;
      return;
    }
    void notify(title, body());
    f.timer = setTimeout(told, FAILURE_GAP_MS);
  };
  useEffect(() => {
    followPopOuts();
    const f = failures.current;
    return () => {
      if (f.timer !== null) clearTimeout(f.timer);
      f.timer = null;
    };
  }, []);

  const onState = (e: StateEvent) => {
    const { list, settings: s, progressId: shownProgress } = view.current;
    if (e.status === "error" || e.status === "needs_refresh") {
      if (s?.notifyOnFinish !== false)
        failed(
          e.status === "error" ? "Download failed" : "Download needs a fresh link",
          () => `${rowOf(list, e.id)?.fileName ?? "A download"}: ${e.errorMessage ?? "it stopped."}`,
        );
      return;
    }
    if (e.status !== "complete") return;
    if (shownProgress === e.id) closeProgress();
    const row = rowOf(list, e.id);
    if (waiting.current.length > 0 || row?.status !== "complete")
      waiting.current.push({ e, version: list?.version ?? -1, row });
    else finish(e, list);
  };

  // After each render: the finishes that waited are decided on the list shown now.
  // A package's members are read once for all the finishes one change shows (the list stays the
  // same meanwhile): a package of thousands finishing in bulk would have them gathered and sorted
  // again for each of its downloads.
  useEffect(() => {
    const list = view.current.list;
    const members = new Map<string, Download[]>();
    const membersOf = (id: string) => {
      let m = members.get(id);
      if (!m) members.set(id, (m = list?.members(id) ?? []));
      return m;
    };
    while (waiting.current.length > 0 && shownIn(waiting.current[0], list))
      finish(waiting.current.shift()!.e, list, membersOf);
  });

  return { onState, view };
}
