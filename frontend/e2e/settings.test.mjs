// The settings dialog on the simulated core: its tabs, what a save sends, the category
// editor, the proxy section and the site accounts.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTIFACTS, axeViolations, open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

const settingsDialog = (page) => page.getByRole("dialog", { name: "Settings" });

async function openSettings(query = "?theme=light") {
  const o = await open(env, query);
  await o.page.getByRole("row", { name: /lecture-09\.mp4/ }).waitFor();
  await o.page.getByRole("button", { name: "Settings" }).click();
  await settingsDialog(o.page).getByRole("tablist", { name: "Settings sections" }).waitFor();
  return o;
}

test("nine tabs; sections of other screens say they aren't here yet instead of failing", async () => {
  const { page, errors } = await openSettings();
  const tabs = settingsDialog(page).getByRole("tab");
  assert.deepEqual(await tabs.allInnerTexts(), [
    "General",
    "Browser",
    "Connections",
    "Folders",
    "Scheduler",
    "Archives",
    "Automation",
    "Accounts",
    "Remote",
  ]);
  await tabs.first().focus();
  for (const name of [
    "Browser",
    "Connections",
    "Folders",
    "Scheduler",
    "Archives",
    "Automation",
    "Accounts",
    "Remote",
  ]) {
    await page.keyboard.press("ArrowDown");
    const panel = settingsDialog(page).getByRole("tabpanel");
    assert.equal(await settingsDialog(page).getByRole("tab", { selected: true }).innerText(), name);
    assert.doesNotMatch(await panel.innerText(), /not found/i);
  }
  await page.screenshot({ path: join(ARTIFACTS, "settings-remote.png") });
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(errors, []);
});

const tab = (page, name) => settingsDialog(page).getByRole("tab", { name });
const save = (page) => settingsDialog(page).getByRole("button", { name: "Save", exact: true });

test("a theme choice survives tab changes and applies on save; connection checks stop the save", async () => {
  const { page, errors } = await openSettings("");
  const dialog = settingsDialog(page);
  await dialog.getByRole("button", { name: /Theme/ }).click();
  await page.getByRole("option", { name: "Dark" }).click();
  assert.equal(
    await page.evaluate(() => document.documentElement.getAttribute("data-theme")),
    null,
    "nothing applies before Save",
  );

  await tab(page, "Connections").click();
  const conns = dialog.getByRole("textbox", { name: "Connections per download" });
  await conns.fill("");
  await conns.pressSequentially("1a23");
  assert.equal(await conns.inputValue(), "12");
  for (const bad of ["0", "33", ""]) {
    await conns.fill(bad);
    await save(page).click();
    await dialog
      .getByRole("alert")
      .getByText("Connections per download must be a whole number from 1 to 32.")
      .waitFor();
  }
  await conns.fill("4");
  await dialog.getByRole("button", { name: "Add server" }).click();
  await dialog.getByRole("button", { name: "Remove server" }).waitFor();
  await dialog.getByRole("textbox", { name: "Server 1", exact: true }).fill("*.Mirror.example");
  await dialog.getByRole("textbox", { name: "Connections for server 1" }).fill("");
  assert.equal(await dialog.getByRole("textbox", { name: "Connections for server 1" }).inputValue(), "0");
  await save(page).click();
  await dialog.getByRole("alert").getByText("Connections for *.mirror.example must be between 1 and 32.").waitFor();
  await dialog.getByRole("textbox", { name: "Connections for server 1" }).fill("3");

  await tab(page, "General").click();
  assert.match(await dialog.getByRole("button", { name: /Theme/ }).innerText(), /Dark/, "the unsaved choice survives");
  await save(page).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");

  await page.getByRole("button", { name: "Settings" }).click();
  await tab(page, "Connections").click();
  assert.equal(await conns.inputValue(), "4");
  assert.equal(await dialog.getByRole("textbox", { name: "Server 1", exact: true }).inputValue(), "*.mirror.example");
  assert.deepEqual(errors, []);
});

