// Scan history and report export inside the loopback host, on a stubbed back end.
import assert from "node:assert/strict";

import { frameReady, gate, pageTest, pause, until } from "./harness.js";

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const EMPTY_HINT = "No scan history yet. Completed scans are saved automatically.";

function summary(id, extra = {}) {
  return { id, label: "/media/usb", volume_label: "USB", fs_type: "ext4", completed_ms: 1_700_000_000_000, result_count: 3, ...extra };
}

const THREE = [summary("scan-3"), summary("scan-2"), summary("scan-1")];

function emptyPage() {
  const counts = Object.fromEntries(
    ["All", "Directory", "Image", "Video", "Audio", "Document", "Spreadsheet", "Presentation", "Archive", "Code", "Executable", "Other"].map((k) => [k, 0]),
  );
  return { total: 0, offset: 0, limit: 800, category_counts: counts, directory_counts: [], results: [] };
}

const BASE = { list_recovery_volumes: [], list_local_drive_letters: [], list_scan_results_page: emptyPage() };

const names = (stub, name) => stub.calls.filter((c) => c.name === name);

// With `className`, the text and the class are checked at one moment: a running scan's next progress
// tick may replace the line right after.
async function waitStatus(page, text, className) {
  await page.waitForFunction(
    ([t, c]) => {
      const status = document.getElementById("status");
      return status.textContent === t && (c === null || status.className === c);
    },
    [text, className ?? null],
  );
}

async function rowTitles(page) {
  return page.$$eval("#session-content .session-item .session-title-text", (list) => list.map((t) => t.textContent));
}

async function openHistory(page) {
  await frameReady(page);
  await page.click("#open-sessions");
}

const firstList = gate();
pageTest(
  "the dialog shows the loading hint, then the list; a failed list stands escaped in the dialog",
  {
    mode: "STUB",
    stub: {
      ...BASE,
      list_saved_sessions: async (args, n) => {
        if (n > 0) return { error: `File I/O failed: ${HOSTILE}` };
        await firstList.opened;
        return [summary("scan-1", { volume_label: HOSTILE })];
      },
    },
  },
  async ({ page }) => {
    await openHistory(page);
    assert.equal(await page.textContent("#session-content .modal-hint"), "Loading scan history…");
    firstList.open();
    await page.waitForSelector("#session-content .session-list");
    assert.deepEqual(await rowTitles(page), [`${HOSTILE} · ext4`]);
    await page.click("#session-close");
    assert.equal(await page.getAttribute("#session-modal", "aria-hidden"), "true");
    await page.click("#open-sessions");
    await page.waitForSelector("#session-content .modal-hint.error");
    assert.equal(await page.textContent("#session-content .modal-hint.error"), `Failed to load scan history: File I/O failed: ${HOSTILE}`);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  },
);

function volume(id, label, mount) {
  return {
    id,
    label,
    mount_point: mount,
    fs_type: "ext4",
    total_bytes: 8 * 1024 ** 3,
    available_bytes: 1024 ** 3,
    media_kind: "Hdd",
    is_system: false,
    is_read_only_scan_supported: true,
    reason: null,
    read_offset: 0,
    trim_enabled: null,
    bus_type: null,
    removable: false,
  };
}

function progress(scanId, stage) {
  const done = stage === "Completed";
  return { scan_id: scanId, stage, scanned_records: done ? 10 : 1, total_records: 10, discovered_files: 1, message: done ? "Scan complete" : "Scanning file records", steps: [] };
}

function onePage() {
  const page = emptyPage();
  page.total = 1;
  page.category_counts.All = 1;
  page.category_counts.Document = 1;
  page.directory_counts = [{ path: "\\docs", count: 1 }];
  page.results = [
    {
      id: "ext-12",
      name: "a.txt",
      path: "\\docs\\a.txt",
      extension: "txt",
      content_kind: "Document",
      size: 10,
      state: "Deleted",
      quality: "Excellent",
      source: "ExtDirectory",
      record_number: 12,
      parent_record: 2,
      created_ms: null,
      modified_ms: null,
      accessed_ms: null,
      data_runs: [],
      resident_data: null,
      raw_offset: null,
      raw_length: null,
      notes: [],
    },
  ];
  return page;
}

const ALPHA = volume("/dev/sdb1", "Alpha", "/media/alpha");

async function rootLabel(page) {
  const root = '#category-nav .directory-tree-item[data-directory="\\\\"] .category-label';
  await page.waitForSelector(root);
  return page.textContent(root);
}

