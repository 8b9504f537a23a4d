// The result table inside a host, on a scripted back end: paging, sorting, column widths, the
// selection across pages, system file icons, opening directories and failed fetches.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";

import { frameReady, gate, nextFrames, pageTest, pause, scrollToFileRow, tableFileIds, tableRowEntries, until } from "./harness.js";
import { answerResultsPage, syntheticResult } from "./result-pages.js";

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

// n results in 20 folders, none Unsupported unless asked.
function rowsOf(n, change = (r) => r) {
  const rows = [];
  for (let i = 0; i < n; i += 1) rows.push(change({ ...syntheticResult(i), quality: i % 2 ? "Partial" : "Excellent" }, i));
  return rows;
}

function pageScript(rows, extra = {}) {
  const cache = new Map();
  return {
    list_recovery_volumes: [],
    list_local_drive_letters: [],
    list_scan_results_page: (args) => answerResultsPage(rows, args, cache),
    get_default_file_icon: null,
    ...extra,
  };
}

const pageCalls = (stub) => stub.calls.filter((c) => c.name === "list_scan_results_page");

// A finished scan's results, as the page shows them after a scan: the scan id set and the results
// view open; then the user picks the view.
async function openResults(page, view) {
  await frameReady(page);
  await page.evaluate(async () => {
    const { state } = await import("/src/state.js");
    const { updateViewMode } = await import("/src/frame.js");
    state.scanId = "scan-1";
    state.homeView = false;
    state.expandedDirectories = new Set(["\\"]);
    updateViewMode();
  });
  await page.selectOption("#quality-filter", "All");
  if (view === "type") await page.click("#group-by-type");
  else await page.click("#group-by-directory");
}

const fileRows = (page) => page.$$eval("#results-body tr[data-file-id]", (rows) => rows.map((r) => r.getAttribute("data-file-id")));
const text = (page, selector) => page.textContent(selector);

// The page's `count` file rows are in the table: its first ones drawn, all of them met by
// scrolling it through.
async function rowsDrawn(page, count) {
  await until(`${count} file rows`, async () => {
    const held = await page.evaluate(async () => (await import("/src/state.js")).state.results.length);
    return held === count && (await fileRows(page)).length > 0;
  }, 30000);
  assert.equal((await tableFileIds(page)).length, count);
}

async function pagerState(page) {
  return page.evaluate(() => ({
    hidden: document.getElementById("result-pager").classList.contains("hidden"),
    range: document.getElementById("result-page-range").textContent,
    prev: document.getElementById("result-prev-page").disabled,
    next: document.getElementById("result-next-page").disabled,
  }));
}

// 800 of the 1,000 carry "keep" in their names.
const KEEP_800 = rowsOf(1000, (r, i) => {
  const name = i < 800 ? `keep-${i}.txt` : `other-${i}.txt`;
  return { ...r, name, path: `\\Data\\${name}` };
});

pageTest("the pager: hidden at 800 results, paging 1,000 results forward and back", { mode: "STUB", stub: pageScript(KEEP_800) }, async ({ page, stub }) => {
  await openResults(page, "type");
  await rowsDrawn(page, 800);
  assert.deepEqual(await pagerState(page), { hidden: false, range: "1-800 / 1000", prev: true, next: false });
  assert.equal(await text(page, "#result-count"), "1000 deleted candidates · showing 1-800");
  await page.click("#result-next-page");
  await rowsDrawn(page, 200);
  assert.deepEqual(await pagerState(page), { hidden: false, range: "801-1000 / 1000", prev: false, next: true });
  assert.equal(pageCalls(stub).at(-1).args.offset, 800);
  assert.equal(pageCalls(stub).at(-1).args.limit, 800);
  const before = pageCalls(stub).length;
  await page.click("#result-next-page", { force: true });
  await sleep(150);
  assert.equal(pageCalls(stub).length, before, "a disabled next button asks nothing");
  await page.click("#result-prev-page");
  await until("page one", async () => (await pagerState(page)).range === "1-800 / 1000", 30000);
  assert.equal(pageCalls(stub).at(-1).args.offset, 0);

  // The Recovered page and back: the same rows, no request, and no pager on the other page.
  const asked = pageCalls(stub).length;
  await page.click("#recovered-tab");
  assert.equal((await pagerState(page)).hidden, true);
  await page.click("#results-tab");
  await rowsDrawn(page, 800);
  assert.deepEqual(await pagerState(page), { hidden: false, range: "1-800 / 1000", prev: true, next: false });
  assert.equal(pageCalls(stub).length, asked);

  // 800 matching results fit on one page: no pager.
  await page.fill("#query", "keep");
  await until("800 rows", async () => (await text(page, "#result-count")) === "800 deleted candidates · showing 1-800", 30000);
  assert.equal((await pagerState(page)).hidden, true);
});

