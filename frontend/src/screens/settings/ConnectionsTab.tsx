import { Plus, Trash } from "lucide-react";
import { Button, IconButton } from "../../ui/Button";
import { TextField, inputClass } from "../../ui/Field";
import { twoDigits } from "./model";
import type { TabProps } from "./tab";
import { ProxySection } from "./ProxySection";
import { IfCore } from "../../ui/Needs";

export function ConnectionsTab({ work, change, edit }: TabProps) {
  const rows = work.rows;
  const setRow = (i: number, r: Partial<(typeof rows)[number]>) =>
    edit({ rows: rows.map((x, j) => (j === i ? { ...x, ...r } : x)) });
  return (
    <>
      <TextField
        label="Connections per download"
        value={work.connectionsText}
        onChange={(v) => edit({ connectionsText: twoDigits(v) })}
        description="1 to 32. More connections are faster on most servers; 8 is a good default."
        className="max-w-[240px]"
      />
      <div className="flex flex-col gap-3">
        <h3 className="text-sm font-medium m-0">Servers that allow fewer connections</h3>
        {rows.length === 0 && (
          <p className="text-sm text-muted m-0">
            None. Add a server here if it refuses or slows down with many connections.
          </p>
        )}
        {rows.map((r, i) => (
          <div key={i} className="flex items-center gap-3">
            <input
              aria-label={`Server ${i + 1}`}
              value={r.host}
              placeholder="*.mirror.example"
              spellCheck={false}
              onChange={(e) => setRow(i, { host: e.target.value })}
              className={`${inputClass} font-code text-sm flex-1`}
            />
            <input
              aria-label={`Connections for server ${i + 1}`}
              inputMode="numeric"
              value={String(r.maxConnections)}
              onChange={(e) => setRow(i, { maxConnections: Number(twoDigits(e.target.value) || "0") })}
              className={`${inputClass} w-[72px] text-right`}
            />
            <IconButton
              label={`Remove ${r.host || "server"}`}
              onPress={() => edit({ rows: rows.filter((_, j) => j !== i) })}
            >
              <Trash aria-hidden className="size-icon-md" />
            </IconButton>
          </div>
        ))}
        <div>
          <Button
            size="sm"
            icon={<Plus aria-hidden className="size-icon-md" />}
            onPress={() => edit({ rows: [...rows, { host: "", maxConnections: 2 }] })}
          >
            Add server
          </Button>
        </div>
      </div>
      <TextField
        label="User agent for links you add by hand"
        mono
        value={work.settings.userAgent}
        onChange={(v) => change({ userAgent: v })}
        placeholder="Leave empty to use the app's own"
        description="Downloads from the browser always use that browser's user agent."
      />
      <IfCore needs="proxyGet">
        <ProxySection />
      </IfCore>
    </>
  );
}
