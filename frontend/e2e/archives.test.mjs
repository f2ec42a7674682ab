// The saved archive passwords on the settings dialog's Archives tab, on the simulated core.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTIFACTS, axeViolations, open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

async function archivesTab(query) {
  const o = await open(env, query);
  await o.page.getByRole("row", { name: /lecture-09\.mp4/ }).waitFor();
  await o.page.getByRole("button", { name: "Settings" }).click();
  const dialog = o.page.getByRole("dialog", { name: "Settings" });
  await dialog.getByRole("tab", { name: "Archives" }).click();
  await dialog.getByRole("list", { name: "Saved passwords" }).waitFor();
  return { ...o, dialog };
}

for (const theme of ["light", "dark"]) {
  test(`saved passwords are masked, shown one by one, added and removed (${theme})`, async () => {
    const { page, dialog, errors } = await archivesTab(`?theme=${theme}`);
    const rows = dialog.getByRole("listitem");
    assert.deepEqual(
      await rows.allInnerTexts(),
      ["••••••\nworked 4×", "••••••••••••••••\nworked 1×"].map((t) => t),
    );
    // Two shown at once; hiding one brings its bullets back.
    await rows.nth(0).getByRole("button", { name: "Show" }).click();
    await rows.nth(1).getByRole("button", { name: "Show" }).click();
    await rows.nth(1).getByText("www.forum.example.com").waitFor();
    assert.match(await rows.nth(0).innerText(), /s3cret/);
    await rows.nth(0).getByRole("button", { name: "Hide" }).click();
    assert.match(await rows.nth(0).innerText(), /^••••••/);
    if (theme === "light") {
      // A duplicate shows the core's sentence and empties the box; a new one is added last.
      const box = dialog.getByRole("textbox", { name: "New password" });
      assert.equal(await dialog.getByRole("button", { name: "Add" }).isDisabled(), true);
      await box.fill("s3cret");
      await box.press("Enter");
      await dialog.getByText("That password is already in the list.").waitFor();
      assert.equal(await box.inputValue(), "");
      await box.fill("abc");
      await dialog.getByRole("button", { name: "Add" }).click();
      await rows.nth(2).getByText("not used yet").waitFor();
      assert.match(await rows.nth(2).innerText(), /^•••\n/);
      for (let i = 0; i < 3; i++) await rows.first().getByRole("button", { name: "Remove" }).click();
      await dialog.getByText("No saved passwords yet.").waitFor();
    }
    await page.screenshot({ path: join(ARTIFACTS, `settings-archives-${theme}.png`) });
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(errors, []);
  });
}
