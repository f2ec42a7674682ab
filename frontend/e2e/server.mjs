// A tiny static server for the built page, answering like the desktop shell does: every
// unknown path gets the page, and HTML carries the content-security policy with the
// hashes of our script files.
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { readFile, readdir } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".map": "application/json",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

export const POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";

export async function scriptHashes(dist) {
  const files = (await readdir(join(dist, "assets"))).filter((f) => f.endsWith(".js"));
  return Promise.all(
    files.map(
      async (f) =>
        `'sha256-${createHash("sha256")
          .update(await readFile(join(dist, "assets", f)))
          .digest("base64")}'`,
    ),
  );
}

export async function serve(dist) {
  const policy = `${POLICY}; script-src 'self' ${(await scriptHashes(dist)).join(" ")}`;
  const server = createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+|\/+$/g, "");
    path = normalize(path || "index.html");
    let file = join(dist, path);
    if (path.startsWith("..")) file = join(dist, "index.html");
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = join(dist, "index.html");
      body = await readFile(file);
    }
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers = { "content-type": type, "cache-control": "no-store" };
    if (type === "text/html") headers["content-security-policy"] = policy;
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}