test("a category added from Folders shows at once and brings back the dialog with its edits", async () => {
  const { page, errors } = await openSettings();
  const dialog = settingsDialog(page);
  await dialog.getByRole("button", { name: /Theme/ }).click();
  await page.getByRole("option", { name: "Light" }).click();
  await tab(page, "Folders").click();
  assert.equal(await dialog.getByRole("button", { name: "Edit General" }).count(), 1);
  await dialog.getByRole("button", { name: "Edit General" }).click();
  const editor = page.getByRole("dialog", { name: "Edit General" });
  await editor.waitFor();
  assert.equal(await editor.getByRole("button", { name: "Delete" }).count(), 0, "a built-in category has no Delete");
  await editor.getByRole("button", { name: "Cancel" }).click();

  await dialog.getByRole("button", { name: "Add category" }).click();
  const add = page.getByRole("dialog", { name: "New category" });
  await add.getByRole("textbox", { name: "Name" }).fill("Books");
  await add.getByRole("textbox", { name: "File types" }).fill(".EPUB, mobi");
  await add.getByRole("button", { name: "Save" }).click();
  await add.getByRole("alert").getByText("Choose a folder for this category.").waitFor();
  await add.getByRole("textbox", { name: "Folder" }).fill("/home/you/Books");
  await page.keyboard.press("Enter");
  await add.waitFor({ state: "detached" });
  assert.equal(await dialog.getByRole("tab", { selected: true }).innerText(), "Folders");
  await dialog.getByText("epub mobi").waitFor();
  await tab(page, "General").click();
  assert.match(await dialog.getByRole("button", { name: /Theme/ }).innerText(), /Light/);
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await page.getByText("Books", { exact: true }).first().waitFor(); // the sidebar takes the new list
  assert.deepEqual(errors, []);
});

test("the proxy section saves on its own and tests only what is saved", async () => {
  const { page, errors } = await openSettings();
  const dialog = settingsDialog(page);
  await tab(page, "Connections").click();
  const saveProxy = dialog.getByRole("button", { name: "Save proxy" });
  const testButton = dialog.getByRole("button", { name: "Test" });
  await saveProxy.waitFor();
  assert.ok(await saveProxy.isDisabled());
  assert.ok(!(await testButton.isDisabled()));
  await dialog.getByRole("button", { name: /Connect/ }).click();
  await page.getByRole("option", { name: "This proxy" }).click();
  assert.ok(!(await saveProxy.isDisabled()));
  assert.ok(await testButton.isDisabled());
  // Which save keeps the proxy, and why the test waits, is said while the edits are unsaved.
  const unsaved = dialog.getByText(
    `These proxy changes aren't saved yet. "Save proxy" saves them (the dialog's "Save" doesn't); then "Test" tries them.`,
  );
  await unsaved.waitFor();
  assert.ok(await dialog.getByLabel("Password").isDisabled(), "no password without a user name");
  await dialog.getByRole("textbox", { name: "Address" }).fill("127.0.0.1:3128");
  await dialog.getByRole("textbox", { name: "User name (optional)" }).fill("amy");
  await dialog.getByLabel("Password").fill("pw");
  await dialog.getByRole("textbox", { name: "Skip the proxy for" }).fill("localhost, 127.0.0.1; *.lan");
  await saveProxy.click();
  await dialog
    .getByText("Proxy saved. New downloads and checks use it; running downloads switch when they resume.")
    .waitFor();
  assert.equal(await unsaved.count(), 0);
  assert.equal(await dialog.getByRole("textbox", { name: "Address" }).inputValue(), "http://127.0.0.1:3128");
  assert.equal(
    await dialog.getByRole("textbox", { name: "Skip the proxy for" }).inputValue(),
    "localhost 127.0.0.1 *.lan",
  );
  assert.equal(await dialog.getByLabel("Password").getAttribute("placeholder"), "Saved, type to change");
  await testButton.click();
  await dialog.getByText(/^Works: .* answered 200\.$/).waitFor();
  // An unsaved edit is dropped when the tab is left.
  await dialog.getByRole("textbox", { name: "Address" }).fill("10.0.0.1:9");
  await tab(page, "General").click();
  await tab(page, "Connections").click();
  assert.equal(await dialog.getByRole("textbox", { name: "Address" }).inputValue(), "http://127.0.0.1:3128");
  assert.deepEqual(errors, []);
});

