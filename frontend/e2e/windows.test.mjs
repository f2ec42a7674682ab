// The progress pop-out page and the archive password dialog, on the simulated core.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTIFACTS, open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

test("a progress pop-out page follows its download live, with its title and connections open", async () => {
  const { page, errors } = await open(env, "?window=progress&id=d-3&theme=dark");
  await page.getByRole("heading", { name: "ubuntu-26.04-desktop-amd64.iso" }).waitFor();
  await page.waitForFunction(() => /^\d+% · ubuntu-26\.04-desktop-amd64\.iso$/.test(document.title));
  assert.equal(await page.getByRole("grid", { name: "Downloads" }).count(), 0, "no main window here");
  await page.getByRole("columnheader", { name: "Range" }).waitFor();
  assert.equal(await page.getByRole("row").count(), 9, "eight connections and the header");
  await page.getByRole("button", { name: "Pause" }).click();
  await page.getByRole("button", { name: "Resume" }).waitFor();
  await page.screenshot({ path: join(ARTIFACTS, "progress-window-dark.png") });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the pop-out's connection columns read apart at the window's own size", async () => {
  const { page } = await open(env, "?window=progress&id=d-3", { viewport: { width: 460, height: 440 } });
  await page.getByRole("columnheader", { name: "Range" }).waitFor();
  // The gap between the text of each cell and the text of the next, row by row.
  const gaps = await page.evaluate(() =>
    [...document.querySelectorAll("tr")].map((tr) => {
      const edges = [...tr.children].map((cell) => {
        const r = document.createRange();
        r.selectNodeContents(cell);
        const box = r.getBoundingClientRect();
        return [box.left, box.right];
      });
      return [tr.textContent, edges.slice(1).map(([left], i) => Math.round(left - edges[i][1]))];
    }),
  );
  assert.equal(gaps.length, 9);
  for (const [row, apart] of gaps)
    assert.ok(
      apart.every((g) => g >= 12),
      `${row}: ${apart}`,
    );
  await page.close();
});

test("the password review screen opens the dialog for the locked set, which refuses an empty password", async () => {
  const { page } = await open(env, "?screen=archive-password&theme=light");
  const dialog = page.getByRole("dialog", { name: "Archive password" });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /None of your saved passwords opened Course videos\./);
  await dialog.getByRole("button", { name: "Unpack" }).click();
  await dialog.getByRole("alert").getByText("Type the password.").waitFor();
  await dialog.getByRole("textbox", { name: "Password" }).fill("wrong");
  await page.keyboard.press("Enter");
  await dialog.waitFor({ state: "detached" });
  // The wrong password comes back as locked, and the nudge says so.
  await page.getByText("The password you typed for Course videos didn't work.").waitFor();
  await page.close();
});

test("a download that finishes with its pop-out open is told there only, not by a second dialog in the main window", async () => {
  const { page, errors } = await open(env, "?theme=light");
  const row = page.getByRole("row", { name: /ubuntu-26\.04-desktop-amd64\.iso/ });
  await row.waitFor();
  const id = await row.getAttribute("data-key");
  // The pop-out is a page of its own beside the main window, as the desktop opens it.
  const popOut = await page.context().newPage();
  await popOut.goto(`${env.origin}/?window=progress&id=${encodeURIComponent(id)}`);
  await popOut.getByText("ubuntu-26.04-desktop-amd64.iso").first().waitFor();
  await page.evaluate(() => window.__fake.finish("ubuntu-26.04-desktop-amd64.iso"));
  // The pop-out tells of the finish (its own core here, the same one on the desktop); the main
  // window's row follows, and no dialog comes with it.
  await row.getByText("Finished", { exact: true }).waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.getByRole("dialog", { name: "Download finished" }).count(), 0);
  assert.deepEqual(errors, []);
  await popOut.close();
  await page.close();
});

test("an open pop-out follows the theme the main window switches to", async () => {
  const { page, errors } = await open(env, "");
  await page.getByRole("row", { name: /lecture-09\.mp4/ }).waitFor();
  const popOut = await page.context().newPage();
  await popOut.goto(`${env.origin}/?window=progress&id=d-3`);
  await popOut.getByRole("columnheader", { name: "Range" }).waitFor();
  const theme = (p) => p.evaluate(() => document.documentElement.getAttribute("data-theme"));
  assert.equal(await theme(popOut), null, "the saved theme is the system's");
  await page.getByRole("button", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByRole("button", { name: /Theme/ }).click();
  await page.getByRole("option", { name: "Dark" }).click();
  await dialog.getByRole("button", { name: "Save", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  await popOut.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
  assert.deepEqual(errors, []);
  await popOut.close();
  await page.close();
});
