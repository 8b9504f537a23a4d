// The real host as built by default: the maker's web service is off, so the page reads no remote
// configuration, sends no usage event and writes no install id.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";

import { frameReady, pageTest } from "./harness.js";

pageTest("with the default build no request leaves 127.0.0.1 and none asks for /config or posts /events", { mode: "REAL" }, async ({ page, context, host }) => {
  const requests = [];
  context.on("request", (request) => requests.push({ url: request.url(), method: request.method() }));
  const escaped = [];
  await context.route(/^(?!https?:\/\/127\.0\.0\.1[:/])[a-z]+:\/\//, (route) => {
    escaped.push(route.request().url());
    return route.abort();
  });
  const document = await page.reload();
  await frameReady(page);
  assert.equal(await page.evaluate(() => window.__bcxHost.serviceApiBase), "");
  assert.match(document.headers()["content-security-policy"], /connect-src 'self';/);

  await page.click("#help-button");
  await page.click("#help-about");
  assert.equal(await page.textContent("#about-support .about-support-email"), "support@brindlecrest.app");
  await page.keyboard.press("Escape");
  await page.click("#open-sessions");
  await page.waitForSelector("#session-content .modal-hint");
  await page.keyboard.press("Escape");
  await sleep(500);

  assert.deepEqual(escaped, []);
  const foreign = requests.filter((r) => /^[a-z]+:\/\//.test(r.url) && new URL(r.url).origin !== host.origin);
  assert.deepEqual(foreign, [], "every request goes to the host");
  const service = requests.filter((r) => {
    const { pathname } = new URL(r.url);
    return pathname.endsWith("/config") || pathname.startsWith("/api/") || (pathname.endsWith("/events") && r.method !== "GET");
  });
  assert.deepEqual(service, []);
  assert.ok(requests.some((r) => new URL(r.url).pathname === "/invoke/list_saved_sessions"), "the page did talk to its host");
  assert.equal(await page.evaluate(() => localStorage.getItem("bcx.installId")), null);
});
