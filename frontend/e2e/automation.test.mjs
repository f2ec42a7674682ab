// The Automation tab on the simulated core: rules, filters and views with the rule editor and
// its tester, and the watched folders.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTIFACTS, axeViolations, open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

async function automation(theme = "light") {
  const o = await open(env, `?theme=${theme}&screen=settings&tab=automation`);
  await o.page.getByRole("heading", { name: "Folder watch" }).waitFor();
  return o;
}

for (const theme of ["light", "dark"]) {
  test(`the Automation tab in the ${theme} theme: four sections in order, no serious axe violations`, async () => {
    const { page, errors } = await automation(theme);
    const headings = await page.getByRole("tabpanel").getByRole("heading", { level: 3 }).allInnerTexts();
    assert.deepEqual(headings, ["Rules", "Filters", "Views", "Folder watch"]);
    const rules = page.getByRole("region", { name: "Rules" });
    assert.match(
      await rules.innerText(),
      /When file name matches \*S\?\?E\?\?\* → package "\{base\}", folder .*\\Video\\Series, high priority/,
    );
    assert.equal(await rules.getByRole("button", { name: "Move up" }).isDisabled(), true);
    assert.equal(
      await page.getByRole("region", { name: "Filters" }).getByRole("button", { name: "Move up" }).count(),
      0,
    );
    assert.match(await page.getByRole("region", { name: "Folder watch" }).innerText(), /OVIK inbox/);
    assert.deepEqual(await axeViolations(page), []);
    await page.screenshot({ path: join(ARTIFACTS, `automation-${theme}.png`), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test("the rule editor: size operators, the tester's lines and hint, and a saved filter in its list", async () => {
  const { page, errors } = await automation();
  await page.getByRole("button", { name: "Add filter" }).click();
  const editor = page.getByRole("dialog", { name: "New filter" });
  await editor.waitFor();
  assert.equal(await editor.getByRole("button", { name: "Remove condition" }).isDisabled(), true);

  const pick = async (label, option) => {
    await editor.getByRole("button", { name: new RegExp(`${label}$`) }).click();
    await page.getByRole("option", { name: option, exact: true }).click();
  };
  await pick("Field", "Size");
  assert.match(await editor.getByRole("button", { name: /Compare$/ }).innerText(), /more than/);
  await pick("Field", "File name");
  assert.match(await editor.getByRole("button", { name: /Compare$/ }).innerText(), /matches \(\* and \?\)/);
  await editor.getByRole("textbox", { name: "Value 1" }).fill("*.jpg");
  await editor.getByRole("button", { name: "Add condition" }).click();
  await pick("Field 2", "Size");
  await editor.getByRole("textbox", { name: "Value 2" }).fill("50 KB");

  await editor.getByRole("textbox", { name: "Sample link" }).fill("https://cdn.example.com/thumb.jpg");
  await editor.getByRole("button", { name: "Test", exact: true }).click();
  const result = editor.getByRole("status");
  await result.waitFor();
  assert.match(await result.innerText(), /File name matches \(\* and \?\) \*\.jpg/);
  assert.match(await result.innerText(), /Add a size to test the size condition\./);
  await editor.getByRole("textbox", { name: "Sample link" }).fill("https://cdn.example.com/other.jpg");
  assert.equal(await result.count(), 0);

  await editor.getByRole("textbox", { name: "Name" }).fill("  Thumbnails ");
  await editor.getByRole("button", { name: "Save" }).click();
  await editor.waitFor({ state: "detached" });
  const filters = page.getByRole("region", { name: "Filters" });
  assert.match(await filters.innerText(), /Thumbnails\s+When file name matches \*\.jpg and size more than 50 KB/);
  assert.deepEqual(errors, []);
  await page.close();
});