pageTest(
  "loading while a scan runs is refused and the dialog stays open",
  {
    mode: "STUB",
    clock: true,
    stub: {
      ...BASE,
      list_recovery_volumes: [ALPHA],
      list_local_drive_letters: ["/media/alpha"],
      start_scan: "scan-live",
      get_scan_progress: progress("scan-live", "ReadingMft"),
      list_saved_sessions: THREE,
      load_session: "scan-3",
    },
  },
  async ({ page, stub }) => {
    await frameReady(page);
    await page.waitForSelector('#drive-grid [data-volume-id="/dev/sdb1"].on');
    // The scan's 1 s poll would replace the refusal before a busy machine reads it: hold the clock.
    await pause(page);
    await page.click("#start-scan");
    await page.waitForFunction(() => document.body.classList.contains("scanning"));
    await page.click("#open-sessions");
    await page.waitForSelector("#session-content .session-list");
    await page.click("#session-content .session-item >> nth=0 >> text=Load & Browse");
    await waitStatus(page, "A scan is in progress; can't load scan history", "status error");
    assert.equal(await page.getAttribute("#session-modal", "aria-hidden"), "false");
    assert.equal(names(stub, "load_session").length, 0);
  },
);

pageTest(
  "a loaded session names its own volume at the root until the next scan starts",
  {
    mode: "STUB",
    stub: {
      ...BASE,
      list_recovery_volumes: [ALPHA],
      list_local_drive_letters: ["/media/alpha"],
      list_saved_sessions: [summary("scan-9", { volume_label: "Bravo", label: "/media/bravo" })],
      load_session: "scan-9",
      list_scan_results_page: onePage(),
      start_scan: "scan-live",
      get_scan_progress: (args) => progress(args.scanId, "Completed"),
    },
  },
  async ({ page }) => {
    await frameReady(page);
    await page.waitForSelector('#drive-grid [data-volume-id="/dev/sdb1"].on');
    await openHistory(page);
    await page.click("#session-content .session-item >> text=Load & Browse");
    await waitStatus(page, "Scan history loaded (snapshot-based candidates may not support preview/recovery)");
    assert.equal(await rootLabel(page), "Bravo（/media/bravo）");
    assert.equal(await page.isHidden("#deep-scan"), true);

    await page.click("#rescan-current");
    await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Scan complete"));
    await page.waitForFunction(
      () => document.querySelector('#category-nav .directory-tree-item[data-directory="\\\\"] .category-label')?.textContent === "Alpha（/media/alpha）",
    );
  },
);

pageTest(
  "a failed load keeps the previous view and says why",
  { mode: "STUB", stub: { ...BASE, list_saved_sessions: THREE, load_session: { error: "Session not found: scan-3" } } },
  async ({ page, stub }) => {
    await openHistory(page);
    await page.waitForSelector("#session-content .session-list");
    await page.click("#session-content .session-item >> nth=0 >> text=Load & Browse");
    await waitStatus(page, "Failed to load scan history: Session not found: scan-3");
    assert.deepEqual(names(stub, "load_session").map((c) => c.args), [{ sessionId: "scan-3" }]);
    assert.equal(await page.evaluate(() => document.body.classList.contains("home-view")), true);
    assert.equal(await page.evaluate(async () => (await import("/src/state.js")).state.busy), false);
  },
);

pageTest(
  "Clear All over three sessions deletes them one by one in list order, then shows the empty hint",
  { mode: "STUB", stub: { ...BASE, list_saved_sessions: THREE, delete_session: { reply: null, delay: 120 } } },
  async ({ page, stub }) => {
    await openHistory(page);
    await page.waitForSelector("#session-content .session-list");
    await page.click("#session-clear-all");
    await page.waitForSelector(".app-dialog");
    assert.equal(await page.textContent(".app-dialog p"), "Clear all 3 scan history session(s)? This can't be undone.");
    await page.click('.app-dialog button[data-dialog-id="ok"]');
    await page.waitForFunction((t) => document.querySelector("#session-content .modal-hint")?.textContent === t, EMPTY_HINT);
    const sequence = stub.calls.filter((c) => c.name.includes("session")).map((c) => [c.name, c.args.sessionId ?? null]);
    assert.deepEqual(sequence, [
      ["list_saved_sessions", null],
      ["list_saved_sessions", null],
      ["delete_session", "scan-3"],
      ["delete_session", "scan-2"],
      ["delete_session", "scan-1"],
    ]);
  },
);

pageTest(
  "a failed second delete stops the rest and leaves the list on screen",
  {
    mode: "STUB",
    stub: {
      ...BASE,
      list_saved_sessions: THREE,
      delete_session: (args, n) => (n === 1 ? { error: "File I/O failed: Permission denied" } : null),
    },
  },
  async ({ page, stub }) => {
    await openHistory(page);
    await page.waitForSelector("#session-content .session-list");
    await page.click("#session-clear-all");
    await page.click('.app-dialog button[data-dialog-id="ok"]');
    await waitStatus(page, "Failed to clear scan history: File I/O failed: Permission denied");
    assert.deepEqual(names(stub, "delete_session").map((c) => c.args.sessionId), ["scan-3", "scan-2"]);
    assert.equal(names(stub, "list_saved_sessions").length, 2);
    assert.equal((await rowTitles(page)).length, 3);
  },
);

