// The recovery flow, its log, the Recovered page and the context menu inside a host, on a stubbed
// back end: the folder prompt answered by the stub, progress while the command runs, failures.
import assert from "node:assert/strict";

import { frameReady, gate, nextFrames, pageTest, rightClickInView, until } from "./harness.js";
import { HOSTILE, MB, calls, result, showResults } from "./recovery_helpers.js";

const FOLDER = "/home/user/Recovered";
const DIGEST = "9ad9efc1b039af414fabc7c735d7f5d2a6c707e85331c5029e1f3e8d96c48908";

function recoveredRecord(id, name, extra = {}) {
  return {
    file_id: id,
    source_path: `\\Docs\\${name}`,
    output_path: `${FOLDER}/${name}`,
    bytes_written: 2048,
    sha256: DIGEST,
    quality: "Excellent",
    warnings: [],
    ...extra,
  };
}

const FIVE = ["a.jpg", "b.txt", "c.png", "d.doc", "e.pdf"].map((name, i) => result(`f${i}`, name));

// The Recovered page's tests start from the scan's one result on screen, as its back end pages it.
const oneResultStub = () => ({
  list_scan_results_page: {
    total: 1, offset: 0, limit: 800, category_counts: { All: 1 }, directory_counts: [], results: [result("f0", "a.jpg")],
  },
});

async function showOneResult(page) {
  await frameReady(page);
  await showResults(page, FIVE.slice(0, 1));
}

async function status(page) {
  return (await page.textContent("#status .status-message")).trim();
}

async function openFolderPrompt(page) {
  // The loopback host has no native dialog: the page asks for the path itself.
  await page.waitForSelector("#path-prompt-input");
}

// The command runs, and its progress stays unfinished, until the test has read the progress text.
const recovery = gate();
pageTest(
  "a recovery: the prompt, progress while the command runs, the Recovered page with its digests",
  {
    mode: "STUB",
    stub: {
      get_recovery_progress: () =>
        !recovery.isOpen
          ? {
              finished: false,
              total_files: 5,
              completed_files: 1,
              total_bytes: 10 * MB,
              done_bytes: 3 * MB,
              current_bytes: MB,
              current_size: 2 * MB,
              current_name: "a.jpg",
            }
          : { finished: true, total_files: 5, completed_files: 5, total_bytes: 10 * MB, done_bytes: 10 * MB, current_bytes: 0, current_size: 0, current_name: "" },
      recover_selected_files: async (args) => {
        await recovery.opened;
        return {
          recovered: args.fileIds.map((id) => {
            const file = FIVE.find((f) => f.id === id);
            return recoveredRecord(id, file.name, id === "f1" ? { warnings: ["The output looks cleared"] } : {});
          }),
          failed: [],
        };
      },
    },
    shell: { open_dialog: { page_prompt: { kind: "open", options: { title: "x", directory: true } } } },
  },
  async ({ page, stub }) => {
    await frameReady(page);
    await showResults(page, FIVE, { selected: ["f0", "f1", "f2", "f3", "f4"] });
    await page.click("#recover");
    await openFolderPrompt(page);
    assert.equal(await status(page), "Choose a folder to save the recovered files: a.jpg, b.txt, c.png and more (5 files total)");
    assert.equal(await page.$$eval("#recovery-log .log-row.pending", (rows) => rows.length), 5);
    const dialog = stub.shellCalls.find((c) => c.op === "open_dialog");
    assert.deepEqual(dialog.args, { title: "Choose a save folder for 5 files", directory: true });
    await page.fill("#path-prompt-input", FOLDER);
    await page.keyboard.press("Enter");

    await until(
      "the progress text",
      async () => ((await status(page)) === "Recovering 2/5 · a.jpg（1.0 MB / 2.0 MB） · 3.0 MB of 10.0 MB" ? true : null),
    );
    assert.equal(await page.evaluate(() => document.querySelector("#recover").disabled || document.body.classList.contains("busy")), true);
    await until("a second poll while the command runs", () => calls(stub, "get_recovery_progress").length >= 2);
    recovery.open();
    await until("the Recovered page", async () => (await page.evaluate(() => document.body.classList.contains("recovered-view"))) || null);

    const sent = calls(stub, "recover_selected_files")[0].args;
    assert.deepEqual(sent, { scanId: "scan-1", fileIds: ["f0", "f1", "f2", "f3", "f4"], outputDir: FOLDER });
    assert.equal(await status(page), "Recovered 5 file(s)");
    assert.equal(await page.textContent("#result-count"), "5 recovered files");
    assert.equal(await page.textContent("#selected-count"), "This session's records");
    assert.deepEqual(await page.$$eval("#results-head th", (cells) => cells.map((c) => c.textContent)), [
      "File Name", "Original Path", "Saved To", "Size", "Quality", "SHA256",
    ]);
    const rows = await page.$$eval("#results-body tr.recovered-row", (list) =>
      list.map((row) => ({
        name: row.querySelector(".file-name").textContent,
        digest: row.querySelector("code").textContent,
        digestTitle: row.querySelector("code").title,
        qualityTitle: row.querySelector(".quality-cell").title,
      })),
    );
    assert.equal(rows.length, 5);
    assert.deepEqual(rows[1], { name: "b.txt", digest: DIGEST.slice(0, 16), digestTitle: DIGEST, qualityTitle: "The output looks cleared" });
    assert.equal(await page.textContent("#recovery-log .log-row.summary"), 'Recovered 5 file(s) — click to view "Recovered Files"5');
    assert.equal(await page.$$eval("#recovery-log .log-row.pending", (list) => list.length), 0);
    const ticked = await page.evaluate(async () => (await import("/src/state.js")).state.selectedFileIds.size);
    assert.equal(ticked, 0, "recovered files are unticked");
    // The poll stopped with the command.
    const polls = calls(stub, "get_recovery_progress").length;
    await page.waitForTimeout(900);
    assert.equal(calls(stub, "get_recovery_progress").length, polls);
    assert.ok(polls >= 2);
    assert.deepEqual(calls(stub, "get_recovery_progress")[0].args, { scanId: "scan-1" });
  },
);

