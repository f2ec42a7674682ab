// Pairing a phone: asks the core for a one-time offer, shows its QR code and link with the time
// left, and turns into a confirmation when "remote:paired" arrives. Closing without a pairing
// withdraws the offer. The core's SVG drawing is shown as an image, never inserted as markup.
import { useCallback, useEffect, useRef, useState } from "react";
import { CircleCheck, Copy } from "lucide-react";
import { api, errorMessage } from "../../lib/api";
import { sendQuietly } from "../../lib/quietly";
import type { PairOffer } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { InlineAlert } from "../../ui/Feedback";
import { countdown, secondsLeft, svgImageSrc } from "./remoteModel";

export function PairDialog({ isOpen, onClose }: { isOpen: boolean; onClose: () => void }) {
  const [offer, setOffer] = useState<PairOffer | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [paired, setPaired] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  // Only the latest request's answer counts; an older one arriving late is dropped.
  const asked = useRef(0);

  const ask = useCallback(() => {
    const n = ++asked.current;
    setMessage(null);
    setOffer(null);
    setCopied(false);
    api()
      .remotePairStart()
      .then((o) => n === asked.current && (setOffer(o), setNow(Date.now())))
      .catch((e) => n === asked.current && setMessage(errorMessage(e)));
  }, []);

  useEffect(() => {
    if (!isOpen) return;
    setPaired(null);
    ask();
    setNow(Date.now());
    const tick = setInterval(() => setNow(Date.now()), 1000);
    const off = api().onRemotePaired((p) => setPaired(p.name));
    return () => {
      // A counter, not a node: it is the latest value that must move on.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      asked.current++;
      clearInterval(tick);
      off();
    };
  }, [isOpen, ask]);

  const close = () => {
    if (paired === null) sendQuietly(() => api().remotePairCancel());
    onClose();
  };

  const left = offer ? secondsLeft(offer.expiresAt, now) : 0;
  const expired = offer !== null && left === 0 && paired === null;

  const copy = async () => {
    if (!offer) return;
    try {
      await navigator.clipboard.writeText(offer.link);
      setCopied(true);
    } catch {
      // the clipboard refused: the button keeps its word
    }
  };

  const offerBody = (
    <>
      {message && <InlineAlert tone="danger">{message}</InlineAlert>}
      {offer && (
        <div className="flex flex-col items-center gap-4">
          <div className={`bg-white p-3 rounded-md ${expired ? "opacity-20" : ""}`}>
            <img src={svgImageSrc(offer.qrSvg)} alt="Pairing QR code" className="block" />
          </div>
          {expired ? (
            <>
              <p className="m-0">The code expired.</p>
              <Button size="sm" onPress={ask}>
                Make a new code
              </Button>
            </>
          ) : (
            <p role="timer" aria-live="off" className="m-0">
              Works once, for {countdown(left)} more. Waiting for your phone…
            </p>
          )}
          <div className="flex items-center gap-4 w-full">
            <span
              className="flex-1 min-w-0 truncate selectable font-code text-sm bg-surface rounded-sm px-4 py-2"
              title="Pairing link"
            >
              {offer.link}
            </span>
            <Button
              size="sm"
              icon={<Copy aria-hidden className="size-icon-md" />}
              isDisabled={expired}
              onPress={() => void copy()}
            >
              {copied ? "Copied" : "Copy link"}
            </Button>
          </div>
          <p className="text-sm text-muted m-0">
            No camera? Send yourself the link and open it on the phone. Anyone with the link can pair until it's used or
            expires, so keep it to yourself.
          </p>
        </div>
      )}
    </>
  );

  return (
    <Dialog
      title={paired !== null ? "Phone paired" : "Pair a phone"}
      description={
        paired !== null
          ? undefined
          : "Scan this code with your phone's camera. It opens OVIK Remote in the phone's browser; add it to the home screen to keep it handy."
      }
      isOpen={isOpen}
      onClose={close}
      size="md"
      footer={
        paired !== null ? (
          <Button variant="primary" onPress={close}>
            Done
          </Button>
        ) : (
          <Button variant="ghost" onPress={close}>
            Cancel
          </Button>
        )
      }
    >
      {paired !== null ? (
        <div className="flex flex-col items-center gap-4 text-center">
          <CircleCheck aria-hidden className="size-[48px] text-success" />
          <p className="m-0">
            <strong>{paired}</strong> can now add downloads and see their progress.
          </p>
          <p className="text-sm text-muted m-0">Remove it here any time.</p>
        </div>
      ) : (
        offerBody
      )}
    </Dialog>
  );
}
