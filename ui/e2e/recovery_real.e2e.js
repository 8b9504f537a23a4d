// Preview and recovery on the real host and the page fixture, as a user does it: the image through
// the path prompt, "Scan This Partition" from the tile's menu, previews of three rows, every page
// ticked, Recover into a temporary folder, then the files and their digests on the Recovered page.
import assert from "node:assert/strict";
import { readFile, readdir } from "node:fs/promises";
import path from "node:path";

import { chooseFromMenu, frameReady, pageTest, tableFileIds, until } from "./harness.js";
import { MANIFEST, openImageVolume, sha256 } from "./page_fixture.js";

const byName = new Map(MANIFEST.entries.map((entry) => [entry.path.split("\\").at(-1), entry]));
// A deleted FAT entry without a long name has lost its first letter: the scan names it "_" there.
function sameSourcePath(found, manifestPath) {
  const a = found.toLowerCase();
  const b = manifestPath.toLowerCase();
  if (a.length !== b.length) return false;
  const base = a.lastIndexOf("\\") + 1;
  return [...a].every((c, i) => c === b[i] || (i === base && c === "_"));
}

async function status(page) {
  return (await page.textContent("#status .status-message")).trim();
}

async function search(page, text) {
  await page.fill("#query", text);
  await until(`rows for "${text}"`, async () => {
    const names = await page.$$eval("#results-body tr[data-file-id] .file-name", (list) => list.map((n) => n.textContent));
    return names.length > 0 && names.every((n) => n.toLowerCase().includes(text.toLowerCase())) ? names : null;
  }).catch(async (error) => {
    error.message += ` ${await page.textContent("#results-body")}`;
    throw error;
  });
}

// The one row that the query finds.
async function previewOf(page, query) {
  await search(page, query);
  await page.click("#results-body tr[data-file-id] .file-name");
  return until(`the preview of ${query}`, async () => {
    const box = await page.$eval("#preview-content", (b) => ({ className: b.className, text: b.textContent, image: b.querySelector("img")?.naturalWidth ?? 0 }));
    // An image preview is shown once its image has loaded.
    const loading = box.className === "preview-box image-preview" && box.image === 0;
    return box.className === "preview-box" || loading ? null : box;
  });
}

// The Recovered page's rows from top to bottom, scrolled a screen at a time; each row is taken once,
// by its place in the table.
function everyRecoveredRow(page) {
  return page.evaluate(async () => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const wrap = document.getElementById("results-table").parentElement;
    const seen = new Map();
    wrap.scrollTop = 0;
    for (let step = 0; ; step++) {
      await frame();
      // Each step moves a screen on; more steps than screens means the table stopped scrolling.
      if (step > wrap.scrollHeight / Math.max(1, wrap.clientHeight) + 10) {
        throw new Error(`no end after ${step} steps: at ${wrap.scrollTop} of ${wrap.scrollHeight}, ${wrap.clientHeight} in view, ${seen.size} rows seen`);
      }
      for (const row of document.querySelectorAll("#results-body tr.recovered-row")) {
        seen.set(row.getAttribute("aria-rowindex"), {
          source: row.querySelector("td:nth-child(2)").textContent,
          output: row.querySelector("td:nth-child(3)").textContent,
          digest: row.querySelector("code").title,
        });
      }
      if (wrap.scrollTop + wrap.clientHeight >= wrap.scrollHeight - 1) return [...seen.values()];
      wrap.scrollTop += wrap.clientHeight;
    }
  });
}

