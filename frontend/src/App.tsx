// Root of the main window: the screens, the dialogs and the toast, wired to the state hooks of
// screens/main. In a progress pop-out window it shows only that download's progress.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorMessage, hasCommand, isDesktop } from "./lib/api";
import { isActive, nextFrame, useDownloads } from "./lib/downloadList";
import { followProgress } from "./lib/store";
import { plural } from "./lib/format";
import { applyTheme, followTheme } from "./lib/theme";
import type { ArchiveSet, Download, GrabberAddResult, Limits, Settings } from "./lib/types";
import { AddLinksDialog } from "./screens/adding/AddLinksDialog";
import { LinksDialog } from "./screens/adding/LinksDialog";
import { ArchivePasswordDialog } from "./screens/archives/ArchivePasswordDialog";
import { CompleteDialog } from "./screens/downloads/CompleteDialog";
import { NewDownloadDialog } from "./screens/adding/NewDownloadDialog";
import { ProgressDialog, ProgressWindow } from "./screens/downloads/ProgressDialog";
import { PropertiesDialog } from "./screens/downloads/PropertiesDialog";
import { RemoveDialog } from "./screens/downloads/RemoveDialog";
import { MainWindow, type ViewFilter } from "./screens/main/MainWindow";
import { WhenDoneDialog } from "./screens/scheduler/WhenDoneDialog";
import { SettingsDialog } from "./screens/settings/SettingsDialog";
import { ScanDialog } from "./screens/automation/ScanDialog";
import { GrabberView } from "./screens/grabber/GrabberView";
import { PackageDialog } from "./screens/grabber/PackageDialog";
import { grabbedToast } from "./screens/grabber/toasts";
import { useGrabber } from "./screens/grabber/useGrabber";
import { ToastView, useToast } from "./screens/main/Toast";
import { useArchiveNotices } from "./screens/main/useArchiveNotices";
import { useCoreEvents } from "./screens/main/useCoreEvents";
import { useCategories, useCoreState } from "./screens/main/useCoreState";
import { useDialogSlots } from "./screens/main/useDialogSlots";
import { useFinishNotices } from "./screens/main/useFinishNotices";
import { usePasteAndKeys } from "./screens/main/usePasteAndKeys";
import { RowTip } from "./ui/RowButton";

function ProgressPage({ id }: { id: string }) {
  useEffect(() => {
    // The saved theme, then each change the main window makes; without them the window keeps
    // the desktop's: the progress is what matters.
    const unfollowTheme = followTheme(() => api().settings());
    const unfollowProgress = followProgress();
    return () => {
      unfollowTheme();
      unfollowProgress();
    };
  }, []);
  return <ProgressWindow id={id} />;
}

export default function App({ progressId }: { progressId?: string }) {
  return progressId ? <ProgressPage id={progressId} /> : <MainApp />;
}

// ---- the window's state: dialogs, toast, the download list and what the core says besides ----

function useMainState() {
  const [categories, setCategories] = useCategories();
  const [requestedView, setRequestedView] = useState<{ view: ViewFilter; n: number } | null>(null);
  const toast = useToast();
  const slots = useDialogSlots();
  const { setProgressId, setCompleteId, setPasswordFor } = slots;
  const finish = useFinishNotices({
    show: toast.show,
    closeProgress: useCallback(() => setProgressId(null), [setProgressId]),
    openComplete: setCompleteId,
  });
  const { list, version, follow } = useDownloads(finish.onState);
  const core = useCoreState(list);
  finish.view.current = { list, packages: core.packages, settings: core.settings, progressId: slots.progressId };
  const askPassword = useCallback(
    (set: ArchiveSet, typedWrong: boolean) => setPasswordFor({ set, typedWrong }),
    [setPasswordFor],
  );
  const archives = useArchiveNotices({
    show: toast.show,
    closeToast: toast.close,
    notesOn: () => finish.view.current.settings?.notifyOnFinish !== false,
    askPassword,
  });
  const showView = useCallback((view: ViewFilter) => setRequestedView((r) => ({ view, n: (r?.n ?? 0) + 1 })), []);
  return {
    categories,
    setCategories,
    requestedView,
    showView,
    toast,
    slots,
    list,
    version,
    follow,
    core,
    askPassword,
    archives,
  };
}

