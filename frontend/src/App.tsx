// Root of the main window: the state several screens share, every dialog of the main
// window, and the core's global events turned into dialogs, toasts and notifications.
// In a progress pop-out window it shows only that download's progress.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorMessage, isDesktop } from "./lib/api";
import { notify } from "./lib/notify";
import { followProgress, useCategories, useDownloads } from "./lib/store";
import { countLinks } from "./lib/links";
import { plural } from "./lib/format";
import type {
  LinksEvent,
  ArchiveSet,
  Download,
  GrabberAddResult,
  Limits,
  Package,
  ProbeResult,
  QueueStatus,
  ScheduleState,
  Settings,
  StateEvent,
} from "./lib/types";
import { Button } from "./ui/Button";
import { InlineAlert, type FeedbackTone } from "./ui/Feedback";
import { AddLinksDialog } from "./screens/AddLinksDialog";
import { LinksDialog } from "./screens/LinksDialog";
import { ArchivePasswordDialog } from "./screens/Archives";
import { CompleteDialog } from "./screens/CompleteDialog";
import { NewDownloadDialog } from "./screens/NewDownloadDialog";
import { ProgressDialog, ProgressWindow } from "./screens/ProgressDialog";
import { PropertiesDialog } from "./screens/PropertiesDialog";
import { RemoveDialog } from "./screens/RemoveDialog";
import { MainWindow, type ViewFilter } from "./screens/MainWindow";
import { WhenDoneDialog } from "./screens/Scheduler";
import { SettingsDialog } from "./screens/settings/SettingsDialog";
import { ScanDialog } from "./screens/automation/ScanDialog";
import type { TabId } from "./screens/settings/model";
import { GrabberView } from "./screens/grabber/GrabberView";
import { PackageDialog } from "./screens/grabber/PackageDialog";
import { grabbedToast } from "./screens/grabber/model";
import { useGrabber } from "./screens/grabber/useGrabber";

const params = new URLSearchParams(location.search);
const forcedTheme = params.get("theme") ?? "";

export function applyTheme(theme: Settings["theme"] | undefined) {
  if (forcedTheme || !theme) return;
  if (theme === "system") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", theme);
}

interface ToastState {
  tone: FeedbackTone;
  text: string;
  action?: { label: string; run: () => void };
  n: number;
}

function ToastView({ toast, onDone }: { toast: ToastState | null; onDone: () => void }) {
  useEffect(() => {
    if (!toast) return;
    const t = setTimeout(onDone, toast.action ? 15000 : 6000);
    return () => clearTimeout(t);
  }, [toast, onDone]);
  if (!toast) return null;
  return (
    <div className="fixed right-6 bottom-[36px] z-40 w-[360px] max-w-[calc(100vw-24px)] shadow-pop rounded-md bg-raised">
      <InlineAlert
        tone={toast.tone}
        action={
          toast.action && (
            <Button size="sm" onPress={toast.action.run}>
              {toast.action.label}
            </Button>
          )
        }
      >
        {toast.text}
      </InlineAlert>
    </div>
  );
}

function ProgressPage({ id }: { id: string }) {
  useEffect(() => {
    if (!forcedTheme)
      api()
        .settings()
        .then((s) => s.theme !== "system" && document.documentElement.setAttribute("data-theme", s.theme))
        .catch(() => {});
    return followProgress();
  }, []);
  return <ProgressWindow id={id} />;
}

export default function App({ progressId }: { progressId?: string }) {
  return progressId ? <ProgressPage id={progressId} /> : <MainApp />;
}

