// The maker's web service, on the static page with a host object whose service base points at a
// local test server; the back end is stubbed.
import assert from "node:assert/strict";
import http from "node:http";

import { readFile } from "node:fs/promises";
import path from "node:path";

import { UI_DIR, frameReady, installStub, pageTest, until } from "./harness.js";

const PAGE_POLICY =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A stand-in for the service: answers /api/config as told and records every request.
async function startService(config) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => {
      body += chunk;
    });
    req.on("end", () => {
      const cors = {
        "Access-Control-Allow-Origin": "*",
        "Access-Control-Allow-Methods": "GET, POST",
        "Access-Control-Allow-Headers": "Content-Type",
      };
      if (req.method === "OPTIONS") {
        res.writeHead(204, cors).end();
        return;
      }
      requests.push({ method: req.method, path: req.url, body: body ? JSON.parse(body) : null, cache: req.headers["cache-control"] ?? null });
      if (req.url === "/api/config") {
        res.writeHead(config.status, { ...cors, "Content-Type": "application/json" }).end(JSON.stringify(config.body ?? null));
      } else {
        res.writeHead(204, cors).end();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const service = {
    base: `${origin}/api`,
    origin,
    requests,
    events: () => requests.filter((r) => r.path === "/api/events").map((r) => r.body),
    async close() {
      await service.pageServer?.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
  return service;
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };

// The page's files as a plain static server serves them, with the host's policy widened by the
// service's origin as the hosts widen it; /events and /shell/ready answer as a host would.
async function startPageServer(serviceOrigin) {
  const policy = PAGE_POLICY.replace("connect-src 'self'", `connect-src 'self' ${serviceOrigin}`);
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/events") {
      res.writeHead(200, { "Content-Type": "text/event-stream" }).end("retry: 600000\n\n");
      return;
    }
    if (url.pathname === "/shell/ready") {
      res.writeHead(200, { "Content-Type": "application/json" }).end("null");
      return;
    }
    if (url.pathname === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname).replace(/^\/+/, "");
    const file = path.resolve(UI_DIR, rel);
    if (!(rel === "index.html" || rel === "style.css" || rel.startsWith("src/")) || !file.startsWith(UI_DIR + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream", "Content-Security-Policy": policy, "Cache-Control": "no-store" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Loads the static page again as a host's page: the host object first, the back end answered here.
async function loadAsHostPage(page, service, script) {
  await page.addInitScript((base) => {
    Object.defineProperty(window, "__bcxHost", {
      value: Object.freeze({ kind: "http", nativeDialogs: false, serviceApiBase: base }),
      writable: false,
    });
  }, service.base);
  const stub = await installStub(page, script);
  const server = await startPageServer(service.origin);
  service.pageServer = server;
  await page.goto(`${server.origin}/`);
  await frameReady(page);
  return { stub, origin: server.origin };
}

async function waitStatus(page, text) {
  await page.waitForFunction((t) => document.getElementById("status").textContent === t, text);
}

// The browser reports the service's failed answer on the console itself; that line is expected.
function takeExpectedConsoleErrors(errors, pattern) {
  const taken = errors.filter((e) => pattern.test(e));
  errors.splice(0, errors.length, ...errors.filter((e) => !pattern.test(e)));
  return taken;
}

pageTest("a 503 answer keeps the defaults and sends config.load_failed with HTTP 503", { mode: "SL" }, async ({ page, errors }) => {
  const service = await startService({ status: 503, body: { error: "down" } });
  try {
    await loadAsHostPage(page, service, { list_recovery_volumes: [], list_local_drive_letters: [] });
    // The drive list's own event may come between the two.
    const bothSent = (events) => ["app.start", "config.load_failed"].every((type) => events.some((e) => e.type === type));
    const events = await until("app.start and config.load_failed", () => (bothSent(service.events()) ? service.events() : null), 10000);
    const configRequests = service.requests.filter((r) => r.path === "/api/config");
    assert.equal(configRequests.length, 1);
    assert.equal(configRequests[0].method, "GET");
    const byType = Object.fromEntries(events.map((e) => [e.type, e]));
    assert.deepEqual(Object.keys(byType["app.start"].details), ["installId", "inShell"]);
    assert.equal(byType["app.start"].details.inShell, true);
    assert.deepEqual(byType["config.load_failed"].details, { installId: byType["app.start"].details.installId, message: "HTTP 503" });
    assert.deepEqual(Object.keys(byType["config.load_failed"]), ["type", "sessionId", "appVersion", "platform", "details"]);
    assert.equal(byType["config.load_failed"].appVersion, "0.1.12");
    const stored = await page.evaluate(() => localStorage.getItem("bcx.installId"));
    assert.equal(stored, byType["app.start"].details.installId);

    await page.click("#help-button");
    await page.click("#help-about");
    assert.equal(await page.textContent("#about-support .about-support-email"), "support@brindlecrest.app");
    await until("about.opened", () => service.events().some((e) => e.type === "about.opened"), 10000);
    assert.equal(takeExpectedConsoleErrors(errors, /status of 503/).length, 1);
  } finally {
    await service.close();
  }
});

pageTest("an empty termsUrl keeps the default page; remote addresses are checked before use", { mode: "SL" }, async ({ page, context }) => {
  const service = await startService({
    status: 200,
    body: {
      support: { wecomQrUrl: "https://cdn.evil.example/qr.png", email: "care@brindlecrest.app" },
      legal: { termsUrl: "", privacyUrl: "https://evil.example/privacy.html" },
    },
  });
  const outside = [];
  await context.route(/^https:\/\//, (route) => {
    outside.push(route.request().url());
    return route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>outside</title>" });
  });
  try {
    await loadAsHostPage(page, service, { list_recovery_volumes: [], list_local_drive_letters: [] });
    await until("the configuration", () => service.requests.some((r) => r.path === "/api/config"), 10000);
    await page.click("#help-button");
    await page.click("#help-about");
    await page.waitForFunction(() => document.querySelector("#about-support .about-support-email")?.textContent === "care@brindlecrest.app");
    assert.equal(await page.$("#about-support img"), null, "a QR image from elsewhere is not shown");
    assert.equal(await page.textContent("#about-support .about-support-empty"), "WeCom QR code has not been configured yet");

    const [terms] = await Promise.all([context.waitForEvent("page"), page.click("#about-open-terms")]);
    await terms.waitForLoadState();
    assert.equal(terms.url(), "https://brindlecrest.app/terms.html");

    await page.click("#about-open-privacy");
    await waitStatus(page, "Failed to open the Privacy Policy: Unable to open URL: Opening this URL is not allowed");
    assert.deepEqual(outside, ["https://brindlecrest.app/terms.html"]);
    const legal = await until("the legal events", () => {
      const found = service.events().filter((e) => e.type.startsWith("legal."));
      return found.length === 2 ? found : null;
    }, 10000);
    assert.deepEqual(
      legal.map((e) => [e.type, e.details.url]),
      [
        ["legal.terms.opened", "https://brindlecrest.app/terms.html"],
        ["legal.privacy.opened", "https://evil.example/privacy.html"],
      ],
    );
  } finally {
    await service.close();
  }
});

pageTest("events carry fixed words only: no path, file name or back-end text leaves the machine", { mode: "SL" }, async ({ page }) => {
  const service = await startService({ status: 200, body: {} });
  const secret = "/home/ada/secret-plans";
  try {
    const { stub, origin } = await loadAsHostPage(page, service, {
      list_recovery_volumes: { error: `File I/O failed: ${secret}/mounts` },
      list_local_drive_letters: [],
      list_saved_sessions: [{ id: "scan-7", label: `${secret}.img @ 0x0`, volume_label: null, fs_type: "ext4", completed_ms: null, result_count: 2 }],
      load_session: "scan-7",
      list_scan_results_page: { total: 0, offset: 0, limit: 800, category_counts: { All: 0 }, directory_counts: [], results: [] },
      export_scan_report: (args, n) => (n === 0 ? null : { error: `File I/O failed: ${args.outputPath}` }),
    });
    await page.click("#open-sessions");
    await page.click("#session-content .session-item >> text=Load & Browse");
    await waitStatus(page, "Scan history loaded (snapshot-based candidates may not support preview/recovery)");
    await page.route(`${origin}/shell/save_dialog`, (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ page_prompt: { kind: "save", options: {} } }) }),
    );
    for (const file of [`${secret}/report.CSV`, `${secret}/report.json`]) {
      await page.click("#export-report");
      await page.fill("#path-prompt-input", file);
      await page.keyboard.press("Enter");
      await page.waitForFunction((f) => document.getElementById("status").textContent.includes(f), file);
    }
    assert.equal(await page.textContent("#status"), `Failed to export report: File I/O failed: ${secret}/report.json`);
    assert.equal(stub.calls.filter((c) => c.name === "export_scan_report").length, 2);

    const events = await until("the report event", () => (service.events().some((e) => e.type === "report.exported") ? service.events() : null), 10000);
    await new Promise((resolve) => setTimeout(resolve, 300));
    const all = service.events();
    const find = (type) => all.filter((e) => e.type === type).map((e) => e.details);
    assert.deepEqual(find("volume.load_failed").map((d) => d.message), ["{}"]);
    assert.deepEqual(find("session.loaded").map((d) => d.sessionId), ["scan-7"]);
    assert.deepEqual(find("report.exported").map((d) => d.format), ["csv"]);
    const errorsSent = find("app.error").map((d) => d.message);
    assert.ok(errorsSent.includes("Failed to export report: {}"), JSON.stringify(errorsSent));
    for (const message of errorsSent) assert.ok(message === "{}" || !message.includes("/"), message);
    for (const event of all) assert.ok(!JSON.stringify(event).includes("secret-plans"), JSON.stringify(event));
    assert.ok(events.length > 0);
  } finally {
    await service.close();
  }
});
