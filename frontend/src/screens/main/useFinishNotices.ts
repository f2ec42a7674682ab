// A download's state changes turned into what the person sees: a notification for a failure, the
// finished dialog for a single download, one toast once every file of a package is done.
import { useRef } from "react";
import { notify } from "../../lib/notify";
import type { Download, Package, Settings, StateEvent } from "../../lib/types";
import type { ShowToast } from "./Toast";

export interface FinishView {
  downloads: Download[] | null;
  packages: Package[];
  settings: Settings | null;
  progressId: string | null;
}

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
  const view = useRef<FinishView>({ downloads: null, packages: [], settings: null, progressId: null });

  const onState = (e: StateEvent) => {
    const { downloads: list, packages: pkgs, settings: s, progressId: shownProgress } = view.current;
    const notes = s?.notifyOnFinish !== false;
    const d = list?.find((x) => x.id === e.id);
    const name = d?.fileName ?? "A download";
    if (e.status === "error" || e.status === "needs_refresh") {
      if (notes)
        void notify(
          e.status === "error" ? "Download failed" : "Download needs a fresh link",
          `${name}: ${e.errorMessage ?? "it stopped."}`,
        );
      return;
    }
    if (e.status !== "complete") return;
    finished.current.add(e.id);
    if (shownProgress === e.id) closeProgress();
    const siblings = d?.packageId ? (list ?? []).filter((x) => x.packageId === d.packageId) : [];
    if (siblings.length >= 2) {
      if (siblings.every((x) => x.status === "complete" || finished.current.has(x.id))) {
        const pkgName = pkgs.find((p) => p.id === d!.packageId)?.name ?? "Package";
        show("success", `${pkgName}: all ${siblings.length} files finished.`);
        if (notes) void notify("Package finished", `${pkgName}: all ${siblings.length} files.`);
      }
      return;
    }
    if (notes) void notify("Download finished", d?.fileName ?? "Your download is ready.");
    if (s?.showCompleteDialog !== false) openComplete(e.id);
  };

  return { onState, view };
}
