// The links a browser sent from a page: the person picks which to download and adds them to the
// list, started or paused. Every link not added is discarded in the core, with its cookies, so
// no catch outlives the dialog. A hand-over that arrives while the dialog is open joins the links
// shown (a link already shown keeps its row; the new catch of it is discarded). Only the rows in
// view are in the page, and nothing holds a node per link: a hand-over may hold thousands, and
// each one that joins costs the rows in view, not the links shown. A link already in the list is
// marked and left out of the first choice; links the core could not keep waiting are counted, and
// the dialog says how many and why.
import { useEffect, useMemo, useState } from "react";
import { Check, Download as DownloadIcon, Minus } from "lucide-react";
import { Checkbox as AriaCheckbox } from "react-aria-components";
import { api, errorMessage } from "../../lib/api";
import { sendQuietly } from "../../lib/quietly";
import { hostOf } from "../../lib/format";
import type { Category, IncomingLink, LinksEvent } from "../../lib/types";
import type { LinksQueue } from "../main/useDialogSlots";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { InlineAlert } from "../../ui/Feedback";
import { ToggleChips } from "../../ui/Chips";
import { RowGrid, type GridColumn } from "../../ui/RowGrid";
import { arrayRows, type GridSelection } from "../../lib/grouping";
import { fileIcon } from "../downloads/marks";

const PAGE_TYPES = new Set(["html", "htm", "php", "aspx"]);
const ROW_HEIGHT = 36;
const SELECT_WIDTH = 48;

// Drawn as every other checkbox of the window: a 16 px box with a check or a dash.
const BOX = "size-[16px] shrink-0 rounded-xs border inline-flex items-center justify-center";
const BOX_ON = "bg-accent border-accent text-on-accent";
const CHECK = { strokeWidth: 3 };

// The header's box: ticks or unticks every row shown.
function AllBox({ on, some, onChange }: { on: boolean; some: boolean; onChange: (on: boolean) => void }) {
  return (
    <AriaCheckbox
      aria-label="Select all"
      isSelected={on}
      isIndeterminate={some && !on}
      onChange={onChange}
      className="group flex items-center justify-center outline-none"
    >
      <span
        aria-hidden
        className={[
          BOX,
          "group-data-[focus-visible]:outline-2 group-data-[focus-visible]:outline-focus group-data-[focus-visible]:outline-offset-1",
          on || some ? BOX_ON : "bg-bg border-input",
        ].join(" ")}
      >
        {on ? <Check className="size-[12px]" style={CHECK} /> : some && <Minus className="size-[12px]" style={CHECK} />}
      </span>
    </AriaCheckbox>
  );
}

// A row's box, drawn from the row's own selected state.
const ROW_BOX = (
  <span
    aria-hidden
    className={`${BOX} bg-bg border-input group-aria-selected:bg-accent group-aria-selected:border-accent group-aria-selected:text-on-accent`}
  >
    <Check className="size-[12px] invisible group-aria-selected:visible" style={CHECK} />
  </span>
);

// A row object made again holds the same fields: the grid draws it again only when its
// selection changes.
interface LinkRow {
  key: string;
  link: IncomingLink;
}

const cellsOf = ({ link: l }: LinkRow, categories: Category[]) => {
  const Icon = fileIcon(l.fileName, categories);
  return [
    ROW_BOX,
    <span key="file" className="flex items-center gap-2 min-w-0" title={l.url}>
      <Icon aria-hidden className="size-icon-md shrink-0 text-muted" />
      <span className="truncate">{l.fileName}</span>
      {l.dupOfDownloadId && <span className="shrink-0 text-muted">· already in your list</span>}
    </span>,
    <span key="from" className="truncate text-muted">
      {hostOf(l.url)}
    </span>,
  ];
};
const textOf = (r: LinkRow) => r.link.fileName;
const classOf = () => "group text-sm";
const noAction = () => {};

function discard(links: IncomingLink[]) {
  if (links.length > 0) sendQuietly(() => api().discardCatches(links.map((l) => l.catchId)));
}

// Chosen at first: links to files, not to pages, and not already in the list.
const firstChoice = (l: IncomingLink) => !!l.extension && !PAGE_TYPES.has(l.extension) && !l.dupOfDownloadId;

