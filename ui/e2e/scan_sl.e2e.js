// A scan from start to end on the sample back end: the scan view, the result layout with the
// strip, the tree and the final status.
import assert from "node:assert/strict";

import { frameReady, pageTest, pause } from "./harness.js";


async function loaded(page) {
  await frameReady(page);
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Detected"));
}

async function status(page) {
  return page.textContent("#status .status-message");
}

async function visible(page, selector) {
  return page.$eval(selector, (el) => el.getBoundingClientRect().height > 0 && getComputedStyle(el).display !== "none");
}

async function view(page) {
  return page.evaluate(() => ({
    body: ["home-view", "scanning", "scan-has-results"].filter((c) => document.body.classList.contains(c)),
    step: document.querySelector("#flow-stepper .step.on")?.dataset.step,
  }));
}

async function tree(page) {
  return page.$$eval("#category-nav .directory-tree-item", (rows) =>
    rows.map((r) => [r.querySelector(".category-label").textContent, r.querySelector(".category-count").textContent, r.style.getPropertyValue("--tree-depth")]),
  );
}

// Runs the page's clock until `probe` holds in the page.
async function runUntil(page, probe, stepMs = 250) {
  for (let i = 0; i < 40; i++) {
    if (await page.evaluate(probe)) return;
    await page.clock.runFor(stepMs);
    await page.waitForTimeout(30);
  }
  throw new Error(`never held: ${probe}`);
}

pageTest("E: Start Scan: the scan view, then the result layout with the strip, then step 3 and the count", { mode: "SL", clock: true }, async ({ page }) => {
  await loaded(page);
  await page.click('[data-volume-id="\\\\\\\\.\\\\E:"]');
  assert.equal(await page.textContent("#scan-summary"), "Selected: RecoveryLab (E:) · All Types");
  // The sample back end runs on the page's clock: held from before the click, so that a busy
  // machine cannot let the first progress reply land before the scanning view is read.
  await pause(page);
  await page.click("#start-scan");
  await runUntil(page, () => document.body.classList.contains("scanning"), 50);
  const scanning = await view(page);
  assert.deepEqual(scanning, { body: ["scanning"], step: "2" });
  assert.equal(await visible(page, "#scan-view"), true);
  assert.equal(await page.$eval("#start-scan .scan-button-label", (l) => l.textContent), "Scanning");
  assert.equal(await page.$eval("#stop-scan", (b) => b.disabled), false);
  assert.equal(await page.$$eval("#scan-ticks line.tickline", (l) => l.length), 84);
  assert.equal(await page.$$eval("#scan-motes i", (l) => l.length), 14);

  await runUntil(page, () => document.body.classList.contains("scan-has-results"));
  assert.equal(await visible(page, "#scan-strip"), true);
  assert.equal(await visible(page, "#scan-view"), false);
  const strip = await page.evaluate(() => ({
    found: document.getElementById("strip-found").textContent,
    phase: document.getElementById("strip-phase").textContent,
  }));
  assert.match(strip.found, /^[248]$/);
  assert.match(strip.phase, /^(Reading|Scanning) /);
  assert.equal((await tree(page))[0][0], "RecoveryLab（E:）");
  const nameHead = await page.$('#results-head th[data-col="name"]');

  await runUntil(page, () => !document.body.classList.contains("scanning"));
  // The rows were drawn again on every poll and at the end; the head, which did not change, was
  // not: a sort clicked meanwhile is never lost.
  assert.equal(await nameHead.evaluate((th) => th.isConnected), true);
  assert.equal(await status(page), "Scan complete: found 9 deleted candidate(s)");
  assert.equal(await page.$eval("#status", (s) => s.className), "status with-progress");
  assert.equal(await page.textContent("#status .status-percent"), "100%");
  assert.deepEqual(await view(page), { body: [], step: "3" });
  assert.equal(await page.$eval("#deep-scan", (b) => b.hidden), true, "a full scan offers nothing further");
  assert.deepEqual(await tree(page), [
    ["RecoveryLab（E:）", "7", "0"],
    ["DCIM", "1", "1"],
    ["Downloads", "1", "1"],
    ["found", "1", "1"],
    ["Users", "4", "1"],
    ["C:\\", "1", "0"],
    ["Path Lost", "1", "0"],
  ]);
  assert.equal(
    await page.$eval("#category-nav .directory-tree-item", (b) => [b.className, b.getAttribute("aria-pressed"), b.getAttribute("aria-expanded")].join(" ")),
    "category-item directory-tree-item active true true",
  );
  const steps = await page.$$eval("#scan-steps .scan-step", (s) => s.map((e) => [e.className, e.querySelector(".step-meta").textContent]));
  assert.equal(steps.length, 4);
  assert.deepEqual(steps[3], ["scan-step completed", "Completed · 3 B / 3 B"]);
});

