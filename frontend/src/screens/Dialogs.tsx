// Dialogs for one download: the new-download dialog (S03), progress in a dialog (S04)
// and in its own pop-out window, finished (S05), properties (S06) and removal.
import { useEffect, useMemo, useRef, useState } from "react";
import { Button as AriaButton, Disclosure, DisclosurePanel, Heading } from "react-aria-components";
import { ChevronRight, Download as DownloadIcon, Folder, Pause, PictureInPicture2, Play } from "lucide-react";
import { api, errorMessage } from "../lib/api";
import { formatBytes, formatEtaWords, formatSpeed, hostOf, percent } from "../lib/format";
import { useProgress } from "../lib/store";
import type { Category, Download, DownloadDetail, DownloadPatch, ProbeResult, SegmentProgress } from "../lib/types";
import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";
import { Checkbox, Select, TextField } from "../ui/Field";
import { InlineAlert, KeyValue } from "../ui/Feedback";
import { ProgressBar, SegmentedBar, StatusLabel, toneFor } from "../ui/Status";
import { fileIcon } from "./MainWindow";

const ICON = "size-icon-md";

// ---------------------------------------------------------------- new download

export function NewDownloadDialog({
  probe,
  categories,
  onClose,
  onAdded,
}: {
  probe: ProbeResult | null;
  categories: Category[];
  onClose: () => void;
  onAdded: (d: Download) => void;
}) {
  const [name, setName] = useState("");
  const [folder, setFolder] = useState("");
  const [folderEdited, setFolderEdited] = useState(false);
  const [category, setCategory] = useState<string | null>(null);
  const [notes, setNotes] = useState("");
  const [busy, setBusy] = useState<"now" | "later" | null>(null);
  const [continuing, setContinuing] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!probe) return;
    setName(probe.fileName);
    setFolder(probe.saveDir);
    setFolderEdited(false);
    setCategory(probe.categoryId);
    setNotes("");
    setError(null);
    setContinuing(false);
  }, [probe]);

  if (!probe) return <Dialog title="New download" isOpen={false} onClose={onClose} />;

  const chooseCategory = (id: string) => {
    setCategory(id);
    const c = categories.find((x) => x.id === id);
    if (c && !folderEdited) setFolder(c.defaultDir);
  };
  const add = async (startNow: boolean) => {
    if (busy) return;
    if (!name.trim()) return setError("Give the file a name.");
    if (!folder.trim()) return setError("Choose a folder to save to.");
    setBusy(startNow ? "now" : "later");
    setError(null);
    try {
      const d = await api().add({
        url: probe.url,
        finalUrl: probe.finalUrl,
        sizeBytes: probe.sizeBytes,
        resumable: probe.resumable,
        etag: probe.etag,
        lastModified: probe.lastModified,
        mimeType: probe.mimeType,
        catchId: probe.catchId,
        fileName: name.trim(),
        saveDir: folder.trim(),
        categoryId: category,
        description: notes,
        startNow,
      });
      onAdded(d);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };
  const continueIt = async () => {
    if (!probe.refreshCandidate || !probe.catchId) return;
    setContinuing(true);
    setError(null);
    try {
      onAdded(await api().refresh(probe.refreshCandidate.id, probe.catchId));
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setContinuing(false);
    }
  };
  const close = () => {
    if (probe.catchId) api().discardCatch(probe.catchId).catch(() => {});
    onClose();
  };
  const pick = async () => {
    const chosen = await api().pickFolder(folder.trim() || null);
    if (chosen) {
      setFolder(chosen);
      setFolderEdited(true);
    }
  };

  const Icon = fileIcon(name, categories);
  const host = hostOf(probe.pageUrl ?? probe.finalUrl);
  const facts = [formatBytes(probe.sizeBytes), `from ${host}`];
  if (!probe.probeError) facts.push(probe.resumable ? "can resume" : "can't resume");
  const enter = () => void add(true);

  return (
    <Dialog
      title="New download"
      isOpen
      dismissable={false}
      onClose={close}
      header={
        <div className="flex items-center gap-6 min-w-0">
          <span className="size-[40px] shrink-0 rounded-md bg-surface inline-flex items-center justify-center text-accent">
            <Icon aria-hidden className="size-icon-lg" />
          </span>
          <div className="min-w-0">
            <div dir="auto" className="text-lg font-semibold [overflow-wrap:anywhere] selectable">
              {name || "Untitled"}
            </div>
            <div className="text-sm text-muted truncate">{facts.join(" · ")}</div>
          </div>
        </div>
      }
      footer={
        <>
          <Button variant="ghost" onPress={close}>
            Cancel
          </Button>
          <Button isDisabled={!!busy || continuing} isPending={busy === "later"} onPress={() => void add(false)}>
            Add to list
          </Button>
          <Button
            variant="primary"
            icon={<DownloadIcon aria-hidden className={ICON} />}
            isDisabled={!!busy && busy !== "now"}
            isPending={busy === "now"}
            onPress={() => void add(true)}
          >
            Download
          </Button>
        </>
      }
    >
      {probe.catchId && probe.refreshCandidate && (
        <InlineAlert
          action={
            <Button size="sm" variant="primary" isDisabled={!!busy} isPending={continuing} onPress={continueIt}>
              Continue it
            </Button>
          }
        >
          You already have {formatBytes(probe.refreshCandidate.downloadedBytes)} of this file. Continue that download with this
          fresh link?
        </InlineAlert>
      )}
      {probe.probeError && (
        <InlineAlert>
          The app couldn't check this link itself ({probe.probeError.replace(/\.$/, "")}), so it's using what the browser
          reported.
        </InlineAlert>
      )}
      {!probe.resumable && !probe.probeError && (
        <InlineAlert tone="warning">This server can't resume. If the download is interrupted it will start over.</InlineAlert>
      )}
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      <TextField label="File name" value={name} onChange={setName} autoFocus onEnter={enter} />
      <TextField
        label="Save to"
        mono
        value={folder}
        onChange={(v) => {
          setFolder(v);
          setFolderEdited(true);
        }}
        description={probe.freeBytes != null ? `${formatBytes(probe.freeBytes)} free` : undefined}
        suffix={<Button onPress={pick}>Choose…</Button>}
        onEnter={enter}
      />
      <div className="grid gap-6 grid-cols-1 min-[520px]:grid-cols-2">
        <Select label="Category" items={categories} selectedKey={category} onChange={chooseCategory} />
        <Select label="Queue" items={[{ id: "none", name: "None (start now)" }]} selectedKey="none" onChange={() => {}} isDisabled />
      </div>
      <TextField label="Notes" value={notes} onChange={setNotes} placeholder="Optional" onEnter={enter} />
    </Dialog>
  );
}

