// The shell's side of the Link Grabber: the core's grabber state, loaded at start and on a
// "grabber:changed" without a payload, patched with the rows read by id when the event names
// what links came in (nothing read when it names none, as at the end of a pass of checks), and
// row by row on "grabber:checked" (one read in flight, the next after it; checked rows of links
// not loaded yet are read again once they are); and what the view's reports turn into
// (commands, reloads and toasts).
// The state is kept in a model the view reads, not in the window's React state: a patch of
// rows draws the grabber's view only, and the window only when the sidebar's count moves.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorMessage } from "../../lib/api";
import { loadQuietly } from "../../lib/quietly";
import type { GrabberChanged, Settings, SettingsPatch } from "../../lib/types";
import type { FeedbackTone } from "../../ui/Feedback";
import { GrabberList, type GrabberChange, type GrabberSelection } from "./model";
import { confirmedToast, leftBehind } from "./toasts";

export interface GrabberShell {
  show: (tone: FeedbackTone, text: string) => void;
  /** Runs a call; on failure shows its message. */
  act: (f: () => Promise<unknown>) => Promise<void>;
  /** Has the download list read the downloads of these ids. */
  added: (ids: string[]) => void;
  showAll: () => void;
  onSettings: (s: Settings) => void;
}

export function useGrabber(shell: GrabberShell) {
  const { show, act, added, showAll, onSettings } = shell;
  const [model] = useState(() => new GrabberList());
  // The sidebar counts what the view can show: every link but the hidden ones.
  const [count, setCount] = useState(0);
  const put = useCallback(
    (c: GrabberChange) => {
      model.put(c);
      setCount(model.totals.shown);
    },
    [model],
  );

  // Reads run one at a time, in the order asked: a read's answer never lands over a later one.
  // Those asked for while one runs are gathered into one after it: a whole load if any was
  // asked for (it holds every row a patch would read), else one read of every row named.
  const queue = useRef({ busy: false, whole: false, packageIds: new Set<string>(), linkIds: new Set<string>() });
  const pump = useCallback(() => {
    const q = queue.current;
    if (q.busy) return;
    let read: Promise<void>;
    if (q.whole) {
      read = loadQuietly(
        () => api().grabberList(),
        (s) => put({ whole: s }),
      );
    } else if (q.packageIds.size > 0 || q.linkIds.size > 0) {
      const [packageIds, linkIds] = [[...q.packageIds], [...q.linkIds]];
      read = loadQuietly(
        () => api().grabberListByIds(packageIds, linkIds),
        (rows) => {
          // Nothing loaded yet to add them to (the first load failed): load the whole grabber.
          if (model.loaded) put({ rows });
          else q.whole = true;
        },
      );
    } else return;
    q.whole = false;
    q.packageIds.clear();
    q.linkIds.clear();
    q.busy = true;
    void read.finally(() => {
      q.busy = false;
      pump();
    });
  }, [model, put]);
  const reload = useCallback(() => {
    queue.current.whole = true;
    pump();
  }, [pump]);
  // Links came in: read the rows named, not the whole grabber. No payload: load it all.
  const changed = useCallback(
    (added?: GrabberChanged) => {
      if (!added || !Array.isArray(added.packageIds) || !Array.isArray(added.linkIds)) return reload();
      const q = queue.current;
      for (const id of added.packageIds) q.packageIds.add(id);
      for (const id of added.linkIds) q.linkIds.add(id);
      pump();
    },
    [reload, pump],
  );
  useEffect(() => {
    reload();
    const a = api();
    const offChanged = a.onGrabber(changed);
    const offChecked = a.onGrabberChecked((e) => {
      put({ checked: e.links });
      // Rows of links the state does not hold yet (checked while the read that brings them
      // ran, whose answer may be older than these rows) are read again after it.
      const later = e.links.filter((l) => !model.holds(l.id)).map((l) => l.id);
      if (later.length > 0) changed({ packageIds: [], linkIds: later });
    });
    return () => {
      offChanged();
      offChecked();
    };
  }, [reload, changed, model, put]);

  const confirm = useCallback(
    async (sel: GrabberSelection, start: boolean) => {
      // Read before the confirm: the reload after it no longer holds what stayed behind.
      const left = leftBehind(model.loaded ? model : null, sel);
      try {
        const ids = await api().grabberConfirm(sel.packageIds, sel.linkIds, start);
        reload();
        added(ids);
        showAll();
        show("success", confirmedToast(ids.length, start, left));
      } catch (e) {
        show("danger", errorMessage(e));
      }
    },
    [model, reload, added, showAll, show],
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

  return { state: model, reload, count, confirm, remove, clear, restoreHidden, saveAuto };
}
