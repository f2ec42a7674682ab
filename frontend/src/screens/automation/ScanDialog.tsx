// "Scan a page": the core reads the page and puts the files it links to into the link grabber.
// Closing does not stop a scan already sent: its outcome still reaches the opener.
import { useEffect, useState } from "react";
import { api, errorMessage } from "../../lib/api";
import type { GrabberAddResult } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { TextField } from "../../ui/Field";
import { InlineAlert } from "../../ui/Feedback";

export function ScanDialog({
  isOpen,
  onClose,
  onAdded,
}: {
  isOpen: boolean;
  onClose: () => void;
  onAdded: (added: GrabberAddResult, title: string) => void;
}) {
  const [url, setUrl] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!isOpen) return;
    setUrl("");
    setError(null);
  }, [isOpen]);

  const scan = async () => {
    const address = url.trim();
    if (busy || !address) return;
    setBusy(true);
    setError(null);
    try {
      const r = await api().scanPage(address);
      onAdded(r.added, r.scan.title ?? r.scan.page);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      title="Scan a page"
      description="OVIK reads the page and adds the files it links to: documents, archives, media, programs. Links to other pages are left out."
      isOpen={isOpen}
      onClose={onClose}
      footer={
        <>
          <Button variant="ghost" onPress={onClose}>
            Cancel
          </Button>
          <Button variant="primary" isDisabled={!url.trim()} isPending={busy} onPress={() => void scan()}>
            {busy ? "Scanning" : "Scan"}
          </Button>
        </>
      }
    >
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      <TextField
        label="Page"
        mono
        autoFocus
        value={url}
        placeholder="https://"
        onChange={(v) => {
          setUrl(v);
          setError(null);
        }}
        onEnter={() => void scan()}
      />
    </Dialog>
  );
}