type MainState = ReturnType<typeof useMainState>;

/** The rows an action touched, read once it is done: the ids given, or the newest rows. */
type Touched = readonly string[] | "newest";

// ---- what the window's controls do ----

function useMainActions(m: MainState) {
  const { show } = m.toast;
  const { follow, list, slots, showView } = m;
  const { setAddLinks, setProgressId } = slots;

  // A command, then a read of the rows it touched (its own events may not come: a download
  // paused again sends none, and a removal none at all); its failure is shown, and the rows are
  // read all the same (a removal that stopped partway took some, and left the others).
  const act = useCallback(
    async (f: () => Promise<unknown>, touched?: Touched) => {
      try {
        await f();
      } catch (e) {
        show("danger", errorMessage(e));
      }
      if (touched === "newest") follow.newest();
      else if (touched) follow.rows(touched);
    },
    [follow, show],
  );
  const showAll = useCallback(() => showView("all"), [showView]);
  const grabber = useGrabber({ show, act, added: follow.rows, showAll, onSettings: m.core.setSettings });

  // Links that went to the link grabber, from a paste or the add-links dialog. The core's
  // "grabber:changed" for them names what came in, and the grabber reads those rows alone: a
  // whole reload here would read every link held for each paste.
  const grabbed = useCallback(
    (r: GrabberAddResult) => {
      setAddLinks(null);
      showView("grabber");
      const t = grabbedToast(r);
      show(t.tone, t.text);
    },
    [setAddLinks, showView, show],
  );
  const openAddLinks = useCallback((text: string) => setAddLinks({ text }), [setAddLinks]);

  const setPriority = (sel: { packageIds: string[]; downloadIds: string[] }, level: number) =>
    act(async () => {
      for (const pid of sel.packageIds) await api().packageUpdate(pid, { priority: level });
      if (sel.downloadIds.length) await api().setPriority(sel.downloadIds, level);
      m.core.setPackages(await api().packageList());
      m.core.setQueue(await api().queueStatus());
    }, sel.downloadIds);
  const openRow = (d: Download) => {
    if (d.status === "complete") {
      if (hasCommand("openFile")) void act(() => api().openFile(d.id));
    } else if (d.status === "needs_refresh") slots.setPropertiesId(d.id);
    else setProgressId(d.id);
  };
  const clearFinished = () => {
    const done = list
      .all()
      .filter((d) => d.status === "complete")
      .map((d) => d.id);
    if (done.length) slots.setRemoveIds(done);
  };
  const pauseAll = () => {
    const running = list
      .all()
      .filter((d) => isActive(d.status) || d.status === "queued")
      .map((d) => d.id);
    return act(() => api().stopAll(), running);
  };
  return { act, grabber, grabbed, openAddLinks, setPriority, openRow, clearFinished, pauseAll };
}

type MainActions = ReturnType<typeof useMainActions>;

