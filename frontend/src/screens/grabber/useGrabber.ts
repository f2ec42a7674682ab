// The shell's side of the Link Grabber: the core's grabber state, loaded at start and on every
// "grabber:changed" (one load in flight, the next after it), patched row by row on
// "grabber:checked", and what the view's reports turn into (commands, reloads and toasts).
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorMessage } from "../../lib/api";
import { loadQuietly } from "../../lib/quietly";
import type { GrabberState, Settings, SettingsPatch } from "../../lib/types";
import type { FeedbackTone } from "../../ui/Feedback";
import { confirmedToast, leftBehind, patchLinks, type GrabberSelection } from "./model";

export interface GrabberShell {
  show: (tone: FeedbackTone, text: string) => void;
  /** Runs a call; on success reloads the download list, on failure shows its message. */
  act: (f: () => Promise<unknown>) => Promise<void>;
  /** Reloads the download list. */
  refresh: () => Promise<unknown>;
  showAll: () => void;
  onSettings: (s: Settings) => void;
}

export function useGrabber(shell: GrabberShell) {
  const { show, act, refresh, showAll, onSettings } = shell;
  const [state, setState] = useState<GrabberState | null>(null);

  // Reloads asked for while one runs become one that follows it.
  const loading = useRef<"idle" | "one" | "again">("idle");
  const reload = useCallback(() => {
    if (loading.current !== "idle") {
      loading.current = "again";
      return;
    }
    loading.current = "one";
    const run = () =>
      void loadQuietly(() => api().grabberList(), setState).finally(() => {
        if (loading.current === "again") {
          loading.current = "one";
          run();
        } else loading.current = "idle";
      });
    run();
  }, []);
  useEffect(() => {
    reload();
    const a = api();
    const offChanged = a.onGrabber(reload);
    const offChecked = a.onGrabberChecked((e) => setState((s) => (s ? patchLinks(s, e.links) : s)));
    return () => {
      offChanged();
      offChecked();
    };
  }, [reload]);

  const confirm = useCallback(
    async (sel: GrabberSelection, start: boolean) => {
      // Read before the confirm: the reload after it no longer holds what stayed behind.
      const left = leftBehind(state, sel);
      try {
        const ids = await api().grabberConfirm(sel.packageIds, sel.linkIds, start);
        reload();
        void refresh();
        showAll();
        show("success", confirmedToast(ids.length, start, left));
      } catch (e) {
        show("danger", errorMessage(e));
      }
    },
    [state, reload, refresh, showAll, show],
  );

  const then = useCallback((f: () => Promise<unknown>) => act(f).then(reload), [act, reload]);
  const remove = useCallback(
    (sel: GrabberSelection) => then(() => api().grabberRemove(sel.linkIds, sel.packageIds)),
    [then],
  );
  const clear = useCallback(() => then(() => api().grabberClear()), [then]);
  const restoreHidden = useCallback(() => then(() => api().restoreHidden([])), [then]);
  const saveAuto = useCallback(
    (patch: SettingsPatch) =>
      api()
        .saveSettings(patch)
        .then(onSettings)
        .catch((e) => show("danger", errorMessage(e))),
    [onSettings, show],
  );

  // The sidebar counts what the view can show: every link but the hidden ones.
  const count = state ? state.links.length - state.hidden : 0;
  return { state, reload, count, confirm, remove, clear, restoreHidden, saveAuto };
}
