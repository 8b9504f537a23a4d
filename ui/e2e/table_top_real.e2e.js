// Every new set of rows in the result table is read from its first row: with the table scrolled to
// its end, a sort, another category, a folder of the tree, a new scan and a loaded session each
// draw their rows at the top. A redraw of the same rows keeps the place.
import assert from "node:assert/strict";

import { pageTest, tableRowEntries, until } from "./harness.js";
import { scannedOnPage } from "./page_fixture.js";

// The root and the folders \Left and \Right each hold 150 deleted notes; the root also 20 pictures.
const FIXTURE = "page/rows-fat32.img";

const scroll = (page) =>
  page.$eval("#results-table", (table) => {
    const wrap = table.closest(".table-wrap");
    return { top: wrap.scrollTop, height: wrap.scrollHeight, view: wrap.clientHeight };
  });

// The keys of the rows drawn in the body: a file's id, a folder's path.
const drawnRows = (page) =>
  page.$$eval("#results-body tr", (rows) => rows.map((row) => row.dataset.fileId ?? row.dataset.directoryPath ?? null).filter((key) => key !== null));

// The rows the back end lists for the page's filter with `change` applied, in the body's order:
// the folder view lists `folders` first, the type view groups the files by kind.
async function listedRows(page, change, folders = []) {
  const listed = await page.evaluate(async (change) => {
    const { invokeCommand } = await import("/src/backend.js");
    const { resultFilter } = await import("/src/filters.js");
    const { groupResults } = await import("/src/kinds.js");
    const { state } = await import("/src/state.js");
    const filter = { ...resultFilter(), ...change };
    const reply = await invokeCommand("list_scan_results_page", { scanId: state.scanId, filter, offset: 0, limit: 800 });
    const files = filter.view_mode === "type" ? groupResults(reply.results).flatMap((group) => group.files) : reply.results;
    return files.map((file) => file.id);
  }, change);
  return [...folders, ...listed];
}

// Every file and folder row of the table, met by scrolling it through (it draws only the rows
// near the view).
const allRows = async (page) => (await tableRowEntries(page)).filter((row) => row.kind === "file" || row.kind === "folder").map((row) => row.key);

// The new rows are drawn from the top (the drawn ones begin the expected list), and scrolling the
// table through meets every one of them. Reading the whole table moves its scroll position, so it
// waits until the new rows are in.
async function rowsDrawn(page, expected, what) {
  await until(what, async () => {
    const drawn = await drawnRows(page);
    return drawn.length > 0 && JSON.stringify(drawn) === JSON.stringify(expected.slice(0, drawn.length));
  }, 60000);
  assert.deepEqual(await allRows(page), expected);
}

// The folder rows the page lists above the files of the folder it shows.
const shownFolders = (page) =>
  page.evaluate(async () => (await import("/src/results.js")).childDirectoriesForCurrentDirectory().map((node) => node.path));

const scanId = (page) => page.evaluate(async () => (await import("/src/state.js")).state.scanId);

const statusText = (page) => page.textContent("#status .status-message");

// Scrolls the table to its end with the wheel, as a hand does.
async function scrollToEnd(page) {
  const box = await page.locator("#results-body").boundingBox();
  await page.mouse.move(box.x + 200, Math.min(box.y + 60, 600));
  await until("the table at its end", async () => {
    const s = await scroll(page);
    if (s.top > 0 && s.top + s.view >= s.height - 1) return true;
    await page.mouse.wheel(0, 4000);
    return false;
  });
  return (await scroll(page)).top;
}

async function typeView(page) {
  const expected = await listedRows(page, { view_mode: "type", directory: null });
  await page.click("#group-by-type");
  await rowsDrawn(page, expected, "the type view's rows");
}

async function leftFolder(page) {
  const expected = await listedRows(page, { directory: "\\Left" });
  await page.click('#category-nav [data-directory="\\\\Left"]');
  await rowsDrawn(page, expected, "the rows of \\Left");
}

async function rootFolder(page) {
  await rowsDrawn(page, [...(await shownFolders(page)), ...(await listedRows(page, {}))], "the rows of the root");
}

// Each change returns the rows it draws, once they are to be waited for.
const CASES = [
  {
    name: "a column head's sort",
    before: typeView,
    change: async (page) => {
      const expected = await listedRows(page, { sort_by: "size", sort_dir: "desc" });
      await page.click('#results-head th[data-col="size"]');
      return expected;
    },
  },
  {
    name: "another category",
    before: typeView,
    change: async (page) => {
      const expected = await listedRows(page, { category: "Document" });
      await page.click('#category-nav [data-category="Document"]');
      return expected;
    },
  },
  {
    name: "a folder of the tree",
    before: leftFolder,
    change: async (page) => {
      const expected = await listedRows(page, { directory: "\\Right" });
      await page.click('#category-nav [data-directory="\\\\Right"]');
      return expected;
    },
  },
  {
    // A rescan lists the same rows again; they are drawn anew once the scan is complete.
    name: "a new scan",
    before: rootFolder,
    change: async (page) => {
      const old = await scanId(page);
      await page.click("#rescan-current");
      await until("the new scan's end", async () => (await scanId(page)) !== old && (await statusText(page)).startsWith("Scan complete"), 60000);
      return [...(await shownFolders(page)), ...(await listedRows(page, {}))];
    },
  },
  {
    // A loaded session opens in the folder view, at the root, under its scan's id; its rows are
    // drawn before the page says it is loaded.
    name: "a loaded session",
    before: typeView,
    change: async (page) => {
      await page.click("#open-sessions");
      await page.click("#session-content .session-item >> nth=0 >> text=Load & Browse");
      await until("the session's rows", async () => (await statusText(page)).startsWith("Scan history loaded"), 60000);
      return [...(await shownFolders(page)), ...(await listedRows(page, {}))];
    },
  },
];

for (const { name, before, change } of CASES) {
  pageTest(`the table at its end: ${name} draws its rows from the top`, { mode: "REAL", fixtures: [FIXTURE] }, async ({ page, fixtures }) => {
    await scannedOnPage(page, fixtures[0]);
    await before(page);
    const shown = await allRows(page);
    const end = await scrollToEnd(page);
    const expected = await change(page);
    if (name !== "a new scan" && name !== "a loaded session") assert.notDeepEqual(expected, shown, "a new set of rows");
    await rowsDrawn(page, expected, `the rows after ${name}`);
    assert.ok(end > 0);
    assert.equal((await scroll(page)).top, 0);

    // The same rows drawn again (a click makes the last row the active one) stay where they are.
    const place = await scrollToEnd(page);
    const last = (await drawnRows(page)).at(-1);
    await page.click(`#results-body tr[data-file-id="${last}"] .file-name`);
    await page.waitForSelector(`#results-body tr.active[data-file-id="${last}"]`);
    assert.equal((await scroll(page)).top, place);
  });
}