// ---------------------------------------------------------------- progress view

export function useProgressView(id: string | null) {
  const [detail, setDetail] = useState<DownloadDetail | null>(null);
  const live = useProgress(id);
  const current = useRef(id);
  current.current = id;

  useEffect(() => {
    setDetail(null);
    if (!id) return;
    const load = () =>
      api()
        .get(id)
        .then((d) => current.current === id && setDetail(d))
        .catch(() => {});
    void load();
    return api().onState((e) => e.id === id && void load());
  }, [id]);

  const d = detail?.download;
  const status = d?.status ?? "queued";
  const size = live?.sizeBytes ?? d?.sizeBytes ?? null;
  const done = status === "complete" ? (size ?? 0) : (live?.downloadedBytes ?? d?.downloadedBytes ?? 0);
  const segments: SegmentProgress[] = useMemo(
    () =>
      live
        ? live.segments
        : (detail?.segments ?? []).map((s) => ({
            start: s.startByte,
            end: s.endByte,
            done: status === "complete" ? (s.endByte ?? 0) - s.startByte + 1 : s.downloadedBytes,
            active: false,
          })),
    [live, detail, status],
  );
  return { d, live, status, size, done, segments, running: status === "downloading" || status === "probing", pct: percent(done, size) };
}

type View = ReturnType<typeof useProgressView>;

