// The shell's side of the Link Grabber: the core's grabber state, loaded at start and on every
// "grabber:changed" (one load in flight, the next after it), patched row by row on
// "grabber:checked", and what the view's reports turn into (commands, reloads and toasts).
// The state is kept in a source the view reads, not in the window's React state: a patch of
// rows draws the grabber's view only, and the window only when the sidebar's count moves.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorMessage } from "../../lib/api";
import { loadQuietly } from "../../lib/quietly";
import type { Settings, SettingsPatch } from "../../lib/types";
import type { FeedbackTone } from "../../ui/Feedback";
import { confirmedToast, grabberModel, grabberSource, leftBehind, patchLinks, type GrabberModel, type GrabberSelection, type GrabberSource } from "./model";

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
  const [source] = useState(grabberSource);
  // The sidebar counts what the view can show: every link but the hidden ones.
  const [count, setCount] = useState(0);
  const setState = useCallback(
    (next: GrabberModel) => {
      source.set(next);
      setCount(next.links.length - next.hidden);
    },
    [source],
  );

  // Reloads asked for while one runs become one that follows it.
  const loading = useRef<"idle" | "one" | "again">("idle");
  const reload = useCallback(() => {
    if (loading.current !== "idle") {
      loading.current = "again";
      return;
    }
    loading.current = "one";
    const run = () =>
      void loadQuietly(() => api().grabberList(), (s) => setState(grabberModel(s))).finally(() => {
        if (loading.current === "again") {
          loading.current = "one";
          run();
        } else loading.current = "idle";
      });
    run();
  }, [setState]);
  useEffect(() => {
    reload();
    const a = api();
    const offChanged = a.onGrabber(reload);
    const offChecked = a.onGrabberChecked((e) => {
      const s = source.get();
      if (s) setState(patchLinks(s, e.links));
    });
    return () => {
      offChanged();
      offChecked();
    };
  }, [reload, source, setState]);

  const confirm = useCallback(
    async (sel: GrabberSelection, start: boolean) => {
      // Read before the confirm: the reload after it no longer holds what stayed behind.
      const left = leftBehind(source.get(), sel);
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
    [source, reload, refresh, showAll, show],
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

  return { state: source as GrabberSource, reload, count, confirm, remove, clear, restoreHidden, saveAuto };
}
