// The Link Grabber: what its rows, counts and selections are made of, the view's reports, and
// the package dialog's patch and "Unpack now", on small states and the simulated core.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, onTestFinished, vi } from "vitest";
import App from "../src/App";
import { api, initApi } from "../src/lib/api";
import type { GrabbedLink, GrabberChanged, GrabberRows, GrabberState, Package } from "../src/lib/types";
import { ROW_HEIGHT } from "../src/ui/RowGrid";
import { fileIcon } from "../src/screens/downloads/marks";
import { GrabberView, type GrabberViewProps } from "../src/screens/grabber/GrabberView";
import { confirmedToast, grabbedToast, leftBehind } from "../src/screens/grabber/toasts";
import {
  GrabberList,
  isEmpty,
  linkNote,
  packageSize,
  packageState,
  selectionFor,
  statusLine,
  type GrabberRow,
} from "../src/screens/grabber/model";
import { PackageDialog, packagePatch } from "../src/screens/grabber/PackageDialog";
import { useGrabber } from "../src/screens/grabber/useGrabber";

// Every link row the view draws asks for its file icon: the names asked for are the rows drawn.
const drawn = vi.hoisted(() => vi.fn<(name: string) => void>());
vi.mock("../src/screens/downloads/marks", async (original) => {
  const m = await original<typeof import("../src/screens/downloads/marks")>();
  return { ...m, fileIcon: (...a: Parameters<typeof fileIcon>) => (drawn(a[0]), m.fileIcon(...a)) };
});
// And every package row its chevron: the package names in `drawn` are the package rows drawn.
vi.mock("../src/ui/CollapseButton", async (original) => {
  const m = await original<typeof import("../src/ui/CollapseButton")>();
  return { CollapseButton: (p: Parameters<typeof m.CollapseButton>[0]) => (drawn(p.name), m.CollapseButton(p)) };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const pkg = (id: string, extra: Partial<Package> = {}): Package => ({
  id,
  name: `Pack ${id}`,
  saveDir: "/d",
  comment: "",
  priority: 0,
  autoFolder: false,
  source: "paste",
  stage: "grabber",
  sortOrder: 0,
  createdAt: 0,
  ...extra,
});
let n = 0;
const link = (packageId: string, extra: Partial<GrabbedLink> = {}): GrabbedLink => ({
  id: `l${++n}`,
  packageId,
  url: `https://a.example.com/f${n}.zip`,
  name: `f${n}.zip`,
  sizeBytes: 1024,
  host: "a.example.com",
  availability: "online",
  resumable: true,
  error: null,
  dupOfDownloadId: null,
  enabled: true,
  sortOrder: n,
  createdAt: 0,
  pageUrl: null,
  hiddenBy: null,
  filterExempt: false,
  onDisk: null,
  viewIds: [],
  ...extra,
});
const state = (packages: Package[], links: GrabbedLink[], views: GrabberState["views"] = []): GrabberState => ({
  packages,
  links,
  views,
  hidden: links.filter((l) => l.hiddenBy).length,
});
const none: ReadonlySet<string> = new Set();

// The rows a grabber shows, each as what it shows: the same link and package objects.
const shown = (m: GrabberList, chips = none, collapsed = none) => {
  const rows = m.rows(chips, collapsed);
  return Array.from({ length: rows.length }, (_, i) => rows.at(i));
};
const sameRow = (r: GrabberRow, o: GrabberRow) =>
  r.kind === "item"
    ? o.kind === "item" && r.item === o.item && r.indented === o.indented
    : o.kind === "package" &&
      r.pkg === o.pkg &&
      r.members.length === o.members.length &&
      r.members.every((l, j) => l === o.members[j]);
const sameObjects = (a: GrabberRow[], b: GrabberRow[]) => a.length === b.length && a.every((r, i) => sameRow(r, b[i]));
// The rows a grid draws again: those that show another link, package or members array.
const redrawn = (a: GrabberRow[], b: GrabberRow[]) =>
  b
    .filter(
      (r, i) => !sameRow(a[i], r) || (r.kind === "package" && a[i].kind === "package" && r.members !== a[i].members),
    )
    .map((r) => r.key);

describe("checked rows", () => {
  it("replace only their own rows and bring the view and hidden counts along", () => {
    const links = [link("a", { availability: "checking" }), link("a", { availability: "checking" }), link("a")];
    const s = state([pkg("a")], links, [{ id: "v1", name: "Big", count: 0 }]);
    const checked = { ...links[0], availability: "online" as const, viewIds: ["v1"] };
    const hidden = { ...links[1], availability: "offline" as const, hiddenBy: "f1", viewIds: ["v1"] };
    const gone = link("a");
    const m = GrabberList.of(s);
    m.put({ checked: [checked, hidden, gone] });
    expect(m.links).toEqual([checked, hidden, links[2]]);
    expect(m.links[2]).toBe(links[2]);
    expect(m.views).toEqual([{ id: "v1", name: "Big", count: 1 }]);
    expect(m.hidden).toBe(1);
    const version = m.version;
    m.put({ checked: [gone] });
    expect(m.version).toBe(version);
  });
});

describe("patches kept in step", () => {
  // Each patch below, applied in turn to one load, against the same state loaded afresh.
  const a = pkg("a");
  const b = pkg("b");
  const ls = [
    link("a", { availability: "checking", viewIds: ["v1"] }),
    link("a", { availability: "unknown" }),
    link("a", { hiddenBy: "f1", viewIds: ["v1"] }),
    link("b", { availability: "checking" }),
    link("b", { viewIds: ["v2"] }),
  ];
  const views = [
    { id: "v1", name: "One", count: 1 },
    { id: "v2", name: "Two", count: 1 },
  ];
  const patches: [string, GrabbedLink[]][] = [
    [
      "checks answered",
      [
        { ...ls[0], availability: "online" },
        { ...ls[3], availability: "offline" },
      ],
    ],
    [
      "a link hidden and one shown again",
      [
        { ...ls[1], hiddenBy: "f2" },
        { ...ls[2], hiddenBy: null },
      ],
    ],
    ["a view gained and one lost", [{ ...ls[4], viewIds: ["v1"] }]],
    [
      "the same link twice, and one the grabber does not hold",
      [{ ...ls[3], availability: "temp_unavailable" }, { ...ls[3], sizeBytes: 9 }, link("a")],
    ],
  ];
  const cases: [string, ReadonlySet<string>, ReadonlySet<string>][] = [
    ["no chip, all open", new Set(), new Set()],
    ["a chip", new Set(["v1"]), new Set()],
    ["a collapsed package", new Set(), new Set(["a"])],
  ];
  it.each(cases)("with %s: counts, rows and their objects as a fresh load's", (_, chips, collapsed) => {
    const s = GrabberList.of(state([a, b], ls, views));
    s.rows(chips, collapsed);
    for (const [what, links] of patches) {
      s.put({ checked: links });
      const counted = views.map((v) => ({
        ...v,
        count: s.links.filter((l) => !l.hiddenBy && l.viewIds.includes(v.id)).length,
      }));
      const recount = state(s.packages, s.links, counted);
      const whole = GrabberList.of(recount);
      const rows = s.rows(chips, collapsed);
      expect([what, s.views, s.hidden, statusLine(s, rows.packages().length)]).toEqual([
        what,
        recount.views,
        recount.hidden,
        statusLine(whole, whole.rows(chips, collapsed).packages().length),
      ]);
      expect([what, shown(s, chips, collapsed)]).toEqual([what, shown(whole, chips, collapsed)]);
      expect(sameObjects(shown(s, chips, collapsed), shown(whole, chips, collapsed))).toBe(true);
      expect(rows.keys().map((k) => rows.indexOf(k))).toEqual(rows.keys().map((_, i) => i));
    }
  });
});

describe("rows that came in", () => {
  const views = [{ id: "v1", name: "One", count: 1 }];
  const held = [link("a", { viewIds: ["v1"] }), link("a", { availability: "checking" }), link("c", { hiddenBy: "f1" })];
  const rows: GrabberRows = {
    // A package before the last one held (sort order 1 of 0, 2) and one after it.
    packages: [pkg("b", { sortOrder: 1 }), pkg("d", { sortOrder: 3 })],
    links: [
      { ...held[1], hiddenBy: "f1" },
      link("b", { viewIds: ["v1"] }),
      link("b", { availability: "offline", hiddenBy: "f1", viewIds: ["v1"] }),
      link("d", { availability: "unknown" }),
      // A new link of a package held, whose rows the read leaves alone otherwise.
      link("c", { viewIds: ["v1"] }),
    ],
  };
  const cases: [string, ReadonlySet<string>][] = [
    ["no chip", new Set()],
    ["a chip", new Set(["v1"])],
  ];
  it.each(cases)("with %s: go in among the rows held, with counts and rows as a fresh load's", (_, chips) => {
    const next = GrabberList.of(state([pkg("a", { sortOrder: 0 }), pkg("c", { sortOrder: 2 })], held, views));
    next.rows(chips, none);
    next.put({ rows });
    const links = [held[0], rows.links[0], held[2], ...rows.links.slice(1)];
    const packages = ["a", "b", "c", "d"];
    expect([next.packages.map((p) => p.id), next.links]).toEqual([packages, links]);
    const fresh = GrabberList.of(state(next.packages, links, [{ id: "v1", name: "One", count: 3 }]));
    expect([next.views, next.hidden, next.totals]).toEqual([fresh.views, fresh.hidden, fresh.totals]);
    expect(shown(next, chips)).toEqual(shown(fresh, chips));
    const version = next.version;
    next.put({ rows: { packages: [], links: [] } });
    expect(next.version).toBe(version);
  });
});

describe("a paste's rows after those held", () => {
  const views = [{ id: "v1", name: "One", count: 1 }];
  const held = [link("a", { viewIds: ["v1"] }), link("a", { hiddenBy: "f1" }), link("b")];
  // New packages after those held: one with a hidden link and a link of the view, one whose
  // only link is hidden, one plain.
  const pasted: GrabberRows = {
    packages: [pkg("c", { sortOrder: 2 }), pkg("d", { sortOrder: 3 }), pkg("e", { sortOrder: 4 })],
    links: [
      link("c", { viewIds: ["v1"] }),
      link("c", { hiddenBy: "f1" }),
      link("c"),
      link("d", { hiddenBy: "f1" }),
      link("e", { availability: "unknown" }),
    ],
  };
  const cases: [string, ReadonlySet<string>, ReadonlySet<string>][] = [
    ["no chip, all open", new Set(), new Set()],
    ["a chip", new Set(["v1"]), new Set()],
    ["a collapsed package", new Set(), new Set(["a"])],
  ];
  it.each(cases)("with %s: go after the rows held as in a fresh load, then patch as one", (_, chips, collapsed) => {
    const s = GrabberList.of(state([pkg("a", { sortOrder: 0 }), pkg("b", { sortOrder: 1 })], held, views));
    s.rows(chips, collapsed);
    const steps: [string, () => void][] = [
      ["the paste", () => s.put({ rows: pasted })],
      [
        "a check of a pasted link and a held one",
        () =>
          s.put({
            checked: [
              { ...pasted.links[0], sizeBytes: 9 },
              { ...held[0], availability: "offline" },
            ],
          }),
      ],
    ];
    for (const [what, step] of steps) {
      step();
      const rows = s.rows(chips, collapsed);
      const fresh = GrabberList.of(state(s.packages, s.links, s.views));
      const whole = fresh.rows(chips, collapsed);
      expect([what, shown(s, chips, collapsed), rows.keys(), rows.packages()]).toEqual([
        what,
        shown(fresh, chips, collapsed),
        whole.keys(),
        whole.packages(),
      ]);
      expect(rows.keys().map((k) => rows.indexOf(k))).toEqual(whole.keys().map((k) => whole.indexOf(k)));
      expect(sameObjects(shown(s, chips, collapsed), shown(fresh, chips, collapsed))).toBe(true);
    }
  });

  it("costs what came in, whatever the grabber holds", () => {
    const packages = Array.from({ length: 1000 }, (_, i) => pkg(`held${i}`, { sortOrder: i }));
    let reads = 0;
    // Each link counts the reads of whether it is hidden: every pass over the links reads it.
    const counted = (l: GrabbedLink) =>
      Object.defineProperty(l, "hiddenBy", { get: () => (reads++, null), enumerable: true });
    const links = packages.flatMap((p) => Array.from({ length: 20 }, () => counted(link(p.id))));
    const s = GrabberList.of(state(packages, links));
    const before = s.rows(none, none).length;
    const fresh = pkg("pasted", { sortOrder: 1000 });
    const rows = { packages: [fresh], links: Array.from({ length: 64 }, () => counted(link(fresh.id))) };
    reads = 0;
    s.put({ rows });
    const next = s.rows(none, none);
    expect(reads).toBeLessThanOrEqual(64 * 2);
    expect(next.length).toBe(before + 65);
  });
});

describe("what the grabber shows", () => {
  const a = pkg("a");
  const b = pkg("b");
  const links = [
    link("a", { viewIds: ["v1"] }),
    link("a", { availability: "offline" }),
    link("b", { availability: "checking", sizeBytes: null }),
    link("b", { hiddenBy: "f1" }),
  ];
  const s = GrabberList.of(state([a, b], links, [{ id: "v1", name: "First", count: 1 }]));

  it("groups the links that are not hidden; a chip leaves out packages without a match, but not from the link count", () => {
    const all = s.rows(none, none);
    expect(all.keys()).toEqual(["p:a", links[0].id, links[1].id, "p:b", links[2].id]);
    expect(statusLine(s, all.packages().length)).toBe("3 links in 2 packages · 1 online · 1 offline · checking 1");

    const chip = s.rows(new Set(["v1"]), none);
    expect(chip.keys()).toEqual(["p:a", links[0].id]);
    expect(statusLine(s, chip.packages().length)).toBe("3 links in 1 package · 1 online · 1 offline · checking 1");
    expect(s.rows(none, new Set(["a"])).keys()).toEqual(["p:a", "p:b", links[2].id]);
  });

  it("every link hidden is not the empty state: 0 links in 0 packages", () => {
    const hidden = GrabberList.of(state([a], [link("a", { hiddenBy: "f1" })]));
    expect(isEmpty(hidden)).toBe(false);
    expect(statusLine(hidden, hidden.rows(none, none).packages().length)).toBe("0 links in 0 packages · 0 online");
    expect(isEmpty(GrabberList.of(state([], [])))).toBe(true);
    expect(isEmpty(new GrabberList())).toBe(true);
    expect(isEmpty(null)).toBe(true);
  });

  it.each<[string, Partial<GrabbedLink>[], string, string]>([
    [
      "sizes with one unknown",
      [{ sizeBytes: 2048 }, { sizeBytes: null, availability: "unknown" }],
      "2.00 KB+",
      "Checking 1…",
    ],
    ["no size known", [{ sizeBytes: null }, { sizeBytes: null, availability: "offline" }], "—", "1 online · 1 offline"],
    ["all sized and online", [{ sizeBytes: 1024 }, { sizeBytes: 1024 }], "2.00 KB", "2 online"],
  ])("a package row with %s", (_, fields, size, status) => {
    const ls = fields.map((f) => link("a", f));
    expect([packageSize(ls), packageState(ls)]).toEqual([size, status]);
  });

  it.each<[Partial<GrabbedLink>, string]>([
    [{ dupOfDownloadId: "d1", onDisk: "/d/x.zip" }, " · already in your list"],
    [{ onDisk: "/d/x.zip" }, " · already on disk"],
    [{ resumable: false }, " · can't resume"],
    [{ resumable: false, availability: "offline" }, ""],
    [{ onDisk: "/d/x.zip", resumable: false }, " · already on disk · can't resume"],
  ])("link note of %o", (fields, note) => expect(linkNote(link("a", fields))).toBe(note));

  it("an action gets every shown package for all or nothing selected, else the rows picked", () => {
    expect(selectionFor("all", [a, b])).toEqual({ packageIds: ["a", "b"], linkIds: [] });
    expect(selectionFor(new Set(), [a])).toEqual({ packageIds: ["a"], linkIds: [] });
    expect(selectionFor(new Set(["p:b", "l9"]), [a, b])).toEqual({ packageIds: ["b"], linkIds: ["l9"] });
  });

  it.each([
    [
      { added: 3, packages: 1, alreadyWaiting: 0, alreadyDownloaded: 0 },
      "success",
      "3 links added to the Link Grabber.",
    ],
    [
      { added: 1, packages: 1, alreadyWaiting: 2, alreadyDownloaded: 1 },
      "success",
      "1 link added to the Link Grabber (2 already waiting, 1 already in your list).",
    ],
    [{ added: 0, packages: 0, alreadyWaiting: 2, alreadyDownloaded: 0 }, "info", "Nothing new: 2 already waiting."],
  ])("toast after adding %o", (r, tone, text) => expect(grabbedToast(r)).toEqual({ tone, text }));
});

let root: Root | null = null;
let el: HTMLElement;
beforeAll(async () => {
  await initApi();
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  el?.remove();
  vi.restoreAllMocks();
});
async function render(node: React.ReactNode) {
  // The table draws only the rows in its view, and the test page lays nothing out: give every
  // element the size of a window.
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(1000);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
  el ??= document.createElement("div");
  if (!el.isConnected) document.body.append(el);
  root ??= createRoot(el);
  await act(async () => root!.render(node));
  for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}
const button = (name: string) => {
  const found = [...document.querySelectorAll("button")].find(
    (x) => x.getAttribute("aria-label") === name || x.textContent?.trim() === name,
  );
  if (!found) throw new Error(`no button ${name}`);
  return found;
};
const press = (name: string) =>
  act(async () => {
    button(name).click();
  });

function viewProps(s: GrabberList | GrabberState | null): GrabberViewProps {
  return {
    state: s,
    categories: [],
    auto: { confirm: false, start: true },
    onConfirm: vi.fn(),
    onRemove: vi.fn(),
    onClear: vi.fn(),
    onEditPackage: vi.fn(),
    onAddLinks: vi.fn(),
    onScan: vi.fn(),
    onRestoreHidden: vi.fn(),
    onAuto: vi.fn(),
  };
}

describe("what a confirm leaves behind", () => {
  const a = pkg("a");
  const b = pkg("b");
  const offline = link("a", { availability: "offline" });
  const listed = link("a", { dupOfDownloadId: "d1", onDisk: "/d/x.zip" });
  const onDisk = link("a", { onDisk: "/d/y.zip" });
  const hidden = link("a", { availability: "offline", hiddenBy: "r1" });
  const fine = link("a");
  const other = link("b", { availability: "offline" });
  const s = state([a, b], [offline, listed, onDisk, hidden, fine, other]);
  it.each([
    [
      { packageIds: ["a"], linkIds: [] },
      "3 links stayed in the Link Grabber: 1 offline, 1 already in your list, 1 already on disk.",
    ],
    // A link picked by itself goes whatever it is; a package not chosen leaves nothing "behind".
    [{ packageIds: ["a"], linkIds: [offline.id, listed.id] }, "1 link stayed in the Link Grabber: 1 already on disk."],
    [{ packageIds: [], linkIds: [other.id] }, ""],
  ])("%j", (sel, text) => expect(leftBehind(s, sel)).toBe(text));
  it("follows the toast of what was added", () => {
    expect(confirmedToast(2, true, leftBehind(s, { packageIds: ["b"], linkIds: [] }))).toBe(
      "2 files started. 1 link stayed in the Link Grabber: 1 offline.",
    );
    expect(confirmedToast(1, false)).toBe("1 file added to your list.");
  });
});

describe("the grabber view", () => {
  it("with nothing loaded offers only the empty state's two buttons", async () => {
    const p = viewProps(null);
    await render(<GrabberView {...p} />);
    expect(el.textContent).toContain("Nothing waiting");
    await press("Add links");
    expect(p.onAddLinks).toHaveBeenCalled();
    expect(() => button("Start all")).toThrow();
  });

  it("start all confirms every shown package; remove is disabled until a row is picked; show them and the auto box report", async () => {
    const a = pkg("a");
    const s = state([a, pkg("b")], [link("a"), link("b", { hiddenBy: "f" })]);
    const p = viewProps(s);
    await render(<GrabberView {...p} />);
    expect(el.querySelector("[role=status]")?.textContent).toBe("1 link in 1 package · 1 online");
    expect(button("Remove").hasAttribute("disabled")).toBe(true);
    await press("Start all");
    expect(p.onConfirm).toHaveBeenCalledWith({ packageIds: ["a"], linkIds: [] }, true);
    expect(el.textContent).toContain("1 hidden by filters · Show them");
    await press("Show them");
    expect(p.onRestoreHidden).toHaveBeenCalled();
    expect(el.textContent).not.toContain("and start");
    await act(async () => (el.querySelector("input[type=checkbox]") as HTMLInputElement).click());
    expect(p.onAuto).toHaveBeenCalledWith({ grabberAutoConfirm: true });
    await press("Clear all");
    expect(p.onClear).toHaveBeenCalled();
  });

  it("a collapsed package stays collapsed when a new state arrives", async () => {
    const a = pkg("a");
    const first = link("a");
    const p = viewProps(state([a], [first]));
    await render(<GrabberView {...p} />);
    await press("Collapse Pack a");
    expect(el.textContent).not.toContain(first.name);
    const second = link("a");
    await render(<GrabberView {...p} state={state([a], [first, second])} />);
    expect(button("Expand Pack a")).toBeTruthy();
    expect(el.textContent).toContain("2 files");
    expect(el.textContent).not.toContain(second.name);
  });
});

describe("choosing rows", () => {
  const rowOf = (text: string) =>
    [...el.querySelectorAll<HTMLElement>("[role=row]")].find((r) => r.textContent?.includes(text))!;
  const click = (text: string, mods: MouseEventInit = {}) =>
    act(async () => void rowOf(text).dispatchEvent(new MouseEvent("click", { bubbles: true, ...mods })));
  const key = (k: string, mods: KeyboardEventInit = {}) =>
    act(
      async () =>
        void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, ...mods })),
    );
  const selected = () =>
    [...el.querySelectorAll("[role=row][aria-selected=true]")].map((r) => r.getAttribute("data-key"));

  it("clicks, shift and ctrl pick package and link rows together; the actions get them and clear them", async () => {
    const ls = [link("a"), link("a"), link("a"), link("b")];
    const p = viewProps(state([pkg("a"), pkg("b")], ls));
    await render(<GrabberView {...p} />);
    await click(ls[0].name);
    await click(ls[2].name, { shiftKey: true });
    expect(selected()).toEqual([ls[0].id, ls[1].id, ls[2].id]);
    await click(ls[1].name, { ctrlKey: true });
    await click("Pack b", { ctrlKey: true });
    expect(selected()).toEqual([ls[0].id, ls[2].id, "p:b"]);
    await press("Remove");
    expect(p.onRemove).toHaveBeenCalledWith({ packageIds: ["b"], linkIds: [ls[0].id, ls[2].id] });
    expect(selected()).toEqual([]);
    expect(button("Remove").hasAttribute("disabled")).toBe(true);
  });

  it("the keys move and extend the selection, Enter folds a package, Ctrl+A and Escape", async () => {
    const ls = [link("a"), link("a"), link("b")];
    const p = viewProps(state([pkg("a"), pkg("b")], ls));
    // Type-ahead reads the clock between keys: held still, every key below is one word.
    vi.useFakeTimers({ toFake: ["Date"] });
    onTestFinished(() => void vi.useRealTimers());
    await render(<GrabberView {...p} />);
    await act(async () => rowOf("Pack a").focus());
    await key("ArrowDown");
    expect(selected()).toEqual([ls[0].id]);
    await key("ArrowDown", { shiftKey: true });
    await key("End", { shiftKey: true });
    expect(selected()).toEqual([ls[0].id, ls[1].id, "p:b", ls[2].id]);
    await key("Home");
    expect(selected()).toEqual(["p:a"]);
    expect(document.activeElement).toBe(rowOf("Pack a"));
    await key("Enter");
    expect(button("Expand Pack a")).toBeTruthy();
    expect(el.textContent).not.toContain(ls[0].name);
    await key("p");
    await key("a");
    await key("c");
    await key("k");
    await key(" ");
    await key("b");
    expect(selected()).toEqual(["p:b"]);
    await key("a", { ctrlKey: true });
    expect(selected()).toEqual(["p:a", "p:b", ls[2].id]);
    await press("Start selected");
    expect(p.onConfirm).toHaveBeenCalledWith({ packageIds: ["a", "b"], linkIds: [] }, true);
    await key("a", { ctrlKey: true });
    await key("Escape");
    expect(button("Start all")).toBeTruthy();
  });
});