pageTest(
  "a failed Clear All says why above the list in the dialog; a Clear All that then succeeds takes it back from the dialog and the status line",
  {
    mode: "STUB",
    stub: {
      ...BASE,
      list_saved_sessions: THREE,
      delete_session: (args, n) => (n === 0 ? { error: `File I/O failed: ${HOSTILE}` } : null),
    },
  },
  async ({ page, stub }) => {
    await openHistory(page);
    await page.waitForSelector("#session-content .session-list");
    const line = () => page.evaluate(() => [document.getElementById("status").textContent, document.getElementById("status").className]);
    const before = await line();
    const failure = `Failed to clear scan history: File I/O failed: ${HOSTILE}`;
    await page.click("#session-clear-all");
    await page.click('.app-dialog button[data-dialog-id="ok"]');
    await waitStatus(page, failure, "status error");
    const shown = page.locator("#session-content > .session-failure");
    assert.equal(await shown.textContent(), failure);
    assert.equal(await shown.isVisible(), true);
    assert.equal((await rowTitles(page)).length, 3);

    await page.click("#session-clear-all");
    await page.click('.app-dialog button[data-dialog-id="ok"]');
    await page.waitForFunction((t) => document.querySelector("#session-content .modal-hint")?.textContent === t, EMPTY_HINT);
    assert.equal(await page.$("#session-content .session-failure"), null);
    assert.deepEqual(await line(), before);
    assert.equal(names(stub, "delete_session").length, 4);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  },
);

pageTest(
  "Clear All with no saved session asks nothing and says nothing",
  { mode: "STUB", stub: { ...BASE, list_saved_sessions: [] } },
  async ({ page, stub }) => {
    await openHistory(page);
    await page.waitForFunction((t) => document.querySelector("#session-content .modal-hint")?.textContent === t, EMPTY_HINT);
    const before = await page.textContent("#status");
    await page.click("#session-clear-all");
    await page.waitForFunction(() => true);
    assert.equal(await page.$(".app-dialog"), null);
    assert.equal(await page.textContent("#status"), before);
    assert.equal(names(stub, "delete_session").length, 0);
  },
);

pageTest(
  "Delete removes one session without a question and lists again; a failure keeps the list",
  {
    mode: "STUB",
    stub: {
      ...BASE,
      list_saved_sessions: (args, n) => (n === 0 ? THREE : THREE.slice(1)),
      delete_session: (args, n) => (n === 0 ? null : { error: "File I/O failed: Read-only file system" }),
    },
  },
  async ({ page, stub }) => {
    await openHistory(page);
    await page.waitForSelector("#session-content .session-list");
    await page.click("#session-content .session-item >> nth=0 >> text=Delete");
    await page.waitForFunction(() => document.querySelectorAll("#session-content .session-item").length === 2);
    assert.equal(await page.$(".app-dialog"), null);
    await page.click("#session-content .session-item >> nth=0 >> text=Delete");
    await waitStatus(page, "Failed to delete scan history: File I/O failed: Read-only file system");
    assert.equal((await rowTitles(page)).length, 2);
    assert.deepEqual(names(stub, "delete_session").map((c) => c.args.sessionId), ["scan-3", "scan-2"]);
  },
);

