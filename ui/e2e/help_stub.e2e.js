// The help menu, the about dialog and outside links inside a host, on a stubbed back end.
import assert from "node:assert/strict";

import { bareSpot, frameReady, pageTest } from "./harness.js";

const STUB = { list_recovery_volumes: [], list_local_drive_letters: [] };

async function menuState(page) {
  return page.evaluate(() => ({
    open: document.body.classList.contains("help-menu-open"),
    expanded: document.getElementById("help-button").getAttribute("aria-expanded"),
    hidden: document.getElementById("help-menu").getAttribute("aria-hidden"),
    visible: getComputedStyle(document.getElementById("help-menu")).display !== "none",
  }));
}

// Opening animations end before positions are compared.
async function settled(page, selector) {
  await page.waitForFunction(
    (sel) => document.querySelector(sel).getAnimations({ subtree: true }).every((a) => a.playState !== "running"),
    selector,
  );
}

const OPEN = { open: true, expanded: "true", hidden: "false", visible: true };
const CLOSED = { open: false, expanded: "false", hidden: "true", visible: false };

async function waitStatus(page, text) {
  await page.waitForFunction((t) => document.getElementById("status").textContent === t, text);
}

// Every outside address is answered here, so nothing leaves the machine.
async function catchOutsidePages(context) {
  const seen = [];
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => {
    seen.push({ url: route.request().url(), referer: route.request().headers().referer ?? null });
    return route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>outside</title>" });
  });
  return seen;
}

pageTest("the help menu opens beside its button, stays open for clicks inside and closes on a click elsewhere or Escape", { mode: "STUB", stub: STUB }, async ({ page }) => {
  await frameReady(page);
  assert.deepEqual(await menuState(page), CLOSED);
  await page.click("#help-button");
  assert.deepEqual(await menuState(page), OPEN);
  await settled(page, "#help-menu");
  const place = await page.evaluate(() => {
    const button = document.getElementById("help-button").getBoundingClientRect();
    const menu = document.getElementById("help-menu").getBoundingClientRect();
    return { left: Math.round(menu.left - button.right), top: Math.round(menu.top - button.top), position: getComputedStyle(document.getElementById("help-menu")).position };
  });
  assert.deepEqual(place, { left: 10, top: 0, position: "fixed" });

  const spot = await bareSpot(page, "#help-menu");
  await page.mouse.click(spot.x, spot.y);
  assert.deepEqual(await menuState(page), OPEN, "a click inside keeps it open");
  await page.click("#help-button");
  assert.deepEqual(await menuState(page), CLOSED, "a second press closes it");

  await page.click("#help-button");
  await page.click(".hintbar");
  assert.deepEqual(await menuState(page), CLOSED, "a click elsewhere closes it");

  await page.click("#help-button");
  await page.keyboard.press("Escape");
  assert.deepEqual(await menuState(page), CLOSED, "Escape closes it");
});

pageTest("the about dialog shows the support block and opens at home again after a drag", { mode: "STUB", stub: STUB }, async ({ page }) => {
  await frameReady(page);
  await page.click("#help-button");
  await page.click("#help-about");
  assert.deepEqual(await menuState(page), CLOSED, "About closes the menu");
  assert.equal(await page.getAttribute("#about-modal", "aria-hidden"), "false");
  assert.ok(await page.evaluate(() => document.body.classList.contains("about-modal-open")));
  const support = await page.$eval("#about-support", (s) => ({
    title: s.querySelector(".about-support-title").textContent,
    icon: s.querySelector(".about-support-title svg, .about-support-title .ic") !== null,
    qr: s.querySelector(".about-support-qr"),
    empty: s.querySelector(".about-support-empty")?.textContent,
    email: s.querySelector(".about-support-email")?.textContent,
  }));
  assert.deepEqual(support, {
    title: "WeCom Customer Support",
    icon: true,
    qr: null,
    empty: "WeCom QR code has not been configured yet",
    email: "support@brindlecrest.app",
  });

  const dialog = "#about-modal .about-dialog";
  await settled(page, "#about-modal");
  const home = await page.$eval(dialog, (d) => d.getBoundingClientRect().toJSON());
  const grip = await page.$eval("#about-title", (h) => h.getBoundingClientRect().toJSON());
  await page.mouse.move(grip.x + 5, grip.y + grip.height / 2);
  await page.mouse.down();
  await page.mouse.move(grip.x + 65, grip.y + grip.height / 2 + 40, { steps: 4 });
  await page.mouse.up();
  const moved = await page.$eval(dialog, (d) => [d.getAttribute("data-drag-x"), d.getAttribute("data-drag-y")]);
  assert.deepEqual(moved, ["60", "40"]);

  await page.keyboard.press("Escape");
  assert.equal(await page.getAttribute("#about-modal", "aria-hidden"), "true");
  await page.click("#help-button");
  await page.click("#help-about");
  await settled(page, "#about-modal");
  const again = await page.$eval(dialog, (d) => ({ rect: d.getBoundingClientRect().toJSON(), x: d.getAttribute("data-drag-x"), t: d.style.translate }));
  assert.deepEqual(again, { rect: home, x: null, t: "" });

  await page.click("#about-close");
  assert.equal(await page.getAttribute("#about-modal", "aria-hidden"), "true");
  assert.ok(!(await page.evaluate(() => document.body.classList.contains("about-modal-open"))));
});