describe("a grabber of 5,000 links", () => {
  // The test page is 600 px high: the rows in view, and at most a view's worth more around them.
  const inView = Math.ceil(600 / ROW_HEIGHT);
  it("holds only the rows in view and a few around them, in the page and behind it, wherever it is scrolled", async () => {
    const packages = Array.from({ length: 250 }, (_, i) => pkg(`big${i}`));
    const links = packages.flatMap((p) => Array.from({ length: 20 }, () => link(p.id)));
    drawn.mockClear();
    await render(<GrabberView {...viewProps(state(packages, links))} />);
    // Rows held anywhere, in the page or in a collection behind it, are rows drawn.
    const held = () => new Set(drawn.mock.calls.map(([name]) => name)).size;
    const rows = () => el.querySelectorAll("[role=grid] [role=row][data-key]").length;
    const few = () => {
      expect(rows()).toBeGreaterThanOrEqual(inView);
      expect(rows()).toBeLessThanOrEqual(2 * inView);
      expect(held()).toBeLessThanOrEqual(2 * inView);
    };
    few();
    expect(el.textContent).toContain(links[0].name);
    expect(el.textContent).not.toContain(links[1000].name);

    const grid = el.querySelector("[role=grid]") as HTMLElement;
    drawn.mockClear();
    await act(async () => {
      grid.scrollTop = (1000 + 1000 / 20) * ROW_HEIGHT;
      grid.dispatchEvent(new Event("scroll"));
    });
    for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(el.textContent).toContain(links[1000].name);
    few();
  });
});