// Review screens open once, after the first list, in a plain browser only.
function useReviewScreens(m: MainState, a: MainActions) {
  const reviewed = useRef(false);
  const { list, slots, showView, askPassword } = m;
  const { show } = m.toast;
  const loaded = list.phase !== "empty" && list.phase !== "loading";
  const { openAddLinks } = a;
  const { openCatch, setProgressId, setCompleteId, setPropertiesId, setPackageFor, openSettings } = slots;
  useEffect(() => {
    if (isDesktop || reviewed.current || !loaded) return;
    reviewed.current = true;
    const screen = new URLSearchParams(location.search).get("screen");
    if (!screen) return;
    // The review screens travel with the simulated core, which a plain browser has loaded already.
    void import("./fake/fakeApi").then((r) =>
      r.openReviewScreen(
        screen,
        list.all(),
        {
          addLinks: openAddLinks,
          openCatch,
          progress: setProgressId,
          complete: setCompleteId,
          properties: setPropertiesId,
          password: (set) => askPassword(set, false),
          settings: () => openSettings(null),
          grabber: () => showView("grabber"),
          editPackage: setPackageFor,
          failed: (msg) => show("danger", msg),
        },
        api(),
      ),
    );
  }, [
    loaded,
    list,
    openAddLinks,
    openCatch,
    setProgressId,
    setCompleteId,
    setPropertiesId,
    askPassword,
    openSettings,
    showView,
    setPackageFor,
    show,
  ]);
}

function MainApp() {
  const m = useMainState();
  const a = useMainActions(m);
  const { slots, core, list, categories } = m;
  const { openSettings } = slots;
  const { act, grabber } = a;
  const settings = core.settings;
  // The same function from draw to draw, so that the status bar is not drawn again for it.
  const { setLimits, reloadQueue } = core;
  const onLimits = useCallback(
    (l: Limits) => {
      setLimits(l);
      reloadQueue();
    },
    [setLimits, reloadQueue],
  );

  useCoreEvents({
    show: m.toast.show,
    closeToast: m.toast.close,
    reloadGrabber: grabber.reload,
    openCatch: slots.openCatch,
    openLinks: slots.openLinks,
    openUpdates: useCallback(() => openSettings("general"), [openSettings]),
  });
  usePasteAndKeys({ show: m.toast.show, openAddLinks: a.openAddLinks, grabbed: a.grabbed });
  useReviewScreens(m, a);

  return (
    <>
      <MainWindow
        list={list}
        version={m.version}
        categories={categories}
        grabberCount={grabber.count}
        grabberView={
          <GrabberView
            state={grabber.state}
            categories={categories}
            auto={settings && { confirm: settings.grabberAutoConfirm, start: settings.grabberAutoStart }}
            onConfirm={(sel, start) => void grabber.confirm(sel, start)}
            onRemove={(sel) => void grabber.remove(sel)}
            onClear={() => void grabber.clear()}
            onEditPackage={slots.setPackageFor}
            onAddLinks={() => a.openAddLinks("")}
            onScan={() => slots.setScanOpen(true)}
            onRestoreHidden={() => void grabber.restoreHidden()}
            onAuto={(patch) => void grabber.saveAuto(patch)}
          />
        }
        requestedView={m.requestedView}
        queue={core.queue}
        queueRunning={core.schedule?.running ?? false}
        limits={core.limits}
        archives={m.archives.byPackage}
        onAdd={() => a.openAddLinks("")}
        onResume={(ids) => act(() => api().start(ids), ids)}
        onPause={(ids) => act(() => api().pause(ids), ids)}
        onPauseAll={() => void a.pauseAll()}
        onRemove={(ids) => ids.length && slots.setRemoveIds(ids)}
        onClearFinished={a.clearFinished}
        onOpenRow={a.openRow}
        onOpenSettings={() => slots.openSettings(null)}
        onOpenScheduler={slots.openScheduler}
        onStartQueue={() => act(() => api().scheduleStart())}
        onStopQueue={() => act(() => api().scheduleStop())}
        onEditPackage={slots.setPackageFor}
        onPriority={(sel, level) => void a.setPriority(sel, level)}
        onArchivePassword={(set) => m.askPassword(set, false)}
        onLimits={onLimits}
      />
      <MainDialogs m={m} a={a} />
      <RowTip />
      <ToastView toast={m.toast.toast} since={m.toast.since} waiting={m.toast.waiting} onDone={m.toast.close} />
    </>
  );
}

