// The page's whole road on the real host and the page fixture, as a user walks it: the image
// through the path prompt, Start Scan, a filter by name, paging, a text preview, a recovery into a
// temporary folder checked against the manifest's digests, JSON and CSV reports, and the scan back
// from Scan History (loaded, then deleted).
import assert from "node:assert/strict";
import { readFile, readdir } from "node:fs/promises";
import path from "node:path";

import { frameReady, pageTest, tableFileIds, until } from "./harness.js";
import { MANIFEST, openImageVolume, sha256 } from "./page_fixture.js";

const NOTES = MANIFEST.entries.filter((e) => e.path.startsWith("\\Bulk\\note-"));
const byPath = new Map(MANIFEST.entries.map((e) => [e.path.toLowerCase(), e]));

async function status(page) {
  return (await page.textContent("#status .status-message")).trim();
}

async function waitStatus(page, text, timeoutMs = 30000) {
  await until(`status "${text}"`, async () => ((await status(page)) === text ? true : null), timeoutMs);
}

// The fields of the page's state that this road reads.
async function pageState(page) {
  return page.evaluate(async () => {
    const { state } = await import("/src/state.js");
    return {
      scanId: state.scanId,
      scanning: state.scanning,
      stage: state.scanProgress?.stage ?? null,
      selected: state.selectedFileIds.size,
      log: state.recoveryLog.map((r) => ({ source: r.source_path, output: r.output_path, sha256: r.sha256 })),
    };
  });
}

async function rowNames(page) {
  return page.$$eval("#results-body tr[data-file-id] .file-name", (list) => list.map((n) => n.textContent));
}

// The file rows of the whole shown page, once the table holds `count` of them: they are the page's
// results, each once, and only those near the view are drawn.
async function wholePage(page, what, count) {
  const ids = await until(what, async () => {
    const all = await tableFileIds(page);
    return all.length === count ? all : null;
  }, 30000);
  const { drawn, results } = await page.evaluate(async () => ({
    drawn: document.querySelectorAll("#results-body tr[data-file-id]").length,
    results: (await import("/src/state.js")).state.results.map((r) => String(r.id)),
  }));
  assert.deepEqual([...ids].sort(), [...results].sort());
  assert.ok(drawn > 0 && drawn < count, `${drawn} of ${count} rows drawn`);
  return ids;
}

async function allCount(page) {
  await page.click("#group-by-type");
  await page.waitForSelector('#category-nav [data-category="All"] .category-count');
  return Number(await page.textContent('#category-nav [data-category="All"] .category-count'));
}

// A CSV table as rows of fields (quoted fields may hold commas, quotes and line breaks).
function parseCsv(text) {
  const rows = [];
  let row = [];
  let field = "";
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ",") {
      row.push(field);
      field = "";
    } else if (c === "\n") {
      row.push(field);
      rows.push(row);
      row = [];
      field = "";
    } else if (c !== "\r") field += c;
  }
  if (field !== "" || row.length) rows.push([...row, field]);
  return rows;
}

// The prompt offers a full path: the report's name in the folder of the last recovery or export.
async function exportTo(page, file, offered) {
  await page.click("#export-report");
  await page.waitForSelector("#path-prompt-input");
  assert.equal(await page.inputValue("#path-prompt-input"), offered);
  await page.fill("#path-prompt-input", file);
  await page.keyboard.press("Enter");
  await waitStatus(page, `Report exported: ${file}`);
}