pageTest("in the loopback host the page opens the guide itself in a new tab, without opener or referrer", { mode: "STUB", stub: STUB }, async ({ page, context, stub }) => {
  const seen = await catchOutsidePages(context);
  await frameReady(page);
  await page.click("#help-button");
  const [tab] = await Promise.all([context.waitForEvent("page"), page.click("#help-guide")]);
  await tab.waitForLoadState();
  assert.equal(tab.url(), "https://brindlecrest.app/help.html");
  assert.equal(await tab.evaluate(() => window.opener), null);
  assert.deepEqual(seen, [{ url: "https://brindlecrest.app/help.html", referer: null }]);
  assert.equal(stub.calls.filter((c) => c.name === "open_external_url").length, 0);
  assert.deepEqual(await menuState(page), CLOSED);

  await page.click("#help-button");
  await page.click("#help-about");
  const [terms] = await Promise.all([context.waitForEvent("page"), page.click("#about-open-terms")]);
  await terms.waitForLoadState();
  assert.equal(terms.url(), "https://brindlecrest.app/terms.html");
});

// The window host answers /host.js with kind "window": links then go through the back end.
async function asWindowHost(page) {
  await page.addInitScript(() => {
    Object.defineProperty(window, "__bcxHost", {
      value: Object.freeze({ kind: "window", nativeDialogs: true, serviceApiBase: "" }),
      writable: false,
      configurable: false,
    });
  });
  await page.reload();
}

pageTest(
  "in the window host links go through open_external_url, and a refusal names the page",
  {
    mode: "STUB",
    stub: {
      ...STUB,
      open_external_url: (args, n) => (n === 0 ? null : { error: "Unable to open URL: Opening this URL is not allowed" }),
    },
  },
  async ({ page, context, stub }) => {
    const seen = await catchOutsidePages(context);
    await asWindowHost(page);
    await frameReady(page);
    assert.equal(await page.evaluate(() => window.__bcxHost.kind), "window");
    await page.click("#help-button");
    await page.click("#help-guide");
    await page.waitForFunction(() => true);
    await page.click("#help-button");
    await page.click("#help-terms");
    await waitStatus(page, "Failed to open the Terms of Service: Unable to open URL: Opening this URL is not allowed");
    await page.click("#help-button");
    await page.click("#help-privacy");
    await waitStatus(page, "Failed to open the Privacy Policy: Unable to open URL: Opening this URL is not allowed");
    await page.click("#help-button");
    await page.click("#help-guide");
    await waitStatus(page, "Failed to open the user guide: Unable to open URL: Opening this URL is not allowed");
    assert.deepEqual(
      stub.calls.filter((c) => c.name === "open_external_url").map((c) => c.args.url),
      [
        "https://brindlecrest.app/help.html",
        "https://brindlecrest.app/terms.html",
        "https://brindlecrest.app/privacy.html",
        "https://brindlecrest.app/help.html",
      ],
    );
    assert.deepEqual(seen, [], "the page itself opened nothing");
  },
);