pageTest(
  "an all-failed batch stays on the results page with its rows ticked; 21 failures keep 20 and show 3",
  {
    mode: "STUB",
    stub: {
      recover_selected_files: (args, n) => ({
        recovered: [],
        failed: Array.from({ length: n === 0 ? 15 : 6 }, (_, i) => ({
          file_id: `${args.fileIds[i % args.fileIds.length]}-${n}-${i}`,
          source_path: "",
          name: i === 0 ? "" : `${HOSTILE}${n}-${i}`,
          error: `Input/output error ${n}-${i}`,
        })),
      }),
    },
    shell: { open_dialog: { page_prompt: { kind: "open", options: { directory: true } } } },
  },
  async ({ page }) => {
    await frameReady(page);
    await showResults(page, FIVE.slice(0, 2), { selected: ["f0", "f1"] });
    for (const round of [0, 1]) {
      await page.click("#recover");
      await openFolderPrompt(page);
      await page.fill("#path-prompt-input", FOLDER);
      await page.keyboard.press("Enter");
      await until(`batch ${round}`, async () => ((await status(page)).includes(`failed: f0-${round}-0`) ? true : null));
    }
    assert.equal(await status(page), "6 failed: f0-1-0, Input/output error 1-0");
    assert.equal(await page.$eval("#status", (s) => s.classList.contains("error")), true);
    assert.equal(await page.evaluate(() => document.body.classList.contains("recovered-view")), false);
    const kept = await page.evaluate(async () => {
      const { state } = await import("/src/state.js");
      return { failures: state.recoveryFailures.length, ticked: [...state.selectedFileIds], active: state.activePage };
    });
    assert.deepEqual(kept, { failures: 20, ticked: ["f0", "f1"], active: "results" });
    assert.equal(await page.$$eval("#results-body input[type=checkbox]:checked", (list) => list.length), 2);
    const chips = await page.$$eval("#recovery-log .log-row.failed", (list) => list.map((c) => [c.textContent, c.title]));
    assert.deepEqual(chips, [
      ["f0-1-0Failed", "Input/output error 1-0"],
      [`${HOSTILE}1-1Failed`, "Input/output error 1-1"],
      [`${HOSTILE}1-2Failed`, "Input/output error 1-2"],
    ]);
    assert.equal(await page.$("#recovery-log img"), null);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  },
);

