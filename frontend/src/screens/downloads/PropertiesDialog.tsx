// A download's properties: name, folder, link, category and notes. A stalled download gets a
// fresh link here.
import { useEffect, useState } from "react";
import { api, errorMessage } from "../../lib/api";
import type { Category, Download, DownloadPatch } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Select, TextField } from "../../ui/Field";
import { InlineAlert } from "../../ui/Feedback";

/** The form of one download's properties, filled once per download. */
function usePropertiesForm(download: Download | null, onSaved: () => void) {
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
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the download is read only when its id changes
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
  return {
    name,
    setName,
    folder,
    setFolder,
    url,
    setUrl,
    notes,
    setNotes,
    category,
    setCategory,
    busy,
    error,
    locked,
    save,
  };
}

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
  const {
    name,
    setName,
    folder,
    setFolder,
    url,
    setUrl,
    notes,
    setNotes,
    category,
    setCategory,
    busy,
    error,
    locked,
    save,
  } = usePropertiesForm(download, onSaved);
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
          <Button variant="primary" needs="update" isPending={busy} onPress={save}>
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
      {download?.status === "downloading" && (
        <InlineAlert>Pause the download to change its name, folder or link.</InlineAlert>
      )}
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      <TextField label="File name" value={name} onChange={setName} autoFocus isReadOnly={locked} onEnter={save} />
      <TextField label="Folder" mono value={folder} onChange={setFolder} isReadOnly={locked} onEnter={save} />
      <TextField label="Link" mono value={url} onChange={setUrl} isReadOnly={locked} onEnter={save} />
      <Select label="Category" items={categories} selectedKey={category} onChange={setCategory} />
      <TextField label="Notes" multiline value={notes} onChange={setNotes} />
    </Dialog>
  );
}