pageTest(
  "previews, a quick scan from the tile's menu, every page recovered into a folder with the manifest's digests",
  { mode: "REAL", fixtures: ["page/page-fat32.img"], viewport: { width: 1400, height: 900 } },
  async ({ page, fixtures, host }) => {
    const [image] = fixtures;
    await frameReady(page);
    await openImageVolume(page, image);

    await chooseFromMenu(page, ".drive.image", "Scan This Partition", async () =>
      assert.deepEqual(await page.$$eval("#context-menu.visible button", (list) => list.map((b) => [b.textContent, b.disabled])), [
        ["Scan This Partition", false],
        ["Remove from list", false],
      ]),
    );
    await until("the scan's end", async () =>
      (await page.evaluate(async () => {
        const { state } = await import("/src/state.js");
        return Boolean(state.scanId) && !state.scanning && state.scanProgress?.stage === "Completed";
      })) || null,
    60000);
    const options = await page.evaluate(async () => (await import("/src/state.js")).state.currentScanOptions);
    assert.equal(options?.signature_scan, false, "a quick scan");

    await page.click("#group-by-type");
    const text = await previewOf(page, "greetings.txt");
    assert.equal(text.className, "preview-box text-preview");
    assert.equal(sha256(Buffer.from(text.text, "utf8")), byName.get("greetings.txt").sha256);
    const bm = await previewOf(page, "m-notes.txt");
    assert.equal(bm.className, "preview-box text-preview");
    assert.match(bm.text, /^BM stands for the board meeting/);
    const png = await previewOf(page, "unrise.png");
    assert.equal(png.className, "preview-box image-preview");
    assert.equal(png.image, 24);

    // Every page of every result, ticked through its select-all box.
    await page.fill("#query", "");
    const firstPage = await until("the first page", async () => {
      const ids = await tableFileIds(page);
      return ids.length >= 800 ? ids : null;
    }, 30000);
    // Only the rows near the view are drawn.
    assert.ok((await page.$$("#results-body tr[data-file-id]")).length < firstPage.length);
    for (;;) {
      await page.check("#select-all-results");
      const last = await page.$eval("#result-next-page", (b) => b.disabled || b.closest(".result-pager").classList.contains("hidden"));
      if (last) break;
      const range = await page.textContent("#result-page-range");
      await page.click("#result-next-page");
      await until("the next page", async () => ((await page.textContent("#result-page-range")) !== range ? true : null));
      // Every row of the page, as many as its range names.
      const [from, to] = (await page.textContent("#result-page-range")).split(" / ")[0].split("-").map(Number);
      await until("its rows", async () => ((await tableFileIds(page)).length === to - from + 1 ? true : null));
    }
    const selected = await page.evaluate(async () => (await import("/src/state.js")).state.selectedFileIds.size);
    assert.ok(selected >= MANIFEST.entries.length, `${selected} selected`);

    const folder = path.join(path.dirname(image), "recovered");
    await page.click("#recover");
    await page.waitForSelector("#path-prompt-input");
    await page.fill("#path-prompt-input", folder);
    await page.keyboard.press("Enter");
    await until("the Recovered page", async () => (await page.evaluate(() => document.body.classList.contains("recovered-view"))) || null, 60000);
    assert.match(await status(page), /^Recovered \d+ file\(s\)$/);

    // Every intact file of the manifest, written with its digest, and the page's tooltip says so;
    // a long log has only the rows near the view drawn, so the table is read a screen at a time.
    const logged = await page.evaluate(async () => (await import("/src/state.js")).state.recoveryLog.length);
    assert.equal(await page.textContent("#result-count"), `${logged} recovered files`);
    const rows = await everyRecoveredRow(page);
    assert.equal(rows.length, logged);
    for (const entry of MANIFEST.entries.filter((e) => e.intact)) {
      const row = rows.find((r) => sameSourcePath(r.source, entry.path));
      assert.ok(row, `${entry.path} recovered`);
      assert.equal(path.dirname(row.output), folder);
      assert.equal(sha256(await readFile(row.output)), entry.sha256, entry.path);
      assert.equal(row.digest, entry.sha256, `${entry.path} on the Recovered page`);
    }
    assert.equal((await readdir(folder)).length, rows.length);
    assert.equal(host.stderr().includes("panicked"), false);
  },
);
