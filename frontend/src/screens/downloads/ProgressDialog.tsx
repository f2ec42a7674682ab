// A download's progress: in a dialog of the main window, and in a pop-out window of its own
// that shows nothing else.
import { useEffect, useMemo, useRef, useState } from "react";
import { Button as AriaButton, Disclosure, DisclosurePanel, Heading } from "react-aria-components";
import { ChevronRight, Folder, Pause, PictureInPicture2, Play } from "lucide-react";
import { api, errorMessage } from "../../lib/api";
import { formatBytes, formatEtaWords, formatSpeed, percent } from "../../lib/format";
import { useProgress } from "../../lib/store";
import type { DownloadDetail, SegmentProgress } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { announcePopOut } from "./popOuts";
import { RetryNotice, nextTryText } from "./RetryStatus";
import { Boundary } from "../../ui/Boundary";
import { InlineAlert, KeyValue } from "../../ui/Feedback";
import { ProgressBar, SegmentedBar, StatusLabel, toneFor } from "../../ui/Status";

export function useProgressView(id: string | null) {
  const [detail, setDetail] = useState<DownloadDetail | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const live = useProgress(id);
  const current = useRef(id);
  current.current = id;

  useEffect(() => {
    setDetail(null);
    setLoadError(null);
    if (!id) return;
    const load = () =>
      api()
        .get(id)
        .then(
          (d) => {
            if (current.current !== id) return;
            setDetail(d);
            setLoadError(null);
          },
          (e) => current.current === id && setLoadError(errorMessage(e)),
        );
    void load();
    return api().onState((e) => e.id === id && void load());
  }, [id]);

  const d = detail?.download;
  const status = d?.status ?? "queued";
  const size = live?.sizeBytes ?? d?.sizeBytes ?? null;
  const done = status === "complete" ? (size ?? 0) : (live?.downloadedBytes ?? d?.downloadedBytes ?? 0);
  const segments: SegmentProgress[] = useMemo(
    () =>
      live
        ? live.segments
        : (detail?.segments ?? []).map((s) => ({
            start: s.startByte,
            end: s.endByte,
            done: status === "complete" ? (s.endByte ?? 0) - s.startByte + 1 : s.downloadedBytes,
            active: false,
          })),
    [live, detail, status],
  );
  return {
    d,
    loadError,
    live,
    status,
    size,
    done,
    segments,
    running: status === "downloading" || status === "probing",
    pct: percent(done, size),
  };
}

type View = ReturnType<typeof useProgressView>;

export function ProgressHeader({ v }: { v: View }) {
  const detail = v.running && v.live ? `${v.live.connections} connections` : null;
  return (
    <div className="min-w-0">
      <Heading level={2} dir="auto" className="text-lg font-semibold m-0 [overflow-wrap:anywhere] selectable">
        {v.d?.fileName ?? "Download"}
      </Heading>
      <StatusLabel status={v.status} detail={detail} />
    </div>
  );
}

