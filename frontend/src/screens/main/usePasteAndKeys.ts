// A paste outside text fields and dialogs: one link opens the add-links dialog with the whole
// text, several go straight to the link grabber. Ctrl+N opens the dialog anywhere.
import { useEffect } from "react";
import { api, errorMessage } from "../../lib/api";
import { countLinks } from "../../lib/links";
import type { GrabberAddResult } from "../../lib/types";
import { present } from "../../ui/Needs";
import { ADD_LINKS_NEEDS } from "../adding/AddLinksDialog";
import type { ShowToast } from "./Toast";

export function usePasteAndKeys({
  show,
  openAddLinks,
  grabbed,
}: {
  show: ShowToast;
  openAddLinks: (text: string) => void;
  grabbed: (r: GrabberAddResult) => void;
}) {
  useEffect(() => {
    const onPaste = (e: ClipboardEvent) => {
      const t = e.target;
      if (t instanceof HTMLElement) {
        if (t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t.isContentEditable) return;
        if (t.closest('[role="dialog"]')) return;
      }
      const text = e.clipboardData?.getData("text/plain") ?? "";
      const n = countLinks(text);
      if (n === 0 || !present(ADD_LINKS_NEEDS)) return;
      e.preventDefault();
      if (n === 1) openAddLinks(text);
      else
        api()
          .grabberAddText({ text, source: "paste" })
          .then(grabbed)
          .catch((err) => show("danger", errorMessage(err)));
    };
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === "n" || e.key === "N") && present(ADD_LINKS_NEEDS)) {
        e.preventDefault();
        openAddLinks("");
      }
    };
    window.addEventListener("paste", onPaste);
    // Capture, so that no widget that handles keys itself can keep the shortcut from us.
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("paste", onPaste);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [grabbed, show, openAddLinks]);
}
