// Root of the main window (a first cut: the download list with live progress).
import { useProgress, useDownloads } from "./lib/store";
import { formatBytes, formatSpeed, percent } from "./lib/format";
import { ProgressBar, StatusLabel, toneFor } from "./ui/Status";
import { notify } from "./lib/notify";
import type { Download } from "./lib/types";

function Row({ d }: { d: Download }) {
  const live = useProgress(d.status === "downloading" ? d.id : null);
  const done = live?.downloadedBytes ?? d.downloadedBytes;
  const size = live?.sizeBytes ?? d.sizeBytes;
  return (
    <tr>
      <td className="truncate max-w-[360px]">{d.fileName}</td>
      <td className="text-right">{formatBytes(size)}</td>
      <td className="w-[110px]">
        <ProgressBar label={`${d.fileName} progress`} tone={toneFor(d.status)} value={percent(done, size) ?? 0} />
      </td>
      <td className="text-right">{live ? formatSpeed(live.speedBps) : "—"}</td>
      <td>
        <StatusLabel status={d.status} />
      </td>
    </tr>
  );
}

export default function App({ progressId }: { progressId?: string }) {
  const { downloads } = useDownloads((e) => {
    if (e.status === "error") void notify("Download failed", e.errorMessage ?? "it stopped.");
  });
  if (progressId) return null;
  return (
    <div className="h-full overflow-auto p-8">
      <table aria-label="Downloads" className="w-full">
        <tbody>{downloads?.map((d) => <Row key={d.id} d={d} />)}</tbody>
      </table>
    </div>
  );
}
