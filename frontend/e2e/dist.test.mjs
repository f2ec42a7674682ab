// The build output as the desktop program embeds it: one page without inline script,
// hashed assets, the two font families as woff2 files, nothing from another origin.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile, readdir } from "node:fs/promises";
import { join } from "node:path";
import { DIST } from "./browser.mjs";

const assets = await readdir(join(DIST, "assets"));
const html = await readFile(join(DIST, "index.html"), "utf8");

test("the page holds one module script and one style sheet, both by hashed name, and no inline script", () => {
  const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  assert.equal(scripts.length, 1);
  assert.match(scripts[0], /type="module"/);
  assert.match(scripts[0], /crossorigin/);
  assert.match(scripts[0], /src="\/assets\/index-[\w-]{8}\.js"/);
  assert.doesNotMatch(html, /<script\b[^>]*>\s*[^<\s]/, "a script element with inline content");
  assert.doesNotMatch(html, /\son[a-z]+=/i, "an inline event handler");
  const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)].map((m) => m[0]);
  assert.equal(sheets.length, 1);
  assert.match(sheets[0], /href="\/assets\/index-[\w-]{8}\.css"/);
  assert.match(html, /<html lang="en">/);
  assert.match(html, /<div id="root"><\/div>/);
});

test("assets: eight scripts with their maps, one style sheet and thirteen font subsets", () => {
  const js = assets.filter((f) => f.endsWith(".js"));
  const stems = js.map((f) => f.replace(/-[\w-]{8}\.js$/, "")).sort();
  assert.deepEqual(stems, ["DesignPage", "core", "dialog", "event", "fakeApi", "index", "notification", "opener"]);
  for (const f of js) assert.ok(assets.includes(`${f}.map`), `${f} has a source map`);
  assert.equal(assets.filter((f) => f.endsWith(".css")).length, 1);
  const fonts = assets.filter((f) => f.endsWith(".woff2"));
  assert.equal(fonts.length, 13);
  for (const f of fonts) assert.match(f, /^(inter|jetbrains-mono)-[a-z-]+-wght-normal-[\w-]{8}\.woff2$/);
  assert.equal(fonts.filter((f) => f.startsWith("inter-")).length, 7);
});

test("the simulated core stays in its own piece: the main script carries none of its sample data", async () => {
  const read = async (stem) => {
    const file = assets.find((f) => f.startsWith(`${stem}-`) && f.endsWith(".js"));
    assert.ok(file, `a script of its own for ${stem}`);
    return readFile(join(DIST, "assets", file), "utf8");
  };
  const [main, fake] = await Promise.all([read("index"), read("fakeApi")]);
  for (const sample of ["editor-setup-4.2.exe", "course.example.edu", "dataset-2026-q4.zip"]) {
    assert.ok(fake.includes(sample), `the simulated core holds ${sample}`);
    assert.ok(!main.includes(sample), `the main script holds ${sample}`);
  }
});

test("nothing refers to another origin or embeds fonts as data", async () => {
  const css = await readFile(
    join(
      DIST,
      "assets",
      assets.find((f) => f.endsWith(".css")),
    ),
    "utf8",
  );
  assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//);
  assert.doesNotMatch(css, /url\((["']?)(https?:)?\/\//);
  assert.doesNotMatch(css, /url\((["']?)data:font/);
  assert.doesNotMatch(css, /@import/);
  const fontUrls = [...css.matchAll(/url\(([^)]+)\)/g)].map((m) => m[1]);
  assert.ok(fontUrls.length >= 13);
  for (const u of fontUrls) assert.match(u, /^\/assets\/[\w.-]+\.woff2$/);
});