pageTest(
  "export asks the host for a path; .CSV exports CSV, a cancelled prompt does nothing, a failure says why",
  {
    mode: "STUB",
    stub: {
      ...BASE,
      list_saved_sessions: THREE,
      load_session: "scan-3",
      export_scan_report: (args, n) => (n === 0 ? null : { error: "Scan is not complete yet: scan-3" }),
    },
    shell: { save_dialog: { page_prompt: { kind: "save", options: { title: "Export scan report", defaultName: "brindlecrest-report.json" } } } },
  },
  async ({ page, stub }) => {
    await openHistory(page);
    await page.waitForSelector("#session-content .session-list");
    await page.click("#session-content .session-item >> nth=0 >> text=Load & Browse");
    await waitStatus(page, "Scan history loaded (snapshot-based candidates may not support preview/recovery)");

    await page.click("#export-report");
    await page.waitForSelector("#path-prompt-input");
    const dialogs = stub.shellCalls.filter((c) => c.op === "save_dialog");
    assert.deepEqual(dialogs[0].args, {
      title: "Export scan report",
      defaultName: "brindlecrest-report.json",
      filters: [
        { name: "JSON report", extensions: ["json"] },
        { name: "CSV report", extensions: ["csv"] },
      ],
    });
    assert.equal(await page.inputValue("#path-prompt-input"), "brindlecrest-report.json");
    await page.fill("#path-prompt-input", "/srv/out/REPORT.CSV");
    await page.keyboard.press("Enter");
    await waitStatus(page, "Report exported: /srv/out/REPORT.CSV");
    assert.deepEqual(names(stub, "export_scan_report").map((c) => c.args), [{ scanId: "scan-3", format: "csv", outputPath: "/srv/out/REPORT.CSV" }]);

    await page.click("#export-report");
    await page.waitForSelector("#path-prompt-input");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#path-prompt-input", { state: "detached" });
    assert.equal(names(stub, "export_scan_report").length, 1);
    assert.equal(await page.textContent("#status"), "Report exported: /srv/out/REPORT.CSV");

    await page.click("#export-report");
    await page.fill("#path-prompt-input", "/srv/out/report.json.bak");
    await page.keyboard.press("Enter");
    await waitStatus(page, "Failed to export report: Scan is not complete yet: scan-3");
    assert.equal(names(stub, "export_scan_report")[1].args.format, "json");
    assert.equal(await page.evaluate(async () => (await import("/src/state.js")).state.busy), false);
  },
);

// The 3 s drive watch finds the mounts changed while the export's answer is on the status line: the
// answer stays until the person does something next; after that the watch may say its piece.
const mounts = { letters: ["/"] };
pageTest(
  "a fresh export status outlives a drive-list refresh until the person acts again",
  {
    mode: "STUB",
    stub: {
      ...BASE,
      list_local_drive_letters: () => mounts.letters,
      list_saved_sessions: THREE,
      load_session: "scan-3",
      export_scan_report: null,
    },
    shell: { save_dialog: { page_prompt: { kind: "save", options: { title: "Export scan report", defaultName: "r.json" } } } },
  },
  async ({ page, stub }) => {
    await openHistory(page);
    await page.waitForSelector("#session-content .session-list");
    await page.click("#session-content .session-item >> nth=0 >> text=Load & Browse");
    await waitStatus(page, "Scan history loaded (snapshot-based candidates may not support preview/recovery)");
    await page.click("#export-report");
    await page.fill("#path-prompt-input", "/srv/out/r.json");
    await page.keyboard.press("Enter");
    await waitStatus(page, "Report exported: /srv/out/r.json");

    const reloads = names(stub, "list_recovery_volumes").length;
    mounts.letters = ["/", "/media/usb"];
    await until("the watch's reload", () => names(stub, "list_recovery_volumes").length > reloads);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await page.textContent("#status"), "Report exported: /srv/out/r.json");

    await page.keyboard.press("Shift");
    mounts.letters = ["/"];
    await waitStatus(page, "Disk devices changed; disk list refreshed");
  },
);

// A long source name once cut the details before the completion time, which alone tells two scans
// of one image apart: the details wrap and show it all, and each line's tooltip holds its whole text.
const LONG = "/media/someone/archive-disk-with-a-long-name/images/old-laptop-system-drive-backup-2023.img @ 0x100000";
pageTest(
  "a history line with a long source shows its whole details, the completion time too, and keeps them in its tooltip",
  {
    mode: "STUB",
    stub: {
      ...BASE,
      list_saved_sessions: [
        summary("scan-2", { label: LONG, completed_ms: 1_700_000_000_000 }),
        summary("scan-1", { label: LONG, completed_ms: 1_700_000_000_000 - 3_600_000 }),
      ],
    },
  },
  async ({ page }) => {
    await openHistory(page);
    await page.waitForSelector("#session-content .session-list");
    const lines = await page.$$eval("#session-content .session-meta", (list) =>
      list.map((line) => {
        const range = document.createRange();
        range.selectNodeContents(line);
        const text = range.getBoundingClientRect();
        const box = line.getBoundingClientRect();
        return {
          text: line.textContent,
          title: line.title,
          shown: line.scrollWidth <= line.clientWidth && line.scrollHeight <= line.clientHeight && text.right <= box.right + 0.5,
        };
      }),
    );
    assert.equal(lines.length, 2);
    for (const line of lines) {
      assert.equal(line.shown, true, `the whole line is on screen: ${line.text}`);
      assert.equal(line.title, line.text);
      assert.match(line.text, /^\/media\/someone\/.* · 3 candidates · \d{4}-\d\d-\d\d \d\d:\d\d$/);
    }
    assert.notEqual(lines[0].text, lines[1].text, "the two scans differ");
    const titles = await page.$$eval("#session-content .session-title-text", (list) => list.map((t) => [t.title, t.textContent]));
    for (const [title, text] of titles) assert.equal(title, text);
  },
);