pageTest(
  "a cancelled prompt sends nothing; a failed command keeps log and selection",
  {
    mode: "STUB",
    stub: { recover_selected_files: { error: "Scan is not complete yet: scan-1" } },
    shell: { open_dialog: { page_prompt: { kind: "open", options: { directory: true } } } },
  },
  async ({ page, stub }) => {
    await frameReady(page);
    await showResults(page, FIVE.slice(0, 1), { selected: ["f0", "elsewhere"] });
    await page.click("#recover");
    await openFolderPrompt(page);
    assert.equal(await status(page), "Choose a folder to save the recovered files: a.jpg, elsewhere");
    await page.keyboard.press("Escape");
    await until("cancelled", async () => ((await status(page)) === "Recovery cancelled" ? true : null));
    assert.equal(calls(stub, "recover_selected_files").length, 0);
    assert.equal(await page.$$eval("#recovery-log .log-row", (list) => list.length), 0);

    await page.click("#recover");
    await openFolderPrompt(page);
    assert.equal(stub.shellCalls.filter((c) => c.op === "open_dialog").at(-1).args.title, 'Choose a save folder for "a.jpg"');
    await page.fill("#path-prompt-input", FOLDER);
    await page.keyboard.press("Enter");
    await until("the error", async () => ((await status(page)) === "Scan is not complete yet: scan-1" ? true : null));
    const after = await page.evaluate(async () => [...(await import("/src/state.js")).state.selectedFileIds]);
    assert.deepEqual(after, ["f0", "elsewhere"]);
  },
);

pageTest(
  "the Recovered page: empty, filtered by quality and query, the rail and the summary row lead to it",
  {
    mode: "STUB",
    stub: oneResultStub(),
  },
  async ({ page }) => {
    await showOneResult(page);
    await page.click("#recovered-tab");
    assert.equal(await page.textContent("#result-count"), "0 recovered files");
    assert.equal(await page.textContent("#selected-count"), "This session's records");
    assert.equal(await page.textContent("#results-body .empty-row"), "No recovery records yet");
    assert.equal(await page.getAttribute("#results-body .empty-row", "colspan"), "6");
    await page.evaluate(async ([records]) => {
      const { state } = await import("/src/state.js");
      const { renderResults } = await import("/src/results.js");
      const { renderRecoveryLog } = await import("/src/recovery.js");
      state.recoveryLog = records;
      renderRecoveryLog();
      renderResults();
    }, [[
      recoveredRecord("r1", HOSTILE),
      recoveredRecord("r2", "zero.bin", { bytes_written: 0 }),
      recoveredRecord("r3", "x.bin", { output_path: "", source_path: "\\Old\\kept.bin", quality: "Partial" }),
    ]]);
    assert.equal(await page.textContent("#result-count"), "3 recovered files");
    assert.equal(await page.textContent("#selected-count"), "Filtered: 2");
    assert.deepEqual(await page.$$eval("#results-body .file-name", (list) => list.map((n) => n.textContent)), [HOSTILE, "kept.bin"]);
    await page.fill("#query", "no such thing");
    await until("no match", async () => ((await page.textContent("#results-body")) === "No matching recovery records" ? true : null));
    // Rows of this page open no menu.
    await page.fill("#query", "");
    await until("rows again", async () => ((await page.$$("#results-body tr.recovered-row")).length === 2 ? true : null));
    await page.click("#results-body tr.recovered-row", { button: "right" });
    assert.equal(await page.$eval("#context-menu", (m) => m.classList.contains("visible")), false);
    await page.click("#results-tab");
    await page.click("#recovery-log-summary");
    assert.equal(await page.evaluate(() => document.body.classList.contains("recovered-view")), true);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  },
);

// The Recovered page with a long log: only the rows near the view are in the body, and the row
// under any point is the record of that place.
const MANY = 20000;
const manyDigest = (n) => (n.toString(16).padStart(8, "0") + DIGEST.slice(8)).slice(0, 64);

