// Records the page is handed, on a stand-in bridge that serves a running download and a finished
// one and lets the test send events: a record the page can't read leaves the part that shows it
// saying what failed while the window around it keeps working, and a whole record shows the part
// again; a download whose server stopped sending says which try comes and when; a package with a
// set of several that couldn't be unpacked says how many.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { open, start } from "./browser.mjs";

let env;
before(async () => (env = await start()));
after(async () => env?.close());

// Put on the page before its scripts: `window.__send(event, payload)` reaches its listeners;
// `window.__badName` makes the list hold a row without a file name.
const bridge = () => {
  const download = {
    id: "d1",
    url: "http://files.test/big.iso",
    finalUrl: null,
    referrer: null,
    pageUrl: null,
    fileName: "big.iso",
    saveDir: "/home/you/Downloads",
    tempPath: null,
    categoryId: null,
    queueId: null,
    sizeBytes: 1000000,
    downloadedBytes: 250000,
    status: "downloading",
    resumable: true,
    etag: null,
    lastModified: null,
    mimeType: null,
    userAgent: null,
    packageId: null,
    priority: 0,
    host: "files.test",
    description: "",
    maxConnections: null,
    errorCode: null,
    errorMessage: null,
    createdAt: Date.now(),
    startedAt: Date.now(),
    completedAt: null,
  };
  // A finished download of a package whose three archives were unpacked but one.
  const unpacked = {
    ...download,
    id: "d2",
    fileName: "photos.part1.rar",
    status: "complete",
    downloadedBytes: 1000000,
    packageId: "p1",
    completedAt: Date.now(),
  };
  const set = (name, status, error) => ({
    id: `a-${name}`,
    packageId: "p1",
    kind: "rar",
    name,
    firstPart: `${name}.part1.rar`,
    parts: [`${name}.part1.rar`],
    status,
    error,
    progress: status === "done" ? 1 : 0,
    extractedTo: null,
    createdAt: Date.now(),
  });
  const archives = [set("photos", "done", null), set("music", "failed", "missing_part"), set("notes", "done", null)];
  const listeners = new Map();
  window.__send = (event, payload) => [...(listeners.get(event) ?? [])].forEach((f) => f(payload));
  window.__OVIK_IPC__ = {
    async invoke(cmd) {
      const rows = () => [window.__badName ? { ...download, fileName: null } : download, unpacked];
      if (cmd === "download_list_page" || cmd === "download_list") return rows();
      if (cmd === "download_list_by_ids") return rows();
      if (cmd === "download_get") return { download, segments: [] };
      if (cmd === "archive_list") return archives;
      if (["category_list", "package_list"].includes(cmd)) return [];
      return null;
    },
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    async pickFolder() {
      return null;
    },
    async openUrl() {},
    notification: {
      permission: async () => "granted",
      request: async () => "granted",
      notify: async () => {},
    },
  };
};
const init = `(${bridge})();`;

// The writer that forgot two fields, and one whole record.
const broken = { id: "d1", downloadedBytes: 300000, sizeBytes: 1000000, speedBps: 1000, etaSecs: 700 };
const whole = {
  ...broken,
  downloadedBytes: 500000,
  connections: 2,
  segments: [{ start: 0, end: 999999, done: 500000, active: true }],
};

// Where the progress shows: the dialog of the main window, and a pop-out of its own. Each gives
// the part that holds the figures, and what else of the window must stay.
const places = [
  [
    "the progress dialog",
    "",
    async (page) => {
      await page.getByRole("row", { name: /big\.iso/ }).dblclick();
      return page.getByRole("dialog", { name: "big.iso" });
    },
    (page) => page.getByRole("toolbar", { name: "Download actions" }),
  ],
  [
    "a pop-out",
    "?window=progress&id=d1",
    async (page) => page,
    (page) => page.getByRole("heading", { name: "big.iso" }),
  ],
];

for (const [where, query, show, stays] of places)
  test(`a progress record without its segments in ${where}: it says so, the window works, the next record shows`, async () => {
    const { page } = await open(env, query, { init });
    const part = await show(page);
    await part.getByText("Downloaded").waitFor();
    await page.evaluate((p) => window.__send("download:progress", p), broken);
    await part
      .getByRole("alert")
      .getByText(/The progress couldn't be shown/)
      .waitFor();
    assert.ok(await part.getByRole("button", { name: "Pause" }).isVisible(), "the buttons stay");
    assert.ok(await stays(page).isVisible(), "the window stays");
    await page.evaluate((p) => window.__send("download:progress", p), whole);
    await part.getByText("488 KB of 977 KB (50%)").waitFor();
    assert.equal(await part.getByRole("alert").count(), 0);
    await page.close();
  });

test("a list the window can't draw leaves a window that says so and draws itself again once it can", async () => {
  const { page } = await open(env, "", { init: `window.__badName = true; ${init}` });
  const fault = page.getByRole("alert").filter({ hasText: "This window couldn't be shown" });
  await fault.waitFor();
  assert.match(await fault.innerText(), /Something went wrong while drawing it: .+\. Your downloads go on\./);
  await page.evaluate(() => (window.__badName = false));
  await fault.getByRole("button", { name: "Show it again" }).click();
  await page.getByRole("row", { name: /big\.iso/ }).waitFor();
  await page.close();
});

test("a download whose server stopped sending says which try comes and when, in its row and its dialog", async () => {
  const { page, errors } = await open(env, "", { init });
  const row = page.getByRole("row", { name: /big\.iso/ });
  await row.getByText("Downloading").waitFor();
  const retry = { attempt: 2, attempts: 6, atMs: Date.now() + 30_000, reason: "stalled" };
  await page.evaluate((p) => window.__send("download:progress", p), { ...whole, connections: 0, retry });
  await row.getByText(/^No data · retry 2 of 6 in \d+ s$/).waitFor();
  await row.dblclick();
  const dialog = page.getByRole("dialog", { name: "big.iso" });
  await dialog.getByText(/^The server stopped sending\. OVIK tries again in \d+ s \(retry 2 of 6\)\.$/).waitFor();
  // Data again: the row and the dialog go back to the download's figures.
  await page.evaluate((p) => window.__send("download:progress", p), { ...whole, retry: null });
  await row.getByText("Downloading · 2 conn.").waitFor();
  assert.equal(await dialog.getByText(/OVIK tries again/).count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a package with one of its three archives not unpacked says so, and its tooltip says why", async () => {
  const { page, errors } = await open(env, "", { init });
  const line = page.getByRole("row", { name: /photos\.part1\.rar/ }).getByText("1 of 3 couldn't be unpacked");
  await line.waitFor();
  const tip = await line.locator("xpath=ancestor-or-self::*[@title][1]").getAttribute("title");
  assert.equal(tip, "1 of 3 couldn't be unpacked\nmusic: a part is missing");
  assert.deepEqual(errors, []);
  await page.close();
});
