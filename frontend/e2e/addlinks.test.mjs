// Links entering through the add-links dialog and through a paste anywhere in the main
// window, on the simulated core: one link is probed, a batch goes to the link grabber.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTIFACTS, axeViolations, open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

async function mainWindow(clipboard = null, theme = "light") {
  const o = await open(env, `?theme=${theme}`);
  if (clipboard !== null) {
    await o.page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.origin });
    await o.page.evaluate((t) => navigator.clipboard.writeText(t), clipboard);
  }
  await o.page.getByRole("row", { name: /lecture-09\.mp4/ }).waitFor();
  return o;
}

const addDialog = (page) => page.getByRole("dialog", { name: "Add links" });
const box = (page) => addDialog(page).getByRole("textbox", { name: "Links" });

// A paste event on the element, as the browser sends it; answers whether it was taken over.
const paste = (page, selector, text) =>
  page.evaluate(
    ([sel, t]) => {
      const data = new DataTransfer();
      data.setData("text/plain", t);
      const e = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
      document.querySelector(sel).dispatchEvent(e);
      return e.defaultPrevented;
    },
    [selector, text],
  );

test("an empty box can't be submitted; one link, trailing full stop cut, is probed into the new-download dialog", async () => {
  const { page, errors } = await mainWindow();
  await page.keyboard.press("Control+n");
  const dialog = addDialog(page);
  await dialog.waitFor();
  assert.ok(await box(page).evaluate((e) => e === document.activeElement), "the box has the focus");
  assert.match(await dialog.innerText(), /No links yet/);
  assert.ok(await dialog.getByRole("button", { name: "Continue" }).isDisabled());
  await page.keyboard.press("Control+Enter");
  await dialog.getByRole("alert").getByText("No links found. Links start with http://, https:// or ftp://").waitFor();
  await box(page).pressSequentially("x");
  assert.equal(await dialog.getByRole("alert").count(), 0, "typing clears the error");

  await box(page).fill(
    "Here: https://files.example.com/docs/handbook.pdf.\nand again https://files.example.com/docs/handbook.pdf",
  );
  assert.match(await dialog.innerText(), /1 link(?!s)/);
  assert.equal(await dialog.getByRole("textbox", { name: "Package name" }).count(), 0);
  assert.deepEqual(await axeViolations(page), []);
  await page.screenshot({ path: join(ARTIFACTS, "add-links-light.png") });
  await page.keyboard.press("Control+Enter");
  const next = page.getByRole("dialog", { name: "New download" });
  await next.waitFor();
  assert.equal(await next.getByRole("textbox", { name: "File name" }).inputValue(), "handbook.pdf");
  assert.equal(await dialog.count(), 0, "the add-links dialog closed");
  assert.deepEqual(errors, []);
  await page.close();
});

test("the new-download dialog says when a file of that name is already in the folder, and the name it will be saved as", async () => {
  const { page } = await mainWindow();
  await page.keyboard.press("Control+n");
  await box(page).fill("https://files.example.com/video/lecture-09.mp4");
  await page.keyboard.press("Control+Enter");
  const dialog = page.getByRole("dialog", { name: "New download" });
  const name = dialog.getByRole("textbox", { name: "File name" });
  await name.waitFor();
  const note =
    "A file named lecture-09.mp4 is already in this folder, so this one will be saved as lecture-09 (2).mp4.";
  await dialog.getByText(note).waitFor();
  await name.fill("lecture-10.mp4");
  await dialog.getByText(note).waitFor({ state: "detached" });
  assert.equal(await dialog.getByText(/will be saved as/).count(), 0);
  await name.fill("lecture-09.mp4");
  await dialog.getByText(note).waitFor();
  await dialog.getByRole("button", { name: "Add to list" }).click();
  await page.getByRole("row", { name: /lecture-09 \(2\)\.mp4/ }).waitFor();
  await page.close();
});