async function rowAtMiddle(page) {
  return page.evaluate(() => {
    const wrap = document.getElementById("results-table").parentElement;
    const box = wrap.getBoundingClientRect();
    const row = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)?.closest("tr");
    return row && { className: row.className, index: Number(row.getAttribute("aria-rowindex")), name: row.querySelector(".file-name")?.textContent };
  });
}

// The row under the middle of the table is a record's row and shows the record of its place.
async function middleRow(page, nameAt = (i) => `note-${i}.txt`) {
  const row = await rowAtMiddle(page);
  assert.equal(row?.className, "recovered-row");
  assert.equal(row.name, nameAt(row.index - 2), `row ${row.index}`);
  return row;
}

const drawnRows = (page) => page.$$eval("#results-body tr", (list) => list.length);
const scrollTop = (page) => page.$eval("#results-table", (table) => table.parentElement.scrollTop);

pageTest(
  "the Recovered page with 20,000 records: a window of rows, the last record at the end, the filter back at the top",
  {
    mode: "STUB",
    viewport: { width: 1400, height: 900 },
    stub: oneResultStub(),
  },
  async ({ page }) => {
    await showOneResult(page);
    await page.evaluate(
      async ([count, digestTail]) => {
        const { state } = await import("/src/state.js");
        state.recoveryLog = Array.from({ length: count }, (_, n) => ({
          file_id: `r${n}`,
          source_path: `\\Bulk\\f${n % 7}\\note-${n}.txt`,
          output_path: `/home/user/Recovered/note-${n}.txt`,
          bytes_written: 100 + n,
          sha256: (n.toString(16).padStart(8, "0") + digestTail).slice(0, 64),
          quality: n % 3 === 0 ? "Partial" : "Excellent",
          warnings: [],
        }));
      },
      [MANY, DIGEST.slice(8)],
    );
    await page.click("#recovered-tab");
    assert.equal(await page.textContent("#result-count"), `${MANY} recovered files`);
    assert.equal(await page.textContent("#selected-count"), "This session's records");
    assert.equal(await page.getAttribute("#results-table", "aria-rowcount"), String(MANY + 1));
    await middleRow(page);
    assert.ok((await drawnRows(page)) < 200, `${await drawnRows(page)} rows drawn`);
    assert.equal(await page.$eval("#results-body tr.recovered-row .file-name", (n) => n.textContent), "note-0.txt");

    // Wheel-scrolled into the middle: the rows there are drawn and the row under the pointer is the
    // record of that place.
    const middle = await page.evaluate(() => {
      const box = document.getElementById("results-table").parentElement.getBoundingClientRect();
      return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
    });
    await page.mouse.move(middle.x, middle.y);
    for (let i = 0; i < 12; i++) await page.mouse.wheel(0, 2500);
    await until("scrolled", async () => ((await scrollTop(page)) >= 12 * 2500 - 1 ? true : null));
    await until("the rows there", async () => ((await rowAtMiddle(page))?.className === "recovered-row" ? true : null));
    const there = await middleRow(page);
    assert.ok(there.index > 500, `row ${there.index}`);
    assert.ok((await drawnRows(page)) < 200);

    // Small steps down and back up: rows are added and dropped at the ends of the window, which
    // stays one unbroken run of records.
    for (const step of [120, 120, 120, 120, 120, 120, 120, 120, 120, 120, -120, -120, -120, -120, -120, -120, -120, -120, -120, -120, -120, -120]) {
      await page.mouse.wheel(0, step);
      await nextFrames(page);
      const indices = await page.$$eval("#results-body tr.recovered-row", (list) => list.map((row) => Number(row.getAttribute("aria-rowindex"))));
      assert.deepEqual(indices, Array.from({ length: indices.length }, (_, i) => indices[0] + i), "one run of rows");
      await middleRow(page);
    }

    // A redraw of the same log and filter (as a result refresh causes) keeps the place.
    const before = await middleRow(page);
    await page.evaluate(async () => (await import("/src/results.js")).renderResults());
    assert.deepEqual(await rowAtMiddle(page), before);
    // So does a narrower window, whose columns are measured again.
    const place = await scrollTop(page);
    await page.setViewportSize({ width: 900, height: 620 });
    await until("the narrower table", async () => ((await page.$eval("#results-table", (t) => t.parentElement.clientWidth)) < 900 ? true : null));
    assert.equal(await scrollTop(page), place);
    await middleRow(page);
    await page.setViewportSize({ width: 1400, height: 900 });

    // The end: the last record's row is in view with its whole digest as the tooltip.
    await page.$eval("#results-table", (table) => {
      table.parentElement.scrollTop = table.parentElement.scrollHeight;
    });
    const last = `#results-body tr[aria-rowindex="${MANY + 1}"]`;
    await until("the last row", () => page.$(last));
    assert.equal(await page.$eval(`${last} .file-name`, (n) => n.textContent), `note-${MANY - 1}.txt`);
    assert.equal(await page.$eval(`${last} code`, (c) => c.title), manyDigest(MANY - 1));
    assert.equal(await page.$eval(`${last} code`, (c) => c.textContent), manyDigest(MANY - 1).slice(0, 16));
    const inView = await page.$eval(last, (row) => {
      const wrap = row.closest(".table-wrap").getBoundingClientRect();
      const box = row.getBoundingClientRect();
      return box.top >= wrap.top && box.bottom <= wrap.bottom + 1;
    });
    assert.equal(inView, true, "the last row is in view");
    await page.hover(`${last} code`);
    assert.equal(await page.evaluate(() => [...document.querySelectorAll(":hover")].at(-1)?.title), manyDigest(MANY - 1), "the hovered digest");
    await middleRow(page);

    // The filter narrows the list and starts it at the top; clearing it starts at the top again.
    await page.fill("#query", "note-1999");
    await until("the narrowed list", async () => ((await page.textContent("#selected-count")) === "Filtered: 11" ? true : null));
    assert.equal(await scrollTop(page), 0);
    assert.equal(await page.$$eval("#results-body tr.recovered-spacer", (list) => list.length), 0, "no spacer when every row is drawn");
    assert.deepEqual(
      await page.$$eval("#results-body tr.recovered-row .file-name", (list) => list.map((n) => n.textContent)),
      ["note-1999.txt", ...Array.from({ length: 10 }, (_, i) => `note-1999${i}.txt`)],
    );
    assert.equal(await page.getAttribute("#results-table", "aria-rowcount"), "12");
    await page.fill("#query", "");
    await until("the whole list", async () => ((await page.textContent("#selected-count")) === "This session's records" ? true : null));
    assert.equal(await scrollTop(page), 0);
    assert.equal(await page.$eval("#results-body tr.recovered-row .file-name", (n) => n.textContent), "note-0.txt");
    await page.selectOption("#quality-filter", "Partial");
    await until("the Partial records", async () => ((await page.textContent("#selected-count")) === `Filtered: ${Math.ceil(MANY / 3)}` ? true : null));
    await middleRow(page, (i) => `note-${3 * i}.txt`);

    // Back on the scan's results the table counts its own rows, not the Recovered page's.
    await page.click("#results-tab");
    await until("the scan's own row count", async () => {
      const rows = await page.$$eval("#results-body tr", (list) => list.length);
      return (await page.getAttribute("#results-table", "aria-rowcount")) === String(rows + 1);
    });
  },
);