// The table's scroll container stays while its rows are replaced: a page read to its end and left
// with the pager must not open the next one at its end.
pageTest("a new page opens at its first row, forward and back", { mode: "STUB", stub: pageScript(rowsOf(1700)) }, async ({ page }) => {
  await openResults(page, "type");
  await rowsDrawn(page, 800);
  const scrollToEnd = () =>
    page.$eval(".table-wrap", (wrap) => {
      wrap.scrollTop = wrap.scrollHeight;
      return wrap.scrollTop;
    });
  const firstRowInView = () =>
    page.$eval(".table-wrap", (wrap) => {
      const head = wrap.querySelector("thead").getBoundingClientRect();
      const row = wrap.querySelector("#results-body tr[data-file-id]").getBoundingClientRect();
      return { top: wrap.scrollTop, visible: row.top >= head.bottom - 1 && row.bottom <= wrap.getBoundingClientRect().bottom };
    });
  assert.ok((await scrollToEnd()) > 1000, "page one scrolls");
  await page.click("#result-next-page");
  await until("page two", async () => (await pagerState(page)).range === "801-1600 / 1700", 30000);
  assert.deepEqual(await firstRowInView(), { top: 0, visible: true });
  assert.ok((await scrollToEnd()) > 1000, "page two scrolls");
  await page.click("#result-prev-page");
  await until("page one", async () => (await pagerState(page)).range === "1-800 / 1700", 30000);
  assert.deepEqual(await firstRowInView(), { top: 0, visible: true });
});

// A page arrives whole: when its range shows, the rows in view are the new page's and the table
// counts all of its rows; the body holds only those near the view, and scrolling meets every row
// of the page, each as tall as the rest.
pageTest("a new page's rows are in view when its range shows, and every row of it is met by scrolling", { mode: "STUB", stub: pageScript(rowsOf(1700)) }, async ({ page }) => {
  await openResults(page, "type");
  await rowsDrawn(page, 800);
  await page.evaluate(async () => {
    const { state } = await import("/src/state.js");
    const range = document.getElementById("result-page-range");
    window.__atRange = [];
    new MutationObserver(() => {
      const ids = new Set(state.results.map((r) => r.id));
      const drawn = [...document.querySelectorAll("#results-body tr[data-file-id]")];
      window.__atRange.push({
        range: range.textContent,
        drawn: drawn.length,
        fromPage: drawn.every((r) => ids.has(r.dataset.fileId)),
        rowCount: Number(document.getElementById("results-table").getAttribute("aria-rowcount")),
        rows: ids.size,
      });
    }).observe(range, { childList: true, characterData: true, subtree: true });
  });
  await page.click("#result-next-page");
  await until("page two", async () => (await pagerState(page)).range === "801-1600 / 1700", 30000);
  const seen = await page.evaluate(() => window.__atRange.find((entry) => entry.range === "801-1600 / 1700"));
  const groups = await page.evaluate(async () => (await import("/src/kinds.js")).groupResults((await import("/src/state.js")).state.results).length);
  assert.ok(seen.drawn >= 10 && seen.drawn < 200, `${seen.drawn} rows drawn`);
  assert.deepEqual({ ...seen, drawn: 0 }, { range: "801-1600 / 1700", drawn: 0, fromPage: true, rowCount: 800 + groups + 1, rows: 800 });

  const shown = await page.evaluate(async () => {
    const { groupResults } = await import("/src/kinds.js");
    const { state } = await import("/src/state.js");
    return groupResults(state.results).flatMap((group) => group.files.map((file) => file.id));
  });
  assert.deepEqual(await tableFileIds(page), shown);
  const heights = new Set();
  for (const top of [0, 1e9]) {
    await page.$eval(".table-wrap", (wrap, at) => (wrap.scrollTop = at), top);
    await until("the rows there", async () => {
      const found = await page.$$eval("#results-body tr[data-file-id]", (rows) => {
        const wrap = document.querySelector(".table-wrap").getBoundingClientRect();
        const inView = rows.filter((r) => r.getBoundingClientRect().bottom > wrap.top && r.getBoundingClientRect().top < wrap.bottom);
        return inView.map((r) => r.getBoundingClientRect().height);
      });
      return found.length > 0 ? found : null;
    }).then((found) => found.forEach((h) => heights.add(h)));
  }
  assert.equal(heights.size, 1, `row heights ${[...heights]}`);
  assert.equal(await page.$$eval("#results-body tr[data-file-id]", (rows) => rows.at(-1).dataset.fileId), shown.at(-1), "the end of the page is drawn at its end");
});

