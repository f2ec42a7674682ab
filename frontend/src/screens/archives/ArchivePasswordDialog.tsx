// The dialog that takes the password of a locked archive set.
import { useEffect, useState } from "react";
import { api, errorMessage } from "../../lib/api";
import type { ArchiveSet } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Checkbox, TextField } from "../../ui/Field";
import { InlineAlert } from "../../ui/Feedback";

export function ArchivePasswordDialog({
  set,
  onClose,
  typedWrong = false,
  onTried,
}: {
  set: ArchiveSet | null;
  onClose: () => void;
  typedWrong?: boolean;
  onTried?: (id: string) => void;
}) {
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const setId = set?.id;
  useEffect(() => {
    setPassword("");
    setError(null);
    setRemember(true);
  }, [setId]);

  const send = async () => {
    if (!set || busy) return;
    if (!password) {
      setError("Type the password.");
      return;
    }
    setError(null);
    setBusy(true);
    try {
      await api().archiveRetry(set.id, password, remember);
      onTried?.(set.id);
      onClose();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  const name = <span className="font-medium text-fg selectable">{set?.name}</span>;
  return (
    <Dialog
      title="Archive password"
      size="sm"
      isOpen={!!set}
      onClose={onClose}
      description={
        typedWrong ? (
          <>The password you typed didn't work for {name}. Check it and try again.</>
        ) : (
          <>None of your saved passwords opened {name}.</>
        )
      }
      footer={
        <>
          <Button variant="ghost" onPress={onClose}>
            Cancel
          </Button>
          <Button variant="primary" isPending={busy} onPress={send}>
            Unpack
          </Button>
        </>
      }
    >
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      <TextField
        label="Password"
        type="password"
        autoFocus
        value={password}
        onChange={(v) => {
          setPassword(v);
          setError(null);
        }}
        onEnter={send}
      />
      <Checkbox isSelected={remember} onChange={setRemember}>
        Save it to my password list if it works
      </Checkbox>
    </Dialog>
  );
}