pageTest(
  "the context menu on rows and tiles: selection rules, the entries, the closing events",
  {
    mode: "STUB",
    stub: {
      list_recovery_volumes: [
        {
          id: "/dev/sdb1", label: HOSTILE, mount_point: "/media/usb", fs_type: "vfat", total_bytes: 1000, available_bytes: 500,
          media_kind: "Hdd", is_system: false, is_read_only_scan_supported: true, reason: null, read_offset: 0,
          trim_enabled: null, bus_type: "USB", removable: true,
        },
        {
          id: "/dev/sdc1", label: "Locked", mount_point: "/media/locked", fs_type: "Unknown", total_bytes: 1000, available_bytes: 500,
          media_kind: "Hdd", is_system: false, is_read_only_scan_supported: false, reason: "Unsupported", read_offset: 0,
          trim_enabled: null, bus_type: null, removable: false,
        },
      ],
      preview_file_content: { raw: Buffer.from("x") },
    },
  },
  async ({ page }) => {
    await frameReady(page);
    await page.waitForSelector('.drive[data-volume-id="/dev/sdc1"]');
    const menuLabels = () => page.$$eval("#context-menu button", (list) => list.map((b) => [b.textContent, b.disabled]));
    const shown = () => page.$eval("#context-menu", (m) => m.classList.contains("visible"));

    // A tile that cannot be scanned opens its menu and stays unselected.
    const before = await page.evaluate(async () => (await import("/src/state.js")).state.selectedVolumeId);
    await page.click('.drive[data-volume-id="/dev/sdc1"]', { button: "right", force: true });
    assert.deepEqual(await menuLabels(), [["Scan This Partition", true]]);
    assert.equal(await page.evaluate(async () => (await import("/src/state.js")).state.selectedVolumeId), before);
    await page.keyboard.press("Escape");
    assert.equal(await shown(), false);

    // The Add tile opens the add menu under itself. Scrolled into view first: the scroll's own
    // event, a frame later, would close the menu.
    await page.$eval(".drive-add", (tile) => tile.scrollIntoView());
    await page.waitForTimeout(150);
    await page.click(".drive-add");
    assert.deepEqual(await menuLabels(), [["Add a partition from a physical disk", false], ["Add from a disk image file", false]]);
    await page.mouse.click(5, 300);
    assert.equal(await shown(), false);

    const rows = [...FIVE, result("dir", "Folder", { quality: "Unsupported", id: "fat-dir-1", size: 0, extension: null }), result("h", HOSTILE)];
    await showResults(page, rows, { selected: ["f0", "f1", "f2", "f3", "f4"] });
    await rightClickInView(page, 'tr[data-file-id="f2"] .file-name');
    assert.deepEqual(await menuLabels(), [["Recover Selected Files (5)", false]]);
    assert.equal(await page.$$eval("#results-body input[type=checkbox]:checked", (list) => list.length), 5);
    assert.equal(await page.textContent("#details .detail-head b"), "c.png");
    await page.dispatchEvent(".table-wrap", "scroll");
    assert.equal(await shown(), false, "a scroll closes the menu");

    await rightClickInView(page, `tr[data-file-id="h"] .file-name`);
    assert.deepEqual(await menuLabels(), [["Recover Selected Files (1)", false]]);
    assert.equal(await page.textContent("#details .detail-head b"), HOSTILE);
    await page.setViewportSize({ width: 1000, height: 660 });
    await until("closed by the resize", async () => ((await shown()) ? null : true));

    await rightClickInView(page, 'tr[data-file-id="fat-dir-1"] .file-name');
    assert.deepEqual(await menuLabels(), [["Recover Selected Files", true]]);
    assert.equal(await page.evaluate(async () => (await import("/src/state.js")).state.selectedFileIds.size), 0);

    // Near the bottom right corner the menu keeps 8 px inside.
    const { width, height } = page.viewportSize();
    await page.evaluate(async ([x, y]) => {
      const { showMenu } = await import("/src/contextmenu.js");
      const { fileMenuEntries } = await import("/src/results.js");
      showMenu({ clientX: x, clientY: y }, fileMenuEntries());
    }, [width - 10, height - 10]);
    const box = await page.$eval("#context-menu", (m) => m.getBoundingClientRect().toJSON());
    assert.equal(Math.round(width - box.right), 8);
    assert.equal(Math.round(height - box.bottom), 8);
    // A right-click elsewhere opens nothing and closes the menu; the web view's own is prevented.
    const prevented = await page.evaluate(() => {
      const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 5 });
      document.querySelector(".rail").dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(prevented, true);
    assert.equal(await shown(), false);

    // A tile that can be scanned becomes the selection first.
    await page.evaluate(async () => {
      const { state } = await import("/src/state.js");
      const { showHomeView } = await import("/src/frame.js");
      state.scanning = false;
      showHomeView();
    });
    await rightClickInView(page, '.drive[data-volume-id="/dev/sdb1"]');
    assert.equal(await page.evaluate(async () => (await import("/src/state.js")).state.selectedVolumeId), "/dev/sdb1");
    assert.deepEqual(await menuLabels(), [["Scan This Partition", false]]);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  },
);
