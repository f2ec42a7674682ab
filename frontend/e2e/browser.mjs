// Debian's chromium, headless, on a fresh profile, with nothing talking to the network;
// the built page served by our own static server on 127.0.0.1.
import { chromium } from "playwright-core";
import { mkdir, readFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { serve } from "./server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
// The production build to test: the one this folder makes, or one made elsewhere (the desktop build).
export const DIST = process.env.OVIK_FRONTEND_DIST ?? join(here, "..", "dist");
export const ARTIFACTS = join(here, "..", "..", "test-artifacts", "frontend");

export async function start() {
  // Playwright starts the browser on a fresh temporary profile of its own.
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const server = await serve(DIST);
  await mkdir(ARTIFACTS, { recursive: true });
  return {
    browser,
    origin: server.origin,
    close: async () => {
      await browser.close();
      await server.close();
    },
  };
}

/** A new page that records every request it makes and every script error. */
export async function open(env, query = "", { init, viewport = { width: 1280, height: 800 }, locale } = {}) {
  // A context per page: a fake clock installed for one test stays with that test.
  const context = await env.browser.newContext({ viewport, ...(locale ? { locale } : {}) });
  const page = await context.newPage();
  // The browser may already be going down when the last page closes.
  page.on("close", () => void context.close().catch(() => {}));
  const requests = [];
  const errors = [];
  page.on("request", (r) => requests.push(r.url()));
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  if (init) await page.addInitScript(init);
  await page.goto(`${env.origin}/${query}`);
  return { page, requests, errors };
}

const require = createRequire(import.meta.url);
let axeSource = null;

/** Serious and critical axe violations on the page as it stands. */
export async function axeViolations(page) {
  axeSource ??= await readFile(require.resolve("axe-core/axe.min.js"), "utf8");
  await page.evaluate(axeSource);
  // The widget kit's live announcer holds transient role="img" nodes whose label it
  // removes after speaking; it is not part of our page.
  const result = await page.evaluate(() =>
    window.axe.run({ exclude: [["body > div > [role=log]"]] }, { resultTypes: ["violations"] }),
  );
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}
