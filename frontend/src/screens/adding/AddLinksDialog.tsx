// The add-links dialog. One link is probed and goes on to the new-download dialog;
// a batch goes to the link grabber, optionally as one named package in one folder.
import { useEffect, useRef, useState } from "react";
import { Label, TextArea, TextField as AriaTextField } from "react-aria-components";
import { api, errorCode, errorMessage } from "../../lib/api";
import { findLinks } from "../../lib/links";
import type { GrabberAddInput, GrabberAddResult, ProbeResult } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { inputClass, TextField } from "../../ui/Field";
import { InlineAlert } from "../../ui/Feedback";
import type { Needs } from "../../ui/Needs";

const NO_LINKS = "No links found. Links start with http://, https:// or ftp://";
const REFUSED = "The server refused this link. It may have expired or need a login.";

async function clipboardText(): Promise<string> {
  try {
    return (await navigator.clipboard?.readText()) ?? "";
  } catch {
    return ""; // no permission or no clipboard: the box just starts empty
  }
}

/** One link is checked on its own, several go to the link grabber: the controls that open this dialog need both. */
export const ADD_LINKS_NEEDS: Needs = ["probe", "grabberAddText"];

export function AddLinksDialog({
  isOpen,
  initialText,
  onClose,
  onProbed,
  onGrabbed,
}: {
  isOpen: boolean;
  initialText?: string;
  onClose: () => void;
  onProbed: (p: ProbeResult) => void;
  onGrabbed: (r: GrabberAddResult) => void;
}) {
  const [text, setText] = useState("");
  const [packageName, setPackageName] = useState("");
  const [folder, setFolder] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Bumped on every opening and closing, so that an answer meant for an earlier opening
  // (a slow clipboard, a probe outlived by Cancel) is dropped.
  const opening = useRef(0);

  useEffect(() => {
    if (!isOpen) return;
    const mine = ++opening.current;
    setError(null);
    setBusy(false);
    setPackageName("");
    setFolder("");
    if (initialText) {
      setText(initialText);
    } else {
      setText("");
      void clipboardText().then((clip) => {
        // The person may have started typing while the clipboard was read.
        if (opening.current === mine && findLinks(clip).length > 0) setText((t) => (t === "" ? clip.trim() : t));
      });
    }
    return () => {
      // A counter, not a node: it is the latest value that must move on.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      opening.current++;
    };
  }, [isOpen, initialText]);

  const links = findLinks(text);
  const n = links.length;

  const submit = async () => {
    if (busy) return;
    if (n === 0) return setError(NO_LINKS);
    const mine = opening.current;
    setBusy(true);
    setError(null);
    try {
      if (n === 1 && !packageName.trim() && !folder.trim()) {
        const probe = await api().probe(links[0]);
        if (opening.current === mine) onProbed(probe);
      } else {
        const input: GrabberAddInput = { text, source: "paste" };
        if (packageName) input.packageName = packageName;
        if (folder) input.saveDir = folder;
        onGrabbed(await api().grabberAddText(input));
      }
    } catch (e) {
      setError(errorCode(e) === "needs_refresh" ? REFUSED : errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  const pick = async () => {
    const chosen = await api().pickFolder(folder.trim() || null);
    if (chosen) setFolder(chosen);
  };

  const status = n === 0 ? "No links yet" : n === 1 ? "1 link" : `${n} links · they'll be checked and grouped first`;

  return (
    <Dialog
      title="Add links"
      description="Paste one link, or a whole batch: a list, an email, a web page's text."
      isOpen={isOpen}
      onClose={onClose}
      footer={
        <>
          <span className="mr-auto text-sm text-muted">{status}</span>
          <Button variant="ghost" onPress={onClose}>
            Cancel
          </Button>
          <Button variant="primary" isDisabled={n === 0} isPending={busy} onPress={() => void submit()}>
            {n > 1 ? `Add ${n} links` : "Continue"}
          </Button>
        </>
      }
    >
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      <AriaTextField
        value={text}
        onChange={(v) => {
          setText(v);
          setError(null);
        }}
        autoFocus
        className="flex flex-col gap-2"
      >
        <Label className="text-sm font-medium">Links</Label>
        <TextArea
          rows={8}
          placeholder="https://"
          spellCheck={false}
          className={`${inputClass} h-auto min-h-[120px] py-2 resize-y font-code text-sm`}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              void submit();
            }
          }}
        />
      </AriaTextField>
      {n > 1 && (
        <div className="grid gap-6 grid-cols-1 min-[520px]:grid-cols-2">
          <TextField
            label="Package name"
            value={packageName}
            onChange={setPackageName}
            placeholder="Automatic"
            description="Optional: keep them all together."
          />
          <TextField
            label="Folder"
            mono
            value={folder}
            onChange={setFolder}
            placeholder="By category"
            suffix={<Button onPress={() => void pick()}>Choose…</Button>}
          />
        </div>
      )}
    </Dialog>
  );
}
