// The Link Grabber, the main window's content while its sidebar entry is chosen: the links
// waiting in the core's grabber under their packages, with their availability, view chips, the
// links hidden by filters, and the actions that move them into the list. It sends no command:
// every action is reported to the shell, and the shell hands in the reloaded state.
import { useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Button as AriaButton } from "react-aria-components";
import { Download, Globe, List, ListPlus, Package as PackageIcon, Pencil, Plus, Trash } from "lucide-react";
import { formatBytes, plural } from "../../lib/format";
import type { Category, GrabbedLink, GrabberState, Package } from "../../lib/types";
import { Button, TipButton } from "../../ui/Button";
import { ToggleChips } from "../../ui/Chips";
import { CollapseButton } from "../../ui/CollapseButton";
import { Checkbox } from "../../ui/Field";
import { Glyph } from "../../ui/Glyph";
import { EmptyState } from "../../ui/Feedback";
import { IfCore } from "../../ui/Needs";
import { RowGrid, type GridColumn } from "../../ui/RowGrid";
import type { GridSelection } from "../../lib/grouping";
import { toggled } from "../../ui/gridSelection";
import { toneText } from "../../ui/Status";
import { fileIcon } from "../downloads/marks";
import { ADD_LINKS_NEEDS } from "../adding/AddLinksDialog";
import {
  AVAIL,
  GrabberList,
  isEmpty,
  linkNote,
  packageSites,
  packageSize,
  packageState,
  selectionFor,
  statusLine,
  type GrabberRow,
  type GrabberSelection,
} from "./model";

export interface GrabberAuto {
  confirm: boolean;
  start: boolean;
}

export interface GrabberViewProps {
  /** The model the shell keeps the grabber in, which the view follows by itself, or a state
   *  of the core to show as it is. */
  state: GrabberList | GrabberState | null;
  categories: Category[];
  auto: GrabberAuto | null;
  onConfirm: (sel: GrabberSelection, start: boolean) => void;
  onRemove: (sel: GrabberSelection) => void;
  onClear: () => void;
  onEditPackage: (p: Package) => void;
  onAddLinks: () => void;
  onScan: () => void;
  onRestoreHidden: () => void;
  onAuto: (patch: { grabberAutoConfirm: boolean } | { grabberAutoStart: boolean }) => void;
}

// The name column gives way down to this before the table scrolls sideways (640 px in all).
const NAME_MIN = 140;
const COLUMNS: GridColumn[] = [
  { id: "name", title: "Name", width: null },
  { id: "size", title: "Size", width: 100, right: true },
  { id: "site", title: "Site", width: 180 },
  { id: "status", title: "Status", width: 220 },
];
const smallIcon = "size-icon-sm";

interface CellContext {
  categories: Category[];
  collapsed: ReadonlySet<string>;
  onToggle: (packageId: string) => void;
  onEdit: (p: Package) => void;
}

function PackageName({
  pkg,
  links,
  collapsed,
  onToggle,
  onEdit,
}: {
  pkg: Package;
  links: GrabbedLink[];
  collapsed: boolean;
  onToggle: () => void;
  onEdit: () => void;
}) {
  const tip = `${pkg.name}\n${pkg.autoFolder ? "Each file to its category folder" : pkg.saveDir}`;
  return (
    <span className="group flex items-center gap-3 min-w-0">
      <CollapseButton name={pkg.name} collapsed={collapsed} onToggle={onToggle} />
      <Glyph icon={PackageIcon} className="size-icon-md shrink-0 text-accent" />
      <span className="truncate max-w-[360px]" title={tip}>
        {pkg.name}
      </span>
      <span className="shrink-0 text-sm font-normal text-muted">
        {links.length} file{plural(links.length)}
      </span>
      <IfCore needs="packageUpdate">
        <TipButton
          label={`Rename or move ${pkg.name}`}
          onPress={onEdit}
          className="shrink-0 opacity-40 group-hover:opacity-100 data-[focus-visible]:opacity-100 h-[20px] w-[20px] inline-flex items-center justify-center rounded-sm text-muted data-[hovered]:bg-surface"
        >
          <Glyph icon={Pencil} className={smallIcon} />
        </TipButton>
      </IfCore>
    </span>
  );
}

