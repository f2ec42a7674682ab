// The links a browser sent from a page: the person picks which to download and adds them to the
// list, started or paused. Every link not added is discarded in the core, with its cookies, so
// no catch outlives the dialog. A hand-over that arrives while the dialog is open joins the links
// shown (a link already shown keeps its row; the new catch of it is discarded). Only the rows in
// view are in the page: a hand-over may hold thousands.
import { useEffect, useMemo, useState } from "react";
import { Download as DownloadIcon } from "lucide-react";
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
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { InlineAlert } from "../../ui/Feedback";
import { ToggleChips } from "../../ui/Chips";
import { fileIcon } from "../downloads/marks";

const PAGE_TYPES = new Set(["html", "htm", "php", "aspx"]);
const ROW_HEIGHT = 36;

function SelectionBox() {
  return (
    <AriaCheckbox
      slot="selection"
      className="group flex items-center justify-center outline-none"
    >
      {({ isSelected, isIndeterminate }) => (
        <span
          aria-hidden
          className="flex h-4 w-4 items-center justify-center rounded-sm border border-line bg-raised text-[11px] leading-none group-data-[selected]:bg-accent group-data-[selected]:text-on-accent group-data-[indeterminate]:bg-accent group-data-[indeterminate]:text-on-accent group-data-[focus-visible]:outline-2 data-[focus-visible]:outline-focus"
        >
          {isIndeterminate ? "–" : isSelected ? "✓" : ""}
        </span>
      )}
    </AriaCheckbox>
  );
}

function discard(links: IncomingLink[]) {
  if (links.length > 0) sendQuietly(() => api().discardCatches(links.map((l) => l.catchId)));
}

const isFile = (l: IncomingLink) => !!l.extension && !PAGE_TYPES.has(l.extension);

/** What the dialog shows: the hand-overs received since it opened, joined. */
interface Shown {
  event: LinksEvent | null; // the last one received
  pageUrl: string | null;
  links: IncomingLink[];
  selected: Selection;
  dropped: IncomingLink[]; // catches of links already shown, to discard
}

const NOTHING: Shown = { event: null, pageUrl: null, links: [], selected: new Set(), dropped: [] };

/** `shown` after `event` arrived: a fresh list when nothing is shown, else the two joined. */
export function received(shown: Shown, event: LinksEvent | null): Shown {
  if (!event) return NOTHING;
  if (!shown.event) {
    return {
      event,
      pageUrl: event.pageUrl,
      links: event.links,
      selected: new Set(event.links.filter(isFile).map((l) => l.catchId)),
      dropped: [],
    };
  }
  const urls = new Set(shown.links.map((l) => l.url));
  const added: IncomingLink[] = [];
  const dropped: IncomingLink[] = [];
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
    event,
    pageUrl: shown.pageUrl === event.pageUrl ? shown.pageUrl : null,
    links: [...shown.links, ...added],
    selected,
    dropped,
  };
}

export function LinksDialog({
  event,
  categories,
  onClose,
  onAdded,
}: {
  event: LinksEvent | null;
  categories: Category[];
  onClose: () => void;
  onAdded: (added: number) => void;
}) {
  const [view, setView] = useState<Shown>(NOTHING);
  const [types, setTypes] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState<"list" | "download" | null>(null);
  const [error, setError] = useState<string | null>(null);

  // A new hand-over is taken in while rendering, so the first selection is drawn at once, not
  // in a second pass after an effect.
  if (event !== view.event) {
    setView(received(view, event));
    if (!view.event || !event) {
      setTypes(new Set());
      setError(null);
      setBusy(null);
    }
  }
  const { links, selected } = view;
  const setSelected = (selected: Selection) => setView((v) => ({ ...v, selected }));

  useEffect(() => discard(view.dropped), [view.dropped]);

  const extensions = useMemo(() => [...new Set(links.map((l) => l.extension).filter(Boolean))].sort(), [links]);
  const shown = types.size > 0 ? links.filter((l) => types.has(l.extension)) : links;
  const chosen = selected === "all" ? shown : shown.filter((l) => selected.has(l.catchId));
  const n = links.length;
  const source = view.pageUrl ? hostOf(view.pageUrl) : "the browser";

  const add = async (startNow: boolean) => {
    if (chosen.length === 0 || busy) return;
    setBusy(startNow ? "download" : "list");
    setError(null);
    try {
      const result = await api().addLinks(
        chosen.map((l) => ({ catchId: l.catchId, fileName: l.fileName })),
        startNow,
      );
      const picked = new Set(chosen.map((l) => l.catchId));
      discard(links.filter((l) => !picked.has(l.catchId)));
      if (result.failed.length > 0) setError(`Couldn't add: ${result.failed.join(", ")}`);
      else onAdded(result.added);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };

  const cancel = () => {
    discard(links);
    onClose();
  };

  return (
    <Dialog
      title={`${n} link${n === 1 ? "" : "s"} from ${source}`}
      description="Choose the files to download. Each one goes to its category's folder."
      isOpen={event !== null}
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
        <ToggleChips label="Show file types" mono items={extensions.map((ext) => ({ id: ext, content: `.${ext}` }))} on={types} onChange={setTypes} />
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
            <Column className="w-8 px-3 py-2">
              <SelectionBox />
            </Column>
            <Column isRowHeader className="px-3 py-2 font-medium">
              File
            </Column>
            <Column className="px-3 py-2 font-medium">From</Column>
          </TableHeader>
          <TableBody
            items={shown}
            renderEmptyState={() => <div className="p-4 text-center text-muted">No links of that type.</div>}
          >
            {(l) => {
              const Icon = fileIcon(l.fileName, categories);
              return (
                <Row id={l.catchId} className="cursor-default border-t border-line data-[selected]:bg-selected outline-none data-[focus-visible]:outline-2 data-[focus-visible]:outline-focus">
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
