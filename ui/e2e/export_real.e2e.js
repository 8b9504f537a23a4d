// Export on the real host through the page's own path prompt: the path it offers is a full one the
// prompt accepts, in the home folder first, then in the folder of the last recovery or export; an
// existing file is replaced only when the user says so, and the scanned image never.
import assert from "node:assert/strict";
import { mkdir, readFile, stat, writeFile } from "node:fs/promises";
import path from "node:path";

import { pageTest, REVIEW_DIR, until } from "./harness.js";
import { scannedOnPage, sha256 } from "./page_fixture.js";

const status = (page) => page.textContent("#status .status-message");

async function offeredExportPath(page) {
  await page.click("#export-report");
  await page.waitForSelector("#path-prompt-input");
  return page.inputValue("#path-prompt-input");
}

async function exportTo(page, file) {
  if (file !== undefined) await page.fill("#path-prompt-input", file);
  const chosen = await page.inputValue("#path-prompt-input");
  await page.keyboard.press("Enter");
  await until("the export", async () => (await status(page)) === `Report exported: ${chosen}`, 60000);
  return chosen;
}

pageTest("the path prompt offers the report in the home folder, then where the last recovery or export went", { mode: "REAL", fixtures: ["page/rows-fat32.img"] }, async ({ page, fixtures }) => {
  const home = path.dirname(path.dirname(fixtures[0]));
  await scannedOnPage(page, fixtures[0]);

  assert.equal(await offeredExportPath(page), path.join(home, "brindlecrest-report.json"));
  const first = await exportTo(page);
  const report = JSON.parse(await readFile(first, "utf8"));
  assert.equal(typeof report, "object");

  const recovered = path.join(home, "recovered");
  await page.check("#results-body tr[data-file-id] input >> nth=0");
  await page.click("#recover");
  await page.waitForSelector("#path-prompt-input");
  await page.fill("#path-prompt-input", recovered);
  await page.keyboard.press("Enter");
  await until("the recovery", async () => (await status(page)) === "Recovered 1 file(s)", 60000);
  assert.equal(await offeredExportPath(page), path.join(recovered, "brindlecrest-report.json"));

  const reports = path.join(home, "reports");
  await mkdir(reports);
  await exportTo(page, path.join(reports, "week.csv"));
  assert.match(await readFile(path.join(reports, "week.csv"), "utf8"), /\n/);
  assert.equal(await offeredExportPath(page), path.join(reports, "brindlecrest-report.json"));
  await page.keyboard.press("Escape");
  await page.waitForSelector("#path-prompt-input", { state: "detached" });
});

async function promptFor(page, file) {
  await offeredExportPath(page);
  await page.fill("#path-prompt-input", file);
  await page.keyboard.press("Enter");
}

// The dialog's fade has ended, for a true picture.
const settled = (page) =>
  page.waitForFunction(() =>
    document.querySelector(".app-dialog-layer").getAnimations({ subtree: true }).every((a) => a.playState !== "running"),
  );

async function replaceQuestion(page) {
  await page.waitForSelector(".app-dialog.kind-warning");
  return page.textContent("#app-dialog-message");
}

pageTest("export asks before it replaces a file and never replaces the scanned image", { mode: "REAL", fixtures: ["partitions/bare_ntfs.img"] }, async ({ page, fixtures }) => {
  const image = fixtures[0];
  const home = path.dirname(path.dirname(image));
  await scannedOnPage(page, image);
  const imageBefore = { size: (await stat(image)).size, digest: sha256(await readFile(image)) };
  const existing = path.join(home, "old-report.csv");
  await writeFile(existing, "kept\n");

  // Declined: the prompt comes back with the path, as a native dialog does; leaving it keeps the file.
  await promptFor(page, existing);
  assert.equal(await replaceQuestion(page), "A file named “old-report.csv” already exists. Do you want to replace it?");
  assert.deepEqual(await page.$$eval(".app-dialog-actions button", (b) => b.map((e) => e.textContent)), ["Cancel", "Replace"]);
  await settled(page);
  if (REVIEW_DIR) await page.screenshot({ path: path.join(REVIEW_DIR, "export-replace-question.png") });
  await page.click('[data-dialog-id="cancel"]');
  await page.waitForSelector("#path-prompt-input");
  assert.equal(await page.inputValue("#path-prompt-input"), existing);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".app-dialog-layer", { state: "detached" });
  assert.equal(await readFile(existing, "utf8"), "kept\n");

  // Confirmed: the report takes its place.
  await promptFor(page, existing);
  await replaceQuestion(page);
  await page.click('[data-dialog-id="ok"]');
  await until("the export", async () => (await status(page)) === `Report exported: ${existing}`, 60000);
  assert.match(await readFile(existing, "utf8"), /^\uFEFFid,path,name,/);

  // A new file is written without a question.
  const fresh = path.join(home, "fresh.json");
  await promptFor(page, fresh);
  await until("the export", async () => (await status(page)) === `Report exported: ${fresh}`, 60000);
  assert.equal(JSON.parse(await readFile(fresh, "utf8")).volume.id, image);

  // The scanned image is refused at once, before any replace question; the prompt comes back.
  const statusBefore = await status(page);
  await promptFor(page, image);
  await page.waitForSelector(".app-dialog.kind-error");
  assert.equal(await page.textContent("#app-dialog-message"), `The report cannot replace a disk image in use: ${image}`);
  if (REVIEW_DIR) await page.screenshot({ path: path.join(REVIEW_DIR, "export-image-refused.png") });
  await page.click('[data-dialog-id="ok"]');
  await page.waitForSelector("#path-prompt-input");
  assert.equal(await page.inputValue("#path-prompt-input"), image);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".app-dialog-layer", { state: "detached" });
  // The refusal writes no status; the drive list may have written its own since the keys pressed
  // here (other tests on this machine attach and detach loop disks).
  const now = await status(page);
  assert.ok(now === statusBefore || now === "Disk devices changed; disk list refreshed", now);
  assert.deepEqual({ size: (await stat(image)).size, digest: sha256(await readFile(image)) }, imageBefore);
});
