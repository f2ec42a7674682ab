// The Remote tab and the pairing dialog on the simulated core, and the phone's toasts in the
// main window.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTIFACTS, axeViolations, open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

async function remoteTab(query) {
  const o = await open(env, query);
  await o.page.getByRole("row", { name: /lecture-09\.mp4/ }).waitFor();
  await o.page.getByRole("button", { name: "Settings" }).click();
  const dialog = o.page.getByRole("dialog", { name: "Settings" });
  await dialog.getByRole("tab", { name: "Remote" }).click();
  await dialog.getByRole("list", { name: "Paired phones" }).waitFor();
  return { ...o, dialog };
}

for (const theme of ["light", "dark"]) {
  test(`pairing a phone shows its code as an image, then the phone listed as connected (${theme})`, async () => {
    const { page, dialog, errors } = await remoteTab(`?theme=${theme}`);
    await dialog.getByText("Ready: paired phones can reach this computer.").waitFor();
    await dialog.getByRole("button", { name: "Pair a phone" }).click();
    const pair = page.getByRole("dialog", { name: "Pair a phone" });
    const code = pair.getByRole("img", { name: "Pairing QR code" });
    await code.waitFor();
    assert.match(await code.getAttribute("src"), /^data:image\/svg\+xml;base64,/);
    assert.equal(await pair.locator("svg rect[width='8']").count(), 0, "the drawing is not part of the page");
    assert.match(
      await pair.getByRole("timer").innerText(),
      /^Works once, for [45]:\d\d more\. Waiting for your phone…$/,
    );
    assert.match(await pair.getByTitle("Pairing link").innerText(), /^https:\/\/relay\.example\.com\/#r=.+&k=.+&c=.+$/);
    await page.screenshot({ path: join(ARTIFACTS, `remote-pair-${theme}.png`) });
    assert.deepEqual(await axeViolations(page), []);

    await page.evaluate(() => window.__fake.phonePairs("Sam's phone"));
    const done = page.getByRole("dialog", { name: "Phone paired" });
    await done.getByText("can now add downloads and see their progress.").waitFor();
    await done.getByRole("button", { name: "Done" }).click();
    const row = dialog.getByRole("listitem").filter({ hasText: "Sam's phone" });
    await row.getByText("Connected now").waitFor();

    await row.getByRole("button", { name: "Remove Sam's phone" }).click();
    await row.waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
  });
}

test("switching remote control off hides the state line and disables pairing", async () => {
  const { dialog, errors } = await remoteTab("?theme=light");
  await dialog.getByText("Allow remote control from paired phones").click();
  await dialog.getByRole("button", { name: "Pair a phone" }).and(dialog.locator("[disabled]")).waitFor();
  assert.equal(await dialog.getByText("Ready: paired phones can reach this computer.").count(), 0);
  await dialog.getByText("Allow remote control from paired phones").click();
  await dialog.getByText("Ready: paired phones can reach this computer.").waitFor();
  assert.deepEqual(errors, []);
});

test("links from the phone announce themselves in the main window", async () => {
  const { page, errors } = await open(env, "?theme=light");
  await page.getByRole("row", { name: /lecture-09\.mp4/ }).waitFor();
  await page.evaluate(() => window.__fake.phoneSentLinks(2, 0));
  await page.getByText("2 links from your phone added to the Link Grabber.").waitFor();
  await page.evaluate(() => window.__fake.phoneSentLinks(1, 1));
  await page.getByText("1 download started from your phone.").waitFor();
  assert.deepEqual(errors, []);
});