export function ProgressBody({ v, connectionsOpen }: { v: View; connectionsOpen: boolean }) {
  const d = v.d!;
  const label = `${d.fileName} progress`;
  const pctText = v.pct !== null ? ` (${Math.floor(v.pct)}%)` : "";
  return (
    <div className="flex flex-col gap-6">
      {v.status === "complete" ? (
        <ProgressBar value={100} tone="success" label={label} />
      ) : (
        <SegmentedBar segments={v.segments} size={v.size} tone={toneFor(v.status)} label={label} />
      )}
      <KeyValue
        items={[
          ["Downloaded", `${formatBytes(v.done)} of ${formatBytes(v.size)}${pctText}`],
          ["Speed", v.running ? formatSpeed(v.live?.speedBps) : "—"],
          ["Time left", v.running ? formatEtaWords(v.live?.etaSecs) : "—"],
          ["Resume", d.resumable === null ? "Not checked yet" : d.resumable ? "Supported" : "Not supported"],
        ]}
      />
      {d.resumable === false && v.status !== "complete" && (
        <InlineAlert tone="warning">This server can't resume. Pausing will start over from zero.</InlineAlert>
      )}
      {v.running && v.live?.retry && <RetryNotice retry={v.live.retry} />}
      {v.status === "error" && d.errorMessage && (
        <InlineAlert tone="danger">{[d.errorMessage, nextTryText(d)].filter(Boolean).join(" ")}</InlineAlert>
      )}
      {v.status === "needs_refresh" && d.errorMessage && (
        <InlineAlert tone="warning">
          The link expired. Paste a fresh link in Properties, then resume. Your progress is kept.
        </InlineAlert>
      )}
      {v.segments.length > 1 && (
        <Disclosure defaultExpanded={connectionsOpen} className="group">
          <Heading level={3} className="m-0">
            <AriaButton slot="trigger" className="inline-flex items-center gap-2 text-sm font-medium rounded-sm">
              <ChevronRight aria-hidden className="size-icon-sm transition-transform group-data-[expanded]:rotate-90" />
              Connections ({v.segments.length})
            </AriaButton>
          </Heading>
          <DisclosurePanel>
            {/* Every column but the last keeps a gap after it, or "#" runs into the range. */}
            <table className="w-full text-sm mt-2 [&_:is(th,td):not(:last-child)]:pr-8">
              <thead className="text-muted text-left">
                <tr>
                  <th className="font-medium py-1">#</th>
                  <th className="font-medium">Range</th>
                  <th className="font-medium">Downloaded</th>
                  <th className="font-medium">State</th>
                </tr>
              </thead>
              <tbody className="font-code">
                {v.segments.map((s, i) => {
                  const full = s.end !== null && s.done >= s.end - s.start + 1;
                  return (
                    <tr key={s.start}>
                      <td className="py-1 tabular-nums">{i + 1}</td>
                      <td>
                        {formatBytes(s.start)} – {s.end === null ? "end" : formatBytes(s.end)}
                      </td>
                      <td>{formatBytes(s.done)}</td>
                      <td className="font-ui">{full ? "Done" : s.active ? "Receiving" : "Waiting"}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </DisclosurePanel>
        </Disclosure>
      )}
    </div>
  );
}

// A progress record the view can't read leaves an alert in its place, and the next record that
// comes draws the figures again: the dialog or window stays open and its buttons work.
function Guarded({ v, children }: { v: View; children: React.ReactNode }) {
  return (
    <Boundary
      resetOn={v.live ?? v.d}
      fallback={(fault) => <InlineAlert tone="danger">The progress couldn't be shown: {fault}</InlineAlert>}
    >
      {children}
    </Boundary>
  );
}

function PauseResume({ v, onPause, onResume }: { v: View; onPause: () => void; onResume: () => void }) {
  if (!v.d || v.status === "complete") return null;
  return v.running ? (
    <Button icon={<Pause aria-hidden className="size-icon-md" />} needs="pause" onPress={onPause}>
      Pause
    </Button>
  ) : (
    <Button variant="primary" icon={<Play aria-hidden className="size-icon-md" />} needs="start" onPress={onResume}>
      Resume
    </Button>
  );
}

export function ProgressDialog({
  id,
  onClose,
  onPause,
  onResume,
}: {
  id: string | null;
  onClose: () => void;
  onPause: (id: string) => void;
  onResume: (id: string) => void;
}) {
  const v = useProgressView(id);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setError(null), [id]);
  const popOut = async () => {
    try {
      await api().popOutProgress(id!);
      onClose();
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  return (
    <Dialog
      title={v.d?.fileName ?? "Download"}
      isOpen={!!id}
      onClose={onClose}
      header={<ProgressHeader v={v} />}
      footer={
        v.d && (
          <>
            <Button
              variant="ghost"
              className="mr-auto"
              icon={<PictureInPicture2 aria-hidden className="size-icon-md" />}
              needs="popOutProgress"
              onPress={popOut}
            >
              Pop out
            </Button>
            <Button variant="ghost" onPress={onClose}>
              Hide
            </Button>
            <PauseResume v={v} onPause={() => onPause(id!)} onResume={() => onResume(id!)} />
          </>
        )
      }
    >
      {(error ?? v.loadError) && <InlineAlert tone="danger">{error ?? v.loadError}</InlineAlert>}
      {v.d && (
        <Guarded v={v}>
          <ProgressBody v={v} connectionsOpen={false} />
        </Guarded>
      )}
    </Dialog>
  );
}

export function ProgressWindow({ id }: { id: string }) {
  const v = useProgressView(id);
  const [error, setError] = useState<string | null>(null);
  const run = async (f: () => Promise<void>) => {
    try {
      await f();
      setError(null);
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  const name = v.d?.fileName;
  const shownPct = v.pct !== null && v.status !== "complete" ? Math.floor(v.pct) : null;
  useEffect(() => {
    if (name) document.title = shownPct !== null ? `${shownPct}% · ${name}` : name;
  }, [name, shownPct]);
  useEffect(() => announcePopOut(id), [id]);
  return (
    <div className="h-full flex flex-col">
      <header className="px-8 py-6 border-b border-line bg-surface">
        <ProgressHeader v={v} />
      </header>
      <main className="flex-1 overflow-auto px-8 py-6 flex flex-col gap-6">
        {(error ?? v.loadError) && <InlineAlert tone="danger">{error ?? v.loadError}</InlineAlert>}
        {v.d ? (
          <Guarded v={v}>
            <ProgressBody v={v} connectionsOpen />
          </Guarded>
        ) : (
          !v.loadError && <p className="text-muted m-0">Loading…</p>
        )}
      </main>
      <footer className="flex justify-end gap-4 px-8 py-6 border-t border-line">
        {v.status === "complete" && v.d && (
          <>
            <Button
              icon={<Folder aria-hidden className="size-icon-md" />}
              needs="revealFile"
              onPress={() => run(() => api().revealFile(id))}
            >
              Show in folder
            </Button>
            <Button variant="primary" needs="openFile" onPress={() => run(() => api().openFile(id))}>
              Open
            </Button>
          </>
        )}
        <PauseResume v={v} onPause={() => run(() => api().pause([id]))} onResume={() => run(() => api().start([id]))} />
      </footer>
    </div>
  );
}