describe("a grabber of 20,000 links", () => {
  const packages = Array.from({ length: 1000 }, (_, i) => pkg(`huge${i}`));
  const links = packages.flatMap((p) => Array.from({ length: 20 }, () => link(p.id)));
  const big = state(packages, links);
  const inPage = () => ({
    rows: el.querySelectorAll("[role=row]").length,
    cells: el.querySelectorAll("[role=gridcell], [role=rowheader]").length,
  });

  it("builds and draws only the rows in view, and counts every row for assistive technology", async () => {
    drawn.mockClear();
    await render(<GrabberView {...viewProps(big)} />);
    const grid = el.querySelector("[role=grid]") as HTMLElement;
    expect(grid.getAttribute("aria-label")).toBe("Links waiting to download");
    expect(grid.getAttribute("aria-rowcount")).toBe(String(1 + packages.length + links.length));
    const { rows, cells } = inPage();
    expect(rows).toBeGreaterThan(10);
    expect(rows).toBeLessThan(80);
    expect(cells).toBeLessThanOrEqual(rows * 4);
    // Rows held anywhere, in the page or in a collection behind it, are rows drawn.
    expect(new Set(drawn.mock.calls.map(([name]) => name)).size).toBeLessThan(80);
    expect(el.textContent).toContain(links[0].name);

    drawn.mockClear();
    await act(async () => {
      // The end, as far as a scroll box goes: the rows and the title row less the view.
      grid.scrollTop = (packages.length + links.length) * 26 + 28 - 600;
      grid.dispatchEvent(new Event("scroll"));
    });
    expect(el.textContent).toContain(links.at(-1)!.name);
    expect(inPage().rows).toBeLessThan(80);
    expect(new Set(drawn.mock.calls.map(([name]) => name)).size).toBeLessThan(80);
  });

  it("a patch of 64 rows draws again only its rows in view and their package", async () => {
    const m = GrabberList.of(big);
    await render(<GrabberView {...viewProps(m)} />);
    // Three links of the first package, in view, and 61 far below.
    const picked = [0, 1, 5, ...Array.from({ length: 61 }, (_, i) => 1000 + i * 300)].map((i) => links[i]);
    drawn.mockClear();
    await act(async () => m.put({ checked: picked.map((l) => ({ ...l, sizeBytes: 7 * 1024 * 1024 })) }));
    expect(new Set(drawn.mock.calls.map(([name]) => name))).toEqual(
      new Set([packages[0].name, links[0].name, links[1].name, links[5].name]),
    );
    expect(el.textContent).toContain("7.00 MB");
    expect(el.querySelector("[role=status]")?.textContent).toBe("20000 links in 1000 packages · 20000 online");
  });
});