function packageCells(row: Extract<GrabberRow, { kind: "package" }>, ctx: CellContext): ReactNode[] {
  const { pkg, members: links } = row;
  return [
    <PackageName
      pkg={pkg}
      links={links}
      collapsed={ctx.collapsed.has(pkg.id)}
      onToggle={() => ctx.onToggle(pkg.id)}
      onEdit={() => ctx.onEdit(pkg)}
    />,
    packageSize(links),
    <span className="block truncate">{packageSites(links)}</span>,
    <span className="block truncate text-muted">{packageState(links)}</span>,
  ];
}

function linkCells(link: GrabbedLink, categories: Category[]): ReactNode[] {
  const a = AVAIL[link.availability];
  const note = linkNote(link);
  return [
    <span className="flex items-center gap-3 min-w-0 pl-[52px]">
      <Glyph icon={fileIcon(link.name, categories)} className="size-icon-md shrink-0 text-muted" />
      <span className="truncate max-w-[460px]" title={link.url}>
        {link.name}
      </span>
    </span>,
    link.sizeBytes === null ? "—" : formatBytes(link.sizeBytes),
    <span className="block truncate text-muted">{link.host}</span>,
    <span className="flex items-center min-w-0 max-w-[220px]">
      <span className={`inline-flex items-center gap-2 min-w-0 ${toneText[a.tone]}`} title={link.error ?? undefined}>
        <Glyph icon={a.icon} className={`${smallIcon} shrink-0 ${a.spin ? "spin" : ""}`} />
        <span className="truncate">{a.label}</span>
      </span>
      {note && (
        <span
          className="truncate whitespace-pre text-muted"
          title={!link.dupOfDownloadId && link.onDisk ? link.onDisk : undefined}
        >
          {note}
        </span>
      )}
    </span>,
  ];
}

const cellsOf = (row: GrabberRow, ctx: CellContext) =>
  row.kind === "package" ? packageCells(row, ctx) : linkCells(row.item, ctx.categories);
const textOf = (row: GrabberRow) => (row.kind === "package" ? row.pkg.name : row.item.name);
const classOf = (row: GrabberRow) => (row.kind === "package" ? "font-medium" : "");

const unsubscribed = () => () => {};