pageTest(
  "the whole road: open, scan, filter, page, preview, recover, export, and the scan back from Scan History",
  { mode: "REAL", fixtures: ["page/page-fat32.img"], viewport: { width: 1400, height: 900 } },
  async ({ page, fixtures, host }) => {
    const [image] = fixtures;
    const home = path.dirname(path.dirname(image));
    await frameReady(page);

    // Open the image through the prompt and take its whole volume.
    await openImageVolume(page, image);

    // Start Scan, to its end.
    await page.click("#start-scan");
    const { scanId } = await until(
      "the scan's end",
      async () => {
        const now = await pageState(page);
        return now.scanId && !now.scanning && now.stage === "Completed" ? now : null;
      },
      120000,
    );
    await until("the results view", async () => (await page.evaluate(() => document.body.classList.contains("home-view"))) === false || null);

    // Filter by a name and preview the text.
    await page.click("#group-by-type");
    await page.fill("#query", "greetings");
    await until("the one row", async () => {
      const names = await rowNames(page);
      return names.length === 1 && names[0] === "greetings.txt" ? true : null;
    });
    await page.click("#results-body tr[data-file-id] .file-name");
    const preview = await until("the preview", async () => {
      const box = await page.$eval("#preview-content", (b) => ({ className: b.className, text: b.textContent }));
      return box.className === "preview-box" ? null : box;
    });
    assert.equal(preview.className, "preview-box text-preview");
    assert.equal(sha256(Buffer.from(preview.text, "utf8")), byPath.get("\\projects\\2024\\reports\\greetings.txt").sha256);

    // The 1,000 notes span two pages: tick each page whole.
    await page.fill("#query", "note-");
    await wholePage(page, "the first page of notes", 800);
    assert.match(await page.textContent("#result-page-range"), /^1-800\b/);
    await page.check("#select-all-results");
    await page.click("#result-next-page");
    await wholePage(page, "the second page", NOTES.length - 800);
    assert.match(await page.textContent("#result-page-range"), /^801-1,?000\b/);
    await page.check("#select-all-results");
    assert.equal((await pageState(page)).selected, NOTES.length);

    // Recover into a temporary folder; every written file has the manifest's digest.
    const folder = path.join(home, "recovered");
    await page.click("#recover");
    await page.waitForSelector("#path-prompt-input");
    await page.fill("#path-prompt-input", folder);
    await page.keyboard.press("Enter");
    await until("the Recovered page", async () => (await page.evaluate(() => document.body.classList.contains("recovered-view"))) || null, 120000);
    assert.equal(await status(page), `Recovered ${NOTES.length} file(s)`);
    const { log } = await pageState(page);
    assert.equal(log.length, NOTES.length);
    const written = await readdir(folder);
    assert.equal(written.length, NOTES.length);
    for (const entry of log) {
      const expected = byPath.get(String(entry.source).replace(/\//g, "\\").toLowerCase());
      assert.ok(expected, `${entry.source} is in the manifest`);
      assert.equal(path.dirname(entry.output), folder);
      assert.equal(sha256(await readFile(entry.output)), expected.sha256, entry.source);
      assert.equal(entry.sha256, expected.sha256, entry.source);
    }

    // Reports in both forms; the CSV has the JSON report's rows in its order.
    await page.click("#results-tab");
    await page.fill("#query", "");
    const count = await allCount(page);
    assert.ok(count >= MANIFEST.entries.length, `${count} results`);
    const jsonFile = path.join(home, "report.json");
    const csvFile = path.join(home, "report.CSV");
    await exportTo(page, jsonFile, path.join(folder, "brindlecrest-report.json"));
    await exportTo(page, csvFile, path.join(home, "brindlecrest-report.json"));
    const report = JSON.parse(await readFile(jsonFile, "utf8"));
    assert.equal(report.id, scanId);
    const csv = parseCsv((await readFile(csvFile, "utf8")).replace(/^\uFEFF/, ""));
    assert.deepEqual(csv[0].slice(0, 3), ["id", "path", "name"]);
    const rows = csv.slice(1);
    assert.equal(rows.length, report.results.length);
    assert.deepEqual(rows.map((r) => [r[0], r[2]]), report.results.map((r) => [r.id, r.name]));
    assert.ok(report.results.length >= count);

    // The completed scan was saved: load it back, then delete it.
    await page.click("#open-sessions");
    await page.waitForSelector("#session-content .session-item");
    assert.equal((await page.$$("#session-content .session-item")).length, 1);
    assert.match(await page.textContent("#session-content .session-title-text"), / · FAT32$/);
    await page.click("#session-content .session-item >> text=Load & Browse");
    await waitStatus(page, "Scan history loaded (snapshot-based candidates may not support preview/recovery)");
    assert.equal((await pageState(page)).scanId, scanId);
    assert.equal(await page.isHidden("#deep-scan"), true);
    assert.equal(await allCount(page), count);

    await page.click("#open-sessions");
    await page.waitForSelector("#session-content .session-item");
    await page.click("#session-content .session-item >> text=Delete");
    await page.waitForFunction(
      () => document.querySelector("#session-content .modal-hint")?.textContent === "No scan history yet. Completed scans are saved automatically.",
    );
    assert.deepEqual(await readdir(path.join(home, "data", "brindlecrest", "sessions")), []);
    assert.equal(host.stderr().includes("panicked"), false);
  },
);
