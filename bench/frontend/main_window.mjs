// The main window at scale, on the production build served by the front end's own static
// server, with the simulated core seeded with N downloads (R running): first render, a sort,
// search keystrokes, frames per second while progress ticks, and page memory; medians of
// the runs. Debian's chromium, headless.
//
//   cd frontend && npm run build && node ../bench/frontend/main_window.mjs [N] [running] [runs]
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, "..", "..", "frontend");
const { chromium } = createRequire(join(frontend, "package.json"))("playwright-core");
const { serve } = await import(join(frontend, "e2e", "server.mjs"));

const N = Number(process.argv[2] ?? 10000);
const RUNNING = Number(process.argv[3] ?? 20);
const RUNS = Number(process.argv[4] ?? 3);
const TICK_SECONDS = 5;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Time from an action to the frame after it: the action runs, React renders (discrete
// events render at once), then one animation frame and a task.
const FRAME = "new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))";

async function once(browser, origin) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 680 }, locale: "en-US" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // The moment the first row of the seeded list is in the page, from the start of navigation.
  // The list's arrival: the simulated core hands over a structured clone of the whole list.
  await page.addInitScript((n) => {
    const clone = window.structuredClone;
    window.structuredClone = (v, o) => {
      const r = clone(v, o);
      if (window.__listAt === undefined && Array.isArray(r) && r.length >= n) window.__listAt = performance.now();
      return r;
    };
  }, N);
  await page.addInitScript(() => {
    new MutationObserver((_, mo) => {
      if (document.querySelector("[role=row][data-key]")) {
        window.__firstRow = performance.now();
        requestAnimationFrame(() => (window.__firstPaint = performance.now()));
        mo.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(`${origin}/?theme=light&nocomplete&seed=${N}&running=${RUNNING}`);
  await page.waitForFunction(() => window.__firstPaint !== undefined, null, { timeout: 600_000 });
  const load = await page.evaluate(() => window.__firstPaint);
  const firstRender = await page.evaluate(() => window.__firstPaint - window.__listAt);
  // Let the running downloads start and the list settle.
  await page.waitForTimeout(1500);

  // The table mounted afresh over the whole list: from the Link Grabber back to "All".
  const option = (name) => `[...document.querySelectorAll("[role=option]")].find((e) => e.textContent.startsWith("${name}"))`;
  const mount = await page.evaluate(`(async () => {
    ${option("Link Grabber")}.click();
    await ${FRAME};
    const t0 = performance.now();
    ${option("All")}.click();
    await ${FRAME};
    if (!document.querySelector("[role=row][data-key]")) throw new Error("no rows");
    return performance.now() - t0;
  })()`);

  const sortBy = (title) =>
    page.evaluate(`(async () => {
      const h = [...document.querySelectorAll("[role=columnheader]")].find((e) => e.textContent.startsWith("${title}"));
      const t0 = performance.now();
      h.click();
      await ${FRAME};
      return performance.now() - t0;
    })()`);
  const sort = await sortBy("Size");
  const sortName = await sortBy("File name");

  const keys = await page.evaluate(`(async () => {
    const input = document.querySelector("input[type=search]");
    input.focus();
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    const out = [];
    for (const text of ["r", "re", "rep", "repo", "repor", "report", "report-", "report-0", "report-00", "report-000"]) {
      const t0 = performance.now();
      set.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await ${FRAME};
      out.push(performance.now() - t0);
    }
    for (const text of ["report-00", "report-0", ""]) {
      set.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await ${FRAME};
    }
    return out;
  })()`);

  const ticks = await page.evaluate(`(async () => {
    let frames = 0, worst = 0, last = performance.now();
    const t0 = last;
    await new Promise((done) => {
      const step = (t) => {
        frames++;
        worst = Math.max(worst, t - last);
        last = t;
        if (t - t0 < ${TICK_SECONDS * 1000}) requestAnimationFrame(step);
        else done();
      };
      requestAnimationFrame(step);
    });
    return { fps: frames / ((last - t0) / 1000), worst };
  })()`);

  // Scrolling through the whole list in 40 jumps: each jump to the frame that shows rows.
  const scroll = await page.evaluate(`(async () => {
    const grid = document.querySelector("[role=grid]");
    const out = [];
    for (let i = 1; i <= 40; i++) {
      const t0 = performance.now();
      grid.scrollTop = (grid.scrollHeight - grid.clientHeight) * (i / 40);
      // Until a row shows where the list now stands, frame by frame.
      const r = grid.getBoundingClientRect();
      let frames = 0;
      for (;;) {
        await ${FRAME};
        const hit = document.elementFromPoint(r.left + 50, r.top + 40)?.closest("[role=row][data-key]");
        if (hit) break;
        if (++frames > 60) throw new Error("no row in view a second after a scroll");
      }
      out.push(performance.now() - t0);
    }
    return out;
  })()`);

  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("Performance.enable");
  const { metrics } = await cdp.send("Performance.getMetrics");
  const metric = (name) => metrics.find((m) => m.name === name)?.value ?? NaN;
  const rowsInPage = await page.locator("[role=row][data-key]").count();
  await context.close();
  return {
    load,
    firstRender,
    mount,
    sort,
    sortName,
    firstKey: keys[0],
    key: median(keys),
    worstKey: Math.max(...keys),
    scroll: median(scroll),
    worstScroll: Math.max(...scroll),
    fps: ticks.fps,
    worstFrame: ticks.worst,
    heapMB: metric("JSHeapUsedSize") / 1048576,
    heapTotalMB: metric("JSHeapTotalSize") / 1048576,
    nodes: metric("Nodes"),
    rowsInPage,
    errors: errors.length,
  };
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"],
});
const server = await serve(join(frontend, "dist"));
try {
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(await once(browser, server.origin));
  const fmt = (k, digits = 1) => median(runs.map((r) => r[k])).toFixed(digits);
  console.log(`main window, ${N} downloads, ${RUNNING} running, median of ${RUNS} runs`);
  console.log(`  first render            ${fmt("firstRender")} ms from the list's arrival to the frame with its rows`);
  console.log(`  page load               ${fmt("load", 0)} ms from navigation start to that frame`);
  console.log(`  table mounted           ${fmt("mount")} ms (Link Grabber to "All")`);
  console.log(`  sort by size            ${fmt("sort")} ms`);
  console.log(`  sort by name            ${fmt("sortName")} ms`);
  console.log(`  search keystroke        ${fmt("key")} ms median, first ${fmt("firstKey")} ms, worst ${fmt("worstKey")} ms`);
  console.log(`  scroll jump             ${fmt("scroll")} ms median, worst ${fmt("worstScroll")} ms (40 jumps top to bottom)`);
  console.log(`  while progress ticks    ${fmt("fps")} frames/s, longest frame ${fmt("worstFrame")} ms`);
  console.log(`  JS heap after GC        ${fmt("heapMB")} MB used, ${fmt("heapTotalMB")} MB total`);
  console.log(`  DOM nodes               ${fmt("nodes", 0)}, rows in the page ${fmt("rowsInPage", 0)}`);
  console.log(`  page errors             ${runs.reduce((s, r) => s + r.errors, 0)}`);
} finally {
  await browser.close();
  await server.close();
}