const ROWS_1000 = rowsOf(1000);

pageTest("a head click sorts and returns to page one; a resize handle never sorts", { mode: "STUB", stub: pageScript(ROWS_1000) }, async ({ page, stub }) => {
  await openResults(page, "type");
  await rowsDrawn(page, 800);
  await page.click("#result-next-page");
  await rowsDrawn(page, 200);

  await page.click('#results-head th[data-col="size"]');
  await until("sorted by size", async () => (await pagerState(page)).range === "1-800 / 1000", 30000);
  let last = pageCalls(stub).at(-1).args;
  assert.deepEqual([last.filter.sort_by, last.filter.sort_dir, last.offset], ["size", "desc", 0]);
  assert.equal(await page.getAttribute('#results-head th[data-col="size"]', "class"), "sortable sorted-desc");
  assert.equal(await page.inputValue("#sort-by"), "size");
  const sizes = await page.evaluate(async () => (await import("/src/state.js")).state.results.map((r) => r.size));
  assert.equal(sizes[0], Math.max(...ROWS_1000.map((r) => r.size)));
  for (let i = 1; i < sizes.length; i += 1) assert.ok(sizes[i - 1] >= sizes[i]);

  await page.click('#results-head th[data-col="size"]');
  await until("ascending", async () => (await page.getAttribute('#results-head th[data-col="size"]', "class")) === "sortable sorted-asc", 30000);
  last = pageCalls(stub).at(-1).args;
  assert.deepEqual([last.filter.sort_by, last.filter.sort_dir], ["size", "asc"]);

  // Drag the Name column's handle: widths stay within 48-640 px and the table is 34 + the seven.
  const before = pageCalls(stub).length;
  const handle = await page.$('#results-head .col-resizer[data-col="name"]');
  assert.equal(await handle.getAttribute("title"), "Drag to resize column");
  await handle.scrollIntoViewIfNeeded();
  const box = await handle.boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  await page.mouse.down();
  await page.mouse.move(box.x - 400, y, { steps: 4 });
  const narrow = await page.evaluate(() => document.querySelector('#results-head th[data-col="name"]').getBoundingClientRect().width);
  await page.mouse.move(box.x + 900, y, { steps: 4 });
  await page.mouse.up();
  const widths = await page.evaluate(async () => {
    const { state } = await import("/src/state.js");
    return { stored: { ...state.resultColumnWidths }, table: document.getElementById("results-table").style.width };
  });
  assert.equal(Math.round(narrow), 48);
  assert.equal(widths.stored.name, 640);
  const sum = 34 + Object.values(widths.stored).reduce((a, b) => a + b, 0);
  assert.equal(widths.table, `${sum}px`);
  await sleep(150);
  assert.equal(pageCalls(stub).length, before, "resizing sent no request");
  assert.equal(await page.getAttribute('#results-head th[data-col="size"]', "class"), "sortable sorted-asc");
});

// One extension, so the one icon answer (and its redraw) comes before the ticking starts.
const TICK_ROWS = rowsOf(1000, (r, i) => ({ ...r, name: `file-${i}.txt`, extension: "txt", content_kind: null, quality: i === 5 ? "Unsupported" : r.quality }));

