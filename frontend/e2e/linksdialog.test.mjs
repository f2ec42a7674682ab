// The links a browser sent from a page, on the simulated core: picking by file type, adding the
// chosen ones, and discarding every catch that was not added.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTIFACTS, axeViolations, open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

const pending = (page) => page.evaluate(() => window.__fake.pendingCatches());

async function withLinks() {
  const o = await open(env, "?theme=light");
  await o.page.getByRole("row", { name: /lecture-09\.mp4/ }).waitFor();
  o.before = await pending(o.page);
  await o.page.evaluate(() => window.__fake.catchLinks());
  const dialog = o.page.getByRole("dialog", { name: "8 links from course.example.edu" });
  await dialog.waitFor();
  return { ...o, dialog };
}

test("every file link starts selected; a type chip narrows the choice and Download adds only those", async () => {
  const { page, dialog, errors, before } = await withLinks();
  const table = dialog.getByRole("grid", { name: "Links" });
  await table.getByRole("row", { name: /chapter-01\.pdf/ }).waitFor();
  assert.ok(await dialog.getByText("8 selected").isVisible());
  const download = dialog.getByRole("button", { name: /^Download/ });
  assert.equal((await download.textContent()).trim(), "Download 8");
  assert.deepEqual(await axeViolations(page), []);
  await page.screenshot({ path: join(ARTIFACTS, "links-dialog-light.png") });

  const chips = dialog.getByRole("group", { name: "Show file types" });
  await chips.getByRole("button", { name: ".pdf" }).click();
  await table.getByRole("row", { name: /notes\.txt/ }).waitFor({ state: "detached" });
  assert.equal(await table.getByRole("row").count(), 4); // the header and three pdf rows
  assert.equal((await download.textContent()).trim(), "Download 3");

  // Unticking everything empties the choice: the buttons turn off and lose the number.
  await table.getByRole("columnheader").first().locator("label").click();
  assert.equal((await download.textContent()).trim(), "Download");
  assert.ok(await download.isDisabled());
  await table.getByRole("row", { name: /chapter-02\.pdf/ }).click();
  assert.equal((await download.textContent()).trim(), "Download 1");
  await download.click();
  await dialog.waitFor({ state: "detached" });
  await page.getByRole("row", { name: /chapter-02\.pdf/ }).waitFor();
  assert.equal(await page.getByRole("row", { name: /chapter-01\.pdf/ }).count(), 0);
  // One catch was added, the seven not chosen were discarded.
  await page.waitForFunction((n) => window.__fake.pendingCatches() === n, before);
  assert.deepEqual(errors, []);
});

test("Cancel discards every link of the event, so none can be added later", async () => {
  const { page, dialog, errors, before } = await withLinks();
  assert.equal(await pending(page), before + 8);
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.waitForFunction((n) => window.__fake.pendingCatches() === n, before);
  // A new event replaces a list being shown; Esc closes like Cancel.
  await page.evaluate(() => window.__fake.catchLinks());
  await page.getByRole("dialog", { name: /8 links/ }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: /8 links/ }).waitFor({ state: "detached" });
  await page.waitForFunction((n) => window.__fake.pendingCatches() === n, before);
  assert.deepEqual(errors, []);
});

test("hand-overs that arrive while the dialog is open join it; of thousands only the rows in view are drawn", async () => {
  const { page, dialog, errors, before } = await withLinks();
  await dialog.getByText("8 selected").waitFor();
  // The same eight again (their new catches are discarded), then 2000 more.
  await page.evaluate(() => window.__fake.catchLinks());
  await page.evaluate(() => window.__fake.catchLinks(2000));
  const joined = page.getByRole("dialog", { name: "2008 links from course.example.edu" });
  await joined.waitFor();
  assert.ok(await joined.getByText("2008 selected").isVisible());
  assert.ok((await joined.getByRole("row").count()) < 40, "only the rows in view are in the page");
  await page.waitForFunction((n) => window.__fake.pendingCatches() === n, before + 2008);
  await joined.getByRole("button", { name: "Cancel" }).click();
  await joined.waitFor({ state: "detached" });
  await page.waitForFunction((n) => window.__fake.pendingCatches() === n, before);
  assert.deepEqual(errors, []);
});

