// A package's name, folder, archive password and notes, for a package waiting in the link
// grabber and for one in the download list; the latter can also have its archives unpacked now.
import { useEffect, useState } from "react";
import { api, errorMessage } from "../../lib/api";
import { plural } from "../../lib/format";
import type { Package, PackagePatch } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { TextField } from "../../ui/Field";
import { InlineAlert } from "../../ui/Feedback";

/** Only what changed: a name trimmed, a folder that is neither blank nor the package's own, notes, a typed password. */
export function packagePatch(
  pkg: Package,
  f: { name: string; folder: string; notes: string; password: string },
): PackagePatch {
  const patch: PackagePatch = {};
  const name = f.name.trim();
  if (name !== pkg.name) patch.name = name;
  const folder = f.folder.trim();
  if (folder && folder !== pkg.saveDir) patch.saveDir = folder;
  if (f.notes !== pkg.comment) patch.comment = f.notes;
  if (f.password) patch.password = f.password;
  return patch;
}

export function PackageDialog({
  pkg,
  onClose,
  onSaved,
}: {
  pkg: Package | null;
  onClose: () => void;
  onSaved: (p: Package) => void;
}) {
  const [name, setName] = useState("");
  const [folder, setFolder] = useState("");
  const [notes, setNotes] = useState("");
  const [password, setPassword] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [unpacking, setUnpacking] = useState(false);

  useEffect(() => {
    if (!pkg) return;
    setName(pkg.name);
    setFolder(pkg.autoFolder ? "" : pkg.saveDir);
    setNotes(pkg.comment);
    setPassword("");
    setNote(null);
    setError(null);
  }, [pkg]);

  const inList = pkg?.stage === "downloads";
  const busy = saving || unpacking;

  const save = async () => {
    if (!pkg || busy) return;
    setSaving(true);
    setError(null);
    try {
      onSaved(await api().packageUpdate(pkg.id, packagePatch(pkg, { name, folder, notes, password })));
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setSaving(false);
    }
  };

  const unpack = async () => {
    if (!pkg || busy) return;
    setUnpacking(true);
    setError(null);
    try {
      if (password) await api().packageUpdate(pkg.id, { password });
      const n = await api().archiveExtractNow(pkg.id);
      setNote(`Unpacking ${n} archive${plural(n)}…`);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setUnpacking(false);
    }
  };

  const pick = async () => {
    const chosen = await api().pickFolder(folder.trim() || pkg?.saveDir || null);
    if (chosen) setFolder(chosen);
  };

  return (
    <Dialog
      title="Package"
      isOpen={!!pkg}
      onClose={onClose}
      footer={
        <>
          {inList && (
            <Button
              className="mr-auto"
              needs="archiveExtractNow"
              isPending={unpacking}
              isDisabled={saving}
              onPress={() => void unpack()}
            >
              Unpack now
            </Button>
          )}
          <Button variant="ghost" onPress={onClose}>
            Cancel
          </Button>
          <Button variant="primary" isPending={saving} isDisabled={unpacking} onPress={() => void save()}>
            Save
          </Button>
        </>
      }
    >
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      {note && <InlineAlert tone="info">{note}</InlineAlert>}
      {inList && <InlineAlert tone="info">A new folder applies to files that haven't started yet.</InlineAlert>}
      <TextField label="Name" value={name} onChange={setName} autoFocus onEnter={() => void save()} />
      <TextField
        label="Folder"
        mono
        value={folder}
        onChange={setFolder}
        placeholder="Each file goes to its category's folder"
        description={folder ? "Every file in this package goes here." : undefined}
        suffix={<Button onPress={() => void pick()}>Choose…</Button>}
        onEnter={() => void save()}
      />
      <TextField
        label="Archive password"
        type="password"
        value={password}
        onChange={setPassword}
        placeholder="Leave empty to keep it as it is"
        description="Tried first when this package's archives are unpacked. Stored encrypted."
        onEnter={() => void save()}
      />
      <TextField label="Notes" multiline value={notes} onChange={setNotes} />
    </Dialog>
  );
}