pageTest("ticking rows and select-all across pages", { mode: "STUB", stub: pageScript(TICK_ROWS) }, async ({ page, stub }) => {
  await openResults(page, "type");
  await rowsDrawn(page, 800);
  await until("the icon answer", () => stub.calls.some((c) => c.name === "get_default_file_icon"), 30000);
  await sleep(300);
  await rowsDrawn(page, 800);
  const all = "#select-all-results";
  assert.equal(await page.getAttribute(all, "title"), "Select all / deselect all");
  assert.equal(await page.getAttribute(all, "aria-label"), "Select all / deselect all");
  assert.equal(await page.isDisabled('#results-body tr[data-file-id="mft-5"] input'), true, "an Unsupported row cannot be ticked");

  const firstPage = (await tableRowEntries(page)).filter((row) => row.kind === "file" && row.tickable).map((row) => [row.key, row.name]);
  await page.check(`#results-body tr[data-file-id="${firstPage[0][0]}"] input`);
  await page.check(`#results-body tr[data-file-id="${firstPage[1][0]}"] input`);
  assert.equal(await text(page, "#selected-count"), "2 selected");
  assert.equal(await page.$eval(all, (b) => b.indeterminate), false, "the box changes only at the next render");

  // Page two: tick one row there.
  await page.click("#result-next-page");
  await rowsDrawn(page, 200);
  const secondPage = (await fileRows(page))[0];
  await page.check(`#results-body tr[data-file-id="${secondPage}"] input`);
  assert.equal(await text(page, "#selected-count"), "3 selected");
  await page.click("#result-prev-page");
  await rowsDrawn(page, 800);
  assert.deepEqual(await page.$eval(all, (b) => [b.checked, b.indeterminate]), [false, true]);

  await page.check(all);
  assert.equal(firstPage.length, 799, "the Unsupported row sorts first and cannot be ticked");
  await until("all selected", async () => (await text(page, "#selected-count")) === "800 selected", 30000);
  assert.deepEqual(await page.$eval(all, (b) => [b.checked, b.indeterminate]), [true, false]);
  const names = await page.evaluate(async (firstId) => {
    const { state } = await import("/src/state.js");
    return [state.selectedFileIds.has("mft-5"), state.selectedFileNames.get(firstId), state.selectedFileNames.size];
  }, firstPage[1][0]);
  assert.deepEqual(names, [false, firstPage[1][1], firstPage.length + 1]);

  await page.uncheck(all);
  await until("page one cleared", async () => (await text(page, "#selected-count")) === "1 selected", 30000);
  const left = await page.evaluate(async () => [...(await import("/src/state.js")).state.selectedFileIds]);
  assert.deepEqual(left, [secondPage]);
});


// What a reader checking the ticks sees: the ticked rows met by scrolling the whole page through,
// against the selection the page holds for this page's rows.
async function ticksSeen(page) {
  const seen = (await tableRowEntries(page)).filter((row) => row.kind === "file" && row.ticked).map((row) => row.key);
  const held = await page.evaluate(async () => {
    const { state } = await import("/src/state.js");
    return state.results.filter((file) => state.selectedFileIds.has(file.id)).map((file) => file.id);
  });
  return { seen: [...seen].sort(), held: [...held].sort() };
}

async function scrollTable(page, where) {
  await page.evaluate(async (to) => {
    const wrap = document.getElementById("results-table").closest(".table-wrap");
    wrap.scrollTop = to === "end" ? wrap.scrollHeight : 0;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  }, where);
}

