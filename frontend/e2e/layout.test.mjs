// The main window and its dialogs at the smallest window and at a common one, in both
// themes and a 12-hour locale: nothing clips, overlaps or squeezes, names wrap or keep
// their start and extension, and keyboard focus shows.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTIFACTS, open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

const SIZES = [
  { width: 760, height: 480 },
  { width: 1100, height: 680 },
];
const LONG = `${"x".repeat(96)}_${"y".repeat(99)}.iso`;

async function mainWindow(size, theme, locale = "en-US") {
  const o = await open(env, `?theme=${theme}&oddnames`, { viewport: size, locale });
  await o.page.getByRole("row", { name: /lecture-09\.mp4/ }).waitFor();
  return o;
}

/** Every visible part of a cell that reaches past the cell's own edges. */
const spills = (page) =>
  page.locator("[role=grid] [role=row][data-key]").evaluateAll((rows) => {
    const out = [];
    for (const row of rows)
      for (const cell of row.children) {
        const c = cell.getBoundingClientRect();
        for (const el of cell.querySelectorAll("*")) {
          if (el.closest(".sr-only") || getComputedStyle(el).opacity === "0") continue;
          const r = el.getBoundingClientRect();
          if (r.width === 0) continue;
          if (r.left < c.left - 0.5 || r.right > c.right + 0.5)
            out.push(`${row.dataset.key}: ${el.tagName} ${el.textContent.slice(0, 30)}`);
        }
      }
    return out;
  });

/** Texts cut short inside elements that are meant to show them whole. */
const clipped = (loc) =>
  loc.evaluateAll((els) => els.filter((e) => e.scrollWidth > e.clientWidth + 0.5).map((e) => e.textContent));

// Light on a 12-hour clock, dark on a 24-hour one: "Added" is as wide as its times need.
for (const size of SIZES)
  for (const [theme, locale] of [
    ["light", "en-US"],
    ["dark", "en-GB"],
  ])
    test(`main window at ${size.width}x${size.height}, ${theme}, ${locale}: columns, badges, search and times fit`, async () => {
      const { page, errors } = await mainWindow(size, theme, locale);
      const name = await page.getByRole("columnheader", { name: /File name/ }).boundingBox();
      assert.ok(name.width >= (size.width >= 1100 ? 200 : 190), `name column ${name.width} px`);
      // A readable name: the start of a file name shows beside its extension.
      const stem = await page
        .getByRole("row", { name: /photo-editor-setup\.exe/ })
        .locator("[role=rowheader] [aria-hidden]")
        .first();
      assert.deepEqual(await clipped(stem), []);

      assert.deepEqual(await spills(page), []);
      const headers = page.getByRole("columnheader");
      assert.deepEqual(await clipped(headers.locator("span.truncate")), []);
      // "Yesterday 11:59 PM" and the like, whole.
      assert.deepEqual(await clipped(page.locator("[role=row][data-key] > :last-child span")), []);
      // At the common size every column shows; at both, a status reads whole, and at the common
      // size on a 24-hour clock a failure's reason too (elsewhere it may be cut: its tooltip
      // holds it).
      const titles = (await headers.allTextContents()).map((t) => t.replace(/[▲▼]/g, ""));
      if (size.width >= 1100)
        assert.deepEqual(titles, ["File name", "Size", "Progress", "Speed", "Time left", "Status", "Added"]);
      const statuses = page.locator(`[role=row][data-key] > :nth-child(${titles.indexOf("Status") + 1}) .truncate`);
      assert.ok((await statuses.allTextContents()).includes("Needs a password"));
      assert.deepEqual(
        (await clipped(statuses)).filter((t) => (size.width >= 1100 && locale === "en-GB") || !t.startsWith("Failed")),
        [],
      );
      // An archive that couldn't be unpacked says so in a few words; the reason is in its tooltip.
      const broken = page
        .getByRole("row", { name: /damaged-backup\.7z/ })
        .locator("[title]")
        .filter({ hasText: /unpack/i });
      assert.equal(await broken.getAttribute("title"), "Downloaded · couldn't unpack (the archive is damaged)");

      const search = await page.getByRole("searchbox", { name: "Search downloads" }).boundingBox();
      assert.ok(search.x >= 0 && search.x + search.width <= size.width, "search field in the window");
      assert.ok(search.width >= 160);

      const sidebar = page.getByRole("navigation", { name: "Folders" });
      if (size.width < 900) assert.equal(await sidebar.count(), 0);
      else
        for (const option of await sidebar.getByRole("option").all()) {
          const [o, count] = [await option.boundingBox(), await option.locator("span").last().boundingBox()];
          assert.ok(count.x + count.width <= o.x + o.width + 0.5, "count inside its item");
        }
      await page.screenshot({ path: join(ARTIFACTS, `layout-${size.width}-${theme}.png`) });
      assert.deepEqual(errors, []);
      await page.close();
    });