test("a refused link shows the dialog's own sentence, other failures the core's, and the text stays", async () => {
  const { page } = await mainWindow();
  await page.getByRole("button", { name: "Add links" }).first().click();
  const dialog = addDialog(page);
  for (const [link, message] of [
    ["https://files.example.com/expired/a.zip", "The server refused this link. It may have expired or need a login."],
    ["ftp://files.example.com/a.zip", "That doesn't look like a link."],
  ]) {
    await box(page).fill(link);
    await dialog.getByRole("button", { name: "Continue" }).click();
    await dialog.getByRole("alert").getByText(message, { exact: true }).waitFor();
    assert.equal(await box(page).inputValue(), link);
  }
  await page.close();
});

test("a batch with a package name goes to the link grabber; a name typed for a batch still sends one link there", async () => {
  const { page } = await mainWindow(null, "dark");
  await page.getByRole("button", { name: "Add links" }).first().click();
  const dialog = addDialog(page);
  // The capitalised repeat is the same link, as the core reads it.
  await box(page).fill(
    "https://files.example.com/s/a.rar https://files.example.com/s/b.rar, HTTPS://FILES.example.com/s/a.rar https://files.example.com/s/d.rar",
  );
  assert.match(await dialog.innerText(), /3 links · they'll be checked and grouped first/);
  await dialog.getByRole("textbox", { name: "Package name" }).fill("Season");
  assert.deepEqual(await axeViolations(page), []);
  await page.screenshot({ path: join(ARTIFACTS, "add-links-batch-dark.png") });
  await dialog.getByRole("button", { name: "Add 3 links" }).click();
  await page.getByText("3 links added to the Link Grabber.", { exact: true }).waitFor();
  assert.equal(await dialog.count(), 0);
  const grabber = page.getByRole("listbox", { name: "Show" }).getByRole("option", { name: /Link Grabber/ });
  assert.equal(await grabber.getAttribute("aria-selected"), "true", "the link grabber view is shown");

  await page.keyboard.press("Control+N");
  await box(page).fill("https://files.example.com/s/a.rar https://files.example.com/s/c.rar");
  await dialog.getByRole("textbox", { name: "Folder" }).fill("/tmp/season");
  await box(page).fill("https://files.example.com/s/a.rar");
  assert.equal(await dialog.getByRole("textbox", { name: "Folder" }).count(), 0, "the fields hide for one link");
  await dialog.getByRole("button", { name: "Continue" }).click();
  await page.getByText("Nothing new: 1 already waiting.", { exact: true }).waitFor();
  assert.equal(await page.getByRole("dialog", { name: "New download" }).count(), 0, "no probe");
  await page.close();
});

test("opening reads the clipboard: text with links fills the box trimmed, text without links leaves it empty", async () => {
  for (const [clip, want] of [
    [
      "  \n https://files.example.com/a.zip https://files.example.com/b.zip \n",
      "https://files.example.com/a.zip https://files.example.com/b.zip",
    ],
    ["no links here", ""],
  ]) {
    const { page } = await mainWindow(clip);
    await page.getByRole("button", { name: "Add links" }).first().click();
    await addDialog(page).waitFor();
    if (want) await page.waitForFunction(() => document.querySelector("textarea")?.value !== "");
    assert.equal(await box(page).inputValue(), want);
    await page.close();
  }
});

test("a paste outside fields: one link opens the dialog with the whole text, several go to the link grabber", async () => {
  const { page } = await mainWindow();
  assert.equal(await paste(page, "body", "just words"), false, "no link: pasted as usual");
  assert.equal(await paste(page, 'input[type="search"]', "https://a.example.com/1 https://a.example.com/2"), false);
  assert.equal(await addDialog(page).count(), 0);

  const one = "Notes for later:\nhttps://files.example.com/one.iso";
  assert.equal(await paste(page, "body", one), true);
  assert.equal(await box(page).inputValue(), one);
  assert.equal(
    await paste(page, "textarea", "https://a.example.com/1 https://a.example.com/2"),
    false,
    "inside a dialog",
  );
  await page.keyboard.press("Escape");
  await addDialog(page).waitFor({ state: "detached" });

  assert.equal(await paste(page, "body", "https://a.example.com/1\nhttps://a.example.com/2"), true);
  await page.getByText("2 links added to the Link Grabber.", { exact: true }).waitFor();
  assert.equal(await addDialog(page).count(), 0);
  await page.close();
});