// Every row ticked or unticked, by hand or by the head's box, is drawn so after the table scrolled
// far away and back and after a poll drew the page again.
pageTest("the ticks drawn are the selection after scrolling away and back and after a redraw", { mode: "STUB", stub: pageScript(TICK_ROWS) }, async ({ page }) => {
  await openResults(page, "type");
  await rowsDrawn(page, 800);
  const ids = (await tableRowEntries(page)).filter((row) => row.kind === "file" && row.tickable).map((row) => row.key);
  const tick = async (id, on) => {
    const box = `#results-body tr[data-file-id="${id}"] input`;
    await page.$eval(box, (b) => b.scrollIntoView({ block: "center" })).catch(() => null);
    if (!(await page.$(box))) await scrollToFileRow(page, id);
    if (on) await page.check(box);
    else await page.uncheck(box);
  };
  const awayAndBack = async () => {
    await scrollTable(page, "end");
    await scrollTable(page, "top");
    await scrollTable(page, "end");
  };
  const redraw = () => page.evaluate(async () => (await import("/src/results.js")).renderResults());
  const expectSeen = async (what, count) => {
    const { seen, held } = await ticksSeen(page);
    assert.deepEqual(seen, held, what);
    assert.equal(held.length, count, what);
    assert.equal(await text(page, "#selected-count"), `${count} selected`, what);
  };

  // Three ticked at the top, two at the end.
  for (const id of ids.slice(0, 3)) await tick(id, true);
  await scrollTable(page, "end");
  for (const id of ids.slice(-2)) await tick(id, true);
  await awayAndBack();
  await expectSeen("ticked at the top and at the end", 5);
  // Untick one of the top rows, scroll away and back, and redraw as a poll does.
  await tick(ids[1], false);
  await awayAndBack();
  await redraw();
  await expectSeen("one unticked", 4);
  // Select all, untick one in the middle, scroll away and back.
  await page.check("#select-all-results");
  await until("all selected", async () => (await text(page, "#selected-count")) === `${ids.length} selected`, 30000);
  await tick(ids[400], false);
  await awayAndBack();
  await expectSeen("all but one", ids.length - 1);
  await redraw();
  await scrollTable(page, "top");
  await expectSeen("all but one, after a redraw", ids.length - 1);
  // Clear: the head's box ticks the whole page first (one row was unticked), then clears it; no box
  // is drawn ticked anywhere.
  await page.check("#select-all-results");
  await until("all selected again", async () => (await text(page, "#selected-count")) === `${ids.length} selected`, 30000);
  await page.uncheck("#select-all-results");
  await until("cleared", async () => (await text(page, "#selected-count")) === "0 selected", 30000);
  await awayAndBack();
  await expectSeen("cleared", 0);
});

// The row whose box holds the keyboard focus stays while it holds it: End scrolls the table away,
// a Space still ticks that row, a redraw keeps the focus, and Tab goes on to the next row.
pageTest("the focused row keeps the focus when the view moves away; Space and Tab go on from it", { mode: "STUB", stub: pageScript(TICK_ROWS) }, async ({ page }) => {
  await openResults(page, "type");
  await rowsDrawn(page, 800);
  const entries = await tableRowEntries(page);
  const files = entries.filter((row) => row.kind === "file" && row.tickable).map((row) => row.key);
  const [focusedId, nextId] = [files[2], files[3]];
  await scrollTable(page, "top");
  await page.focus(`#results-body tr[data-file-id="${focusedId}"] input`);
  const focusedRow = () =>
    page.evaluate(() => document.activeElement?.closest("#results-body tr[data-file-id]")?.getAttribute("data-file-id") ?? null);
  await page.keyboard.press("End");
  await until("the end of the page in view", async () => {
    const top = await page.$eval("#results-table", (t) => t.closest(".table-wrap").scrollTop);
    return top > 20000 ? true : null;
  });
  await nextFrames(page);
  assert.equal(await focusedRow(), focusedId, "End keeps the focus in its row");
  await page.keyboard.press("Space");
  await until("the focused row ticked", async () => ((await text(page, "#selected-count")) === "1 selected" ? true : null));
  assert.deepEqual(await page.evaluate(async () => [...(await import("/src/state.js")).state.selectedFileIds]), [focusedId]);
  await page.evaluate(async () => (await import("/src/results.js")).renderResults());
  assert.equal(await focusedRow(), focusedId, "a redraw keeps the focus");
  await page.keyboard.press("Tab");
  await until("the next row focused", async () => ((await focusedRow()) === nextId ? true : null));
  const inView = await page.$eval(`#results-body tr[data-file-id="${nextId}"]`, (row) => {
    const wrap = row.closest(".table-wrap").getBoundingClientRect();
    const box = row.getBoundingClientRect();
    return box.top >= wrap.top && box.bottom <= wrap.bottom + 1;
  });
  assert.equal(inView, true, "the row Tab went to is in view");
  await page.keyboard.press("Home");
  await nextFrames(page);
  assert.equal(await focusedRow(), nextId, "Home keeps the focus too");
  const { seen } = await ticksSeen(page);
  assert.deepEqual(seen, [focusedId]);
});

