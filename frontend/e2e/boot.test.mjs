// Which road the page takes: the simulated core in a plain browser, the shell's pieces
// inside the desktop, and unknown paths answered with the page itself.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

const loaded = (requests, stem) => requests.some((u) => new RegExp(`/assets/${stem}-[\\w-]{8}\\.js$`).test(u));

test("a plain browser runs on the simulated core and its sample downloads tick", async () => {
  const { page, requests, errors } = await open(env, "deep/link?theme=light");
  await page.clock.install();
  await page.reload();
  const bar = page.getByRole("progressbar", { name: "conference-keynote-2026.mp4 progress" }).first();
  await bar.waitFor();
  await page.clock.runFor(500);
  const first = Number(await bar.getAttribute("aria-valuenow"));
  await page.clock.runFor(2000);
  const later = Number(await bar.getAttribute("aria-valuenow"));
  assert.ok(later > first, `progress moves: ${first} -> ${later}`);
  assert.ok(loaded(requests, "fakeApi"));
  for (const stem of ["core", "event", "dialog", "opener", "notification"]) assert.ok(!loaded(requests, stem), stem);
  for (const u of requests) assert.ok(u.startsWith(env.origin), `request to another origin: ${u}`);
  assert.deepEqual(errors, []);
  await page.close();
});

test("inside the desktop the page loads the shell's pieces and never the simulated core", async () => {
  const init = await readFile(fileURLToPath(new URL("./desktop-bridge.js", import.meta.url)), "utf8");
  const { page, requests, errors } = await open(env, "", { init });
  await page.waitForFunction(() => window.__OVIK_IPC__.calls.some(([c]) => c === "download_list_page"));
  await page.waitForFunction(() => window.__OVIK_IPC__.calls.some(([c]) => c === "category_list"));
  for (const stem of ["core", "event", "dialog"]) assert.ok(loaded(requests, stem), stem);
  assert.ok(!loaded(requests, "fakeApi"));
  assert.ok(!loaded(requests, "DesignPage"));
  const calls = await page.evaluate(() => window.__OVIK_IPC__.calls);
  // A command without arguments goes out with its name alone.
  assert.deepEqual(
    calls.find(([c]) => c === "category_list"),
    ["category_list", 0],
  );
  assert.deepEqual(errors, []);
  await page.close();
});
