// Every shared widget in isolation, in both themes, for design review. Its controls
// change only their own state; it calls no command.
import { useState, type ReactNode } from "react";
import { Download, Folder, Pause, Plus, Trash } from "lucide-react";
import { Button, IconButton } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Checkbox, ComboField, Select, TextField } from "../../ui/Field";
import { EmptyState, InlineAlert, KeyValue } from "../../ui/Feedback";
import { ProgressBar, SegmentedBar, StatusLabel } from "../../ui/Status";
import type { DownloadStatus } from "../../lib/types";

const MB = 1048576;
const STATUSES: DownloadStatus[] = [
  "queued",
  "probing",
  "downloading",
  "paused",
  "error",
  "needs_refresh",
  "merging",
  "complete",
];

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="rounded-lg border border-line bg-raised p-8 flex flex-col gap-6 min-w-0">
      <h2 className="text-md font-semibold m-0">{title}</h2>
      {children}
    </section>
  );
}

export default function DesignPage() {
  const [saveTo, setSaveTo] = useState("C:\\Users\\you\\Downloads");
  const [link, setLink] = useState("htps:/broken");
  const [history, setHistory] = useState("");
  const [category, setCategory] = useState<string>("c-zip");
  const [showProgress, setShowProgress] = useState(true);
  const [open, setOpen] = useState(false);
  const [name, setName] = useState("example.zip");
  const setTheme = (t: "light" | "dark") => document.documentElement.setAttribute("data-theme", t);
  const percents = [100, 100, 90, 70, 50, 30, 20, 5];
  const segments = percents.map((p, i) => ({
    start: i * 10 * MB,
    end: (i + 1) * 10 * MB - 1,
    done: Math.round((p / 100) * 10 * MB),
    active: i >= 2,
  }));

  return (
    <div className="h-full overflow-auto">
      <main className="max-w-[1180px] mx-auto p-12 flex flex-col gap-10">
        <header className="flex items-center gap-8 flex-wrap">
          <div className="flex-1 min-w-0">
            <h1 className="text-xl font-semibold m-0">Primitives</h1>
            <p className="text-base text-muted m-0">
              Built on React Aria Components with the design tokens of the style sheet; the accent colour is
              provisional.
            </p>
          </div>
          <Button onPress={() => setTheme("light")}>Light</Button>
          <Button onPress={() => setTheme("dark")}>Dark</Button>
        </header>
        <div className="grid gap-8 grid-cols-[repeat(auto-fill,minmax(320px,1fr))]">
          <Section title="Button">
            <div className="flex flex-wrap gap-4 items-center">
              <Button variant="primary" icon={<Download aria-hidden className="size-icon-md" />}>
                Download
              </Button>
              <Button>Secondary</Button>
              <Button variant="ghost">Ghost</Button>
              <Button variant="danger" icon={<Trash aria-hidden className="size-icon-md" />}>
                Remove
              </Button>
              <Button variant="primary" isDisabled>
                Disabled
              </Button>
              <Button variant="primary" isPending>
                Checking
              </Button>
              <Button size="sm">Small</Button>
              <Button size="lg">Large</Button>
            </div>
            <div className="flex gap-4">
              <IconButton label="Add link" shortcut="Ctrl+N">
                <Plus aria-hidden className="size-icon-md" />
              </IconButton>
              <IconButton label="Pause">
                <Pause aria-hidden className="size-icon-md" />
              </IconButton>
              <IconButton label="Show in folder">
                <Folder aria-hidden className="size-icon-md" />
              </IconButton>
            </div>
          </Section>
          <Section title="Fields">
            <TextField
              label="Save to"
              mono
              value={saveTo}
              onChange={setSaveTo}
              description="41.2 GB free"
              suffix={<Button>Choose…</Button>}
            />
            <TextField label="Link" value={link} onChange={setLink} error="That doesn't look like a link." />
            <ComboField
              label="Link with history"
              value={history}
              onChange={setHistory}
              placeholder="https://"
              suggestions={["https://files.example.com/archive-2026.zip", "https://files.example.com/disk-image.iso"]}
            />
            <Select
              label="Category"
              items={[
                { id: "c-general", name: "General" },
                { id: "c-zip", name: "Compressed" },
                { id: "c-video", name: "Video" },
              ]}
              selectedKey={category}
              onChange={setCategory}
            />
            <Checkbox isSelected={showProgress} onChange={setShowProgress}>
              Show the progress window
            </Checkbox>
          </Section>
          <Section title="Progress">
            <ProgressBar value={62} label="Active" />
            <ProgressBar value={48} tone="warning" label="Paused" />
            <ProgressBar value={71} tone="danger" label="Failed" />
            <ProgressBar value={100} tone="success" label="Done" />
            <ProgressBar value={null} label="Unknown size" />
            <SegmentedBar segments={segments} size={80 * MB} label="Segments" />
          </Section>
          <Section title="Status">
            {STATUSES.map((s) => (
              <StatusLabel key={s} status={s} />
            ))}
          </Section>
          <Section title="Feedback">
            <InlineAlert tone="info">Downloads caught in the browser will open here.</InlineAlert>
            <InlineAlert tone="warning">This server can't resume. Pausing will start over from zero.</InlineAlert>
            <InlineAlert tone="danger">Not enough space: 2.1 GB free, needs 3.9 GB.</InlineAlert>
            <KeyValue
              items={[
                ["Downloaded", "880 MB of 1.42 GB (62%)"],
                ["Speed", "14.8 MB/s"],
                ["Time left", "41 seconds"],
                ["Resume", "Supported"],
              ]}
            />
          </Section>
          <Section title="Empty state and dialog">
            <EmptyState
              icon={Download}
              title="No downloads yet"
              action={
                <Button variant="primary" onPress={() => setOpen(true)}>
                  Open a dialog
                </Button>
              }
            >
              Click a download link in your browser, or paste one here.
            </EmptyState>
            <Dialog
              title="Example dialog"
              description="Esc closes it; focus returns to the button."
              isOpen={open}
              onClose={() => setOpen(false)}
              footer={
                <>
                  <Button variant="ghost" onPress={() => setOpen(false)}>
                    Cancel
                  </Button>
                  <Button variant="primary" onPress={() => setOpen(false)}>
                    OK
                  </Button>
                </>
              }
            >
              <TextField label="Name" value={name} onChange={setName} autoFocus />
            </Dialog>
          </Section>
        </div>
      </main>
    </div>
  );
}