test("site accounts: add, check, edit with the saved secret kept, switch off and delete", async () => {
  const { page, errors } = await openSettings("?theme=light&tab=accounts");
  const dialog = settingsDialog(page);
  await dialog.getByRole("button", { name: "Add account" }).click();
  const add = page.getByRole("dialog", { name: "Add an account" });
  await add.getByRole("textbox", { name: "Site" }).fill("HTTPS://*.Vault.Example.com:8443/login");
  await add.getByRole("textbox", { name: "User name" }).fill("sam");
  await add.getByLabel("Password", { exact: true }).fill("pw");
  await add.getByRole("button", { name: "Save" }).click();
  await add.waitFor({ state: "detached" });
  const row = dialog.getByRole("listitem").filter({ hasText: "vault.example.com" });
  await row.getByText("Checking").waitFor();
  await row.getByText("Works").waitFor();

  await row.getByRole("button", { name: "Edit the vault.example.com account" }).click();
  const edit = page.getByRole("dialog", { name: "Edit vault.example.com" });
  assert.equal(
    await edit.getByLabel("Password", { exact: true }).getAttribute("placeholder"),
    "Leave empty to keep the saved one",
  );
  await edit.getByRole("button", { name: /How it logs in/ }).click();
  await page.getByRole("option", { name: "Cookies from the browser" }).click();
  assert.equal(await edit.getByRole("textbox", { name: "Cookies" }).getAttribute("placeholder"), "session=…; token=…");
  assert.equal(await edit.getByLabel("Password", { exact: true }).count(), 0);
  await edit.getByRole("button", { name: "Cancel" }).click();

  const use = row.getByRole("checkbox", { name: "Use the vault.example.com account" });
  await use.click({ force: true });
  await page.waitForFunction(() => true);
  assert.equal(await use.isChecked(), false);
  await row.getByRole("button", { name: "Delete the vault.example.com account" }).click();
  await row.waitFor({ state: "detached" });
  await page.screenshot({ path: join(ARTIFACTS, "settings-accounts.png") });
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(errors, []);
});

for (const size of [
  { width: 760, height: 480 },
  { width: 1100, height: 680 },
])
  test(`at ${size.width}x${size.height} the proxy's unsaved note, Save proxy and Test stay in view and cover no field`, async () => {
    const o = await open(env, "?theme=light", { viewport: size });
    const { page, errors } = o;
    await page.getByRole("row", { name: /lecture-09\.mp4/ }).waitFor();
    await page.getByRole("button", { name: "Settings" }).click();
    const dialog = settingsDialog(page);
    await tab(page, "Connections").click();
    await dialog.getByRole("button", { name: /Connect/ }).click();
    await page.getByRole("option", { name: "This proxy" }).click();
    await dialog.getByRole("textbox", { name: "Address" }).fill("127.0.0.1:3128");
    const note = dialog.getByText(/^These proxy changes aren't saved yet\./);
    const bar = [
      note,
      dialog.getByRole("button", { name: "Save proxy" }),
      dialog.getByRole("button", { name: "Test" }),
    ];
    // Scrolled to the top, to each field of the tab in turn and to the end: the note and the
    // buttons are whole in the window and no part of them lies over a field.
    const fields = dialog.getByRole("tabpanel").locator("input, textarea, button");
    const stops = [null, ...(await fields.all()), "end"];
    for (const stop of stops) {
      if (stop === "end")
        await dialog.getByRole("tabpanel").evaluate((el) => el.closest(".overflow-auto")?.scrollBy(0, 1e6));
      else if (stop) await stop.scrollIntoViewIfNeeded();
      const boxes = await Promise.all(bar.map((b) => b.boundingBox()));
      for (const b of boxes)
        assert.ok(b.y >= 0 && b.y + b.height <= size.height && b.x >= 0 && b.x + b.width <= size.width, "in view");
      // Only what shows of a field counts: the part scrolled past the body's edge is hidden.
      const covered = await fields.evaluateAll((els, boxes) => {
        const out = [];
        for (const e of els) {
          const v = e.closest(".overflow-auto").getBoundingClientRect();
          const r = e.getBoundingClientRect();
          const [top, bottom] = [Math.max(r.top, v.top), Math.min(r.bottom, v.bottom)];
          if (bottom <= top) continue;
          if (boxes.some((b) => r.left < b.x + b.width && b.x < r.right && top < b.y + b.height && b.y < bottom))
            out.push(e.getAttribute("aria-label") || e.id || e.textContent.slice(0, 30));
        }
        return out;
      }, boxes);
      assert.deepEqual(covered, [], "a field under the note or the buttons");
    }
    await page.screenshot({ path: join(ARTIFACTS, `settings-proxy-${size.width}.png`) });
    assert.deepEqual(errors, []);
  });
