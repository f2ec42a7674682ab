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
  for (const name of ["Browser", "Connections", "Folders", "Scheduler", "Archives", "Automation", "Accounts", "Remote"]) {
    await page.keyboard.press("ArrowDown");
    const panel = settingsDialog(page).getByRole("tabpanel");
    assert.equal(await settingsDialog(page).getByRole("tab", { selected: true }).innerText(), name);
    assert.doesNotMatch(await panel.innerText(), /not found/i);
  }
  await page.screenshot({ path: join(ARTIFACTS, "settings-remote.png") });
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(errors, []);
});