function MainApp() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [categories, setCategories] = useCategories();
  const [packages, setPackages] = useState<Package[]>([]);
  const [queue, setQueue] = useState<QueueStatus | null>(null);
  const [limits, setLimits] = useState<Limits | null>(null);
  const [archives, setArchives] = useState<ArchiveSet[]>([]);
  const [schedule, setSchedule] = useState<ScheduleState | null>(null);
  const [toast, setToast] = useState<ToastState | null>(null);
  const [requestedView, setRequestedView] = useState<{ view: ViewFilter; n: number } | null>(null);

  // Dialog slots.
  const [addLinks, setAddLinks] = useState<{ text: string } | null>(null);
  const [linksEvent, setLinksEvent] = useState<LinksEvent | null>(null);
  // The link grabber's "Scan a page" buttons open it.
  const [scanOpen, setScanOpen] = useState(false);
  const [probe, setProbe] = useState<ProbeResult | null>(null);
  const [progressId, setProgressId] = useState<string | null>(null);
  const [completeId, setCompleteId] = useState<string | null>(null);
  const [propertiesId, setPropertiesId] = useState<string | null>(null);
  const [removeIds, setRemoveIds] = useState<string[]>([]);
  const [packageFor, setPackageFor] = useState<Package | null>(null);
  const [passwordFor, setPasswordFor] = useState<{ set: ArchiveSet; typedWrong: boolean } | null>(null);
  const [settingsOpen, setSettingsOpen] = useState<{ tab: TabId | null } | null>(null);

  // Remembered across events.
  const finished = useRef(new Set<string>());
  const typedFor = useRef(new Set<string>());
  const lastArchiveStatus = useRef(new Map<string, string>());
  const archivesLoaded = useRef(false);
  // Catches that arrived while another was shown wait here, so none is dropped unseen.
  const waitingCatches = useRef<ProbeResult[]>([]);

  const show = useCallback((tone: FeedbackTone, text: string, action?: ToastState["action"]) => {
    setToast((t) => ({ tone, text, action, n: (t?.n ?? 0) + 1 }));
  }, []);
  const closeToast = useCallback(() => setToast(null), []);

  const stateRef = useRef<{ downloads: Download[] | null; packages: Package[]; settings: Settings | null; progressId: string | null }>({
    downloads: null,
    packages: [],
    settings: null,
    progressId: null,
  });

  const onState = (e: StateEvent) => {
    const { downloads: list, packages: pkgs, settings: s, progressId: shownProgress } = stateRef.current;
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
    if (shownProgress === e.id) setProgressId(null);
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
    if (s?.showCompleteDialog !== false) setCompleteId(e.id);
  };

  const { downloads, error: loadError, refresh } = useDownloads(onState);
  stateRef.current = { downloads, packages, settings, progressId };

  const reloadPackagesAndQueue = useCallback(() => {
    api().packageList().then(setPackages).catch(() => {});
    api().queueStatus().then(setQueue).catch(() => {});
  }, []);
  useEffect(() => {
    if (downloads) reloadPackagesAndQueue();
  }, [downloads, reloadPackagesAndQueue]);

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
  const reloadQueueAndLimits = useCallback(() => {
    api().queueStatus().then(setQueue).catch(() => {});
    api().limitsGet().then(setLimits).catch(() => {});
  }, []);

  const loadArchives = useCallback(() => {
    api()
      .archiveList()
      .then((sets) => {
        const s = stateRef.current.settings;
        for (const set of sets) {
          const before = lastArchiveStatus.current.get(set.id);
          if (set.status === "needs_password" && before !== "needs_password" && archivesLoaded.current) {
            const typedWrong = typedFor.current.has(set.id);
            show(
              "info",
              typedWrong ? `The password you typed for ${set.name} didn't work.` : `${set.name} needs a password to unpack.`,
              {
                label: "Enter password",
                run: () => {
                  setPasswordFor({ set, typedWrong });
                  setToast(null);
                },
              },
            );
            if (s?.notifyOnFinish !== false) void notify("Needs a password", `${set.name} can't be unpacked without its password.`);
          }
          if (set.status === "done") typedFor.current.delete(set.id);
          lastArchiveStatus.current.set(set.id, set.status);
        }
        archivesLoaded.current = true;
        setArchives(sets);
      })
      .catch(() => {});
  }, [show]);

  const openCatch = useCallback((p: ProbeResult) => {
    setAddLinks(null);
    setProbe((current) => {
      if (current) waitingCatches.current.push(current);
      return p;
    });
  }, []);
  const nextCatch = useCallback(() => setProbe(waitingCatches.current.shift() ?? null), []);

  useEffect(() => {
    const a = api();
    a.settings()
      .then((s) => {
        setSettings(s);
        applyTheme(s.theme);
      })
      .catch(() => {});
    a.scheduleGet().then(setSchedule).catch(() => {});
    loadArchives();
    a.limitsGet().then(setLimits).catch(() => {});
    const offs = [
      a.onSchedule(setSchedule),
      a.onCatch(openCatch),
      a.onLinks(setLinksEvent),
      a.onArchives(loadArchives),
      a.onArchiveProgress((e) =>
        setArchives((sets) => sets.map((s) => (s.id === e.id ? { ...s, status: "extracting", progress: e.progress } : s))),
      ),
      a.onQueue(reloadQueueAndLimits),
      a.onClipboard((e) => {
        reloadGrabber();
        show(
          "info",
          `${e.added} link${plural(e.added)} from the clipboard added to the Link Grabber.`,
          e.packageIds.length
            ? {
                label: "Undo",
                run: () =>
                  void a
                    .grabberRemove([], e.packageIds)
                    .then(() => {
                      reloadGrabber();
                      setToast(null);
                    })
                    .catch(() => {}),
              }
            : undefined,
        );
      }),
      a.onRemoteAdded((e) => {
        reloadGrabber();
        if (e.started) show("info", `${e.started} download${plural(e.started)} started from your phone.`);
        else if (e.added) show("info", `${e.added} link${plural(e.added)} from your phone added to the Link Grabber.`);
      }),
      a.onAccountImported((e) =>
        show(
          "success",
          `Login for ${e.host} received from the browser (${e.count} cookie${plural(e.count)}). Downloads from ${e.host} use it now.`,
        ),
      ),
      a.onToast((t) => show(t.tone, t.message)),
      a.onUpdate((u) => show("info", `OVIK ${u.version} is ready to install.`, {
          label: "See what's new",
          run: () => {
            setToast(null);
            setSettingsOpen({ tab: "general" });
          },
        })),
    ];
    return () => offs.forEach((off) => off());
  }, [reloadGrabber, loadArchives, reloadQueueAndLimits, openCatch, show]);

  // Links that went to the link grabber, from a paste or the add-links dialog.
  const grabbed = useCallback(
    (r: GrabberAddResult) => {
      setAddLinks(null);
      reloadGrabber();
      showView("grabber");
      const t = grabbedToast(r);
      show(t.tone, t.text);
    },
    [reloadGrabber, showView, show],
  );

  // A paste outside text fields and dialogs: one link opens the add-links dialog with the
  // whole text, several go straight to the link grabber. Ctrl+N opens the dialog anywhere.
  useEffect(() => {
    const onPaste = (e: ClipboardEvent) => {
      const t = e.target;
      if (t instanceof HTMLElement) {
        if (t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t.isContentEditable) return;
        if (t.closest('[role="dialog"]')) return;
      }
      const text = e.clipboardData?.getData("text/plain") ?? "";
      const n = countLinks(text);
      if (n === 0) return;
      e.preventDefault();
      if (n === 1) setAddLinks({ text });
      else
        api()
          .grabberAddText({ text, source: "paste" })
          .then(grabbed)
          .catch((err) => show("danger", errorMessage(err)));
    };
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === "n" || e.key === "N")) {
        e.preventDefault();
        setAddLinks({ text: "" });
      }
    };
    window.addEventListener("paste", onPaste);
    // Capture, so that no widget that handles keys itself can keep the shortcut from us.
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("paste", onPaste);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [grabbed, show]);

  // Review screens open once, after the first list, in a plain browser only.
  const reviewed = useRef(false);
  useEffect(() => {
    if (isDesktop || reviewed.current || !downloads) return;
    reviewed.current = true;
    const screen = params.get("screen");
    const fake = (window as unknown as { __fake?: { catchDownload(r?: boolean): void; clipboard(): void } }).__fake;
    const first = (s: string) => downloads.find((d) => d.status === s)?.id ?? null;
    switch (screen) {
      case "S02":
        setAddLinks({ text: "" });
        break;
      case "S21":
        setAddLinks({
          text: [
            "Season files:",
            "https://files.example.com/show/Show.S01.part1.rar",
            "https://files.example.com/show/Show.S01.part2.rar",
            "https://files.example.com/show/Show.S01.part3.rar",
            "Notes: https://docs.example.org/handbook.pdf",
          ].join("\n"),
        });
        break;
      case "S03":
        api().probe("https://files.example.com/releases/dataset-2026-q4.zip").then(openCatch).catch(() => {});
        break;
      case "S03-catch":
        fake?.catchDownload(false);
        break;
      case "S03-refresh":
        fake?.catchDownload(true);
        break;
      case "S04":
        setProgressId(first("downloading"));
        break;
      case "S05":
        setCompleteId(first("complete"));
        break;
      case "S06":
        setPropertiesId(first("needs_refresh"));
        break;
      case "S25-password":
        setTimeout(
          () =>
            api()
              .archiveList()
              .then((sets) => {
                const locked = sets.find((s) => s.status === "needs_password");
                if (locked) setPasswordFor({ set: locked, typedWrong: false });
              }),
          100,
        );
        break;
      case "S07":
      case "S26":
        setSettingsOpen({ tab: null });
        break;
      case "clipboard":
        setTimeout(() => fake?.clipboard(), 100);
        break;
      case "S20":
        showView("grabber");
        break;
      case "S23":
        setTimeout(
          () =>
            api()
              .grabberList()
              .then((g) => g.packages[0] && setPackageFor(g.packages[0])),
          50,
        );
        break;
    }
  }, [downloads, openCatch, showView]);

  const list = downloads ?? [];
  const byId = (id: string | null) => (id ? (list.find((d) => d.id === id) ?? null) : null);
  const archivesByPackage = new Map<string, ArchiveSet[]>();
  for (const s of archives) archivesByPackage.set(s.packageId, [...(archivesByPackage.get(s.packageId) ?? []), s]);

  const setPriority = (sel: { packageIds: string[]; downloadIds: string[] }, level: number) =>
    act(async () => {
      for (const pid of sel.packageIds) await api().packageUpdate(pid, { priority: level });
      if (sel.downloadIds.length) await api().setPriority(sel.downloadIds, level);
      await api().packageList().then(setPackages).catch(() => {});
      await api().queueStatus().then(setQueue);
    });

  return (
    <>
      <MainWindow
        downloads={downloads}
        loadError={loadError}
        categories={categories}
        packages={packages}
        grabberCount={grabber.count}
        grabberView={
          <GrabberView
            state={grabber.state}
            categories={categories}
            auto={settings && { confirm: settings.grabberAutoConfirm, start: settings.grabberAutoStart }}
            onConfirm={(sel, start) => void grabber.confirm(sel, start)}
            onRemove={(sel) => void grabber.remove(sel)}
            onClear={() => void grabber.clear()}
            onEditPackage={setPackageFor}
            onAddLinks={() => setAddLinks({ text: "" })}
            onScan={() => setScanOpen(true)}
            onRestoreHidden={() => void grabber.restoreHidden()}
            onAuto={(patch) => void grabber.saveAuto(patch)}
          />
        }
        requestedView={requestedView}
        queue={queue}
        queueRunning={schedule?.running ?? false}
        limits={limits}
        archives={archivesByPackage}
        onAdd={() => setAddLinks({ text: "" })}
        onResume={(ids) => act(() => api().start(ids))}
        onPause={(ids) => act(() => api().pause(ids))}
        onPauseAll={() => act(() => api().stopAll())}
        onRemove={(ids) => ids.length && setRemoveIds(ids)}
        onClearFinished={() => {
          const done = list.filter((d) => d.status === "complete").map((d) => d.id);
          if (done.length) setRemoveIds(done);
        }}
        onOpenRow={(d) => {
          if (d.status === "complete") void act(() => api().openFile(d.id));
          else if (d.status === "needs_refresh") setPropertiesId(d.id);
          else setProgressId(d.id);
        }}
        onStub={(screen) => {
          if (screen === "S07") setSettingsOpen({ tab: null });
          else if (screen === "S08") setSettingsOpen({ tab: "scheduler" });
        }}
        onStartQueue={() => act(() => api().scheduleStart())}
        onStopQueue={() => act(() => api().scheduleStop())}
        onEditPackage={setPackageFor}
        onPriority={(sel, level) => void setPriority(sel, level)}
        onArchivePassword={(set) => setPasswordFor({ set, typedWrong: false })}
        onLimits={(l) => {
          setLimits(l);
          api().queueStatus().then(setQueue).catch(() => {});
        }}
      />
      <AddLinksDialog
        isOpen={!!addLinks}
        initialText={addLinks?.text}
        onClose={() => setAddLinks(null)}
        onProbed={(p) => {
          setAddLinks(null);
          openCatch(p);
        }}
        onGrabbed={grabbed}
      />
      <LinksDialog
        event={linksEvent}
        categories={categories}
        onClose={() => setLinksEvent(null)}
        onAdded={() => {
          setLinksEvent(null);
          void refresh();
        }}
      />
      <NewDownloadDialog
        probe={probe}
        categories={categories}
        onClose={nextCatch}
        onAdded={(d) => {
          nextCatch();
          void refresh();
          if (d.status !== "paused" && settings?.showProgressDialog !== false) setProgressId(d.id);
        }}
      />
      <ProgressDialog
        id={progressId}
        onClose={() => setProgressId(null)}
        onPause={(id) => act(() => api().pause([id]))}
        onResume={(id) => act(() => api().start([id]))}
      />
      <CompleteDialog
        download={byId(completeId)}
        onClose={() => setCompleteId(null)}
        onDontShow={(v) =>
          api()
            .saveSettings({ showCompleteDialog: !v })
            .then(setSettings)
            .catch((e) => show("danger", errorMessage(e)))
        }
      />
      <PropertiesDialog
        download={byId(propertiesId)}
        categories={categories}
        onClose={() => setPropertiesId(null)}
        onSaved={() => {
          setPropertiesId(null);
          void refresh();
        }}
      />
      <RemoveDialog
        downloads={removeIds.map((id) => byId(id)).filter((d): d is Download => !!d)}
        onClose={() => setRemoveIds([])}
        onConfirm={(deleteFiles) => {
          const ids = removeIds;
          setRemoveIds([]);
          void act(() => api().remove(ids, deleteFiles));
        }}
      />
      <PackageDialog
        pkg={packageFor}
        onClose={() => setPackageFor(null)}
        onSaved={() => {
          setPackageFor(null);
          reloadGrabber();
          api().packageList().then(setPackages).catch(() => {});
        }}
      />
      <ArchivePasswordDialog
        set={passwordFor?.set ?? null}
        typedWrong={passwordFor?.typedWrong}
        onClose={() => setPasswordFor(null)}
        onTried={(id) => typedFor.current.add(id)}
      />
      <SettingsDialog
        isOpen={!!settingsOpen}
        openTab={settingsOpen?.tab}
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
        isOpen={scanOpen}
        onClose={() => setScanOpen(false)}
        onAdded={(added, title) => {
          setScanOpen(false);
          grabbed(added);
          show("success", `${added.added} file link${plural(added.added)} from "${title}" added to the Link Grabber.`);
        }}
      />
      <WhenDoneDialog />
      <ToastView toast={toast} onDone={closeToast} />
    </>
  );
}
