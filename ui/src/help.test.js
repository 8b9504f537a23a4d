// The maker's web service, usage events, the link check and the about dialog's remote values.
import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

const opened = [];
globalThis.window = { open: (...args) => opened.push(args) };

const help = await import("./help.js");
const telemetry = await import("./telemetry.js");
const { APP_VERSION, DEFAULT_APP_CONFIG, TELEMETRY_INSTALL_KEY, TELEMETRY_SESSION_ID, state } = await import("./state.js");

const BASE = "http://127.0.0.1:9/api";

class MemoryStorage {
  constructor() {
    this.items = new Map();
    this.writes = 0;
  }
  getItem(key) {
    return this.items.has(key) ? this.items.get(key) : null;
  }
  setItem(key, value) {
    this.writes += 1;
    this.items.set(key, String(value));
  }
}

let requests;
let answer;

beforeEach(() => {
  requests = [];
  answer = () => ({ ok: true, status: 200, json: async () => ({}) });
  globalThis.fetch = async (url, init) => {
    requests.push({ url, init });
    return answer(url, init);
  };
  globalThis.localStorage = new MemoryStorage();
  telemetry.service.apiBase = BASE;
  state.appConfig = DEFAULT_APP_CONFIG;
  opened.length = 0;
});

// Lets the fire-and-forget requests run.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

test("a configuration value replaces the default only when it is a non-empty string or a non-zero number", () => {
  const cases = [
    ["", DEFAULT_APP_CONFIG.legal.termsUrl],
    [0, DEFAULT_APP_CONFIG.legal.termsUrl],
    [false, DEFAULT_APP_CONFIG.legal.termsUrl],
    [null, DEFAULT_APP_CONFIG.legal.termsUrl],
    [undefined, DEFAULT_APP_CONFIG.legal.termsUrl],
    [{ href: "https://evil.example/" }, DEFAULT_APP_CONFIG.legal.termsUrl],
    [["https://evil.example/"], DEFAULT_APP_CONFIG.legal.termsUrl],
    [true, DEFAULT_APP_CONFIG.legal.termsUrl],
    [42, "42"],
    ["https://brindlecrest.app/t2.html", "https://brindlecrest.app/t2.html"],
  ];
  for (const [value, expected] of cases) {
    const merged = help.mergeAppConfig({ legal: { termsUrl: value }, support: { email: "help@brindlecrest.app" } });
    assert.equal(merged.legal.termsUrl, expected, JSON.stringify(value));
    assert.equal(merged.legal.privacyUrl, DEFAULT_APP_CONFIG.legal.privacyUrl, "a missing member keeps its default");
    assert.equal(merged.support.email, "help@brindlecrest.app");
  }
  for (const config of [null, 7, "text", { support: "x", legal: null }, { support: [1], legal: 3 }]) {
    assert.deepEqual(help.mergeAppConfig(config), DEFAULT_APP_CONFIG, JSON.stringify(config));
  }
  assert.deepEqual(Object.keys(help.mergeAppConfig({})), ["support", "legal"]);
});

test("an event's message carries only the fixed words of its text", () => {
  const cases = [
    ["app.error", "Failed to export report: File I/O failed: /home/ada/secret plans.json", "Failed to export report: {}"],
    ["app.error", "Report exported: /home/ada/report.csv", "Report exported: {}"],
    ["app.error", "Complete a scan before exporting a report", "Complete a scan before exporting a report"],
    ["app.error", "Clear all 3 scan history session(s)? This can't be undone.", "Clear all {} scan history session(s)? This can't be undone."],
    ["app.error", "Failed to open the Privacy Policy: Unable to open URL: Opening this URL is not allowed", "Failed to open {}: {}"],
    ["app.error", "Failed to load scan history: Session not found: scan-1", "Failed to load scan history: {}"],
    ["app.error", "/media/usb/holiday.jpg", "{}"],
    ["app.error", "", "{}"],
    ["volume.load_failed", "File I/O failed: /srv/x", "{}"],
    ["scan.failed", "Scan failed", "{}"],
    ["scan.poll_failed", "Scan result not found: scan-9", "{}"],
    ["scan.start_failed", "Root privileges are required to read the selected volume", "{}"],
    ["recovery.failed", "Failed to write /home/ada/out/a.txt", "{}"],
    ["config.load_failed", "HTTP 503", "HTTP 503"],
    ["config.load_failed", "HTTP 503 from /home/ada", "{}"],
    ["config.load_failed", "Failed to fetch", "{}"],
  ];
  for (const [type, message, expected] of cases) {
    assert.equal(telemetry.eventMessage(type, message), expected, `${type}: ${message}`);
    assert.equal(telemetry.telemetryBody(type, { message }).details.message, expected);
  }
});

test("an event is one POST to the service's /events with its keys in order", async () => {
  telemetry.trackEvent("report.exported", { format: "csv" });
  await settle();
  assert.equal(requests.length, 1);
  const [{ url, init }] = requests;
  assert.equal(url, `${BASE}/events`);
  assert.equal(init.method, "POST");
  assert.deepEqual(init.headers, { "Content-Type": "application/json" });
  const body = JSON.parse(init.body);
  assert.deepEqual(Object.keys(body), ["type", "sessionId", "appVersion", "platform", "details"]);
  assert.equal(body.type, "report.exported");
  assert.equal(body.sessionId, TELEMETRY_SESSION_ID);
  assert.equal(body.appVersion, APP_VERSION);
  assert.equal(typeof body.platform, "string");
  assert.notEqual(body.platform, "");
  assert.deepEqual(Object.keys(body.details), ["installId", "format"]);
  assert.equal(body.details.format, "csv");
});