describe("a patch of checked rows", () => {
  it("keeps the row objects of every link and package it left alone, and the view draws only the rest", async () => {
    const links = [link("a"), link("a"), link("b"), link("b")];
    const s = GrabberList.of(state([pkg("a"), pkg("b")], links));
    const checked = { ...links[1], sizeBytes: 5 * 1024 * 1024 };
    const before = shown(s);
    await render(<GrabberView {...viewProps(s)} />);
    drawn.mockClear();
    await act(async () => s.put({ checked: [checked] }));
    const after = shown(s);
    expect(after.map((r) => r.key)).toEqual(before.map((r) => r.key));
    expect(redrawn(before, after)).toEqual(["p:a", checked.id]);
    expect(new Set(drawn.mock.calls.map(([name]) => name))).toEqual(new Set(["Pack a", checked.name]));
    expect(el.textContent).toContain("5.00 MB");
  });
});

describe("package dialog", () => {
  const p = pkg("p1", { name: "Show", saveDir: "/d/Show", comment: "old" });
  it.each<[string, { name: string; folder: string; notes: string; password: string }, object]>([
    ["nothing changed", { name: "Show", folder: "/d/Show", notes: "old", password: "" }, {}],
    ["a blank folder and trimmed name", { name: "  New  ", folder: "  ", notes: "old", password: "" }, { name: "New" }],
    ["a name of blanks", { name: "   ", folder: "/d/Show", notes: "old", password: "" }, { name: "" }],
    [
      "everything",
      { name: "Show", folder: " /e ", notes: "", password: "pw" },
      { saveDir: "/e", comment: "", password: "pw" },
    ],
  ])("patch with %s", (_, fields, patch) => expect(packagePatch(p, fields)).toEqual(patch));

  it("Unpack now stores a typed password first, then queues the archives and says how many", async () => {
    const calls: string[] = [];
    vi.spyOn(api(), "packageUpdate").mockImplementation(async (id, patch) => {
      calls.push(`update ${id} ${JSON.stringify(patch)}`);
      return { ...p, stage: "downloads" };
    });
    vi.spyOn(api(), "archiveExtractNow").mockImplementation(async (id) => {
      calls.push(`extract ${id}`);
      return 2;
    });
    await render(<PackageDialog pkg={{ ...p, stage: "downloads" }} onClose={() => {}} onSaved={() => {}} />);
    const field = document.querySelector('input[type="password"]') as HTMLInputElement;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(field, "s3cret");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await press("Unpack now");
    for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(calls).toEqual(['update p1 {"password":"s3cret"}', "extract p1"]);
    expect(document.body.textContent).toContain("Unpacking 2 archives…");
  });
});

