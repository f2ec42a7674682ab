// The new-download dialog: one caught or pasted link, its name, folder, category and notes,
// added now or kept in the list for later; a fresh link for a stalled download continues it.
import { useEffect, useState } from "react";
import { Download as DownloadIcon } from "lucide-react";
import { api, errorMessage, hasCommand } from "../../lib/api";
import { sendQuietly } from "../../lib/quietly";
import { formatBytes, hostOf } from "../../lib/format";
import type { Category, Download, FreeName, ProbeResult } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Select, TextField } from "../../ui/Field";
import { InlineAlert } from "../../ui/Feedback";
import { fileIcon } from "../downloads/marks";

/** What the person typed into the dialog for one catch, and what its buttons do. */
function useNewDownload(
  probe: ProbeResult | null,
  categories: Category[],
  onClose: () => void,
  onAdded: (d: Download) => void,
) {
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

  // The name the core will give the file in that folder, asked again whenever either changes;
  // an answer for an earlier name or folder is dropped.
  const [free, setFree] = useState<{ key: string; name: FreeName } | null>(null);
  const key = `${name.trim()}\n${folder.trim()}`;
  useEffect(() => {
    const [n, dir] = [name.trim(), folder.trim()];
    if (!probe || !n || !dir || !hasCommand("freeName")) return;
    let live = true;
    api()
      .freeName(n, dir)
      .then(
        (r) => live && setFree({ key: `${n}\n${dir}`, name: r }),
        () => {},
      );
    return () => {
      live = false;
    };
  }, [probe, name, folder]);
  const saveAs = free?.key === key && free.name.fileName !== name.trim() ? free.name : null;

  const chooseCategory = (id: string) => {
    setCategory(id);
    const c = categories.find((x) => x.id === id);
    if (c && !folderEdited) setFolder(c.defaultDir);
  };
  const add = async (startNow: boolean) => {
    if (!probe || busy) return;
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
    if (!probe?.refreshCandidate || !probe.catchId) return;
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
    // The dialog closes whether or not the core hears of it.
    const catchId = probe?.catchId;
    if (catchId) sendQuietly(() => api().discardCatch(catchId));
    onClose();
  };
  const pick = async () => {
    try {
      const chosen = await api().pickFolder(folder.trim() || null);
      if (chosen) {
        setFolder(chosen);
        setFolderEdited(true);
      }
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  const editFolder = (v: string) => {
    setFolder(v);
    setFolderEdited(true);
  };

  return {
    name,
    setName,
    folder,
    editFolder,
    saveAs,
    category,
    chooseCategory,
    notes,
    setNotes,
    busy,
    continuing,
    error,
    add,
    continueIt,
    close,
    pick,
  };
}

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
  const f = useNewDownload(probe, categories, onClose, onAdded);
  if (!probe) return <Dialog title="New download" isOpen={false} onClose={onClose} />;
  const {
    name,
    setName,
    folder,
    editFolder,
    saveAs,
    category,
    chooseCategory,
    notes,
    setNotes,
    busy,
    continuing,
    error,
    add,
    continueIt,
    close,
    pick,
  } = f;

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
          <Button
            isDisabled={!!busy || continuing}
            isPending={busy === "later"}
            needs="add"
            onPress={() => void add(false)}
          >
            Add to list
          </Button>
          <Button
            variant="primary"
            icon={<DownloadIcon aria-hidden className="size-icon-md" />}
            isDisabled={!!busy && busy !== "now"}
            isPending={busy === "now"}
            needs="add"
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
            <Button
              size="sm"
              variant="primary"
              isDisabled={!!busy}
              isPending={continuing}
              needs="refresh"
              onPress={continueIt}
            >
              Continue it
            </Button>
          }
        >
          You already have {formatBytes(probe.refreshCandidate.downloadedBytes)} of this file. Continue that download
          with this fresh link?
        </InlineAlert>
      )}
      {probe.probeError && (
        <InlineAlert>
          The app couldn't check this link itself ({probe.probeError.replace(/\.$/, "")}), so it's using what the
          browser reported.
        </InlineAlert>
      )}
      {!probe.resumable && !probe.probeError && (
        <InlineAlert tone="warning">
          This server can't resume. If the download is interrupted it will start over.
        </InlineAlert>
      )}
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      <TextField
        label="File name"
        value={name}
        onChange={setName}
        autoFocus
        onEnter={enter}
        description={
          saveAs &&
          (saveAs.taken
            ? `A file named ${name.trim()} is already in this folder, so this one will be saved as ${saveAs.fileName}.`
            : `It will be saved as ${saveAs.fileName}.`)
        }
      />
      <TextField
        label="Save to"
        mono
        value={folder}
        onChange={editFolder}
        description={probe.freeBytes != null ? `${formatBytes(probe.freeBytes)} free` : undefined}
        suffix={<Button onPress={pick}>Choose…</Button>}
        onEnter={enter}
      />
      <div className="grid gap-6 grid-cols-1 min-[520px]:grid-cols-2">
        <Select label="Category" items={categories} selectedKey={category} onChange={chooseCategory} />
        <Select
          label="Queue"
          items={[{ id: "none", name: "None (start now)" }]}
          selectedKey="none"
          onChange={() => {}}
          isDisabled
        />
      </div>
      <TextField label="Notes" value={notes} onChange={setNotes} placeholder="Optional" onEnter={enter} />
    </Dialog>
  );
}
