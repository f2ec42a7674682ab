// Confirmation before downloads leave the list, optionally with their finished files.
import { useState } from "react";
import { allProgress } from "../../lib/store";
import type { Download } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Checkbox } from "../../ui/Field";

// An unfinished download has a part on disk when the list says bytes came in, when it runs or
// merges now (the stored count lags behind the live one), or when live progress says so.
const hasPart = (d: Download) =>
  d.status !== "complete" &&
  (d.downloadedBytes > 0 ||
    d.status === "downloading" ||
    d.status === "merging" ||
    (allProgress().get(d.id)?.downloadedBytes ?? 0) > 0);

export function removeTexts(downloads: Download[]) {
  const title = downloads.length === 1 ? `Remove "${downloads[0].fileName}"?` : `Remove ${downloads.length} downloads?`;
  const partial = downloads.some(hasPart);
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
