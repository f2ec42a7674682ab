// The dialog shown when a single download finishes: open the file or its folder.
import { useEffect, useState } from "react";
import { Folder } from "lucide-react";
import { api, errorMessage } from "../../lib/api";
import { formatBytes } from "../../lib/format";
import type { Download } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Checkbox } from "../../ui/Field";
import { InlineAlert } from "../../ui/Feedback";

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
                needs="saveSettings"
                isSelected={dontShow}
                onChange={(v) => {
                  setDontShow(v);
                  onDontShow(v);
                }}
              >
                Don't show this again
              </Checkbox>
            </span>
            <Button
              icon={<Folder aria-hidden className="size-icon-md" />}
              needs="revealFile"
              onPress={() => act(() => api().revealFile(download.id))}
            >
              Show in folder
            </Button>
            <Button variant="primary" needs="openFile" onPress={() => act(() => api().openFile(download.id))}>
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
