// Serves the built front end (dist/) on 127.0.0.1 with a port chosen by the system, for the
// browser suites that need no backend.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ttf": "font/ttf",
};

// The test run builds into its own folder (QAV_FRONTEND_DIST); by hand, `npm run build` fills dist/.
export const DIST = process.env.QAV_FRONTEND_DIST
  ? process.env.QAV_FRONTEND_DIST.replace(/\/?$/, "/")
  : fileURLToPath(new URL("../dist/", import.meta.url));

/** Starts the server; resolves to { url, close }. */
export function serveDist(root = DIST) {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const rel = path === "/" ? "index.html" : path.slice(1);
    const file = normalize(join(root, rel));
    if (!file.startsWith(normalize(root.endsWith(sep) ? root : root + sep))) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}`,
        close: () => new Promise((r) => server.close(r)),
      });
    });
  });
}