const ring = (page) =>
  page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return `${s.outlineStyle} ${s.outlineWidth}`;
  });

test("keyboard focus shows on sidebar items and table rows; arrow keys in the sidebar change the view", async () => {
  const { page } = await mainWindow(SIZES[1], "light");
  await page.getByRole("searchbox", { name: "Search downloads" }).click();
  await page.keyboard.press("Tab");
  const all = page.getByRole("option", { name: /^All/ });
  assert.ok(await all.evaluate((e) => e === document.activeElement));
  assert.equal(await ring(page), "solid 2px");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.getByRole("option", { name: /^Active/ }).getAttribute("aria-selected"), "true");
  // The package of the running keynote and its row, and the other running download.
  assert.equal(await page.getByRole("grid", { name: "Downloads" }).getAttribute("aria-rowcount"), "4");
  await page.keyboard.press("ArrowUp");
  assert.equal(await all.getAttribute("aria-selected"), "true");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("role")), "row");
  assert.equal(await ring(page), "solid 2px");
  await page.keyboard.press("ArrowDown");
  assert.equal(await ring(page), "solid 2px");
  // Up from the first row reaches the column titles; Enter sorts, Down goes back.
  await page.keyboard.press("Home");
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "File name");
  assert.equal(await ring(page), "solid 2px");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Enter");
  assert.equal(await page.getByRole("columnheader", { name: /Size/ }).getAttribute("aria-sort"), "ascending");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("role")), "row");
  // Right walks into a package row's buttons; the pencil shows while it has the focus.
  await page.getByRole("row", { name: /Course videos/ }).click();
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  const edit = page.getByRole("button", { name: "Edit package Course videos" });
  assert.ok(await edit.evaluate((e) => e === document.activeElement && getComputedStyle(e).opacity === "1"));
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("role")), "row");
  // A click gives no ring.
  await page.getByRole("row", { name: /lecture-09\.mp4/ }).click();
  assert.equal((await ring(page)).split(" ")[0], "none");
  await page.close();
});

// Every grid of the window marks the focus a key moved, also after the pointer picked a row:
// the focus a script moves is not focus-visible to the web view after a click.
const GRIDS = [
  ["the download table", "?theme=light", (page) => page.getByRole("grid", { name: "Downloads" })],
  [
    "the Link Grabber",
    "?grabber&screen=link-grabber&theme=light",
    (page) => page.getByRole("grid", { name: "Links waiting to download" }),
  ],
  [
    "the links dialog",
    "?theme=light",
    async (page) => {
      await page.getByRole("row", { name: /lecture-09\.mp4/ }).waitFor();
      await page.evaluate(() => window.__fake.catchLinks());
      return page.getByRole("dialog").getByRole("grid", { name: "Links" });
    },
  ],
];
for (const [what, query, gridOf] of GRIDS)
  test(`in ${what}, focus moved by a key after a click shows its ring`, async () => {
    const { page } = await open(env, query, { viewport: SIZES[1] });
    const grid = await gridOf(page);
    const rows = grid.locator("[role=row][data-key]");
    await rows.nth(2).waitFor();
    await rows.nth(1).click({ position: { x: 4, y: 4 } });
    assert.equal((await ring(page)).split(" ")[0], "none", "a click gives no ring");
    await page.keyboard.press("ArrowDown");
    assert.equal(await ring(page), "solid 2px", "an arrow after the click");
    await page.keyboard.press("ArrowUp");
    assert.equal(await ring(page), "solid 2px", "and the next");
    await rows.nth(1).click({ position: { x: 4, y: 4 } });
    assert.equal((await ring(page)).split(" ")[0], "none", "a click again gives none");
    await page.close();
  });

