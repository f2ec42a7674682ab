// The main window at scale beside a small list, on the production build served by the front
// end's own static server, with the simulated core seeded with N downloads (R running) and
// with its own 10 alone, the two in turn within each run: first render, a sort, search
// keystrokes, frames per second while progress ticks, and page memory; medians of the runs,
// and the large list's figures against the small one's. Debian's chromium, headless.
//
//   cd frontend && npm run build && node ../bench/frontend/main_window.mjs [N] [running] [runs]
import { createRequire } from "node:module";
import { loadavg } from "node:os";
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
// The simulated core's own 10 downloads, none seeded.
const BASELINE = 0;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Time from an action to the frame after it: the action runs, React renders (discrete
// events render at once), then one animation frame and a task.
const FRAME = "new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))";
// Until the first such frame in which the grid shows its result: a grid still bringing its
// rows up to date (a search being applied) marks itself aria-busy.
const SETTLED = `(async () => {
  for (let i = 0; i < 600; i++) {
    await ${FRAME};
    if (document.querySelector("[role=grid]")?.getAttribute("aria-busy") !== "true") return;
  }
})()`;

async function once(browser, origin, N, RUNNING) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 680 }, locale: "en-US" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // The moment the first row of the seeded list is in the page, from the start of navigation.
  // The list's arrival: the simulated core marks the moment it hands over its copy of the list.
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
  const firstRender = await page.evaluate(
    (n) => window.__firstPaint - (performance.getEntriesByName("fake:list").find((m) => m.detail >= n)?.startTime ?? NaN),
    N,
  );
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
      await ${SETTLED};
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
      await ${SETTLED};
      out.push(performance.now() - t0);
    }
    for (const text of ["report-00", "report-0", ""]) {
      set.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await ${SETTLED};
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
// DIST names another production build (an earlier one, to compare).
const server = await serve(process.env.DIST ?? join(frontend, "dist"));
const LABELS = {
  firstRender: "first render (ms, list in the page to the frame with its rows)",
  load: "page load (ms, navigation to that frame)",
  mount: "table mounted (ms, Link Grabber to \"All\")",
  sort: "sort by size (ms)",
  sortName: "sort by name (ms)",
  key: "search keystroke, median (ms)",
  firstKey: "search keystroke, first (ms)",
  worstKey: "search keystroke, worst (ms)",
  scroll: "scroll jump, median (ms)",
  worstScroll: "scroll jump, worst (ms)",
  fps: "while progress ticks (frames/s)",
  worstFrame: "longest frame while ticking (ms)",
  heapMB: "JS heap after GC (MB used)",
  nodes: "DOM nodes",
  rowsInPage: "rows in the page",
};
try {
  const sizes = [
    [BASELINE, 0],
    [N, RUNNING],
  ];
  const runs = new Map(sizes.map(([n]) => [n, []]));
  const load = [];
  for (let i = 0; i < RUNS; i++)
    for (const [n, r] of sizes) {
      load.push(loadavg()[0]);
      runs.get(n).push(await once(browser, server.origin, n, r));
    }
  const med = (n, k) => median(runs.get(n).map((r) => r[k]));
  console.log(
    `main window, ${N} downloads (${RUNNING} running) beside 10, median of ${RUNS} runs, ` +
      `load average ${Math.min(...load).toFixed(1)}-${Math.max(...load).toFixed(1)}`,
  );
  for (const [k, label] of Object.entries(LABELS)) {
    const big = med(N, k);
    const small = med(BASELINE, k);
    console.log(`  ${label.padEnd(64)} ${big.toFixed(1).padStart(9)}   (10: ${small.toFixed(1).padStart(7)})  ${(big / small).toFixed(2)}x`);
  }
  const errors = [...runs.values()].flat().reduce((s, r) => s + r.errors, 0);
  console.log(`  page errors ${errors}`);
} finally {
  await browser.close();
  await server.close();
}