// The dialogs of the main window, each open while its slot holds what it shows.
function MainDialogs({ m, a }: { m: MainState; a: MainActions }) {
  const { slots, core, list, follow, categories } = m;
  const { show } = m.toast;
  const { act } = a;
  const byId = (id: string | null) => (id ? (list.get(id) ?? null) : null);
  return (
    <>
      <AddLinksDialog
        isOpen={!!slots.addLinks}
        initialText={slots.addLinks?.text}
        onClose={() => slots.setAddLinks(null)}
        onProbed={(p) => {
          slots.setAddLinks(null);
          slots.openCatch(p);
        }}
        onGrabbed={a.grabbed}
      />
      <LinksDialog
        queue={slots.links}
        categories={categories}
        onDecided={(upTo, added) => {
          slots.linksDecided(upTo);
          // Links added as downloads come first in the list: the newest rows are read.
          if (added) follow.newest();
        }}
      />
      <NewDownloadDialog
        probe={slots.probe}
        categories={categories}
        onClose={slots.nextCatch}
        onAdded={(d) => {
          slots.nextCatch();
          follow.rows([d.id]);
          if (d.status !== "paused" && core.settings?.showProgressDialog !== false) slots.setProgressId(d.id);
        }}
      />
      <ProgressDialog
        id={slots.progressId}
        onClose={() => slots.setProgressId(null)}
        onPause={(id) => act(() => api().pause([id]), [id])}
        onResume={(id) => act(() => api().start([id]), [id])}
      />
      <CompleteDialog
        download={byId(slots.completeId)}
        onClose={() => slots.setCompleteId(null)}
        onDontShow={(v) =>
          api()
            .saveSettings({ showCompleteDialog: !v })
            .then(core.setSettings)
            .catch((e) => show("danger", errorMessage(e)))
        }
      />
      <PropertiesDialog
        download={byId(slots.propertiesId)}
        categories={categories}
        onClose={() => slots.setPropertiesId(null)}
        onSaved={() => {
          const id = slots.propertiesId;
          slots.setPropertiesId(null);
          if (id) follow.rows([id]);
        }}
      />
      <RemoveDialog
        downloads={slots.removeIds.map((id) => byId(id)).filter((d): d is Download => !!d)}
        onClose={() => slots.setRemoveIds([])}
        onConfirm={(deleteFiles) => {
          const ids = slots.removeIds;
          slots.setRemoveIds([]);
          follow.hide(ids);
          // Sent once the frame without the rows is drawn: sent at once, it held that frame back.
          nextFrame(() => setTimeout(() => void act(() => api().remove(ids, deleteFiles), ids)));
        }}
      />
      <PackageDialog
        pkg={slots.packageFor}
        onClose={() => slots.setPackageFor(null)}
        onSaved={() => {
          slots.setPackageFor(null);
          a.grabber.reload();
          core.reloadPackages();
        }}
      />
      <ArchivePasswordDialog
        set={slots.passwordFor?.set ?? null}
        typedWrong={slots.passwordFor?.typedWrong}
        onClose={() => slots.setPasswordFor(null)}
        onTried={m.archives.tried}
      />
      <SettingsDialog
        isOpen={!!slots.settingsOpen}
        openTab={slots.settingsOpen?.tab}
        onClose={() => slots.setSettingsOpen(null)}
        onSaved={(s: Settings) => {
          core.setSettings(s);
          applyTheme(s.theme);
          slots.setSettingsOpen(null);
        }}
        categories={categories}
        onCategories={m.setCategories}
      />
      <ScanDialog
        isOpen={slots.scanOpen}
        onClose={() => slots.setScanOpen(false)}
        onAdded={(added, title) => {
          slots.setScanOpen(false);
          a.grabbed(added);
          show(
            "success",
            `${added.added} file link${plural(added.added)} from "${title}" added to the Link Grabber.`,
            undefined,
            true,
          );
        }}
      />
      <WhenDoneDialog />
    </>
  );
}