export function GrabberView(p: GrabberViewProps) {
  const given = p.state;
  const state = useMemo(
    () => (given === null || given instanceof GrabberList ? given : GrabberList.of(given)),
    [given],
  );
  useSyncExternalStore(state?.subscribe ?? unsubscribed, () => state?.version ?? 0);
  const [selection, setSelection] = useState<GridSelection>(new Set());
  const [chips, setChips] = useState<ReadonlySet<string>>(new Set());
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  // The table keeps a row's cells while its row object stays: its callbacks read the latest props.
  const latest = useRef(p);
  latest.current = p;

  const rows = state?.rows(chips, collapsed);
  const ctx = useMemo<CellContext>(
    () => ({
      categories: p.categories,
      collapsed,
      onToggle: (id) => setCollapsed((c) => toggled(c, [], id)),
      onEdit: (pkg) => latest.current.onEditPackage(pkg),
    }),
    [p.categories, collapsed],
  );

  if (!state || !rows || isEmpty(state))
    return (
      <EmptyState
        icon={List}
        title="Nothing waiting"
        action={
          <div className="flex gap-4">
            <Button icon={<Globe aria-hidden className="size-icon-md" />} needs="scanPage" onPress={p.onScan}>
              Scan a page
            </Button>
            <Button
              variant="primary"
              icon={<Plus aria-hidden className="size-icon-md" />}
              needs={ADD_LINKS_NEEDS}
              onPress={p.onAddLinks}
            >
              Add links
            </Button>
          </div>
        }
      >
        Paste links here with Ctrl+V, add a batch, or scan a page. They're checked and grouped before anything
        downloads.
      </EmptyState>
    );

  const groups = rows.packages();
  const some = selection === "all" || selection.size > 0;
  const report = (f: (sel: GrabberSelection) => void) => {
    f(
      selectionFor(
        selection,
        groups.map((g) => g.pkg),
      ),
    );
    setSelection(new Set());
  };

  return (
    <div className="h-full flex flex-col min-h-0">
      <div className="shrink-0 flex flex-wrap items-center gap-2 px-6 py-3 border-b border-line">
        <span role="status" className="mr-auto text-sm text-muted">
          {statusLine(state, groups.length)}
        </span>
        <Button
          size="sm"
          variant="ghost"
          icon={<Globe aria-hidden className={smallIcon} />}
          needs="scanPage"
          onPress={p.onScan}
        >
          Scan a page
        </Button>
        <Button
          size="sm"
          variant="ghost"
          icon={<Trash aria-hidden className={smallIcon} />}
          isDisabled={!some}
          needs="grabberRemove"
          onPress={() => report(p.onRemove)}
        >
          Remove
        </Button>
        <Button size="sm" variant="ghost" needs="grabberClear" onPress={p.onClear}>
          Clear all
        </Button>
        <Button
          size="sm"
          icon={<ListPlus aria-hidden className={smallIcon} />}
          needs="grabberConfirm"
          onPress={() => report((s) => p.onConfirm(s, false))}
        >
          {some ? "Add selected to list" : "Add all to list"}
        </Button>
        <Button
          size="sm"
          variant="primary"
          icon={<Download aria-hidden className={smallIcon} />}
          needs="grabberConfirm"
          onPress={() => report((s) => p.onConfirm(s, true))}
        >
          {some ? "Start selected" : "Start all"}
        </Button>
      </div>
      {(state.views.length > 0 || state.hidden > 0 || p.auto) && (
        <div className="shrink-0 flex flex-wrap items-center gap-4 px-6 py-2 border-b border-line text-sm">
          {state.views.length > 0 && (
            <ToggleChips
              label="Views"
              items={state.views.map((v) => ({
                id: v.id,
                content: (
                  <>
                    {v.name} <span className="text-muted">{v.count}</span>
                  </>
                ),
              }))}
              on={chips}
              onChange={setChips}
            />
          )}
          {state.hidden > 0 && (
            <span className="text-muted">
              {state.hidden} hidden by filters
              <IfCore needs="restoreHidden">
                {" · "}
                <AriaButton
                  onPress={p.onRestoreHidden}
                  className="text-accent underline outline-none data-[focus-visible]:outline-2 data-[focus-visible]:outline-focus"
                >
                  Show them
                </AriaButton>
              </IfCore>
            </span>
          )}
          {p.auto && (
            <span className="ml-auto flex items-center gap-6">
              <Checkbox
                isSelected={p.auto.confirm}
                needs="saveSettings"
                onChange={(v) => p.onAuto({ grabberAutoConfirm: v })}
              >
                Add to the list automatically
              </Checkbox>
              {p.auto.confirm && (
                <Checkbox
                  isSelected={p.auto.start}
                  needs="saveSettings"
                  onChange={(v) => p.onAuto({ grabberAutoStart: v })}
                >
                  and start
                </Checkbox>
              )}
            </span>
          )}
        </div>
      )}
      {/* Only the rows in view are in the page: a grabber holds thousands of links. */}
      <div className="flex-1 min-h-0">
        <RowGrid
          label="Links waiting to download"
          rows={rows}
          columns={COLUMNS}
          flexMin={NAME_MIN}
          selection={selection}
          onSelection={setSelection}
          onAction={(key) => {
            if (key.startsWith("p:")) ctx.onToggle(key.slice(2));
          }}
          text={textOf}
          cells={cellsOf}
          ctx={ctx}
          rowClass={classOf}
        />
      </div>
    </div>
  );
}
