// Serves ui/ as static files (the shell-less page) with the host's content security policy and opens
// it in Debian's Chromium through playwright-core.
import http from "node:http";
import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { dirname, extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

const uiRoot = join(dirname(fileURLToPath(import.meta.url)), "..");
const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};
// The same policy the host sends: no inline style attributes, no inline scripts.
const CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; " +
  "font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

function serveUi() {
  const server = http.createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url, "http://page").pathname);
    if (path === "/") path = "/index.html";
    // The browser tab asks for a favicon on its own; the page has none.
    if (path === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    const file = normalize(join(uiRoot, path));
    if (!file.startsWith(uiRoot)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "content-security-policy": CSP });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

export async function openShellLessPage({ width = 1030, height = 680 } = {}) {
  const server = await serveUi();
  const browser = await chromium.launch({
    executablePath: process.env.BCX_CHROMIUM || "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-sync",
    ],
  });
  const page = await browser.newPage({ viewport: { width, height } });
  const url = `http://127.0.0.1:${server.address().port}/`;
  return {
    page,
    url,
    async load() {
      await page.goto(url, { waitUntil: "networkidle" });
      await page.waitForSelector(".win");
      // Start-up ends by choosing the view; checks that set body classes must come after it.
      await page.waitForFunction(() => document.body.classList.contains("home-view"));
    },
    async close() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