export function ProgressHeader({ v }: { v: View }) {
  const detail = v.running && v.live ? `${v.live.connections} connections` : null;
  return (
    <div className="min-w-0">
      <Heading level={2} dir="auto" className="text-lg font-semibold m-0 [overflow-wrap:anywhere] selectable">
        {v.d?.fileName ?? "Download"}
      </Heading>
      <StatusLabel status={v.status} detail={detail} />
    </div>
  );
}

export function ProgressBody({ v, connectionsOpen }: { v: View; connectionsOpen: boolean }) {
  const d = v.d!;
  const label = `${d.fileName} progress`;
  const pctText = v.pct !== null ? ` (${Math.floor(v.pct)}%)` : "";
  return (
    <div className="flex flex-col gap-6">
      {v.status === "complete" ? (
        <ProgressBar value={100} tone="success" label={label} />
      ) : (
        <SegmentedBar segments={v.segments} size={v.size} tone={toneFor(v.status)} label={label} />
      )}
      <KeyValue
        items={[
          ["Downloaded", `${formatBytes(v.done)} of ${formatBytes(v.size)}${pctText}`],
          ["Speed", v.running ? formatSpeed(v.live?.speedBps) : "—"],
          ["Time left", v.running ? formatEtaWords(v.live?.etaSecs) : "—"],
          ["Resume", d.resumable === null ? "Not checked yet" : d.resumable ? "Supported" : "Not supported"],
        ]}
      />
      {d.resumable === false && v.status !== "complete" && (
        <InlineAlert tone="warning">This server can't resume. Pausing will start over from zero.</InlineAlert>
      )}
      {v.status === "error" && d.errorMessage && <InlineAlert tone="danger">{d.errorMessage}</InlineAlert>}
      {v.status === "needs_refresh" && d.errorMessage && (
        <InlineAlert tone="warning">The link expired. Paste a fresh link in Properties, then resume. Your progress is kept.</InlineAlert>
      )}
      {v.segments.length > 1 && (
        <Disclosure defaultExpanded={connectionsOpen} className="group">
          <Heading level={3} className="m-0">
            <AriaButton slot="trigger" className="inline-flex items-center gap-2 text-sm font-medium rounded-sm">
              <ChevronRight aria-hidden className="size-icon-sm transition-transform group-data-[expanded]:rotate-90" />
              Connections ({v.segments.length})
            </AriaButton>
          </Heading>
          <DisclosurePanel>
            <table className="w-full text-sm mt-2">
              <thead className="text-muted text-left">
                <tr>
                  <th className="font-medium py-1">#</th>
                  <th className="font-medium">Range</th>
                  <th className="font-medium">Downloaded</th>
                  <th className="font-medium">State</th>
                </tr>
              </thead>
              <tbody className="font-code">
                {v.segments.map((s, i) => {
                  const full = s.end !== null && s.done >= s.end - s.start + 1;
                  return (
                    <tr key={s.start}>
                      <td className="py-1">{i + 1}</td>
                      <td>
                        {formatBytes(s.start)} – {s.end === null ? "end" : formatBytes(s.end)}
                      </td>
                      <td>{formatBytes(s.done)}</td>
                      <td className="font-ui">{full ? "Done" : s.active ? "Receiving" : "Waiting"}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </DisclosurePanel>
        </Disclosure>
      )}
    </div>
  );
}

function PauseResume({ v, onPause, onResume }: { v: View; onPause: () => void; onResume: () => void }) {
  if (!v.d || v.status === "complete") return null;
  return v.running ? (
    <Button icon={<Pause aria-hidden className={ICON} />} onPress={onPause}>
      Pause
    </Button>
  ) : (
    <Button variant="primary" icon={<Play aria-hidden className={ICON} />} onPress={onResume}>
      Resume
    </Button>
  );
}

export function ProgressDialog({
  id,
  onClose,
  onPause,
  onResume,
}: {
  id: string | null;
  onClose: () => void;
  onPause: (id: string) => void;
  onResume: (id: string) => void;
}) {
  const v = useProgressView(id);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setError(null), [id]);
  const popOut = async () => {
    try {
      await api().popOutProgress(id!);
      onClose();
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  return (
    <Dialog
      title={v.d?.fileName ?? "Download"}
      isOpen={!!id}
      onClose={onClose}
      header={<ProgressHeader v={v} />}
      footer={
        v.d && (
          <>
            <Button variant="ghost" className="mr-auto" icon={<PictureInPicture2 aria-hidden className={ICON} />} onPress={popOut}>
              Pop out
            </Button>
            <Button variant="ghost" onPress={onClose}>
              Hide
            </Button>
            <PauseResume v={v} onPause={() => onPause(id!)} onResume={() => onResume(id!)} />
          </>
        )
      }
    >
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      {v.d && <ProgressBody v={v} connectionsOpen={false} />}
    </Dialog>
  );
}

export function ProgressWindow({ id }: { id: string }) {
  const v = useProgressView(id);
  const [error, setError] = useState<string | null>(null);
  const run = async (f: () => Promise<void>) => {
    try {
      await f();
      setError(null);
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  const name = v.d?.fileName;
  const shownPct = v.pct !== null && v.status !== "complete" ? Math.floor(v.pct) : null;
  useEffect(() => {
    if (name) document.title = shownPct !== null ? `${shownPct}% · ${name}` : name;
  }, [name, shownPct]);
  return (
    <div className="h-full flex flex-col">
      <header className="px-8 py-6 border-b border-line bg-surface">
        <ProgressHeader v={v} />
      </header>
      <main className="flex-1 overflow-auto px-8 py-6 flex flex-col gap-6">
        {error && <InlineAlert tone="danger">{error}</InlineAlert>}
        {v.d ? <ProgressBody v={v} connectionsOpen /> : <p className="text-muted m-0">Loading…</p>}
      </main>
      <footer className="flex justify-end gap-4 px-8 py-6 border-t border-line">
        {v.status === "complete" && v.d && (
          <>
            <Button icon={<Folder aria-hidden className={ICON} />} onPress={() => run(() => api().revealFile(id))}>
              Show in folder
            </Button>
            <Button variant="primary" onPress={() => run(() => api().openFile(id))}>
              Open
            </Button>
          </>
        )}
        <PauseResume v={v} onPause={() => run(() => api().pause([id]))} onResume={() => run(() => api().start([id]))} />
      </footer>
    </div>
  );
}

// ---------------------------------------------------------------- finished

export function CompleteDialog({
  download,
  onClose,
  onDontShow,
}: {
  download: Download | null;
  onClose: () => void;
  onDontShow: (v: boolean) => void;
}) {
  const [dontShow, setDontShow] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const did = download?.id;
  useEffect(() => setError(null), [did]);
  const act = async (f: () => Promise<void>) => {
    try {
      await f();
      onClose();
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  return (
    <Dialog
      title="Download finished"
      size="sm"
      isOpen={!!download}
      onClose={onClose}
      description={
        download && (
          <span className="selectable break-all">
            {download.fileName} · {formatBytes(download.sizeBytes)}
          </span>
        )
      }
      footer={
        download && (
          <>
            <span className="mr-auto">
              <Checkbox
                isSelected={dontShow}
                onChange={(v) => {
                  setDontShow(v);
                  onDontShow(v);
                }}
              >
                Don't show this again
              </Checkbox>
            </span>
            <Button icon={<Folder aria-hidden className={ICON} />} onPress={() => act(() => api().revealFile(download.id))}>
              Show in folder
            </Button>
            <Button variant="primary" onPress={() => act(() => api().openFile(download.id))}>
              Open
            </Button>
          </>
        )
      }
    >
      {download && (
        <div className="font-code text-sm truncate selectable" title={download.saveDir}>
          {download.saveDir}
        </div>
      )}
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
    </Dialog>
  );
}

// ---------------------------------------------------------------- properties

export function PropertiesDialog({
  download,
  categories,
  onClose,
  onSaved,
}: {
  download: Download | null;
  categories: Category[];
  onClose: () => void;
  onSaved: () => void;
}) {
  const [name, setName] = useState("");
  const [folder, setFolder] = useState("");
  const [url, setUrl] = useState("");
  const [notes, setNotes] = useState("");
  const [category, setCategory] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const did = download?.id;
  useEffect(() => {
    if (!download) return;
    setName(download.fileName);
    setFolder(download.saveDir);
    setUrl(download.url);
    setNotes(download.description);
    setCategory(download.categoryId);
    setError(null);
    // Filled per download; list reloads leave what the person typed alone.
  }, [did]);

  const locked = download?.status === "downloading" || download?.status === "complete";
  const save = async () => {
    if (!download || busy) return;
    const patch: DownloadPatch = { description: notes };
    if (name !== download.fileName) patch.fileName = name;
    if (folder !== download.saveDir) patch.saveDir = folder;
    if (url !== download.url) patch.url = url;
    if (category) patch.categoryId = category;
    setBusy(true);
    try {
      await api().update(download.id, patch);
      onSaved();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title="Properties"
      isOpen={!!download}
      onClose={onClose}
      footer={
        <>
          <Button variant="ghost" onPress={onClose}>
            Cancel
          </Button>
          <Button variant="primary" isPending={busy} onPress={save}>
            Save
          </Button>
        </>
      }
    >
      {download?.status === "needs_refresh" && (
        <InlineAlert tone="warning">
          The link expired. Paste a fresh link below and resume; the downloaded part is kept if the file is the same.
        </InlineAlert>
      )}
      {download?.status === "downloading" && <InlineAlert>Pause the download to change its name, folder or link.</InlineAlert>}
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      <TextField label="File name" value={name} onChange={setName} autoFocus isReadOnly={locked} onEnter={save} />
      <TextField label="Folder" mono value={folder} onChange={setFolder} isReadOnly={locked} onEnter={save} />
      <TextField label="Link" mono value={url} onChange={setUrl} isReadOnly={locked} onEnter={save} />
      <Select label="Category" items={categories} selectedKey={category} onChange={setCategory} />
      <TextField label="Notes" multiline value={notes} onChange={setNotes} />
    </Dialog>
  );
}

// ---------------------------------------------------------------- removal

export function removeTexts(downloads: Download[]) {
  const title = downloads.length === 1 ? `Remove "${downloads[0].fileName}"?` : `Remove ${downloads.length} downloads?`;
  const partial = downloads.some((d) => d.status !== "complete" && d.downloadedBytes > 0);
  return {
    title,
    description: partial ? "Unfinished parts will be deleted." : "They'll be removed from the list.",
    offerFiles: downloads.some((d) => d.status === "complete"),
  };
}

export function RemoveDialog({
  downloads,
  onClose,
  onConfirm,
}: {
  downloads: Download[];
  onClose: () => void;
  onConfirm: (deleteFiles: boolean) => void;
}) {
  const [deleteFiles, setDeleteFiles] = useState(false);
  const t = removeTexts(downloads.length ? downloads : [{ fileName: "" } as Download]);
  return (
    <Dialog
      title={t.title}
      description={t.description}
      size="sm"
      role="alertdialog"
      dismissable={false}
      isOpen={downloads.length > 0}
      onClose={onClose}
      footer={
        <>
          <Button variant="ghost" autoFocus onPress={onClose}>
            Cancel
          </Button>
          <Button variant="danger" onPress={() => onConfirm(t.offerFiles && deleteFiles)}>
            Remove
          </Button>
        </>
      }
    >
      {t.offerFiles && (
        <Checkbox isSelected={deleteFiles} onChange={setDeleteFiles}>
          Also delete finished files from disk
        </Checkbox>
      )}
    </Dialog>
  );
}
