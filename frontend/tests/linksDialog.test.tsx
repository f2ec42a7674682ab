// The browser's links dialog at thousands: the dialog and each hand-over that joins it draw the
// rows in view, and nothing holds a row per link behind them.
import { act, useState } from "react";
import { beforeAll, expect, it, vi } from "vitest";
import { initApi } from "../src/lib/api";
import type { IncomingLink, LinksEvent } from "../src/lib/types";
import { LinksDialog } from "../src/screens/adding/LinksDialog";
import type { fileIcon } from "../src/screens/downloads/marks";
import type { LinksQueue } from "../src/screens/main/useDialogSlots";
import { mount } from "./mount";

// Every link row drawn asks for its file icon, in the page or in a collection behind it: the
// names asked for are the rows drawn.
const drawn = vi.hoisted(() => vi.fn<(name: string) => void>());
vi.mock("../src/screens/downloads/marks", async (original) => {
  const m = await original<typeof import("../src/screens/downloads/marks")>();
  return { ...m, fileIcon: (...a: Parameters<typeof fileIcon>) => (drawn(a[0]), m.fileIcon(...a)) };
});

beforeAll(async () => {
  await initApi();
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

const handOver = (k: number, n: number): LinksEvent => ({
  pageUrl: `https://pages.example/${k}.html`,
  links: Array.from({ length: n }, (_, i): IncomingLink => ({
    catchId: `c${k}-${i}`,
    url: `https://files.example/${k}/f${i}.zip`,
    fileName: `f${k}-${i}.zip`,
    text: null,
    extension: "zip",
    dupOfDownloadId: null,
  })),
  refused: 0,
  waitLimit: 10000,
});

it("draws only the rows in view of thousands of links, and of each hand-over that joins", async () => {
  let setQueue: (q: LinksQueue) => void = () => {};
  function Host({ first }: { first: LinksQueue }) {
    const [queue, set] = useState(first);
    setQueue = set;
    return <LinksDialog queue={queue} categories={[]} onDecided={() => {}} />;
  }
  const rowsDrawn = () => new Set(drawn.mock.calls.map(([name]) => name)).size;
  const events = [handOver(0, 2000), handOver(1, 2000)];

  drawn.mockClear();
  await mount(<Host first={{ events: events.slice(0, 1), base: 0 }} />);
  expect(document.body.textContent).toContain("2000 links from pages.example");
  expect(rowsDrawn()).toBeGreaterThan(5);
  expect(rowsDrawn()).toBeLessThan(40);

  drawn.mockClear();
  await act(async () => setQueue({ events, base: 0 }));
  expect(document.body.textContent).toContain("4000 links from pages.example");
  expect(document.body.textContent).toContain("4000 selected");
  expect(rowsDrawn()).toBeLessThan(40);
  expect(document.querySelectorAll("[role=dialog] [role=row]").length).toBeLessThan(40);
});

function Host({ events }: { events: LinksEvent[] }) {
  return <LinksDialog queue={{ events, base: 0 }} categories={[]} onDecided={() => {}} />;
}

it("marks a link already in the list and leaves it out of the first choice", async () => {
  const e = handOver(0, 3);
  e.links[1] = { ...e.links[1], dupOfDownloadId: "d7" };
  await mount(<Host events={[e]} />);
  const rows = [...document.querySelectorAll("[role=dialog] [role=row]")].slice(1);
  expect(rows.map((r) => [r.textContent?.includes("already in your list"), r.getAttribute("aria-selected")])).toEqual([
    [false, "true"],
    [true, "false"],
    [false, "true"],
  ]);
  expect(document.body.textContent).toContain("2 selected");
});

const full = (e: LinksEvent, refused: number): LinksEvent => ({ ...e, refused });
it.each<[string, LinksEvent[], string | null]>([
  ["none", [handOver(0, 4)], null],
  ["one", [full(handOver(0, 4), 1)], "1 more link wasn't taken: up to 10000 links can wait at once."],
  [
    "those of every hand-over that joins",
    [full(handOver(0, 4), 0), full(handOver(1, 0), 2000), full(handOver(2, 1), 5)],
    "2005 more links weren't taken: up to 10000 links can wait at once.",
  ],
])("says how many links were turned away, and why: %s", async (_, events, want) => {
  await mount(<Host events={events} />);
  const alert = document.querySelector("[role=dialog] [role=status]");
  if (want === null) expect(alert).toBeNull();
  else expect(alert?.textContent).toContain(`${want} Add or cancel these, then send the rest again.`);
});
