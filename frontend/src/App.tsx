// Root of the main window: the screens, the dialogs and the toast, wired to the state hooks of
// screens/main. In a progress pop-out window it shows only that download's progress.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorMessage, hasCommand, isDesktop } from "./lib/api";
import { followProgress, useCategories, useDownloads } from "./lib/store";
import { plural } from "./lib/format";
import { applyTheme, followTheme } from "./lib/theme";
import type { ArchiveSet, Download, GrabberAddResult } from "./lib/types";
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
import { grabbedToast } from "./screens/grabber/model";
import { useGrabber } from "./screens/grabber/useGrabber";
import { ToastView, useToast } from "./screens/main/Toast";
import { useArchiveNotices } from "./screens/main/useArchiveNotices";
import { useCoreEvents } from "./screens/main/useCoreEvents";
import { useCoreState } from "./screens/main/useCoreState";
import { useDialogSlots } from "./screens/main/useDialogSlots";
import { useFinishNotices } from "./screens/main/useFinishNotices";
import { usePasteAndKeys } from "./screens/main/usePasteAndKeys";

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

function MainApp() {
  const [categories, setCategories] = useCategories();
  const [requestedView, setRequestedView] = useState<{ view: ViewFilter; n: number } | null>(null);
  const { toast, since: toastSince, waiting: toastsWaiting, show, close: closeToast } = useToast();
  const slots = useDialogSlots();
  const {
    setAddLinks,
    setProgressId,
    setCompleteId,
    setPasswordFor,
    setSettingsOpen,
    openSettings,
    openLinks,
    openCatch,
  } = slots;

  const finish = useFinishNotices({
    show,
    closeProgress: useCallback(() => setProgressId(null), [setProgressId]),
    openComplete: setCompleteId,
  });
  const { downloads, error: loadError, refresh } = useDownloads(finish.onState);
  const core = useCoreState(downloads);
  const { settings, setSettings } = core;
  finish.view.current = { downloads, packages: core.packages, settings, progressId: slots.progressId };

  const askPassword = useCallback(
    (set: ArchiveSet, typedWrong: boolean) => setPasswordFor({ set, typedWrong }),
    [setPasswordFor],
  );
  const archives = useArchiveNotices({
    show,
    closeToast,
    notesOn: () => finish.view.current.settings?.notifyOnFinish !== false,
    askPassword,
  });

  const act = useCallback(
    async (f: () => Promise<unknown>) => {
      try {
        await f();
        await refresh();
      } catch (e) {
        show("danger", errorMessage(e));
      }
    },
    [refresh, show],
  );
  const showView = useCallback((view: ViewFilter) => setRequestedView((r) => ({ view, n: (r?.n ?? 0) + 1 })), []);
  const showAll = useCallback(() => showView("all"), [showView]);
  const grabber = useGrabber({ show, act, refresh, showAll, onSettings: setSettings });
  const reloadGrabber = grabber.reload;

  useCoreEvents({
    show,
    closeToast,
    reloadGrabber,
    openCatch,
    openLinks,
    openUpdates: useCallback(() => openSettings("general"), [openSettings]),
  });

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
  usePasteAndKeys({ show, openAddLinks, grabbed });

  // Review screens open once, after the first list, in a plain browser only.
  const reviewed = useRef(false);
  useEffect(() => {
    if (isDesktop || reviewed.current || !downloads) return;
    reviewed.current = true;
    const screen = new URLSearchParams(location.search).get("screen");
    if (!screen) return;
    // The review screens travel with the simulated core, which a plain browser has loaded already.
    void import("./fake/fakeApi").then((r) =>
      r.openReviewScreen(
        screen,
        downloads,
        {
          addLinks: openAddLinks,
          openCatch,
          progress: setProgressId,
          complete: setCompleteId,
          properties: slots.setPropertiesId,
          password: (set) => askPassword(set, false),
          settings: () => openSettings(null),
          grabber: () => showView("grabber"),
          editPackage: slots.setPackageFor,
          failed: (m) => show("danger", m),
        },
        api(),
      ),
    );
  }, [
    downloads,
    openAddLinks,
    openCatch,
    setProgressId,
    setCompleteId,
    slots.setPropertiesId,
    askPassword,
    openSettings,
    showView,
    slots.setPackageFor,
    show,
  ]);

  const list = downloads ?? [];
  const byId = (id: string | null) => (id ? (list.find((d) => d.id === id) ?? null) : null);

  const setPriority = (sel: { packageIds: string[]; downloadIds: string[] }, level: number) =>
    act(async () => {
      for (const pid of sel.packageIds) await api().packageUpdate(pid, { priority: level });
      if (sel.downloadIds.length) await api().setPriority(sel.downloadIds, level);
      core.setPackages(await api().packageList());
      core.setQueue(await api().queueStatus());
    });

  return (
    <>
      <MainWindow
        downloads={downloads}
        loadError={loadError}
        categories={categories}
        packages={core.packages}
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
            onAddLinks={() => openAddLinks("")}
            onScan={() => slots.setScanOpen(true)}
            onRestoreHidden={() => void grabber.restoreHidden()}
            onAuto={(patch) => void grabber.saveAuto(patch)}
          />
        }
        requestedView={requestedView}
        queue={core.queue}
        queueRunning={core.schedule?.running ?? false}
        limits={core.limits}
        archives={archives.byPackage}
        onAdd={() => openAddLinks("")}
        onResume={(ids) => act(() => api().start(ids))}
        onPause={(ids) => act(() => api().pause(ids))}
        onPauseAll={() => act(() => api().stopAll())}
        onRemove={(ids) => ids.length && slots.setRemoveIds(ids)}
        onClearFinished={() => {
          const done = list.filter((d) => d.status === "complete").map((d) => d.id);
          if (done.length) slots.setRemoveIds(done);
        }}
        onOpenRow={(d) => {
          if (d.status === "complete") {
            if (hasCommand("openFile")) void act(() => api().openFile(d.id));
          } else if (d.status === "needs_refresh") slots.setPropertiesId(d.id);
          else setProgressId(d.id);
        }}
        onOpenSettings={() => openSettings(null)}
        onOpenScheduler={slots.openScheduler}
        onStartQueue={() => act(() => api().scheduleStart())}
        onStopQueue={() => act(() => api().scheduleStop())}
        onEditPackage={slots.setPackageFor}
        onPriority={(sel, level) => void setPriority(sel, level)}
        onArchivePassword={(set) => askPassword(set, false)}
        onLimits={(l) => {
          core.setLimits(l);
          core.reloadQueue();
        }}
      />
      <AddLinksDialog
        isOpen={!!slots.addLinks}
        initialText={slots.addLinks?.text}
        onClose={() => setAddLinks(null)}
        onProbed={(p) => {
          setAddLinks(null);
          openCatch(p);
        }}
        onGrabbed={grabbed}
      />
      <LinksDialog
        queue={slots.links}
        categories={categories}
        onDecided={(upTo, added) => {
          slots.linksDecided(upTo);
          if (added) void refresh();
        }}
      />
      <NewDownloadDialog
        probe={slots.probe}
        categories={categories}
        onClose={slots.nextCatch}
        onAdded={(d) => {
          slots.nextCatch();
          void refresh();
          if (d.status !== "paused" && settings?.showProgressDialog !== false) setProgressId(d.id);
        }}
      />
      <ProgressDialog
        id={slots.progressId}
        onClose={() => setProgressId(null)}
        onPause={(id) => act(() => api().pause([id]))}
        onResume={(id) => act(() => api().start([id]))}
      />
      <CompleteDialog
        download={byId(slots.completeId)}
        onClose={() => setCompleteId(null)}
        onDontShow={(v) =>
          api()
            .saveSettings({ showCompleteDialog: !v })
            .then(setSettings)
            .catch((e) => show("danger", errorMessage(e)))
        }
      />
      <PropertiesDialog
        download={byId(slots.propertiesId)}
        categories={categories}
        onClose={() => slots.setPropertiesId(null)}
        onSaved={() => {
          slots.setPropertiesId(null);
          void refresh();
        }}
      />
      <RemoveDialog
        downloads={slots.removeIds.map((id) => byId(id)).filter((d): d is Download => !!d)}
        onClose={() => slots.setRemoveIds([])}
        onConfirm={(deleteFiles) => {
          const ids = slots.removeIds;
          slots.setRemoveIds([]);
          void act(() => api().remove(ids, deleteFiles));
        }}
      />
      <PackageDialog
        pkg={slots.packageFor}
        onClose={() => slots.setPackageFor(null)}
        onSaved={() => {
          slots.setPackageFor(null);
          reloadGrabber();
          core.reloadPackages();
        }}
      />
      <ArchivePasswordDialog
        set={slots.passwordFor?.set ?? null}
        typedWrong={slots.passwordFor?.typedWrong}
        onClose={() => setPasswordFor(null)}
        onTried={archives.tried}
      />
      <SettingsDialog
        isOpen={!!slots.settingsOpen}
        openTab={slots.settingsOpen?.tab}
        onClose={() => setSettingsOpen(null)}
        onSaved={(s) => {
          setSettings(s);
          applyTheme(s.theme);
          setSettingsOpen(null);
        }}
        categories={categories}
        onCategories={setCategories}
      />
      <ScanDialog
        isOpen={slots.scanOpen}
        onClose={() => slots.setScanOpen(false)}
        onAdded={(added, title) => {
          slots.setScanOpen(false);
          grabbed(added);
          show(
            "success",
            `${added.added} file link${plural(added.added)} from "${title}" added to the Link Grabber.`,
            undefined,
            true,
          );
        }}
      />
      <WhenDoneDialog />
      <ToastView toast={toast} since={toastSince} waiting={toastsWaiting} onDone={closeToast} />
    </>
  );
}
