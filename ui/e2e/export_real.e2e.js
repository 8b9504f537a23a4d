// Export on the real host through the page's own path prompt: the path it offers is a full one the
// prompt accepts, in the home folder first, then in the folder of the last recovery or export.
import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import path from "node:path";

import { pageTest, until } from "./harness.js";
import { scannedOnPage } from "./page_fixture.js";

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