test("the install id is made once and kept; a stored one is used as it is", async () => {
  telemetry.trackEvent("about.opened", {});
  telemetry.trackEvent("help.opened", {});
  await settle();
  const ids = requests.map((r) => JSON.parse(r.init.body).details.installId);
  assert.equal(ids.length, 2);
  assert.equal(ids[0], ids[1]);
  assert.equal(globalThis.localStorage.writes, 1);
  assert.equal(globalThis.localStorage.getItem(TELEMETRY_INSTALL_KEY), ids[0]);

  globalThis.localStorage = new MemoryStorage();
  globalThis.localStorage.items.set(TELEMETRY_INSTALL_KEY, "install-from-last-run");
  assert.equal(telemetry.telemetryInstallId(), "install-from-last-run");
  assert.equal(globalThis.localStorage.writes, 0);
});

test("a failing service is never noticed", async () => {
  answer = () => {
    throw new TypeError("Failed to fetch");
  };
  telemetry.trackEvent("app.start", { inShell: true });
  await telemetry.sendTelemetryEvent("app.start", { inShell: true });
  assert.equal(requests.length, 2);
});

test("without a service base nothing is asked, sent or stored", async () => {
  telemetry.service.apiBase = "";
  telemetry.trackEvent("app.start", { inShell: true });
  await telemetry.sendTelemetryEvent("about.opened", {});
  await help.loadAppConfig();
  await settle();
  assert.equal(requests.length, 0);
  assert.equal(globalThis.localStorage.writes, 0);
});

test("the configuration request: a good answer merges, a bad one keeps the defaults and says why", async () => {
  const replies = [
    [{ ok: false, status: 503, json: async () => ({}) }, "HTTP 503"],
    [{ ok: true, status: 200, json: async () => null }, "{}"],
    [{ ok: true, status: 200, json: async () => { throw new SyntaxError("Unexpected token < in JSON"); } }, "{}"],
  ];
  for (const [reply, message] of replies) {
    requests = [];
    answer = (url) => (url.endsWith("/config") ? reply : { ok: true, status: 204 });
    await help.loadAppConfig();
    await settle();
    assert.equal(state.appConfig, DEFAULT_APP_CONFIG);
    assert.equal(requests[0].url, `${BASE}/config`);
    assert.equal(requests[0].init.method, "GET");
    assert.equal(requests[0].init.cache, "no-store");
    const events = requests.slice(1).map((r) => JSON.parse(r.init.body));
    assert.deepEqual(events.map((e) => [e.type, e.details.message]), [["config.load_failed", message]]);
  }
  requests = [];
  answer = () => ({ ok: true, status: 200, json: async () => ({ legal: { termsUrl: "", privacyUrl: "https://brindlecrest.app/p2.html" } }) });
  await help.loadAppConfig();
  assert.equal(state.appConfig.legal.termsUrl, DEFAULT_APP_CONFIG.legal.termsUrl);
  assert.equal(state.appConfig.legal.privacyUrl, "https://brindlecrest.app/p2.html");
  assert.equal(requests.length, 1, "no event after a good answer");
});

test("outside pages open only over https on the maker's hosts", async () => {
  const cases = [
    ["https://brindlecrest.app/help.html", true],
    ["https://www.brindlecrest.app/terms.html?x=1#top", true],
    ["https://BrindleCrest.app:443/privacy.html", true],
    ["http://brindlecrest.app/help.html", false],
    ["HTTPS://brindlecrest.app/", false],
    ["javascript:alert(1)", false],
    ["data:text/html,<script>alert(1)</script>", false],
    ["https://brindlecrest.app.evil.example/", false],
    ["https://evil-brindlecrest.app/", false],
    ["https://help.brindlecrest.app/", false],
    ["https://user@brindlecrest.app/", false],
    ["https://brindlecrest.app@evil.example/", false],
    ["https://evil.example\\@brindlecrest.app/", false],
    ["https://brindlecrest.app /help", false],
    ["https://brindlecrest.app:80x/", false],
    ["", false],
    [null, false],
  ];
  for (const [url, allowed] of cases) {
    assert.equal(help.isAllowedExternalUrl(url), allowed, String(url));
    opened.length = 0;
    if (allowed) {
      await help.openExternalUrl(url);
      assert.deepEqual(opened, [[url, "_blank", "noopener,noreferrer"]]);
    } else {
      await assert.rejects(help.openExternalUrl(url), (error) => error === "Unable to open URL: Opening this URL is not allowed");
      assert.deepEqual(opened, []);
    }
  }
});

test("the QR image is shown only from an inline image or the page's own origin", () => {
  const page = "http://127.0.0.1:4100/?token=ab";
  const cases = [
    [page, "data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    [page, "/assets/qr.png", "/assets/qr.png"],
    [page, "http://127.0.0.1:4100/qr.png", "http://127.0.0.1:4100/qr.png"],
    [page, "https://cdn.example/qr.png", ""],
    [page, "//cdn.example/qr.png", ""],
    [page, "http://127.0.0.1:4101/qr.png", ""],
    [page, "data:text/html;base64,PHNjcmlwdD4=", ""],
    [page, "javascript:alert(1)", ""],
    [page, "", ""],
    ["app://main/index.html", "/qr.png", "/qr.png"],
    ["app://main/index.html", "other://main/qr.png", ""],
  ];
  for (const [pageUrl, value, expected] of cases) {
    assert.equal(help.usableQrUrl(value, pageUrl), expected, `${value} on ${pageUrl}`);
  }
});
