// The result table on the real host, over a scan of the page fixture (a FAT32 image with a folder
// of 1,000 deleted files): paging, sorting by size and ticking rows on two pages.
import assert from "node:assert/strict";

import { frameReady, invokeInPage, pageTest, scrollToFileRow, tableFileIds, until } from "./harness.js";
import { MANIFEST } from "./page_fixture.js";

const BULK = MANIFEST.entries.filter((e) => e.path.startsWith("\\Bulk\\"));

// A quick scan of the image, started and followed through the back end; then the results view
// with that scan, as the page shows it after a scan.
async function scanned(page, image) {
  await frameReady(page);
  const parts = await invokeInPage(page, "list_image_partitions", { path: image });
  assert.equal(parts.ok, true, parts.error);
  const options = { metadata_scan: true, raw_mft_scan: false, signature_scan: false, max_mft_records: null, max_raw_mft_bytes: null, max_signature_bytes: null, full_usn_scan: false };
  const started = await invokeInPage(page, "start_scan_prepared", { volume: parts.value[0], options });
  assert.equal(started.ok, true, started.error);
  await until("the scan's end", async () => {
    const progress = await invokeInPage(page, "get_scan_progress", { scanId: started.value });
    assert.equal(progress.ok, true, progress.error);
    assert.notEqual(progress.value.stage, "Failed", progress.value.message);
    return progress.value.stage === "Completed";
  }, 60000);
  await page.evaluate(async (scanId) => {
    const { state } = await import("/src/state.js");
    const { updateViewMode } = await import("/src/frame.js");
    state.scanId = scanId;
    state.homeView = false;
    state.expandedDirectories = new Set(["\\"]);
    updateViewMode();
  }, started.value);
}

const pageRows = (page) =>
  page.evaluate(async () => {
    const { state } = await import("/src/state.js");
    return state.results.map((r) => ({ id: r.id, name: r.name, path: r.path, size: r.size }));
  });

// The table holds `count` file rows, the page's results each once; only those near the view are
// drawn.
async function rowsDrawn(page, count) {
  const ids = await until(`${count} rows`, async () => {
    const all = await tableFileIds(page);
    return all.length === count ? all : null;
  }, 60000);
  const results = (await pageRows(page)).map((r) => String(r.id));
  assert.deepEqual([...ids].sort(), [...results].sort());
  const drawn = (await page.$$("#results-body tr[data-file-id]")).length;
  assert.ok(drawn > 0 && drawn < count, `${drawn} of ${count} rows drawn`);
}

// Ticks a row as a user does: scrolled to first, as the table draws only the rows near the view.
async function tick(page, id) {
  await page.check(`${await scrollToFileRow(page, id)} input`);
}

pageTest("the type view pages through every file of the 1,000-file folder once; size sorts largest first; ticks on two pages count", { mode: "REAL", fixtures: ["page/page-fat32.img"] }, async ({ page, fixtures }) => {
  await scanned(page, fixtures[0]);
  await page.click("#group-by-type");
  await until("the pager", async () => !(await page.getAttribute("#result-pager", "class")).includes("hidden"), 60000);
  const range = await page.textContent("#result-page-range");
  const total = Number(range.split(" / ")[1]);
  assert.ok(total > 1000 && total <= 1600, range);
  assert.equal(range, `1-800 / ${total}`);
  await rowsDrawn(page, 800);
  const first = await pageRows(page);

  await page.click("#result-next-page");
  await until("page two", async () => (await page.textContent("#result-page-range")) === `801-${total} / ${total}`, 60000);
  await rowsDrawn(page, total - 800);
  const second = await pageRows(page);
  const all = [...first, ...second];
  assert.equal(new Set(all.map((r) => r.id)).size, total, "no result twice");
  const bulk = all.filter((r) => r.path.startsWith("\\Bulk\\")).map((r) => r.path).sort();
  assert.deepEqual(bulk, BULK.map((e) => e.path).sort());

  await page.click("#result-prev-page");
  await until("page one again", async () => (await page.textContent("#result-page-range")) === `1-800 / ${total}`, 60000);
  assert.deepEqual((await pageRows(page)).map((r) => r.id), first.map((r) => r.id));

  // Ticks on two pages.
  await rowsDrawn(page, 800);
  await tick(page, first[0].id);
  await tick(page, first[1].id);
  await page.click("#result-next-page");
  await until("page two", async () => (await page.textContent("#result-page-range")) === `801-${total} / ${total}`, 60000);
  await tick(page, second[0].id);
  assert.equal(await page.textContent("#selected-count"), "3 selected");

  // Size, largest first.
  await page.click('#results-head th[data-col="size"]');
  await until("sorted, page one", async () => (await page.textContent("#result-page-range")) === `1-800 / ${total}`, 60000);
  const bySize = await pageRows(page);
  const largest = Math.max(...MANIFEST.entries.map((e) => e.size));
  assert.equal(bySize[0].size, largest);
  for (let i = 1; i < bySize.length; i += 1) assert.ok(bySize[i - 1].size >= bySize[i].size, `row ${i}`);
  assert.equal(await page.textContent("#selected-count"), "3 selected");
});
