// Times of day follow one clock on every screen: the locale's own, or the one the desktop
// application names from the system's time settings ("clock=12" or "clock=24").
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

for (const [locale, clock, twelve] of [
  ["en-US", "", true],
  ["en-GB", "", false],
  ["en-US", "&clock=24", false],
  ["en-GB", "&clock=12", true],
]) {
  test(`${locale}${clock}: the list and the scheduler write times on the ${twelve ? "12" : "24"}-hour clock`, async () => {
    const { page, errors } = await open(env, `?theme=light${clock}`, { locale });
    const half = twelve ? / [ap]m$/i : /\d$/;
    const row = page.getByRole("row", { name: /lecture-09\.mp4/ });
    const added = (await row.innerText()).match(/(?:Today|Yesterday) (\d{2}:\d{2}(?: [ap]m)?)\s*$/i);
    assert.ok(added, await row.innerText());
    assert.match(added[1], half);

    await page.getByRole("button", { name: "Settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.getByRole("tab", { name: "Scheduler" }).click();
    const startAt = dialog.getByRole("group", { name: "Start at" });
    const fields = (await startAt.getByRole("spinbutton").allInnerTexts()).map((t) => t.toUpperCase());
    assert.deepEqual(fields, twelve ? ["02", "00", "AM"] : ["02", "00"]);

    await dialog.getByText("Start the queue by itself at a set time").click();
    const next = async () => (await dialog.getByText(/^Next start: /).innerText()).replace(/[\u200e\u202f]/g, " ");
    assert.match(await next(), twelve ? /^Next start: \w+,? 02:00 AM\.$/i : /^Next start: \w+,? 02:00\.$/);

    // A time typed on that clock is saved as it reads: 2:45 in the afternoon.
    await startAt.getByRole("spinbutton").first().click();
    await page.keyboard.type(twelve ? "0245p" : "1445");
    await page.keyboard.press("Enter");
    await dialog.getByText(twelve ? /^Next start: \w+,? 02:45\sPM\.$/i : /^Next start: \w+,? 14:45\.$/).waitFor();
    assert.deepEqual(
      (await startAt.getByRole("spinbutton").allInnerTexts()).map((t) => t.toUpperCase()),
      twelve ? ["02", "45", "PM"] : ["14", "45"],
    );
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test("an empty Stop at on the 12-hour clock shows dashes only, no half of the day", async () => {
  const { page, errors } = await open(env, "?theme=light&clock=12", { locale: "en-US" });
  await page.getByRole("row", { name: /lecture-09\.mp4/ }).waitFor();
  await page.getByRole("button", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByRole("tab", { name: "Scheduler" }).click();
  const stopAt = dialog.getByRole("group", { name: "Stop at (optional)" });
  const text = (await stopAt.getByRole("spinbutton").allInnerTexts()).join(" ");
  assert.doesNotMatch(text, /[AP]M/i);
  assert.equal(await stopAt.getByRole("spinbutton").count(), 3, "the half of the day can still be typed");
  assert.deepEqual(errors, []);
  await page.close();
});
