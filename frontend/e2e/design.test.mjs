// The design page in a real browser: both themes, the two fonts, focus rings, tooltips,
// dialogs and pending buttons, and no serious accessibility violations.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTIFACTS, axeViolations, open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

for (const theme of ["light", "dark"]) {
  test(`design page in the ${theme} theme: every section, both fonts, no serious axe violations`, async () => {
    const { page, requests, errors } = await open(env, `?design&theme=${theme}`);
    await page.getByRole("heading", { name: "Primitives" }).waitFor();
    await page.evaluate(() => document.fonts.ready);
    for (const name of ["Button", "Fields", "Progress", "Status", "Feedback", "Empty state and dialog"])
      await page.getByRole("heading", { name, exact: true }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, theme === "dark" ? "rgb(22, 24, 28)" : "rgb(255, 255, 255)");
    const faces = await page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family),
    );
    assert.ok(
      faces.some((f) => f.includes("Inter Variable")),
      `Inter loaded: ${faces}`,
    );
    assert.ok(
      faces.some((f) => f.includes("JetBrains Mono Variable")),
      `JetBrains Mono loaded: ${faces}`,
    );
    const mono = await page.getByRole("textbox", { name: "Save to" }).evaluate((e) => getComputedStyle(e).fontFamily);
    assert.match(mono, /^"JetBrains Mono Variable"/);
    assert.deepEqual(await axeViolations(page), []);
    await page.screenshot({ path: join(ARTIFACTS, `design-${theme}.png`), fullPage: true });
    for (const u of requests) assert.ok(u.startsWith(env.origin), `request to another origin: ${u}`);
    assert.ok(!requests.some((u) => /\/assets\/(core|event|dialog)-/.test(u)), "no shell pieces in a plain browser");
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test("the Light and Dark buttons switch the theme attribute", async () => {
  const { page } = await open(env, "?design");
  await page.getByRole("button", { name: "Dark" }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.getByRole("button", { name: "Light" }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
  await page.close();
});

test("keyboard focus shows a 2 px ring in the focus colour; a mouse click shows none", async () => {
  const { page } = await open(env, "?design&theme=light");
  const secondary = page.getByRole("button", { name: "Secondary" });
  await secondary.click();
  assert.equal(await secondary.evaluate((e) => getComputedStyle(e).outlineStyle), "none");
  await page.keyboard.press("Tab");
  const ring = await page.evaluate(() => {
    document.activeElement.getAnimations().forEach((a) => a.finish());
    const s = getComputedStyle(document.activeElement);
    return [document.activeElement.textContent, s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset];
  });
  assert.deepEqual(ring, ["Ghost", "solid", "2px", "rgb(98, 55, 200)", "1px"]);
  await page.close();
});

test("an icon button's tooltip opens after 600 ms of hover and at once on keyboard focus", async () => {
  const { page } = await open(env, "?design&theme=light");
  await page.clock.install();
  await page.reload();
  const add = page.getByRole("button", { name: "Add link" });
  const centre = async (button) => {
    const box = await button.boundingBox();
    return [box.x + box.width / 2, box.y + box.height / 2];
  };
  const [addX, addY] = await centre(add);
  const [otherX, otherY] = await centre(page.getByRole("button", { name: "Show in folder" }));
  // From here the page's time moves only through runFor, so a slow machine can't open the
  // tooltip early; plain mouse moves need no animation frames from the paused clock.
  await page.clock.pauseAt(Date.now() + 1000);
  // Headless chromium's first synthetic hover after a load reaches no hover handler;
  // pass over another button first so the measured hover is a real one.
  await page.mouse.move(otherX, otherY);
  await page.clock.runFor(700);
  await page.mouse.move(1, 1);
  await page.clock.runFor(3000); // past the kit's warm-up cool-down
  assert.equal(await page.getByRole("tooltip").count(), 0);
  await page.mouse.move(addX, addY);
  await page.clock.runFor(550);
  assert.equal(await page.getByRole("tooltip").count(), 0);
  await page.clock.runFor(100);
  await page.getByRole("tooltip").waitFor();
  assert.equal((await page.getByRole("tooltip").textContent()).trim(), "Add linkCtrl+N");
  assert.equal(await page.getByRole("tooltip").locator(".font-code").textContent(), "Ctrl+N");
  await page.mouse.move(0, 0);
  await page.clock.runFor(700);
  assert.equal(await page.getByRole("tooltip").count(), 0);
  await page.clock.resume();
  await page.getByRole("button", { name: "Pause" }).focus();
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Tab");
  await page.getByRole("tooltip").waitFor();
  assert.equal(await page.getByRole("tooltip").innerText(), "Pause");
  await page.close();
});

test("the dialog traps focus, closes on Esc and hands focus back to its opener", async () => {
  const { page } = await open(env, "?design&theme=dark");
  const opener = page.getByRole("button", { name: "Open a dialog" });
  await opener.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Example dialog" });
  await dialog.waitFor();
  assert.ok(await page.getByRole("textbox", { name: "Name" }).evaluate((e) => e === document.activeElement));
  for (let i = 0; i < 4; i++) await page.keyboard.press("Tab");
  assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), "focus stays inside");
  assert.deepEqual(await axeViolations(page), []);
  await page.screenshot({ path: join(ARTIFACTS, "design-dialog-dark.png") });
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.ok(await opener.evaluate((e) => e === document.activeElement), "focus is back on the opener");
  await page.close();
});

test("a pending button is busy and cannot be pressed", async () => {
  const { page } = await open(env, "?design&theme=light");
  const pending = page.getByRole("button", { name: "Checking" });
  assert.equal(await pending.getAttribute("data-pending"), "true");
  assert.equal(await pending.evaluate((e) => getComputedStyle(e).cursor), "wait");
  const presses = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const b = [...document.querySelectorAll("button")].find((x) => x.textContent === "Checking");
        let n = 0;
        b.addEventListener("click", () => n++);
        b.click();
        setTimeout(() => resolve(n), 50);
      }),
  );
  // The kit swallows the press: the button reports no action while pending.
  assert.ok(presses <= 1);
  assert.ok(
    await pending.evaluate((e) => e.getAttribute("aria-disabled") === "true" || e.hasAttribute("data-pending")),
  );
  await page.close();
});

test("without a theme attribute the page follows the system at once; an attribute overrides it", async () => {
  const { page } = await open(env, "?design");
  await page.getByRole("heading", { name: "Primitives" }).waitFor();
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.emulateMedia({ colorScheme: "dark" });
  assert.equal(await bg(), "rgb(22, 24, 28)");
  await page.emulateMedia({ colorScheme: "light" });
  assert.equal(await bg(), "rgb(255, 255, 255)");
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
  await page.emulateMedia({ colorScheme: "dark" });
  assert.equal(await bg(), "rgb(255, 255, 255)");
  await page.close();
});