pageTest(
  "twenty PDF rows ask for one system icon; icons arriving together redraw once",
  {
    mode: "STUB",
    clock: true,
    stub: pageScript(
      rowsOf(21, (r, i) => ({ ...r, name: i === 20 ? "x.jpg" : `doc-${i}.pdf`, extension: i === 20 ? "jpg" : "pdf", content_kind: null })),
      {
        get_default_file_icon: (args) => ({
          reply: `data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==`,
          delay: args.extension === ".jpg" ? 1500 : 0,
        }),
      },
    ),
  },
  async ({ page, stub }) => {
    await frameReady(page);
    // The icon queue asks for the table's redraw by event: every such ask is counted.
    await page.evaluate(async () => {
      window.__redraws = 0;
      const { on } = await import("/src/events.js");
      on("results-changed", () => (window.__redraws += 1));
    });
    await openResults(page, "type");
    await rowsDrawn(page, 21);
    // Both answers come while the page's clock stands still, inside one 80 ms window.
    await pause(page);
    const redraws = await page.evaluate(() => window.__redraws);
    await until("both answers", () => page.evaluate(async () => (await import("/src/state.js")).pageRecords.defaultFileIconCache.size === 2), 30000);
    assert.equal(await page.$$eval("#results-body img.app-file-icon", (list) => list.length), 0, "the sprite until the redraw");
    await page.clock.runFor(100);
    await until("icons", async () => (await page.$$("#results-body img.app-file-icon")).length === 21, 30000);
    await page.clock.runFor(500);
    assert.equal(await page.evaluate(() => window.__redraws), redraws + 1, "one redraw for both");
    const asked = stub.calls.filter((c) => c.name === "get_default_file_icon").map((c) => c.args.extension);
    assert.deepEqual(asked, [".jpg", ".pdf"], "in the order rows needed them, each once");
    assert.equal(await page.getAttribute('#results-body tr[data-file-id="mft-0"] .file-cell', "title"), "Document");
    assert.equal(await page.getAttribute('#results-body tr[data-file-id="mft-0"] .file-icon', "class"), "file-icon doc");
  },
);

function directoryScript(extra) {
  const rows = [
    ...rowsOf(3, (r, i) => ({ ...r, path: `\\top-${i}.txt`, name: `top-${i}.txt` })),
    ...rowsOf(4, (r, i) => ({ ...r, id: `mft-a${i}`, path: `\\Alpha\\Sub\\deep-${i}.txt`, name: `deep-${i}.txt` })),
    ...rowsOf(2, (r, i) => ({ ...r, id: `mft-b${i}`, path: `\\Alpha\\a-${i}.txt`, name: `a-${i}.txt` })),
    ...rowsOf(1, (r) => ({ ...r, id: "mft-c", path: "\\Beta\\b.txt", name: "b.txt" })),
  ];
  return pageScript(rows, extra);
}