pageTest("the tree opens and folds folders; the type view lists the twelve categories", { mode: "SL" }, async ({ page }) => {
  await loaded(page);
  await page.click('[data-volume-id="\\\\\\\\.\\\\E:"]');
  await page.click("#start-scan");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Scan complete"), null, { timeout: 30000 });
  await page.click('#category-nav [data-directory="\\\\Users"]');
  await page.waitForFunction(() => document.querySelector('#category-nav [data-directory="\\\\Users\\\\Vellor"]'));
  const rows = () => page.$$eval("#category-nav .directory-tree-item", (r) => r.map((b) => [b.dataset.directory, b.classList.contains("active"), b.getAttribute("aria-expanded")]));
  assert.deepEqual((await rows()).slice(4, 6), [
    ["\\Users", true, "true"],
    ["\\Users\\Vellor", false, "false"],
  ]);
  // A click on the chosen, expanded folder folds it and opens it again.
  await page.click('#category-nav [data-directory="\\\\Users"]');
  await page.waitForFunction(() => !document.querySelector('#category-nav [data-directory="\\\\Users\\\\Vellor"]'));
  assert.deepEqual((await rows())[4], ["\\Users", true, "false"]);
  assert.equal(await page.getAttribute('#category-nav [data-directory="\\\\Users"] .category-label', "title"), "E:\\Users");

  await page.evaluate(async () => {
    const { state } = await import("/src/state.js");
    const { refreshResults } = await import("/src/filters.js");
    state.resultViewMode = "type";
    await refreshResults({ forceRender: true });
  });
  const categories = await page.$$eval("#category-nav .category-item", (r) =>
    r.map((b) => [b.dataset.category, b.querySelector(".category-count").textContent, b.getAttribute("aria-pressed")]),
  );
  assert.equal(categories.length, 12);
  assert.deepEqual(categories[0], ["All", "9", "true"]);
  assert.deepEqual(categories.find((c) => c[0] === "Image"), ["Image", "2", "false"]);
  // A redraw that changes nothing in the pane keeps its buttons: one replaced between the press and
  // the release of a click would lose the click.
  const image = await page.$('#category-nav [data-category="Image"]');
  await page.evaluate(async () => (await import("/src/results.js")).renderResults());
  assert.equal(await image.evaluate((b) => b.isConnected), true);
  await page.click('#category-nav [data-category="Image"]');
  await page.waitForFunction(() => document.querySelector('#category-nav [data-category="Image"]')?.classList.contains("active"));
});

pageTest("C: asks before scanning the system disk; Cancel starts nothing", { mode: "SL" }, async ({ page }) => {
  await loaded(page);
  await page.click("#start-scan");
  await page.waitForSelector(".app-dialog");
  const dialog = await page.evaluate(() => ({
    title: document.getElementById("app-dialog-title").textContent,
    message: document.getElementById("app-dialog-message").textContent,
    buttons: [...document.querySelectorAll(".app-dialog-actions button")].map((b) => b.textContent),
  }));
  assert.deepEqual(dialog, {
    title: "Scan System Disk",
    message:
      "Scan system disk Windows (C:)? System disks have more files, so scanning may take longer. The scan escalates step by step and can be stopped anytime.",
    buttons: ["Cancel", "Start Scan"],
  });
  await page.click('[data-dialog-id="cancel"]');
  assert.deepEqual(await view(page), { body: ["home-view"], step: "1" });
  assert.equal(await status(page), "Detected 3 volume(s)");
});

// On the page's clock: the sample back end answers after its delay, so no poll lands between the
// press and the checks.
pageTest("Stop during a scan ends it with \"Scan stopped\"", { mode: "SL", clock: true }, async ({ page }) => {
  await loaded(page);
  await page.click('[data-volume-id="\\\\\\\\.\\\\E:"]');
  await pause(page);
  await page.click("#start-scan");
  await runUntil(page, () => document.body.classList.contains("scanning"), 50);
  await page.click("#stop-scan");
  assert.equal(await status(page), "Stopping scan...");
  assert.equal(await page.$eval("#stop-scan", (b) => b.disabled), true);
  await page.clock.runFor(300);
  for (let i = 0; i < 10 && (await page.evaluate(() => document.body.classList.contains("scanning"))); i++) {
    await page.clock.runFor(1000);
    await page.waitForTimeout(50);
  }
  assert.equal(await status(page), "Scan stopped");
  assert.deepEqual(await view(page), { body: [], step: "3" });
  assert.equal(await page.$eval("#stop-scan", (b) => b.disabled), true);
});
