// A whole scan on the real host: the page image opened through the path prompt, scanned with
// Start Scan, its completion count checked against the back end's own count and its folders in
// the tree.
import assert from "node:assert/strict";

import { chooseFromMenu, driveListDrawn, invokeInPage, pageTest, reviewShots, until } from "./harness.js";
import { openImageVolume } from "./page_fixture.js";

async function openImage(page, file) {
  await driveListDrawn(page);
  await openImageVolume(page, file);
}

async function rows(page) {
  return page.$$eval("#category-nav .directory-tree-item", (list) =>
    list.map((b) => [
      b.dataset.directory,
      b.querySelector(".category-label").textContent,
      Number(b.querySelector(".category-count").textContent),
      Number(b.style.getPropertyValue("--tree-depth")),
    ]),
  );
}

pageTest("Start Scan on the page image ends at step 3 with the back end's count; the tree lists its folders", { mode: "REAL", fixtures: ["page/page-fat32.img"] }, async ({ page, fixtures }) => {
  await openImage(page, fixtures[0]);
  await page.click("#start-scan");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Scan complete"), null, { timeout: 60000 });
  const seen = await page.evaluate(async () => {
    const { state } = await import("/src/state.js");
    const { resultFilter } = await import("/src/filters.js");
    return {
      status: document.querySelector("#status .status-message").textContent,
      step: document.querySelector("#flow-stepper .step.on").dataset.step,
      scanning: document.body.classList.contains("scanning"),
      scanId: state.scanId,
      filter: resultFilter(),
      progress: state.scanProgress.stage,
      message: state.scanProgress.message,
    };
  });
  assert.equal(seen.step, "3");
  assert.equal(seen.scanning, false);
  assert.equal(seen.progress, "Completed");
  const reply = await invokeInPage(page, "list_scan_results_page", { scanId: seen.scanId, filter: seen.filter, offset: 0, limit: 800 });
  assert.ok(reply.ok, reply.error);
  const all = reply.value.category_counts.All;
  assert.ok(all >= 1003, `All ${all}`);
  // The scan's warnings, when it collected any, follow the count.
  const suffix = seen.message && seen.message !== "Scan complete" ? `; ${seen.message}` : "";
  assert.equal(seen.status, `Scan complete: found ${all} deleted candidate(s)${suffix}`);

  // Only the root is expanded after a scan: its folders are listed with their counts.
  const top = await rows(page);
  assert.equal(top[0][0], "\\");
  const roots = top.filter((row) => row[3] === 0);
  assert.equal(roots.reduce((sum, row) => sum + row[2], 0), all, JSON.stringify(roots));
  const byPath = new Map(top.map(([path, label, count]) => [path, [label, count]]));
  assert.deepEqual(byPath.get("\\Bulk"), ["Bulk", 1000]);
  assert.deepEqual(byPath.get("\\Pictures"), ["Pictures", 1]);
  assert.deepEqual(byPath.get("\\Projects"), ["Projects", 2]);

  await page.click('#category-nav [data-directory="\\\\Projects"]');
  await page.waitForSelector('#category-nav [data-directory="\\\\Projects\\\\2024"]');
  await page.click('#category-nav [data-directory="\\\\Projects\\\\2024"]');
  await page.waitForSelector('#category-nav [data-directory="\\\\Projects\\\\2024\\\\Reports"]');
  const nested = new Map((await rows(page)).map(([path, label, count]) => [path, [label, count]]));
  assert.deepEqual(nested.get("\\Projects\\2024"), ["2024", 2]);
  assert.deepEqual(nested.get("\\Projects\\2024\\Reports"), ["Reports", 1]);
  // The tree is drawn at the click; the folder's rows arrive with the back end's reply.
  await until("the rows of \\Projects\\2024", async () =>
    page.evaluate(async () => {
      const { state } = await import("/src/state.js");
      return state.directoryPath === "\\Projects\\2024" && !state.directoryPageLoading && document.querySelector("#results-body tr[data-file-id]") !== null;
    }),
  60000);
  const opened = await page.evaluate(async () => {
    const { state } = await import("/src/state.js");
    return [state.directoryPath, state.resultTotal, state.results.map((r) => r.path)];
  });
  assert.deepEqual(opened, ["\\Projects\\2024", 1, [opened[2][0]]]);
  assert.match(opened[2][0], /^\\Projects\\2024\\[^\\]+$/);
});

// A search typed after one scan stays in the box for the next.
pageTest(
  "a quick scan with a search in the box reports the scan's own count, with the search's matches after it, and offers no full scan",
  { mode: "REAL", fixtures: ["ext/ext4_4k.img"] },
  async ({ page, fixtures }) => {
    await openImage(page, fixtures[0]);
    const quickScan = async () => {
      const before = await page.evaluate(() => import("/src/state.js").then(({ state }) => state.scanId));
      await chooseFromMenu(page, ".drive.image.on", "Scan This Partition");
      await until(
        "the scan's end",
        () =>
          page.evaluate(async (previous) => {
            const { state } = await import("/src/state.js");
            return state.scanId !== previous && state.scanProgress?.stage === "Completed" && !document.body.classList.contains("scanning");
          }, before),
        60000,
      );
      return page.evaluate(async () => {
        const { state } = await import("/src/state.js");
        const { resultFilter } = await import("/src/filters.js");
        return { status: document.querySelector("#status .status-message").textContent, scanId: state.scanId, filter: resultFilter() };
      });
    };
    const allOf = async (scanId, filter) => {
      const reply = await invokeInPage(page, "list_scan_results_page", { scanId, filter, offset: 0, limit: 100 });
      assert.ok(reply.ok, reply.error);
      return reply.value.category_counts.All;
    };

    const plain = await quickScan();
    const own = await allOf(plain.scanId, plain.filter);
    assert.ok(own > 1, `the scan found ${own}`);
    assert.match(plain.status, new RegExp(`^Scan complete: found ${own} deleted candidate\\(s\\)`));
    const name = await page.textContent("#results-body tr[data-file-id] .file-name >> nth=0");

    for (const query of ["no-such-name-anywhere", name]) {
      await page.click("#query");
      await page.fill("#query", query);
      await page.click("#back-to-home");
      const searched = await quickScan();
      assert.equal(searched.filter.query, query);
      const matching = await allOf(searched.scanId, searched.filter);
      assert.ok(matching < own, `${query}: ${matching} of ${own}`);
      assert.equal(await allOf(searched.scanId, { ...searched.filter, query: null }), own);
      assert.equal(searched.status, `${plain.status}; the search matches ${matching}`, query);
      assert.equal(await page.$(".app-dialog"), null, `${query}: no full scan offered`);
      assert.equal(await page.$eval("#status", (s) => s.className), "status with-progress");
    }
    await reviewShots(page, "scan-complete-with-search");
  },
);