pageTest(
  "a directory row opens: its folders above the loading row, then its files",
  {
    mode: "STUB",
    stub: directoryScript({}),
  },
  async ({ page, stub }) => {
    await openResults(page, "directory");
    await rowsDrawn(page, 3);
    const dirs = await page.$$eval("#results-body tr.directory-row", (rows) => rows.map((r) => [r.getAttribute("data-directory-path"), r.textContent]));
    assert.deepEqual(dirs.map(([p]) => p), ["\\Alpha", "\\Beta"]);
    assert.ok(dirs[0][1].includes("Directory") && dirs[0][1].endsWith("6 deleted candidates"), dirs[0][1]);
    assert.match(await text(page, "#result-count"), /: 2 folder\(s\), 3 deleted candidates · files 1-3$/);

    // Hold the next page until the loading state has been read; a timed hold ran out on a busy machine.
    const nextPage = gate();
    await page.route("**/invoke/list_scan_results_page", async (route) => {
      await nextPage.opened;
      await route.fallback();
    });
    await page.click('#results-body tr.directory-row[data-directory-path="\\\\Alpha"] .file-name');
    const loading = await page.$$eval("#results-body tr", (rows) => rows.map((r) => r.className || r.textContent));
    assert.deepEqual(loading, ["directory-row", "Loading directory..."]);
    assert.equal(await page.getAttribute("#results-body tr.directory-row", "data-directory-path"), "\\Alpha\\Sub");
    nextPage.open();
    await rowsDrawn(page, 2);
    assert.equal(pageCalls(stub).at(-1).args.filter.directory, "\\Alpha");
    const expanded = await page.evaluate(async () => [...(await import("/src/state.js")).state.expandedDirectories]);
    assert.ok(expanded.includes("\\Alpha"), "opened from a row: expanded");
  },
);

pageTest(
  "a failed page change and a failed directory fetch show the error and keep the page on screen",
  {
    mode: "STUB",
    stub: pageScript(rowsOf(1000), {}),
  },
  async ({ page, stub }) => {
    await openResults(page, "type");
    await rowsDrawn(page, 800);
    let fail = true;
    await page.route("**/invoke/list_scan_results_page", async (route) => {
      if (fail) await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ error: "Scan result not found: scan-1" }) });
      else await route.fallback();
    });
    await page.click("#result-next-page");
    await until("the error", async () => (await text(page, "#status")) === "Failed to load results: Scan result not found: scan-1", 30000);
    assert.equal(await page.getAttribute("#status", "class"), "status error");
    assert.deepEqual(await pagerState(page), { hidden: false, range: "1-800 / 1000", prev: true, next: false });
    assert.equal(await page.evaluate(async () => (await import("/src/state.js")).state.resultOffset), 0);
    assert.equal((await tableFileIds(page)).length, 800);

    // A failed directory: no loading row is left behind.
    fail = false;
    await page.click("#group-by-directory");
    await until("the folder row", () => page.$('#results-body tr.directory-row[data-directory-path="\\\\Data"]'), 30000);
    fail = true;
    await page.evaluate(() => document.getElementById("status").replaceChildren());
    await page.click('#results-body tr.directory-row[data-directory-path="\\\\Data"] .file-name');
    await until("the error", async () => (await text(page, "#status")) === "Failed to load results: Scan result not found: scan-1", 30000);
    const rows = await page.$$eval("#results-body tr", (list) => list.map((r) => r.textContent));
    assert.ok(!rows.includes("Loading directory..."), rows.join("|"));
    assert.equal(await page.evaluate(async () => (await import("/src/state.js")).state.directoryPageLoading), false);

    fail = false;
    await page.click("#group-by-type");
    await rowsDrawn(page, 800);
    await page.click("#result-next-page");
    await rowsDrawn(page, 200);
    assert.equal(pageCalls(stub).at(-1).args.offset, 800);
  },
);

pageTest(
  "hostile names and paths in rows stay text",
  {
    mode: "STUB",
    stub: pageScript(rowsOf(2, (r, i) => ({ ...r, id: `${HOSTILE}${i}`, name: `${HOSTILE}.pdf`, path: `\\${HOSTILE}\\${HOSTILE}.pdf`, extension: "pdf" }))),
  },
  async ({ page }) => {
    await openResults(page, "type");
    await rowsDrawn(page, 2);
    assert.equal(await page.$$eval("#results-body img", (list) => list.length), 0);
    assert.equal(await text(page, "#results-body tr:nth-child(2) .file-name"), `${HOSTILE}.pdf`);
    assert.equal(await page.getAttribute("#results-body tr:nth-child(2) .path-cell", "title"), `\\${HOSTILE}\\${HOSTILE}.pdf`);
    assert.equal(await page.getAttribute("#results-body tr:nth-child(2)", "data-file-id"), `${HOSTILE}1`);
    await page.click("#results-body tr:nth-child(2) .file-name");
    assert.equal(await page.getAttribute("#results-body tr:nth-child(2)", "class"), "active");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  },
);