/** What the dialog shows: the hand-overs taken in since it opened, joined. */
interface Shown {
  upTo: number; // hand-overs taken in, counted since the window opened
  source: string | null; // the pages' host while every hand-over came from the same one
  links: IncomingLink[];
  selected: GridSelection;
  dropped: IncomingLink[]; // catches of links already shown, to discard
  refused: number; // links the hand-overs shown could not keep waiting
  waitLimit: number;
}

const NOTHING: Shown = { upTo: 0, source: null, links: [], selected: new Set(), dropped: [], refused: 0, waitLimit: 0 };

const sourceOf = (e: LinksEvent) => (e.pageUrl ? hostOf(e.pageUrl) : null);

/** `shown` after `event` arrived: a fresh list when nothing is shown, else the two joined. */
export function received(shown: Shown, event: LinksEvent): Shown {
  const upTo = shown.upTo + 1;
  if (shown.links.length === 0) {
    return {
      upTo,
      source: sourceOf(event),
      links: event.links,
      selected: new Set(event.links.filter(firstChoice).map((l) => l.catchId)),
      dropped: [],
      refused: event.refused,
      waitLimit: event.waitLimit,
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
    shown.selected === "all" ? "all" : new Set([...shown.selected, ...added.filter(firstChoice).map((l) => l.catchId)]);
  return {
    upTo,
    source: shown.source === sourceOf(event) ? shown.source : null,
    links: [...shown.links, ...added],
    selected,
    dropped,
    refused: shown.refused + event.refused,
    waitLimit: event.waitLimit,
  };
}

/** Why links of the page are missing, when some are. */
export function refusedText(refused: number, waitLimit: number): string | null {
  if (refused === 0) return null;
  const were = refused === 1 ? "link wasn't" : "links weren't";
  return `${refused} more ${were} taken: up to ${waitLimit} links can wait at once. Add or cancel these, then send the rest again.`;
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
  const setSelected = (selected: GridSelection) => setView((v) => ({ ...v, selected }));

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
  const shown = useMemo(() => (types.size > 0 ? links.filter((l) => types.has(l.extension)) : links), [links, types]);
  const rows = useMemo(() => arrayRows(shown.map((link) => ({ key: link.catchId, link }))), [shown]);
  const chosen = selected === "all" ? shown : shown.filter((l) => selected.has(l.catchId));
  const allOn = shown.length > 0 && chosen.length === shown.length;
  const someOn = chosen.length > 0;
  const columns = useMemo<GridColumn[]>(
    () => [
      {
        id: "select",
        title: "Select",
        width: SELECT_WIDTH,
        head: (
          <AllBox
            on={allOn}
            some={someOn}
            onChange={(on) => setView((v) => ({ ...v, selected: on ? "all" : new Set() }))}
          />
        ),
      },
      { id: "file", title: "File", width: null, rowHeader: true },
      { id: "from", title: "From", width: 200 },
    ],
    [allOn, someOn],
  );
  const n = links.length;
  const source = view.source ?? "the browser";
  const refused = refusedText(view.refused, view.waitLimit);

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
      {refused && <InlineAlert tone="warning">{refused}</InlineAlert>}
      {extensions.length >= 2 && (
        <ToggleChips
          label="Show file types"
          mono
          items={extensions.map((ext) => ({ id: ext, content: `.${ext}` }))}
          on={types}
          onChange={setTypes}
        />
      )}
      <div
        className="rounded-sm border border-line overflow-hidden"
        style={{ height: Math.min(340, ROW_HEIGHT * (Math.max(shown.length, 1) + 1) + 2) }}
      >
        {shown.length === 0 ? (
          <div className="p-4 text-center text-sm text-muted">No links of that type.</div>
        ) : (
          <RowGrid
            label="Links"
            rows={rows}
            columns={columns}
            flexMin={200}
            rowHeight={ROW_HEIGHT}
            headerHeight={ROW_HEIGHT}
            selection={selected}
            onSelection={setSelected}
            onAction={noAction}
            text={textOf}
            cells={cellsOf}
            ctx={categories}
            rowClass={classOf}
            toggle
          />
        )}
      </div>
    </Dialog>
  );
}
