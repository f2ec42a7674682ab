// The editor of one category, new or existing; each change saves at once and hands the
// whole list back.
import { useEffect, useState } from "react";
import { api, errorMessage } from "../../lib/api";
import type { Category } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { InlineAlert } from "../../ui/Feedback";
import { TextField } from "../../ui/Field";
import { splitList } from "./model";

export function CategoryDialog({
  category,
  onClose,
  onCategories,
}: {
  /** The category edited, "new" for a new one, null when closed. */
  category: Category | "new" | null;
  onClose: () => void;
  onCategories: (list: Category[]) => void;
}) {
  const existing = category && category !== "new" ? category : null;
  const [name, setName] = useState("");
  const [types, setTypes] = useState("");
  const [folder, setFolder] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<"save" | "delete" | null>(null);

  useEffect(() => {
    if (!category) return;
    setError(null);
    setName(existing?.name ?? "");
    setTypes(existing?.fileTypes.join(" ") ?? "");
    setFolder(existing?.defaultDir ?? "");
  }, [category]); // eslint-disable-line react-hooks/exhaustive-deps

  const run = async (which: "save" | "delete") => {
    if (busy) return;
    setBusy(which);
    setError(null);
    try {
      const input = { name, fileTypes: splitList(types), defaultDir: folder };
      const list =
        which === "delete"
          ? await api().deleteCategory(existing!.id)
          : existing
            ? await api().updateCategory(existing.id, input)
            : await api().createCategory(input);
      onCategories(list);
      onClose();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };
  const save = () => void run("save");
  const choose = async () => {
    const picked = await api().pickFolder(folder || null);
    if (picked) setFolder(picked);
  };

  return (
    <Dialog
      isOpen={!!category}
      onClose={onClose}
      title={existing ? `Edit ${existing.name}` : "New category"}
      footer={
        <>
          {existing && !existing.isBuiltin && (
            <Button
              variant="danger"
              className="mr-auto"
              needs="deleteCategory"
              isPending={busy === "delete"}
              isDisabled={!!busy}
              onPress={() => void run("delete")}
            >
              Delete
            </Button>
          )}
          <Button variant="ghost" onPress={onClose}>
            Cancel
          </Button>
          <Button variant="primary" isPending={busy === "save"} isDisabled={!!busy} onPress={save}>
            Save
          </Button>
        </>
      }
    >
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      <TextField label="Name" value={name} onChange={setName} autoFocus onEnter={save} />
      <TextField
        label="File types"
        mono
        value={types}
        onChange={setTypes}
        placeholder="pdf epub mobi"
        description="Extensions separated by spaces."
        onEnter={save}
      />
      <TextField
        label="Folder"
        mono
        value={folder}
        onChange={setFolder}
        onEnter={save}
        suffix={<Button onPress={() => void choose()}>Choose…</Button>}
      />
    </Dialog>
  );
}
