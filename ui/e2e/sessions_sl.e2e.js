// Scan history and report export on the sample back end.
import assert from "node:assert/strict";

import { frameReady, pageTest } from "./harness.js";

async function status(page) {
  return page.textContent("#status");
}

async function waitStatus(page, text) {
  await page.waitForFunction((t) => document.getElementById("status").textContent === t, text);
}

async function openHistory(page) {
  await frameReady(page);
  await page.click("#open-sessions");
  await page.waitForSelector("#session-content .session-list");
}

async function rows(page) {
  return page.$$eval("#session-content .session-item", (items) =>
    items.map((i) => [
      i.querySelector(".session-title-text").textContent,
      i.querySelector(".session-meta").textContent.replace(/\d{4}-\d\d-\d\d \d\d:\d\d$/, "<date>"),
      [...i.querySelectorAll(".session-actions button")].map((b) => [b.textContent, b.className]),
    ]),
  );
}

pageTest("Scan History lists the sample sessions newest first", { mode: "SL" }, async ({ page }) => {
  await frameReady(page);
  await page.click("#open-sessions");
  assert.equal(await page.getAttribute("#session-modal", "aria-hidden"), "false");
  assert.ok(await page.evaluate(() => document.body.classList.contains("session-modal-open")));
  await page.waitForSelector("#session-content .session-list");
  const buttons = [
    ["Load & Browse", "secondary-btn compact-btn"],
    ["Delete", "secondary-btn compact-btn danger-btn"],
  ];
  assert.deepEqual(await rows(page), [
    ["RecoveryLab · NTFS", "E:\\ · 128 candidates · <date>", buttons],
    ["demo.img @ 0x0 · exFAT", "demo.img @ 0x0 · 42 candidates · <date>", buttons],
  ]);
  await page.keyboard.press("Escape");
  assert.equal(await page.getAttribute("#session-modal", "aria-hidden"), "true");
});

pageTest("Load & Browse shows the loaded scan in the directory view at the root, then export writes the report", { mode: "SL" }, async ({ page }) => {
  await openHistory(page);
  await page.click("#session-content .session-item >> nth=0 >> text=Load & Browse");
  await waitStatus(page, "Scan history loaded (snapshot-based candidates may not support preview/recovery)");
  assert.equal(await page.getAttribute("#session-modal", "aria-hidden"), "true");
  assert.equal(await page.evaluate(() => document.body.classList.contains("home-view")), false);
  assert.equal(await page.isVisible(".results-pane"), true);
  assert.equal(await page.isHidden("#deep-scan"), true, "no Full Scan for a loaded session");
  const view = await page.evaluate(async () => {
    const { state } = await import("/src/state.js");
    return {
      scanId: state.scanId,
      stage: state.scanProgress?.stage,
      message: state.scanProgress?.message,
      mode: state.resultViewMode,
      directory: state.directoryPath,
      expanded: [...state.expandedDirectories],
      category: state.category,
      page: state.activePage,
      options: [state.currentScanOptions?.raw_mft_scan, state.currentScanOptions?.signature_scan],
      busy: state.busy,
    };
  });
  assert.deepEqual(view, {
    scanId: "mock-session",
    stage: "Completed",
    message: "Scan history loaded",
    mode: "directory",
    directory: "\\",
    expanded: ["\\"],
    category: "All",
    page: "results",
    options: [true, true],
    busy: false,
  });

  await page.waitForSelector('#category-nav .directory-tree-item[data-directory="\\\\"].active');
  assert.equal(await page.textContent('#category-nav .directory-tree-item[data-directory="\\\\"] .category-label'), "RecoveryLab（E:）");

  await page.click("#export-report");
  await waitStatus(page, "Report exported: E:\\Recovered\\report.json");
});

pageTest("export without a scan says to complete one first", { mode: "SL" }, async ({ page }) => {
  await frameReady(page);
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Detected"));
  await page.evaluate(() => document.getElementById("export-report").click());
  await waitStatus(page, "Complete a scan before exporting a report");
  assert.equal(await page.getAttribute("#status", "class"), "status error");
});

pageTest("Clear All asks the danger question and does nothing when declined", { mode: "SL" }, async ({ page }) => {
  await openHistory(page);
  await page.click("#session-clear-all");
  await page.waitForSelector(".app-dialog");
  const dialog = await page.$eval(".app-dialog", (box) => ({
    cls: box.className,
    title: box.querySelector("h2").textContent,
    message: box.querySelector("p").textContent,
    buttons: [...box.querySelectorAll("button")].map((b) => [b.textContent, b.className]),
    focused: document.activeElement.textContent,
  }));
  assert.deepEqual(dialog, {
    cls: "app-dialog kind-warning",
    title: "Clear All Scan History",
    message: "Clear all 2 scan history session(s)? This can't be undone.",
    buttons: [
      ["Cancel", "btn"],
      ["Clear All", "btn danger"],
    ],
    focused: "Cancel",
  });
  await page.click(".app-dialog >> text=Cancel");
  assert.equal(await page.$(".app-dialog"), null);
  assert.equal((await rows(page)).length, 2, "the list stays");
  assert.doesNotMatch(await status(page), /scan history/);
});
