// The links a browser sent from a page: the person picks which to download and adds them to the
// list, started or paused. Every link not added is discarded in the core, with its cookies, so
// no catch outlives the dialog. A hand-over that arrives while the dialog is open joins the links
// shown (a link already shown keeps its row; the new catch of it is discarded). Only the rows in
// view are in the page: a hand-over may hold thousands.
import { useEffect, useMemo, useState } from "react";
import { Check, Download as DownloadIcon, Minus } from "lucide-react";
import {
  Cell,
  Checkbox as AriaCheckbox,
  Column,
  Row,
  Table,
  TableBody,
  TableHeader,
  TableLayout,
  Virtualizer,
  type Selection,
} from "react-aria-components";
import { api, errorMessage } from "../../lib/api";
import { sendQuietly } from "../../lib/quietly";
import { hostOf } from "../../lib/format";
import type { Category, IncomingLink, LinksEvent } from "../../lib/types";
import type { LinksQueue } from "../main/useDialogSlots";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { InlineAlert } from "../../ui/Feedback";
import { ToggleChips } from "../../ui/Chips";
import { fileIcon } from "../downloads/marks";

const PAGE_TYPES = new Set(["html", "htm", "php", "aspx"]);
const ROW_HEIGHT = 36;
const SELECT_WIDTH = 44;

// Drawn as every other checkbox of the window: a 16 px box with a check or a dash.
function SelectionBox() {
  return (
    <AriaCheckbox slot="selection" className="group flex items-center justify-center outline-none">
      {({ isSelected, isIndeterminate }) => (
        <span
          aria-hidden
          className={[
            "size-[16px] shrink-0 rounded-xs border inline-flex items-center justify-center",
            "group-data-[focus-visible]:outline-2 group-data-[focus-visible]:outline-focus group-data-[focus-visible]:outline-offset-1",
            isSelected || isIndeterminate ? "bg-accent border-accent text-on-accent" : "bg-bg border-input",
          ].join(" ")}
        >
          {isIndeterminate ? (
            <Minus className="size-[12px]" style={{ strokeWidth: 3 }} />
          ) : (
            isSelected && <Check className="size-[12px]" style={{ strokeWidth: 3 }} />
          )}
        </span>
      )}
    </AriaCheckbox>
  );
}

function discard(links: IncomingLink[]) {
  if (links.length > 0) sendQuietly(() => api().discardCatches(links.map((l) => l.catchId)));
}

const isFile = (l: IncomingLink) => !!l.extension && !PAGE_TYPES.has(l.extension);

/** What the dialog shows: the hand-overs taken in since it opened, joined. */
interface Shown {
  upTo: number; // hand-overs taken in, counted since the window opened
  source: string | null; // the pages' host while every hand-over came from the same one
  links: IncomingLink[];
  selected: Selection;
  dropped: IncomingLink[]; // catches of links already shown, to discard
}

const NOTHING: Shown = { upTo: 0, source: null, links: [], selected: new Set(), dropped: [] };

const sourceOf = (e: LinksEvent) => (e.pageUrl ? hostOf(e.pageUrl) : null);

/** `shown` after `event` arrived: a fresh list when nothing is shown, else the two joined. */
export function received(shown: Shown, event: LinksEvent): Shown {
  const upTo = shown.upTo + 1;
  if (shown.links.length === 0) {
    return {
      upTo,
      source: sourceOf(event),
      links: event.links,
      selected: new Set(event.links.filter(isFile).map((l) => l.catchId)),
      dropped: [],
    };
  }
  const urls = new Set(shown.links.map((l) => l.url));
  const added: IncomingLink[] = [];
  const dropped: IncomingLink[] = [...shown.dropped];
  for (const l of event.links) {
    if (urls.has(l.url)) dropped.push(l);
    else {
      urls.add(l.url);
      added.push(l);
    }
  }
  const selected =
    shown.selected === "all" ? "all" : new Set([...shown.selected, ...added.filter(isFile).map((l) => l.catchId)]);
  return {
    upTo,
    source: shown.source === sourceOf(event) ? shown.source : null,
    links: [...shown.links, ...added],
    selected,
    dropped,
  };
}

/** Takes in the hand-overs of `queue` not shown yet, all in one go. */
function takeIn(shown: Shown, queue: LinksQueue): Shown {
  let v: Shown = shown.upTo < queue.base ? { ...NOTHING, upTo: queue.base } : shown;
  for (const e of queue.events.slice(v.upTo - queue.base)) v = received(v, e);
  return v;
}