test("the browser-links review screen opens the dialog once the list has loaded", async () => {
  const { page, errors } = await open(env, "?theme=dark&screen=browser-links");
  await page.getByRole("dialog", { name: "8 links from course.example.edu" }).waitFor();
  await page.screenshot({ path: join(ARTIFACTS, "links-dialog-dark.png") });
  assert.deepEqual(errors, []);
});

test("hand-overs close together are each shown; one that comes while Add to list runs stays in view", async () => {
  const { page, dialog, errors, before } = await withLinks();
  await dialog.getByText("8 selected").waitFor();
  // Six pages of the same site handed over in one go, before the window draws again.
  await page.evaluate(() => {
    for (let i = 1; i <= 6; i++) window.__fake.catchLinks(2000, `page-${i}`);
  });
  const joined = page.getByRole("dialog", { name: "12008 links from course.example.edu" });
  await joined.waitFor();
  assert.ok(await joined.getByText("12008 selected").isVisible());
  assert.equal(await pending(page), before + 12008);

  // The selection column is a box's width, and the box is drawn at the size of the other checkboxes.
  const cell = joined.getByRole("row").nth(1).getByRole("gridcell").first();
  const box = await cell.locator("span[aria-hidden]").boundingBox();
  assert.ok((await cell.boundingBox()).width <= 48, "a narrow selection column");
  assert.equal(Math.round(box.width), 16);
  assert.equal(await cell.locator("svg").count(), 1, "the check is the other checkboxes' icon");

  await joined.getByRole("button", { name: "Cancel" }).click();
  await joined.waitFor({ state: "detached" });
  await page.waitForFunction((n) => window.__fake.pendingCatches() === n, before);

  // A hand-over that arrives while "Add to list" runs is shown once the first links are added.
  await page.evaluate(() => window.__fake.catchLinks());
  const again = page.getByRole("dialog", { name: "8 links from course.example.edu" });
  await again.getByText("8 selected").waitFor();
  await page.evaluate(() => {
    const add = [...document.querySelectorAll("[role=dialog] button")].find(
      (b) => b.textContent.trim() === "Add to list",
    );
    add.click();
    window.__fake.catchLinks(3, "late");
  });
  const late = page.getByRole("dialog", { name: "3 links from course.example.edu" });
  await late.getByText("3 selected").waitFor();
  await page.waitForFunction((n) => window.__fake.pendingCatches() === n, before + 3);
  await late.getByRole("button", { name: "Add to list" }).click();
  await late.waitFor({ state: "detached" });
  await page.waitForFunction((n) => window.__fake.pendingCatches() === n, before);
  await page.getByRole("row", { name: /part-3\.zip/ }).waitFor();
  assert.deepEqual(errors, []);
});

test("a link already in the list is marked so and left out of the first choice", async () => {
  const { page, dialog, errors } = await withLinks();
  const table = dialog.getByRole("grid", { name: "Links" });
  await table.getByRole("columnheader").first().locator("label").click();
  await table.getByRole("row", { name: /chapter-02\.pdf/ }).click();
  await dialog.getByRole("button", { name: "Add to list" }).click();
  await dialog.waitFor({ state: "detached" });

  await page.evaluate(() => window.__fake.catchLinks());
  const again = page.getByRole("dialog", { name: "8 links from course.example.edu" });
  await again.getByText("7 selected").waitFor();
  const marked = again.getByRole("row").filter({ hasText: "already in your list" });
  assert.equal(await marked.count(), 1);
  assert.match(await marked.textContent(), /chapter-02\.pdf/);
  assert.equal(await marked.getAttribute("aria-selected"), "false");
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(errors, []);
});