for (const theme of ["light", "dark"])
  test(`dialogs at 760x480, ${theme}: the body scrolls, long and right-to-left names, the speed menu`, async () => {
    const { page } = await mainWindow(SIZES[0], theme);
    // Properties of an expired link: the whole warning shows, Notes is two rows tall.
    await page.getByRole("row", { name: /annual-report/ }).dblclick();
    const props = page.getByRole("dialog", { name: "Properties" });
    await props.waitFor();
    const warning = props.getByRole("status").filter({ hasText: "The link expired" });
    const box = await warning.evaluate((e) => ({ client: e.clientHeight, scroll: e.scrollHeight }));
    assert.ok(box.scroll <= box.client + 0.5, `warning cut: ${JSON.stringify(box)}`);
    const notes = await props.getByRole("textbox", { name: "Notes" }).evaluate((e) => e.clientHeight);
    assert.ok(notes >= 40, `Notes is ${notes} px tall`);
    await page.screenshot({ path: join(ARTIFACTS, `properties-760-${theme}.png`) });
    await page.keyboard.press("Escape");
    await props.waitFor({ state: "detached" });

    // A 200-character name without a blank wraps in the titles of the dialogs that show it.
    const long = page.getByRole("row", { name: new RegExp(LONG.slice(0, 40)) });
    await long.click();
    await page.keyboard.press("Delete");
    const remove = page.getByRole("alertdialog", { name: /^Remove "x+/ });
    await remove.waitFor();
    assert.deepEqual(await clipped(remove.locator("h2")), []);
    assert.ok((await remove.boundingBox()).width <= 760);
    await page.keyboard.press("Escape");
    await remove.waitFor({ state: "detached" });
    await long.press("Enter");
    const progress = page.getByRole("dialog", { name: LONG });
    await progress.waitFor();
    const heading = progress.locator("h2:not(.sr-only)");
    assert.deepEqual(await clipped(heading), []);
    assert.ok((await heading.boundingBox()).height > 30, "the name wraps onto more lines");
    await page.keyboard.press("Escape");
    await progress.waitFor({ state: "detached" });

    // A right-to-left name reads from the right and keeps its start and extension in view.
    const rtl = page.getByRole("row", { name: /تقرير/ }).locator("[role=rowheader] [dir=auto]");
    assert.equal(await rtl.evaluate((e) => getComputedStyle(e).direction), "rtl");
    const [cell, start, ext] = await Promise.all([
      rtl.locator("xpath=ancestor::*[@role='rowheader']").boundingBox(),
      rtl.locator("[aria-hidden]").first().boundingBox(),
      rtl.locator("[aria-hidden]").last().boundingBox(),
    ]);
    assert.equal(await rtl.locator("[aria-hidden]").last().innerText(), ".pdf");
    assert.ok(ext.x >= cell.x && ext.x + ext.width <= start.x + 0.5, "extension at the left end, in the cell");
    assert.ok(start.x + start.width <= cell.x + cell.width + 0.5, "start at the right, in the cell");

    // The speed menu: the number shows and the unit stays inside the pop-up.
    await page.getByRole("button", { name: /No speed limit/ }).click();
    const menu = page.getByRole("dialog", { name: "Speed and limits" });
    const number = menu.getByRole("textbox", { name: "Speed limit" });
    assert.equal(await number.inputValue(), "2");
    assert.ok((await number.boundingBox()).width >= 60);
    const [pop, unit] = [await menu.boundingBox(), await menu.getByRole("combobox", { name: "Unit" }).boundingBox()];
    assert.ok(unit.x + unit.width <= pop.x + pop.width + 0.5, "unit inside the pop-up");
    await page.keyboard.press("Escape");
    await page.close();
  });

test("at 760x480 the toolbar shows that more tools lie past its edge, and its cue scrolls to them", async () => {
  const { page } = await mainWindow(SIZES[0], "light");
  const bar = page.getByRole("toolbar", { name: "Download actions" });
  const inView = async (name) => {
    const [b, t] = [await bar.boundingBox(), await bar.getByRole("button", { name, exact: true }).boundingBox()];
    return t.x >= b.x - 0.5 && t.x + t.width <= b.x + b.width + 0.5;
  };
  assert.equal(await inView("Settings"), false);
  assert.equal(await page.getByRole("button", { name: "Earlier tools" }).count(), 0);
  await page.getByRole("button", { name: "More tools" }).click();
  await page.getByRole("button", { name: "Earlier tools" }).waitFor();
  await page.waitForFunction(() => {
    const bar = document.querySelector("[role=toolbar]");
    return bar.scrollLeft + bar.clientWidth >= bar.scrollWidth - 1;
  });
  assert.equal(await inView("Settings"), true);
  assert.equal(await page.getByRole("button", { name: "More tools" }).count(), 0);
  await page.close();

  // With room for every tool there is no cue.
  const wide = (await mainWindow(SIZES[1], "light")).page;
  assert.equal(await wide.getByRole("button", { name: /^(More|Earlier) tools$/ }).count(), 0);
  await wide.close();
});

for (const size of SIZES)
  test(`the Settings dialog at ${size.width}x${size.height} keeps one height on every tab, and "Add category" stays above its footer`, async () => {
    const { page } = await mainWindow(size, "light");
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.getByRole("tab", { name: "General" }).click();
    const heights = new Set();
    for (const tab of await dialog.getByRole("tab").all()) {
      await tab.click();
      await dialog.getByRole("tabpanel").waitFor();
      heights.add(Math.round((await dialog.boundingBox()).height));
    }
    assert.equal(heights.size, 1, `heights ${[...heights]}`);
    await dialog.getByRole("tab", { name: "Folders" }).click();
    const add = await dialog.getByRole("button", { name: "Add category" }).boundingBox();
    const save = await dialog.getByRole("button", { name: "Save", exact: true }).boundingBox();
    // The footer's line lies above its buttons' 12 px padding.
    assert.ok(
      add.y + add.height <= save.y - 12,
      `"Add category" ends at ${add.y + add.height}, the footer's buttons start at ${save.y}`,
    );
    await page.close();
  });