export function LinksDialog({
  queue,
  categories,
  onDecided,
}: {
  queue: LinksQueue;
  categories: Category[];
  /** Every hand-over before `upTo` is decided on: its links were added (`added` of them) or discarded. */
  onDecided: (upTo: number, added: number) => void;
}) {
  const [view, setView] = useState<Shown>(NOTHING);
  const [types, setTypes] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState<"list" | "download" | null>(null);
  const [error, setError] = useState<string | null>(null);

  // New hand-overs are taken in while rendering, so the first selection is drawn at once, not
  // in a second pass after an effect; every one queued since the last render is taken.
  if (view.upTo < queue.base + queue.events.length) {
    if (view.links.length === 0) {
      setTypes(new Set());
      setError(null);
    }
    setView(takeIn(view, queue));
  }
  const { links, selected } = view;
  const setSelected = (selected: Selection) => setView((v) => ({ ...v, selected }));

  useEffect(() => {
    if (view.dropped.length === 0) return;
    discard(view.dropped);
    setView((v) => (v.dropped === view.dropped ? { ...v, dropped: [] } : v));
  }, [view.dropped]);
  // Hand-overs that brought only links already decided on close at once.
  const pendingUpTo = links.length === 0 && view.upTo > queue.base ? view.upTo : null;
  useEffect(() => {
    if (pendingUpTo !== null) onDecided(pendingUpTo, 0);
  }, [pendingUpTo, onDecided]);

  const extensions = useMemo(() => [...new Set(links.map((l) => l.extension).filter(Boolean))].sort(), [links]);
  const shown = types.size > 0 ? links.filter((l) => types.has(l.extension)) : links;
  const chosen = selected === "all" ? shown : shown.filter((l) => selected.has(l.catchId));
  const n = links.length;
  const source = view.source ?? "the browser";

  // The decision covers what was shown when the button was pressed; links handed over while it
  // runs stay, and the dialog goes on showing them.
  const decided = (handled: IncomingLink[], upTo: number, added: number) => {
    const gone = new Set(handled.map((l) => l.catchId));
    setView((v) => ({ ...v, links: v.links.filter((l) => !gone.has(l.catchId)) }));
    onDecided(upTo, added);
  };

  const add = async (startNow: boolean) => {
    if (chosen.length === 0 || busy) return;
    const picked = chosen;
    const had = links;
    const upTo = view.upTo;
    setBusy(startNow ? "download" : "list");
    setError(null);
    try {
      const result = await api().addLinks(
        picked.map((l) => ({ catchId: l.catchId, fileName: l.fileName })),
        startNow,
      );
      const ids = new Set(picked.map((l) => l.catchId));
      discard(had.filter((l) => !ids.has(l.catchId)));
      if (result.failed.length > 0) setError(`Couldn't add: ${result.failed.join(", ")}`);
      else decided(had, upTo, result.added);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };

  const cancel = () => {
    discard(links);
    decided(links, view.upTo, 0);
  };

  return (
    <Dialog
      title={`${n} link${n === 1 ? "" : "s"} from ${source}`}
      description="Choose the files to download. Each one goes to its category's folder."
      isOpen={links.length > 0}
      onClose={cancel}
      size="lg"
      dismissable={false}
      footer={
        <>
          <span className="mr-auto text-sm text-muted">{chosen.length} selected</span>
          <Button variant="ghost" onPress={cancel}>
            Cancel
          </Button>
          <Button
            isDisabled={chosen.length === 0 || busy !== null}
            isPending={busy === "list"}
            needs="addLinks"
            onPress={() => void add(false)}
          >
            Add to list
          </Button>
          <Button
            variant="primary"
            icon={<DownloadIcon aria-hidden className="size-icon-md" />}
            isDisabled={chosen.length === 0 || busy !== null}
            isPending={busy === "download"}
            needs="addLinks"
            onPress={() => void add(true)}
          >
            {chosen.length > 0 ? `Download ${chosen.length}` : "Download"}
          </Button>
        </>
      }
    >
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      {extensions.length >= 2 && (
        <ToggleChips
          label="Show file types"
          mono
          items={extensions.map((ext) => ({ id: ext, content: `.${ext}` }))}
          on={types}
          onChange={setTypes}
        />
      )}
      <Virtualizer layout={TableLayout} layoutOptions={{ rowHeight: ROW_HEIGHT, headingHeight: ROW_HEIGHT }}>
        <Table
          aria-label="Links"
          selectionMode="multiple"
          selectionBehavior="toggle"
          selectedKeys={selected}
          onSelectionChange={setSelected}
          className="w-full overflow-auto rounded-sm border border-line text-sm"
          style={{ height: Math.min(340, ROW_HEIGHT * (Math.max(shown.length, 1) + 1) + 2) }}
        >
          <TableHeader className="sticky top-0 bg-raised text-left text-xs text-muted">
            <Column width={SELECT_WIDTH} minWidth={SELECT_WIDTH} className="px-3 py-2">
              <SelectionBox />
            </Column>
            <Column isRowHeader className="px-3 py-2 font-medium">
              File
            </Column>
            <Column width={200} className="px-3 py-2 font-medium">
              From
            </Column>
          </TableHeader>
          <TableBody
            items={shown}
            renderEmptyState={() => <div className="p-4 text-center text-muted">No links of that type.</div>}
          >
            {(l) => {
              const Icon = fileIcon(l.fileName, categories);
              return (
                <Row
                  id={l.catchId}
                  className="cursor-default border-t border-line data-[selected]:bg-selected outline-none data-[focus-visible]:outline-2 data-[focus-visible]:outline-focus"
                >
                  <Cell className="px-3 py-2">
                    <SelectionBox />
                  </Cell>
                  <Cell className="px-3 py-2">
                    <span className="flex items-center gap-2" title={l.url}>
                      <Icon aria-hidden className="size-icon-md shrink-0 text-muted" />
                      <span className="truncate max-w-[380px]">{l.fileName}</span>
                    </span>
                  </Cell>
                  <Cell className="px-3 py-2 text-muted">{hostOf(l.url)}</Cell>
                </Row>
              );
            }}
          </TableBody>
        </Table>
      </Virtualizer>
    </Dialog>
  );
}
