// The main window on the simulated core: grouped rows that tick, sorting, search and the
// sidebar, the row actions, the speed menu, and the road of a caught download through
// the new-download, progress and finished dialogs.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTIFACTS, axeViolations, open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

// The fake clock drives the simulated core's ticks where a test waits for progress; the
// widget kit's menus and focus handling are left on real time elsewhere.
async function mainWindow(query = "?theme=light", { clock = false } = {}) {
  const o = await open(env, query);
  if (clock) {
    await o.page.clock.install();
    await o.page.reload();
  }
  await o.page.getByRole("grid", { name: "Downloads" }).waitFor();
  await o.page.getByRole("row", { name: /lecture-09\.mp4/ }).waitFor();
  return o;
}
const row = (page, name) => page.getByRole("row", { name: new RegExp(name.replace(/[.]/g, "\\.")) });
const names = (page) =>
  page.getByRole("rowheader").evaluateAll((cells) => cells.map((c) => c.querySelector("[title]").title));

for (const theme of ["light", "dark"]) {
  test(`main window in the ${theme} theme: packages grouped, rows ticking, no serious axe violations`, async () => {
    const { page, errors } = await mainWindow(`?theme=${theme}`, { clock: true });
    const pkg = row(page, "Course videos");
    await pkg.waitFor();
    assert.match(await pkg.innerText(), /2 files/);
    assert.ok(await page.getByRole("button", { name: "Collapse Course videos" }).isVisible());
    const bar = page.getByRole("progressbar", { name: "conference-keynote-2026.mp4 progress" });
    await page.clock.runFor(500);
    const before = Number(await bar.getAttribute("aria-valuenow"));
    await page.clock.runFor(2000);
    assert.ok(Number(await bar.getAttribute("aria-valuenow")) > before);
    assert.match(await page.getByRole("status").first().innerText(), /2 active · [\d.]+ MB\/s/);
    assert.match(await row(page, "lecture-08.mp4").innerText(), /next in line/);
    assert.match(await row(page, "podcast-ep-114.mp3").innerText(), /Failed · The server answered 503(?!\.)/);
    assert.deepEqual(await axeViolations(page), []);
    await page.screenshot({ path: join(ARTIFACTS, `main-${theme}.png`) });
    await page.getByRole("button", { name: "Collapse Course videos" }).click();
    assert.equal(await row(page, "tutorial-part-3.mkv").count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test("sorting, search and the sidebar choose the rows", async () => {
  const { page } = await mainWindow();
  await page.getByRole("columnheader", { name: /Size/ }).click();
  assert.equal((await names(page))[0], "podcast-ep-114.mp3", "unknown size first");
  await page.getByRole("columnheader", { name: /Status/ }).click();
  const byStatus = await names(page);
  assert.equal(byStatus[0], "dataset-2026-q3.zip", "finished first");
  assert.equal(byStatus.at(-1), "backup-archive.7z", "queued last, in list order");
  await page.getByRole("columnheader", { name: /Status/ }).click();
  assert.equal((await names(page))[0], "lecture-09.mp4", "reversed, ties still in list order");

  const search = page.getByRole("searchbox", { name: "Search downloads" });
  await search.fill("LECTURE");
  assert.deepEqual((await names(page)).sort(), ["lecture-08.mp4", "lecture-09.mp4"]);
  await search.press("Escape");
  assert.equal(await search.inputValue(), "");
  await search.fill("keynote");
  // A package of two with one left by the search keeps its row, counted in the singular.
  assert.match(await row(page, "Course videos").innerText(), /1 file(?!s)/);
  await page.getByRole("button", { name: "Clear search" }).click();
  await search.fill("nothing-like-this");
  await page.getByRole("heading", { name: "Nothing matches" }).waitFor();
  await page.getByRole("button", { name: "Show everything" }).click();

  const sidebar = page.getByRole("listbox", { name: "Show" });
  await sidebar.getByRole("option", { name: /Finished/ }).click();
  assert.deepEqual(await names(page), ["dataset-2026-q3.zip"]);
  await sidebar.getByRole("option", { name: /Video/ }).click();
  assert.ok((await names(page)).includes("lecture-09.mp4"));
  assert.ok(!(await names(page)).includes("dataset-2026-q3.zip"));
  await sidebar.getByRole("option", { name: /Active/ }).click();
  assert.match(await sidebar.getByRole("option", { name: /Active/ }).innerText(), /2/);
  await page.close();
});

test("resume, pause and remove act on the selection", async () => {
  const { page } = await mainWindow();
  const toolbar = page.getByRole("toolbar", { name: "Download actions" });
  const tool = (name) => toolbar.getByRole("button", { name, exact: true });
  assert.ok(await tool("Resume").isDisabled());
  await row(page, "photo-editor-setup.exe").click();
  await tool("Resume").click();
  await row(page, "photo-editor-setup.exe")
    .getByText(/Downloading/)
    .waitFor();
  await tool("Pause").click();
  await row(page, "photo-editor-setup.exe").getByText("Paused").waitFor();

  await row(page, "backup-archive.7z").click();
  await page.keyboard.press("Delete");
  const confirm = page.getByRole("alertdialog", { name: 'Remove "backup-archive.7z"?' });
  await confirm.waitFor();
  assert.equal(await confirm.getByRole("checkbox").count(), 0);
  await confirm.getByRole("button", { name: "Remove" }).click();
  await row(page, "backup-archive.7z").waitFor({ state: "detached" });
  assert.match(await page.getByRole("status").first().innerText(), /9 in list/);

  await tool("Clear finished").click();
  const clear = page.getByRole("alertdialog", { name: 'Remove "dataset-2026-q3.zip"?' });
  await clear.getByRole("checkbox", { name: "Also delete finished files from disk" }).waitFor();
  await page.keyboard.press("Escape");
  await clear.waitFor({ state: "detached" });
  await page.close();
});

test("the speed menu sets a limit and the downloads at once, each at once", async () => {
  const { page } = await mainWindow();
  await page.getByRole("button", { name: /No speed limit · 3 at once/ }).click();
  const menu = page.getByRole("dialog", { name: "Speed and limits" });
  assert.equal(await menu.getByRole("textbox", { name: "Speed limit" }).inputValue(), "2");
  await menu.getByRole("switch", { name: "Limit download speed" }).click({ force: true });
  await page.getByRole("button", { name: /Speed limit: 2\.00 MB\/s/ }).waitFor();
  await menu.getByRole("textbox", { name: "Speed limit" }).fill("0.0001");
  await menu.getByRole("alert").getByText("Set a speed limit of at least 1 KB/s.").waitFor();
  await menu.getByRole("textbox", { name: "Speed limit" }).fill("1a.5");
  assert.equal(await menu.getByRole("textbox", { name: "Speed limit" }).inputValue(), "1.5");
  await page.getByRole("button", { name: /Speed limit: 1\.50 MB\/s/ }).waitFor();
  assert.equal(await menu.getByRole("alert").count(), 0);
  await menu.getByRole("button", { name: "More downloads at once" }).click();
  await page.getByRole("button", { name: /· 4 at once/ }).waitFor();
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  await page.close();
});

test("the speed menu: Esc still closes it after a stepper reaches its end, and a later dialog closes it", async () => {
  const { page } = await open(env, "?theme=light", { viewport: { width: 760, height: 480 } });
  await row(page, "lecture-09.mp4").waitFor();
  await page.getByRole("button", { name: /No speed limit · 3 at once/ }).click();
  const menu = page.getByRole("dialog", { name: "Speed and limits" });
  // Each stepper's label keeps to one line.
  const label = menu.getByText("Connections per download", { exact: true });
  const lineHeight = await label.evaluate((e) => parseFloat(getComputedStyle(e).lineHeight));
  assert.ok((await label.boundingBox()).height < lineHeight * 1.5, "Connections per download on one line");
  const fewer = menu.getByRole("button", { name: "Fewer downloads at once" });
  await fewer.click();
  await page.getByRole("button", { name: /· 2 at once/ }).waitFor();
  await fewer.press("Enter");
  await page.getByRole("button", { name: /· 1 at once/ }).waitFor();
  assert.equal(await fewer.isDisabled(), true);
  assert.ok(
    await menu.getByRole("button", { name: "More downloads at once" }).evaluate((e) => e === document.activeElement),
  );
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });

  // Open again when a download finishes: the finished dialog takes over, nothing covers it.
  await page.getByRole("button", { name: /· 1 at once/ }).click();
  await menu.waitFor();
  await page.evaluate(() => window.__fake.finish("ubuntu-26.04-desktop-amd64.iso"));
  const done = page.getByRole("dialog", { name: "Download finished" });
  await done.waitFor();
  await menu.waitFor({ state: "detached" });
  await done.getByText("Don't show this again").click({ timeout: 2000 });
  assert.equal(await done.getByRole("checkbox", { name: "Don't show this again" }).isChecked(), true);
  await page.close();
});

test("a caught download opens the new-download dialog, then progress, then the finished dialog", async () => {
  const { page } = await mainWindow("?theme=light", { clock: true });
  await page.evaluate(() => window.__fake.catchDownload());
  const dialog = page.getByRole("dialog", { name: "New download" });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /184 MB · from www\.example\.com · can resume/);
  const name = dialog.getByRole("textbox", { name: "File name" });
  assert.ok(await name.evaluate((e) => e === document.activeElement), "file name has the focus");
  await name.fill("   ");
  await dialog.getByRole("button", { name: "Download" }).click();
  await dialog.getByRole("alert").getByText("Give the file a name.").waitFor();
  await name.fill("  editor.exe  ");
  await dialog.getByRole("button", { name: "Download" }).click();
  const progress = page.getByRole("dialog", { name: "editor.exe" });
  await progress.waitFor();
  await page.clock.runFor(500);
  await progress.getByText(/Downloading · \d connections/).waitFor();
  assert.deepEqual(await axeViolations(page), []);
  await page.screenshot({ path: join(ARTIFACTS, "progress-light.png") });
  await page.clock.runFor(30_000);
  const done = page.getByRole("dialog", { name: "Download finished" });
  await done.waitFor();
  assert.equal(await progress.count(), 0, "the progress dialog closed first");
  assert.match(await done.innerText(), /editor\.exe · 184 MB/);
  await page.screenshot({ path: join(ARTIFACTS, "finished-light.png") });
  await done.getByRole("button", { name: "Open" }).click();
  await done.waitFor({ state: "detached" });
  await page.close();
});

test("the finished dialog comes once the row says the download is finished", async () => {
  const { page } = await mainWindow("?theme=light", { clock: true });
  const name = "ubuntu-26.04-desktop-amd64.iso";
  await page.clock.runFor(500);
  assert.match(await row(page, name).innerText(), /Downloading/);
  // What the row says at the moment the dialog is put on the page, before any later frame.
  await page.evaluate((name) => {
    new MutationObserver((_, observer) => {
      const dialog = [...document.querySelectorAll("[role=dialog]")].find((d) =>
        d.textContent.includes("Download finished"),
      );
      if (!dialog) return;
      const r = [...document.querySelectorAll("[role=row][data-key]")].find((x) => x.textContent.includes(name));
      window.__rowAtFinish = r?.textContent ?? "(no row)";
      observer.disconnect();
    }).observe(document.body, { childList: true, subtree: true });
    window.__fake.finish(name);
  }, name);
  const done = page.getByRole("dialog", { name: "Download finished" });
  while ((await done.count()) === 0) await page.clock.runFor(100);
  const said = await page.evaluate(() => window.__rowAtFinish);
  assert.match(said, /Finished/);
  assert.doesNotMatch(said, /Downloading/);
  await page.close();
});

test("a download that finishes while Add links is typed in waits for it; Esc gives the keyboard back", async () => {
  const { page } = await mainWindow();
  await page.getByRole("button", { name: "Add links" }).click();
  const box = page.getByRole("dialog", { name: "Add links" }).getByRole("textbox", { name: "Links" });
  await box.waitFor();
  await page.keyboard.type("https://example.com/one ");
  await page.evaluate(() => window.__fake.finish("ubuntu-26.04-desktop-amd64.iso"));
  // Long enough for the finish to reach the list and be told.
  await page
    .getByRole("row", { name: /ubuntu-26\.04-desktop-amd64\.iso/ })
    .getByText("Finished")
    .waitFor();
  await page.keyboard.type("two three");
  assert.equal(await box.inputValue(), "https://example.com/one two three");
  const done = page.getByRole("dialog", { name: "Download finished" });
  assert.equal(await done.count(), 0, "not over the dialog being typed in");
  await page.keyboard.press("Escape");
  await done.waitFor();
  await page.keyboard.press("Escape");
  await done.waitFor({ state: "detached" });
  await page.waitForFunction(() => document.activeElement?.textContent?.trim() === "Add links");
  await page.close();
});

test("a second catch while the dialog is open is shown, and the first comes back after it", async () => {
  const { page } = await mainWindow();
  await page.evaluate(() => window.__fake.catchDownload(true));
  const dialog = page.getByRole("dialog", { name: "New download" });
  await dialog.getByText(/You already have 13\.0 MB of this file/).waitFor();
  await page.evaluate(() => window.__fake.catchDownload(false));
  await dialog
    .getByRole("textbox", { name: "File name" })
    .and(page.locator('[value="editor-setup-4.2.exe"]'))
    .waitFor();
  await page.keyboard.press("Escape");
  await dialog.getByText(/You already have 13\.0 MB of this file/).waitFor();
  await dialog.getByRole("button", { name: "Continue it" }).click();
  await page.getByRole("dialog", { name: /annual-report/ }).waitFor();
  await page.close();
});

test("a priority picked for the selection reorders the queue", async () => {
  const { page } = await mainWindow();
  await row(page, "lecture-09.mp4").click();
  await page.getByRole("toolbar").getByRole("button", { name: "Priority", exact: true }).click();
  // The kit also labels the menu by its trigger; our own label is kept beside it.
  await page
    .locator('[role="menu"][aria-label="Set priority"]')
    .getByRole("menuitem", { name: "High", exact: true })
    .click();
  await row(page, "lecture-09.mp4").getByText("High", { exact: true }).waitFor();
  assert.match(await row(page, "lecture-09.mp4").innerText(), /#2 in line/);
  await page.close();
});

test("the table works from the keyboard", async () => {
  const { page } = await mainWindow();
  await row(page, "lecture-09.mp4").click();
  await page.keyboard.press("ArrowDown");
  assert.equal(await row(page, "lecture-08.mp4").getAttribute("aria-selected"), "true");
  assert.equal(await row(page, "lecture-09.mp4").getAttribute("aria-selected"), "false");
  await page.keyboard.press("Shift+ArrowDown");
  assert.equal(await page.locator('[role="row"][aria-selected="true"]').count(), 2);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator('[role="row"][aria-selected="true"]').count(), 0);
  await page.keyboard.press("u");
  await page.keyboard.press("Enter");
  const progress = page.getByRole("dialog", { name: "ubuntu-26.04-desktop-amd64.iso" });
  await progress.waitFor();
  await page.keyboard.press("Escape");
  await progress.waitFor({ state: "detached" });
  await page.keyboard.press("Control+a");
  await page.waitForFunction(() => document.querySelectorAll('[role="row"][aria-selected="true"]').length > 5);
  assert.ok(await page.getByRole("toolbar").getByRole("button", { name: "Remove", exact: true }).isEnabled());
  await page.close();
});

test("removing a download that runs says its partial file goes, though the list has no bytes of it yet", async () => {
  const { page, errors } = await mainWindow("?theme=light", { clock: true });
  await page.evaluate(() => window.__fake.catchDownload());
  const dialog = page.getByRole("dialog", { name: "New download" });
  await dialog.getByRole("textbox", { name: "File name" }).fill("editor.exe");
  await dialog.getByRole("button", { name: "Download" }).click();
  const progress = page.getByRole("dialog", { name: "editor.exe" });
  await page.clock.runFor(500);
  await progress.getByText(/Downloading · \d connections/).waitFor();
  await page.keyboard.press("Escape");
  await progress.waitFor({ state: "detached" });
  await row(page, "editor.exe").click();
  await page.keyboard.press("Delete");
  const confirm = page.getByRole("alertdialog", { name: 'Remove "editor.exe"?' });
  await confirm.getByText("Unfinished parts will be deleted.", { exact: true }).waitFor();
  await page.keyboard.press("Escape");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a toolbar tip opens on the person's own move to its tool, not on focus given back when a dialog closes", async () => {
  const { page, errors } = await mainWindow("?theme=light", { clock: true });
  const clear = page.getByRole("toolbar").getByRole("button", { name: "Clear finished" });
  await clear.click();
  await page.mouse.move(0, 400); // the pointer leaves the tool
  const confirm = page.getByRole("alertdialog");
  await confirm.waitFor();
  await page.keyboard.press("Escape");
  await confirm.waitFor({ state: "detached" });
  await page.waitForFunction(() => document.activeElement?.textContent?.includes("Clear finished"));
  await page.clock.runFor(1500);
  assert.equal(await page.getByRole("tooltip").count(), 0, "no tip on focus given back");
  // Tab away and back: that is the person's move, and the tip comes.
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Tab");
  await page.clock.runFor(1500);
  await page.getByRole("tooltip").getByText("Clear finished").waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("each icon-only control of the list, the search and the grabber shows its name as its tip", async () => {
  const { page, errors } = await mainWindow("?theme=light&grabber", { clock: true });
  const tipOf = async (button) => {
    await button.hover();
    await page.clock.runFor(1000);
    const name = await button.getAttribute("aria-label");
    await page.getByRole("tooltip").filter({ hasText: name }).waitFor();
    await page.mouse.move(0, 0);
    await page.clock.runFor(100);
    return name;
  };
  const pkg = page.getByRole("row", { name: /Course videos/ }).first();
  await pkg.hover();
  const names = [
    await tipOf(pkg.getByRole("button", { name: /^(Collapse|Expand) / })),
    await tipOf(pkg.getByRole("button", { name: /^Edit package / })),
  ];
  const search = page.getByRole("searchbox", { name: "Search downloads" });
  await search.fill("lecture");
  await search.click(); // the pointer's move after the keys: tips follow the pointer again
  names.push(await tipOf(page.getByRole("button", { name: "Clear search" })));
  await page.getByRole("button", { name: "Clear search" }).click();
  await page
    .getByRole("listbox", { name: "Show" })
    .getByRole("option", { name: /Link Grabber/ })
    .click();
  const rename = page.getByRole("button", { name: /^Rename or move / }).first();
  await rename.waitFor();
  await rename.locator("xpath=ancestor::*[@role='row'][1]").hover();
  names.push(await tipOf(rename));
  assert.equal(names.length, 4);
  assert.deepEqual(errors, []);
  await page.close();
});
