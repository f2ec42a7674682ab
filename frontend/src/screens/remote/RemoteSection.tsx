// The Remote tab: allowing remote control, the relay connection's state, the paired phones
// and the way to pair another. The core does the work; this section shows what it reports
// through "remote:status" and the replies of its commands, each replacing the status whole.
import { useEffect, useState } from "react";
import { Smartphone, Trash } from "lucide-react";
import { api, errorMessage } from "../../lib/api";
import { formatAdded } from "../../lib/format";
import type { RemoteDevice, RemoteStatus } from "../../lib/types";
import { Button, IconButton } from "../../ui/Button";
import { InlineAlert } from "../../ui/Feedback";
import { Checkbox } from "../../ui/Field";
import { toneText } from "../../ui/Status";
import { PairDialog } from "./PairDialog";
import { STATE_TEXT } from "./remoteModel";

function DeviceRow({ d, onRemove }: { d: RemoteDevice; onRemove: () => void }) {
  return (
    <li className="flex items-center gap-4 rounded-md border border-line px-5 py-3">
      <Smartphone aria-hidden className="size-icon-md text-muted shrink-0" />
      <div className="flex-1 min-w-0 flex flex-col">
        <span className="font-medium truncate">{d.name}</span>
        {d.connected ? (
          <span className="text-sm text-success">Connected now</span>
        ) : (
          <span className="text-sm text-muted">
            {d.lastSeenAt != null ? `Last seen ${formatAdded(d.lastSeenAt)}` : `Paired ${formatAdded(d.pairedAt)}`}
          </span>
        )}
      </div>
      <IconButton label={`Remove ${d.name}`} needs="remoteRevoke" onPress={onRemove}>
        <Trash aria-hidden className="size-icon-md" />
      </IconButton>
    </li>
  );
}

export function RemoteSection() {
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pairing, setPairing] = useState(false);

  useEffect(() => {
    let live = true;
    api()
      .remoteStatus()
      .then((s) => live && setStatus(s))
      .catch((e) => live && setLoadError(errorMessage(e)));
    const off = api().onRemote((s) => {
      setStatus(s);
      setLoadError(null);
    });
    return () => {
      live = false;
      off();
    };
  }, []);

  const apply = async (f: () => Promise<RemoteStatus>) => {
    try {
      setStatus(await f());
      setError(null);
    } catch (e) {
      setError(errorMessage(e));
    }
  };

  if (!status) return loadError ? <InlineAlert tone="danger">{loadError}</InlineAlert> : null;
  const state = STATE_TEXT[status.state] ?? STATE_TEXT.off;

  return (
    <section className="flex flex-col gap-3" aria-labelledby="remote-heading">
      <h3 id="remote-heading" className="text-sm font-medium m-0">
        Remote control
      </h3>
      <p className="text-sm text-muted m-0">
        Add downloads from your phone, see their progress, and pause or resume them, from anywhere. Messages are
        encrypted between your phone and this computer; the relay that passes them on can't read them.
      </p>
      {!status.configured && (
        <InlineAlert tone="info">
          Remote control works through OVIK's relay server, which isn't set up in this build yet.
        </InlineAlert>
      )}
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      {status.configured && (
        <>
          <Checkbox
            isSelected={status.enabled}
            needs="remoteEnable"
            onChange={(v) => void apply(() => api().remoteEnable(v))}
          >
            Allow remote control from paired phones
          </Checkbox>
          {status.enabled && (
            <p role="status" className="text-sm m-0">
              <span className={toneText[state.tone]}>{state.text}</span>
              {status.state === "error" && status.error && (
                <span className="text-muted"> · {status.error} Trying again by itself.</span>
              )}
            </p>
          )}
          <h4 className="text-sm font-medium m-0">Paired phones</h4>
          {status.devices.length === 0 ? (
            <p className="text-sm text-muted m-0">None yet.</p>
          ) : (
            <ul className="flex flex-col gap-3 list-none p-0 m-0" aria-label="Paired phones">
              {status.devices.map((d) => (
                <DeviceRow key={d.id} d={d} onRemove={() => void apply(() => api().remoteRevoke(d.id))} />
              ))}
            </ul>
          )}
          <div>
            <Button
              size="sm"
              icon={<Smartphone aria-hidden className="size-icon-md" />}
              needs="remotePairStart"
              isDisabled={!status.enabled}
              onPress={() => setPairing(true)}
            >
              Pair a phone
            </Button>
          </div>
          <PairDialog isOpen={pairing} onClose={() => setPairing(false)} />
        </>
      )}
    </section>
  );
}