describe("the grabber's state in the shell", () => {
  it("checked rows patch the state with no reload; changes asked for during a load become one load after it", async () => {
    const links = [link("a", { availability: "checking" }), link("a", { availability: "checking" })];
    const first = state([pkg("a")], links);
    let loads = 0;
    let answer: (s: GrabberState) => void = () => {};
    vi.spyOn(api(), "grabberList").mockImplementation(() => {
      loads++;
      return loads === 1 ? Promise.resolve(first) : new Promise((r) => (answer = r));
    });
    let checked: (e: { links: GrabbedLink[] }) => void = () => {};
    let changed: () => void = () => {};
    vi.spyOn(api(), "onGrabberChecked").mockImplementation((cb) => ((checked = cb), () => {}));
    vi.spyOn(api(), "onGrabber").mockImplementation((cb) => ((changed = cb), () => {}));
    let source: ReturnType<typeof useGrabber>["state"] | null = null;
    const seen = () => source!;
    // The links held are those of the state loaded, the same objects.
    const holds = (s: GrabberState) =>
      seen().links.length === s.links.length && seen().links.every((l, i) => l === s.links[i]);
    function Shell() {
      source = useGrabber({
        show: vi.fn(),
        act: vi.fn(),
        added: vi.fn(),
        showAll: vi.fn(),
        onSettings: vi.fn(),
      }).state;
      return null;
    }
    await render(<Shell />);
    expect(holds(first)).toBe(true);

    // A pass of checks: many batches of rows, none of which loads the list again.
    for (const l of links) await act(async () => checked({ links: [{ ...l, availability: "online" }] }));
    expect(loads).toBe(1);
    expect(seen().links.map((l) => l.availability)).toEqual(["online", "online"]);

    // The pass's end and other changes while that load runs: one load after it.
    await act(async () => changed());
    await act(async () => changed());
    await act(async () => changed());
    expect(loads).toBe(2);
    const second = state([pkg("a")], [links[0]]);
    await act(async () => answer(second));
    expect(loads).toBe(3);
    await act(async () => answer(second));
    expect(loads).toBe(3);
    expect(holds(second)).toBe(true);
  });

  it("a paste into a grabber of thousands reads only what it added, and the counts follow", async () => {
    const held = Array.from({ length: 5000 }, (_, i) =>
      link(i < 2500 ? "a" : "b", { hiddenBy: i % 10 === 0 ? "f1" : null }),
    );
    const loaded = state([pkg("a"), pkg("b", { sortOrder: 1 })], held, [{ id: "v1", name: "One", count: 0 }]);
    const pasted: GrabberRows = {
      packages: [pkg("n", { sortOrder: 2 })],
      links: [
        link("n", { viewIds: ["v1"] }),
        link("n", { availability: "checking", hiddenBy: "f1" }),
        { ...held[1], hiddenBy: "f1" },
      ],
    };
    const whole = vi.spyOn(api(), "grabberList").mockResolvedValue(loaded);
    const byIds = vi.spyOn(api(), "grabberListByIds").mockResolvedValue(pasted);
    let changed: (e?: GrabberChanged) => void = () => {};
    vi.spyOn(api(), "onGrabberChecked").mockImplementation(() => () => {});
    vi.spyOn(api(), "onGrabber").mockImplementation((cb) => ((changed = cb), () => {}));
    let g: ReturnType<typeof useGrabber> | null = null;
    function Shell() {
      g = useGrabber({ show: vi.fn(), act: vi.fn(), added: vi.fn(), showAll: vi.fn(), onSettings: vi.fn() });
      return null;
    }
    await render(<Shell />);
    expect(g!.count).toBe(4500);

    await act(async () => changed({ packageIds: ["n"], linkIds: [held[1].id] }));
    expect([whole.mock.calls.length, byIds.mock.calls]).toEqual([1, [[["n"], [held[1].id]]]]);
    const s = g!.state;
    expect([s.links.length, s.hidden, s.views[0].count, g!.count]).toEqual([5002, 502, 1, 4500]);
    expect(statusLine(s, 3)).toBe(statusLine(GrabberList.of(state(s.packages, s.links, s.views)), 3));

    // The end of a pass of checks names nothing to read: its rows came with "grabber:checked".
    await act(async () => changed({ packageIds: [], linkIds: [] }));
    expect([whole.mock.calls.length, byIds.mock.calls.length]).toEqual([1, 1]);
    // A change without a payload (a removal, a rule) still loads the whole grabber.
    await act(async () => changed());
    expect([whole.mock.calls.length, byIds.mock.calls.length]).toEqual([2, 1]);
  });

  it("checked rows of links whose read is still on its way are read again after it", async () => {
    const checking = link("n", { availability: "checking" });
    const online = { ...checking, availability: "online" as const };
    vi.spyOn(api(), "grabberList").mockResolvedValue(state([pkg("a")], [link("a")]));
    const answers: ((r: GrabberRows) => void)[] = [];
    const byIds = vi.spyOn(api(), "grabberListByIds").mockImplementation(() => new Promise((r) => answers.push(r)));
    let changed: (e?: GrabberChanged) => void = () => {};
    let checked: (e: { links: GrabbedLink[] }) => void = () => {};
    vi.spyOn(api(), "onGrabber").mockImplementation((cb) => ((changed = cb), () => {}));
    vi.spyOn(api(), "onGrabberChecked").mockImplementation((cb) => ((checked = cb), () => {}));
    let g: ReturnType<typeof useGrabber> | null = null;
    function Shell() {
      g = useGrabber({ show: vi.fn(), act: vi.fn(), added: vi.fn(), showAll: vi.fn(), onSettings: vi.fn() });
      return null;
    }
    await render(<Shell />);
    await act(async () => changed({ packageIds: ["n"], linkIds: [] }));
    // The link is checked before the paste's rows are in; the read had found it still checking.
    await act(async () => checked({ links: [online] }));
    await act(async () => answers[0]({ packages: [pkg("n", { sortOrder: 1 })], links: [checking] }));
    expect(byIds.mock.calls).toEqual([
      [["n"], []],
      [[], [checking.id]],
    ]);
    await act(async () => answers[1]({ packages: [], links: [online] }));
    expect(g!.state.links.map((l) => l.availability)).toEqual(["online", "online"]);
  });

  // The simulated core answers a paste after 150 ms and checks its links from 400 ms on.
  const fake = () => (window as unknown as { __fake: { clipboard: () => Promise<void> } }).__fake;
  const paste = (text: string) => {
    const clipboard = new DataTransfer();
    clipboard.setData("text/plain", text);
    document.body.dispatchEvent(new ClipboardEvent("paste", { clipboardData: clipboard, bubbles: true }));
  };
  it.each([
    ["a paste", () => paste("https://a.example.com/pasted-1.zip https://a.example.com/pasted-2.zip"), "pasted-1.zip"],
    ["the clipboard watcher", () => void fake().clipboard(), "copied-1.zip"],
  ])("links from %s come in by the rows the core names, with no whole reload", async (_, add, name) => {
    await render(null);
    vi.useFakeTimers();
    onTestFinished(() => void vi.useRealTimers());
    await act(async () => root!.render(<App />));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    const whole = vi.spyOn(api(), "grabberList");
    const byIds = vi.spyOn(api(), "grabberListByIds");
    await act(async () => add());
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect([whole.mock.calls.length, byIds.mock.calls.length]).toEqual([0, 1]);
    const sidebar = [...document.querySelectorAll("[role=option]")].find((o) =>
      o.textContent?.includes("Link Grabber"),
    );
    await act(async () => (sidebar as HTMLElement).click());
    expect(el.textContent).toContain(name);
  });

  it("a patch of rows draws the grabber's view and not the window around it, unless the sidebar's count moves", async () => {
    const links = [link("a", { availability: "checking" }), link("a", { availability: "checking" })];
    vi.spyOn(api(), "grabberList").mockResolvedValue(state([pkg("a")], links));
    let checked: (e: { links: GrabbedLink[] }) => void = () => {};
    vi.spyOn(api(), "onGrabberChecked").mockImplementation((cb) => ((checked = cb), () => {}));
    vi.spyOn(api(), "onGrabber").mockImplementation(() => () => {});
    let windowDrawn = 0;
    let count = -1;
    function Window() {
      windowDrawn++;
      const g = useGrabber({ show: vi.fn(), act: vi.fn(), added: vi.fn(), showAll: vi.fn(), onSettings: vi.fn() });
      count = g.count;
      return <GrabberView {...viewProps(null)} state={g.state} />;
    }
    await render(<Window />);
    expect(count).toBe(2);
    const drawnBefore = windowDrawn;
    await act(async () => checked({ links: [{ ...links[0], availability: "online", sizeBytes: 5 * 1024 * 1024 }] }));
    expect(el.textContent).toContain("5.00 MB");
    expect(el.querySelector("[role=status]")?.textContent).toBe("2 links in 1 package · 1 online · checking 1");
    expect(windowDrawn).toBe(drawnBefore);
    await act(async () => checked({ links: [{ ...links[1], availability: "offline", hiddenBy: "f1" }] }));
    expect(count).toBe(1);
    expect(el.textContent).toContain("1 hidden by filters");
  });
});
