// The Link Grabber view on the simulated core: packages and links with their availability,
// the view chips, the links hidden by filters, confirming into the list, the package dialog,
// and a pasted batch that settles from "Checking" to "Online".
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTIFACTS, axeViolations, open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

async function grabber(query = "?grabber&screen=link-grabber&theme=light") {
  const o = await open(env, query);
  await o.page.getByRole("grid", { name: "Links waiting to download" }).waitFor();
  return o;
}
const status = (page) => page.getByRole("status").filter({ hasText: / in \d+ package/ });
const row = (page, name) => page.getByRole("row", { name: new RegExp(name.replace(/[.()]/g, "\\$&")) });
const sidebar = (page, name) =>
  page.getByRole("listbox", { name: "Show" }).getByRole("option", { name: new RegExp(name) });

for (const theme of ["light", "dark"]) {
  test(`the Link Grabber in the ${theme} theme: counts, availability and notes, no serious axe violations`, async () => {
    const { page, errors } = await grabber(`?grabber&screen=link-grabber&theme=${theme}`);
    assert.equal(await status(page).innerText(), "10 links in 2 packages · 7 online · 1 offline · checking 1");
    assert.match(await row(page, "Show.S01").first().innerText(), /4 files[\s\S]*7\.60 GB[\s\S]*4 online/);
    assert.match(await row(page, "Various files (5)").innerText(), /6 files[\s\S]*GB\+[\s\S]*Checking 1…/);
    assert.match(await row(page, "dataset-2026-q3.zip").textContent(), /Online · already in your list/);
    assert.match(await row(page, "installer-2.1.msi").textContent(), /Online · already on disk/);
    assert.match(await row(page, "mirror-2.iso").innerText(), /Try again later/);
    assert.match(await page.getByText(/hidden by filters/).innerText(), /^2 hidden by filters · Show them$/);
    assert.match(await sidebar(page, "Link Grabber").innerText(), /10/);
    assert.deepEqual(await axeViolations(page), []);
    await page.screenshot({ path: join(ARTIFACTS, `grabber-${theme}.png`) });
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test("a view chip narrows the table, Show them brings the filtered links back, a package collapses", async () => {
  const { page, errors } = await grabber();
  const chip = page.getByRole("group", { name: "Views" }).getByRole("button", { name: /First episodes/ });
  await chip.click();
  assert.equal(await row(page, "Various files").count(), 0);
  assert.equal(await row(page, "part3.rar").count(), 0);
  assert.match(await row(page, "Show.S01").first().innerText(), /2 files/);
  assert.equal(await status(page).innerText(), "10 links in 1 package · 7 online · 1 offline · checking 1");
  await chip.click();

  await page.getByRole("button", { name: "Show them" }).click();
  await row(page, "thumb-01.jpg").waitFor();
  assert.equal(await page.getByText(/hidden by filters/).count(), 0);
  assert.match(await status(page).innerText(), /^12 links in 2 packages/);

  await page.getByRole("button", { name: "Collapse Show.S01" }).click();
  assert.equal(await row(page, "part1.rar").count(), 0);
  await page.getByRole("button", { name: "Expand Show.S01" }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("Add all to list confirms what can go, switches to the list and says what stayed behind and why", async () => {
  const { page, errors } = await grabber();
  // Not started: a package finishing at once would put its own toast in place of this one.
  await page.getByRole("button", { name: "Add all to list" }).click();
  await page
    .getByText(
      "7 files added to your list. 3 links stayed in the Link Grabber: 1 offline, 1 already in your list, 1 already on disk.",
      { exact: true },
    )
    .waitFor();
  assert.equal(await sidebar(page, "All").getAttribute("aria-selected"), "true");
  await row(page, "Show.S01.part4.rar").waitFor();
  // Left behind: the listed, the on-disk, the offline link and the two hidden thumbnails.
  assert.match(await sidebar(page, "Link Grabber").innerText(), /3/);
  await sidebar(page, "Link Grabber").click();
  assert.equal(await status(page).innerText(), "3 links in 1 package · 2 online · 1 offline");
  await page.getByRole("button", { name: "Start all" }).click();
  await page
    .getByText("Nothing to add: the selected links are offline, already in your list, or already on disk.", {
      exact: true,
    })
    .waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("the pencil opens the package dialog; a new name shows in the grabber; its review screen opens it directly", async () => {
  const { page, errors } = await grabber();
  await page.getByRole("button", { name: "Rename or move Show.S01" }).click();
  const dialog = page.getByRole("dialog", { name: "Package" });
  await dialog.waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Unpack now" }).count(), 0, "only for packages in the list");
  await dialog.getByRole("textbox", { name: "Name" }).fill("  Show season one ");
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "detached" });
  await row(page, "Show season one").first().waitFor();
  assert.deepEqual(errors, []);
  await page.close();

  const direct = await open(env, "?grabber&screen=package&theme=dark");
  const d = direct.page.getByRole("dialog", { name: "Package" });
  await d.waitFor();
  assert.equal(await d.getByRole("textbox", { name: "Name" }).inputValue(), "Show.S01");
  assert.deepEqual(await axeViolations(direct.page), []);
  await direct.page.screenshot({ path: join(ARTIFACTS, "package-dialog-dark.png") });
  await direct.page.close();
});

test("Unpack now on a package of the list queues its archives and stays open", async () => {
  const { page, errors } = await open(env, "?theme=light");
  await page.getByRole("grid", { name: "Downloads" }).waitFor();
  await page.getByRole("button", { name: "Edit package Course videos" }).click({ force: true });
  const dialog = page.getByRole("dialog", { name: "Package" });
  await dialog.getByText("A new folder applies to files that haven't started yet.").waitFor();
  await dialog.getByRole("button", { name: "Unpack now" }).click();
  await dialog.getByText("Unpacking 1 archive…", { exact: true }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("a pasted batch lands in the grabber as one package and its links settle from checking", async () => {
  const { page, errors } = await open(env, "?theme=light&empty");
  await page.getByRole("grid", { name: "Downloads" }).waitFor();
  await sidebar(page, "Link Grabber").click();
  await page.getByRole("heading", { name: "Nothing waiting" }).waitFor();
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData("text/plain", "https://files.example.com/a.zip\nhttps://files.example.com/gone/b.zip");
    document.body.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await page.getByText("2 links added to the Link Grabber.", { exact: true }).waitFor();
  await row(page, "Various files (2)").waitFor();
  await page.waitForFunction(() =>
    [...document.querySelectorAll("[role=status]")].some(
      (s) => s.textContent === "2 links in 1 package · 1 online · 1 offline",
    ),
  );
  assert.match(await row(page, "b.zip").innerText(), /Offline/);
  await page.getByRole("button", { name: "Clear all" }).click();
  await page.getByRole("heading", { name: "Nothing waiting" }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("Start all: what stayed and why stays up to be read before a package's finish toast takes its place", async () => {
  const { page, errors } = await open(env, "?grabber&screen=link-grabber&theme=light");
  await page.clock.install();
  await page.reload();
  await page.getByRole("grid", { name: "Links waiting to download" }).waitFor();
  // Time moves only when the test moves it.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.getByRole("button", { name: "Start all" }).click();
  const started = page.getByText(/^7 files started\. 3 links stayed in the Link Grabber: /);
  await started.waitFor();
  // The small package finishes within the first second; its toast waits its turn.
  await page.clock.runFor(3500);
  assert.ok(await started.isVisible(), "still up after 3.5 s");
  await page.clock.runFor(1000);
  await page.getByText("Various files (3): all 3 files finished.", { exact: true }).waitFor();
  assert.equal(await started.count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});
