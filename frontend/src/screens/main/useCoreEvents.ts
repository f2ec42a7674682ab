// The core's global events that end in a dialog or a toast: browser catches and links, links
// found on the clipboard or sent from the phone, browser logins, the core's own toasts and a
// ready update.
import { useEffect } from "react";
import { api, errorMessage } from "../../lib/api";
import { plural } from "../../lib/format";
import type { LinksEvent, ProbeResult } from "../../lib/types";
import type { ShowToast } from "./Toast";

export function useCoreEvents({
  show,
  closeToast,
  reloadGrabber,
  openCatch,
  openLinks,
  openUpdates,
}: {
  show: ShowToast;
  closeToast: () => void;
  reloadGrabber: () => void;
  openCatch: (p: ProbeResult) => void;
  openLinks: (e: LinksEvent) => void;
  openUpdates: () => void;
}) {
  useEffect(() => {
    const a = api();
    const offs = [
      a.onCatch(openCatch),
      a.onLinks(openLinks),
      // The links came with a "grabber:changed" that names them, which patches them in.
      a.onClipboard((e) => {
        show(
          "info",
          `${e.added} link${plural(e.added)} from the clipboard added to the Link Grabber.`,
          e.packageIds.length
            ? {
                label: "Undo",
                needs: "grabberRemove",
                run: () =>
                  void a.grabberRemove([], e.packageIds).then(
                    () => {
                      reloadGrabber();
                      closeToast();
                    },
                    (err) => show("danger", errorMessage(err)),
                  ),
              }
            : undefined,
        );
      }),
      a.onRemoteAdded((e) => {
        reloadGrabber();
        if (e.started) show("info", `${e.started} download${plural(e.started)} started from your phone.`);
        else if (e.added) show("info", `${e.added} link${plural(e.added)} from your phone added to the Link Grabber.`);
      }),
      a.onAccountImported((e) =>
        show(
          "success",
          `Login for ${e.host} received from the browser (${e.count} cookie${plural(e.count)}). Downloads from ${e.host} use it now.`,
        ),
      ),
      a.onToast((t) => show(t.tone, t.message)),
      a.onUpdate((u) =>
        show("info", `OVIK ${u.version} is ready to install.`, {
          label: "See what's new",
          needs: "updateCheck",
          run: () => {
            closeToast();
            openUpdates();
          },
        }),
      ),
    ];
    return () => offs.forEach((off) => off());
  }, [show, closeToast, reloadGrabber, openCatch, openLinks, openUpdates]);
}
