// The main window with thousands of downloads on the simulated core: only the rows in view
// are in the page, while selection, type-ahead and the actions reach every row.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

async function bigList(query, { clock = false } = {}) {
  const o = await open(env, `?theme=light&${query}`, { viewport: { width: 1100, height: 680 } });
  if (clock) {
    await o.page.clock.install();
    await o.page.reload();
  }
  await o.page.getByRole("row", { name: /report-000000/ }).waitFor();
  // Held still, the clock cannot end a type-ahead between two keys of a slow machine.
  if (clock) await o.page.clock.pauseAt(Date.now() + 60_000);
  return o;
}
const selectedKeys = (page) =>
  page.locator('[role="row"][aria-selected="true"]').evaluateAll((rows) => rows.map((r) => r.dataset.key));

test("a range selected past the rows in view removes exactly those downloads", async () => {
  const { page, errors } = await bigList("seed=3000&running=0&nopacks&empty");
  const grid = page.getByRole("grid", { name: "Downloads" });
  assert.equal(await grid.getAttribute("aria-rowcount"), "3001");
  assert.ok((await page.locator("[role=row][data-key]").count()) < 80, "only the rows in view are in the page");
  const focusedKey = () => page.evaluate(() => document.activeElement.dataset.key);

  await page.getByRole("row", { name: /report-000000/ }).click();
  for (let i = 0; i < 41; i++) await page.keyboard.press("ArrowDown");
  const next = await focusedKey();
  await page.keyboard.press("Home");
  for (let i = 0; i < 40; i++) await page.keyboard.press("Shift+ArrowDown");
  await page.getByRole("toolbar").getByRole("button", { name: "Remove", exact: true }).click();
  const confirm = page.getByRole("alertdialog", { name: "Remove 41 downloads?" });
  await confirm.getByRole("button", { name: "Remove" }).click();
  await confirm.waitFor({ state: "detached" });
  await page.getByText("2959 in list").waitFor();
  // The first 41 rows were the ones removed: the 42nd is first now.
  const fortyFirst = (
    await page.locator("[role=row][data-key]").evaluateAll((rows) => rows.map((r) => r.dataset.key))
  )[0];
  assert.equal(fortyFirst, next);

  await page.getByRole("row").nth(1).click();
  await page.keyboard.press("End");
  await page.keyboard.press("Shift+Home");
  await page.keyboard.press("Delete");
  await page.getByRole("alertdialog", { name: "Remove 2959 downloads?" }).waitFor();
  await page.keyboard.press("Escape");
  assert.deepEqual(errors, []);
  await page.close();
});

test("type-ahead, Ctrl+A, sorting and packages work over rows not in the page", async () => {
  const { page, errors } = await bigList("seed=3000&running=3", { clock: true });
  const grid = page.getByRole("grid", { name: "Downloads" });
  await page.getByRole("row", { name: /report-000000/ }).click();
  // Far down the list: not in the page until the focus moves there.
  assert.equal(await page.getByRole("row", { name: /setup-002995/ }).count(), 0);
  await page.keyboard.type("setup-002995");
  const far = page.getByRole("row", { name: /setup-002995/ });
  await far.waitFor();
  assert.equal(await far.getAttribute("aria-selected"), "true");
  assert.ok(await far.evaluate((r) => r === document.activeElement), "the row found has the focus");
  assert.ok(await far.isVisible());

  await page.keyboard.press("Control+a");
  assert.ok((await selectedKeys(page)).length > 10);
  await page.keyboard.press("Delete");
  await page.getByRole("alertdialog", { name: "Remove 3010 downloads?" }).waitFor();
  await page.keyboard.press("Escape");

  await page.getByRole("columnheader", { name: /File name/ }).click();
  assert.equal(await page.getByRole("columnheader", { name: /File name/ }).getAttribute("aria-sort"), "ascending");
  await grid.evaluate((g) => (g.scrollTop = 0));
  await page
    .locator('[role=row][aria-rowindex="2"] [role=rowheader]')
    .getByTitle(/^album-/)
    .waitFor();
  await page.getByRole("searchbox", { name: "Search downloads" }).fill("photos-0029");
  await page.getByRole("row", { name: /photos-002993/ }).waitFor();
  assert.equal(
    await grid.getAttribute("aria-rowcount"),
    String(1 + (await page.locator("[role=row][data-key]").count())),
  );
  await page.getByRole("searchbox", { name: "Search downloads" }).fill("");

  const collapse = page.getByRole("button", { name: /^Collapse Batch/ }).first();
  const name = (await collapse.getAttribute("aria-label")).replace("Collapse ", "");
  const before = Number(await grid.getAttribute("aria-rowcount"));
  await collapse.click();
  await page.getByRole("button", { name: `Expand ${name}` }).waitFor();
  assert.ok(Number(await grid.getAttribute("aria-rowcount")) < before);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a sort, a search and a scroll fill the row elements already in the page; the rows past the view follow", async () => {
  const { page, errors } = await bigList("seed=2000&running=0&nopacks&empty");
  const grid = page.getByRole("grid", { name: "Downloads" });
  // Marks every row element in the page; then counts the marked ones still there, of all.
  const mark = () =>
    page.evaluate(() => {
      const rows = [...document.querySelectorAll("[role=row][data-key]")];
      for (const r of rows) r.__seen = true;
      return rows.length;
    });
  const kept = () =>
    page.evaluate(() => {
      const rows = [...document.querySelectorAll("[role=row][data-key]")];
      return [rows.filter((r) => r.__seen).length, rows.length];
    });
  // Of the rows in view, those drawn in elements marked before; and how many are in view.
  const keptInView = () =>
    page.evaluate(() => {
      const box = document.querySelector("[role=grid]").getBoundingClientRect();
      const rows = [...document.querySelectorAll("[role=row][data-key]")].filter((r) => {
        const b = r.getBoundingClientRect();
        return b.bottom > box.top && b.top < box.bottom;
      });
      return [rows.filter((r) => r.__seen).length, rows.length];
    });
  const allBack = (n) => page.waitForFunction((n) => document.querySelectorAll("[role=row][data-key]").length === n, n);
  const shown = await mark();
  assert.ok(shown > 10 && shown < 80, `${shown} rows in the page`);
  const [, inView] = await keptInView();

  await page.getByRole("columnheader", { name: /File name/ }).click();
  await page
    .locator('[role=row][aria-rowindex="2"] [role=rowheader]')
    .getByTitle(/^album-/)
    .waitFor();
  assert.deepEqual(await keptInView(), [inView, inView], "a sort fills the same row elements");
  await allBack(shown);

  await page.getByRole("searchbox", { name: "Search downloads" }).fill("report");
  await page
    .locator('[role=row][aria-rowindex="2"] [role=rowheader]')
    .getByTitle(/^report-/)
    .waitFor();
  assert.equal(await grid.getAttribute("aria-rowcount"), "201");
  assert.deepEqual(await keptInView(), [inView, inView], "a keystroke fills the same row elements");
  await allBack(shown);

  await page.getByRole("searchbox", { name: "Search downloads" }).fill("");
  await grid.evaluate((g) => (g.scrollTop = g.scrollHeight / 2));
  await page.locator('[role=row][aria-rowindex="1001"]').waitFor();
  const [same, all] = await kept();
  // Near the middle a few more rows fit around the view than at the top.
  assert.ok(same > shown / 2 && all < 80, `${same} of ${all} row elements kept after a scroll`);
  assert.deepEqual(errors, []);
  await page.close();
});
