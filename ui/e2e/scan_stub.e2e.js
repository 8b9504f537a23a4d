// Scan control inside a host on a stubbed back end, with the page's clock where the poll's timing
// matters: the zero-result path, stopping, overlapping fetches, failed polls, the step list and
// hostile folder names.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";

import { frameReady, gate, pageTest, pause, until } from "./harness.js";

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const GiB = 1024 ** 3;

function volume(extra = {}) {
  return {
    id: "/dev/sdb1",
    label: "DATA",
    mount_point: "/media/usb",
    fs_type: "vfat",
    total_bytes: 8 * GiB,
    available_bytes: 4 * GiB,
    media_kind: "Unknown",
    is_system: false,
    is_read_only_scan_supported: true,
    reason: null,
    read_offset: 0,
    trim_enabled: null,
    bus_type: "USB",
    removable: true,
    ...extra,
  };
}

function step(key, status, scanned = 0, total = null) {
  return { key, label: { VolumeInfo: "Reading volume info", Metadata: "Scanning file records", ResidualMft: "Scanning residual MFT", Signature: "Scanning file signatures" }[key], status, scanned, total, discovered_files: 0, message: null };
}

function progress(stage, extra = {}) {
  return { scan_id: "scan-1", stage, scanned_records: 0, total_records: null, discovered_files: 0, message: null, steps: [step("VolumeInfo", "Completed", 1, 1), step("Metadata", stage === "Completed" ? "Completed" : "Running")], ...extra };
}

function page_(counts, total = 0, results = []) {
  const all = counts.reduce((sum, c) => sum + c.count, 0);
  return { total, offset: 0, limit: 800, category_counts: { All: all }, directory_counts: counts, results };
}

function script(extra = {}) {
  return {
    list_recovery_volumes: [volume()],
    list_local_drive_letters: ["/media/usb"],
    start_scan: "scan-1",
    stop_scan: null,
    get_scan_progress: progress("ReadingMft"),
    list_scan_results_page: page_([]),
    ...extra,
  };
}

const calls = (stub, name) => stub.calls.filter((c) => c.name === name);


async function status(page) {
  return page.evaluate(() => [document.querySelector("#status .status-message")?.textContent, document.getElementById("status").className]);
}

async function ready(page) {
  await frameReady(page);
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Detected"));
}

// Records every text the status line shows from here on.
async function recordStatuses(page) {
  await page.evaluate(() => {
    window.__statuses = [];
    // Each record keeps the lines it added, also those a later status replaced in the same task.
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          const text = node.querySelector?.(".status-message")?.textContent;
          if (text !== undefined && window.__statuses.at(-1) !== text) window.__statuses.push(text);
        }
      }
    }).observe(document.getElementById("status"), { childList: true });
  });
}

pageTest(
  "a quick scan that finds nothing offers the full scan once per scan id",
  {
    mode: "STUB",
    clock: true,
    stub: script({ get_scan_progress: progress("Completed", { discovered_files: 0, message: "Scan complete" }) }),
  },
  async ({ page, stub }) => {
    await ready(page);
    await pause(page);
    await recordStatuses(page);
    await page.evaluate(() => import("/src/scan.js").then((m) => m.startScan()));
    await page.waitForSelector(".app-dialog");
    const start = calls(stub, "start_scan");
    assert.deepEqual(start.map((c) => c.args), [
      {
        volumeId: "/dev/sdb1",
        options: { metadata_scan: true, raw_mft_scan: false, signature_scan: false, max_mft_records: null, max_raw_mft_bytes: null, max_signature_bytes: null, full_usn_scan: true },
      },
    ]);
    assert.deepEqual(await page.evaluate(() => window.__statuses), [
      "Starting background scan",
      "Background quick scan started",
      "No deleted candidates found. Only deleted files are shown; files that still exist are not listed. If you're sure the files were fully deleted, you can continue with a full scan.",
      "Quick scan found no deleted candidates; automatically continuing with a full scan…",
    ]);
    const dialog = await page.evaluate(() => ({
      title: document.getElementById("app-dialog-title").textContent,
      message: document.getElementById("app-dialog-message").textContent,
      buttons: [...document.querySelectorAll(".app-dialog-actions button")].map((b) => b.textContent),
    }));
    assert.deepEqual(dialog, {
      title: "Start Full Scan",
      message: "A full scan checks residual MFT records and file signatures across the whole unallocated space — it takes longer. Continue?",
      buttons: ["Cancel", "Start Full Scan"],
    });
    await page.click('[data-dialog-id="cancel"]');
    assert.deepEqual(await status(page), ["Quick scan found no deleted candidates; automatically continuing with a full scan…", "status"]);
    assert.equal(await page.$eval("#deep-scan", (b) => b.hidden), false, "the Full Scan button stays on offer");
    assert.equal(calls(stub, "start_scan").length, 1);

    // The same scan id completing again is not offered a second time.
    await page.evaluate(() => import("/src/scan.js").then((m) => m.pollScanProgress()));
    await until("the no-candidates status", async () => (await status(page))[0].startsWith("No deleted candidates found."));
    await sleep(200);
    assert.equal(await page.$$eval(".app-dialog-layer", (l) => l.length), 0);

    // The Full Scan button asks again and starts the full scan.
    await page.click("#deep-scan");
    await page.waitForSelector(".app-dialog");
    await page.click('[data-dialog-id="ok"]');
    await until("the full scan's start", () => calls(stub, "start_scan").length === 2);
    const full = calls(stub, "start_scan")[1].args.options;
    assert.deepEqual([full.metadata_scan, full.raw_mft_scan, full.signature_scan, full.max_raw_mft_bytes], [true, true, true, null]);
  },
);

// The second stop is answered once the test has pressed again while it was pending.
const secondStop = gate();
pageTest(
  "a second stop press does nothing; a failed stop keeps the scan stoppable",
  {
    mode: "STUB",
    clock: true,
    stub: script({
      stop_scan: async (args, n) => {
        if (n === 0) return { error: "Failed to lock application state", delay: 200 };
        await secondStop.opened;
        return { reply: null };
      },
    }),
  },
  async ({ page, stub }) => {
    await ready(page);
    // Held before the start, so the 1 s poll cannot tick while a busy machine reaches the pause.
    await pause(page);
    await page.click("#start-scan");
    await page.waitForFunction(() => document.body.classList.contains("scanning"));
    // The first poll's reply would write over the failed stop's status: its results come through
    // the page's worker, which starts with that request, so it can outlast the stop's answer.
    await until("the first poll", async () => (await status(page))[0] === "Scanning MFT, found 0 candidate(s)");
    const stopBoth = () => page.evaluate(() => import("/src/scan.js").then((m) => Promise.all([m.stopScan(), m.stopScan()])));
    await stopBoth();
    assert.equal(calls(stub, "stop_scan").length, 1);
    assert.deepEqual(await status(page), ["Failed to lock application state", "status error"]);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("stop-scan").disabled, document.getElementById("stop-scan-inline").disabled]), [false, false]);

    const pending = stopBoth();
    await until("the stop request", () => calls(stub, "stop_scan").length === 2);
    assert.deepEqual(await status(page), ["Stopping scan...", "status"]);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("stop-scan").disabled, document.getElementById("stop-scan-inline").disabled]), [true, true]);
    await page.evaluate(() => import("/src/scan.js").then((m) => m.stopScan()));
    secondStop.open();
    await pending;
    assert.equal(calls(stub, "stop_scan").length, 2, "presses while the stop is pending send nothing");
    assert.deepEqual(calls(stub, "stop_scan")[1].args, { scanId: "scan-1" });
  },
);

pageTest(
  "two overlapping fetches answered in reverse order leave the newer one drawn",
  {
    mode: "STUB",
    stub: script({
      get_scan_progress: progress("Completed", { discovered_files: 3, message: "Scan complete" }),
      list_scan_results_page: (args) => {
        const query = args.filter.query;
        if (query === "ph") return { reply: page_([{ path: "\\Old", count: 5 }]), delay: 900 };
        if (query === "photo") return page_([{ path: "\\Photos", count: 1 }]);
        return page_([{ path: "\\Photos", count: 1 }, { path: "\\Old", count: 5 }]);
      },
    }),
  },
  async ({ page, stub }) => {
    await ready(page);
    await page.click("#start-scan");
    await until("the completion", async () => (await status(page))[0] === "Scan complete: found 6 deleted candidate(s)");
    const labels = () => page.$$eval("#category-nav .category-label", (l) => l.map((e) => e.textContent));
    assert.deepEqual(await labels(), ["DATA（/media/usb）", "Old", "Photos"]);
    const stale = page.waitForResponse(
      (r) => r.url().endsWith("/invoke/list_scan_results_page") && JSON.parse(r.request().postData() || "{}").filter?.query === "ph",
      { timeout: 15000 },
    );
    await page.fill("#query", "ph");
    await page.fill("#query", "photo");
    await until("both replies", () => calls(stub, "list_scan_results_page").filter((c) => c.args.filter.query).length === 2);
    // Wait for the slow, older reply to reach the page rather than for a fixed time a busy machine may outrun.
    await stale;
    await until("the newer labels", async () => JSON.stringify(await labels()) === '["DATA（/media/usb）","Photos"]');
    await sleep(300);
    assert.deepEqual(await labels(), ["DATA（/media/usb）", "Photos"]);
    const last = calls(stub, "list_scan_results_page").at(-1).args;
    assert.deepEqual(last, {
      scanId: "scan-1",
      filter: { query: "photo", quality: "Recoverable", source: null, category: null, directory: "\\", view_mode: "directory", sort_by: "quality", sort_dir: "desc" },
      offset: 0,
      limit: 800,
    });
  },
);

pageTest(
  "one and two failed polls keep following the scan; the third stops with an error status",
  {
    mode: "STUB",
    clock: true,
    stub: script({
      get_scan_progress: (args, n) =>
        [false, true, false, true, true, false, true, true, true][n] ? { error: "The back end cannot be reached: reset" } : progress("ReadingMft", { message: "Reading records", discovered_files: 0 }),
    }),
  },
  async ({ page, stub }) => {
    await ready(page);
    // Held before the start, so the 1 s poll cannot tick while a busy machine reaches the pause.
    await pause(page);
    await page.click("#start-scan");
    await page.waitForFunction(() => document.body.classList.contains("scanning"));
    await until("the first poll", async () => (await status(page))[0] === "Reading records, found 0 candidate(s)");
    const polls = () => calls(stub, "get_scan_progress").length;
    // n: 1 fails, 2 answers, 3 and 4 fail, 5 answers, 6, 7 and 8 fail.
    for (const [n, scanning] of [
      [2, true],
      [3, true],
      [4, true],
      [5, true],
      [6, true],
      [7, true],
      [8, true],
      [9, false],
    ]) {
      await page.clock.runFor(1000);
      await until(`poll ${n}`, () => polls() === n);
      await until(`poll ${n} answered`, () => page.evaluate(async () => !(await import("/src/state.js")).state.scanPollInFlight));
      assert.equal(await page.evaluate(() => document.body.classList.contains("scanning")), scanning, `after poll ${n}`);
    }
    assert.deepEqual(await status(page), ["The back end cannot be reached: reset", "status error"]);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("stop-scan").disabled, document.getElementById("start-scan").disabled]), [true, false]);
    await page.clock.runFor(3000);
    await sleep(200);
    assert.equal(polls(), 9, "the page no longer follows that scan");
  },
);

pageTest(
  "the step list: status, values and percent; a step without total shows neither",
  {
    mode: "STUB",
    stub: script({
      get_scan_progress: progress("ReadingMft", {
        scanned_records: 1,
        total_records: 4,
        steps: [
          step("VolumeInfo", "Completed", 1, 1),
          step("Metadata", "Completed", 10, 0),
          { ...step("ResidualMft", "Running", GiB, 2 * GiB), message: "Reading free space" },
          step("Signature", "Pending", 0, null),
        ],
      }),
    }),
  },
  async ({ page }) => {
    await ready(page);
    await page.click("#start-scan");
    await page.waitForSelector("#scan-steps.visible .scan-step");
    const steps = await page.$$eval("#scan-steps .scan-step", (list) =>
      list.map((s) => [
        s.className,
        s.querySelector(".step-name").textContent,
        s.querySelector(".step-meta").textContent,
        s.querySelector(".step-percent")?.textContent ?? null,
        s.querySelector(".step-fill").style.width,
        s.getAttribute("title"),
      ]),
    );
    assert.deepEqual(steps, [
      ["scan-step completed", "Reading volume info", "Completed", "100%", "100%", null],
      ["scan-step completed", "Scanning file records", "Completed", null, "0%", null],
      ["scan-step running", "Scanning residual MFT", "Running · 1.0 GB / 2.0 GB", "50%", "50%", "Reading free space"],
      ["scan-step pending", "Scanning file signatures", "Pending", null, "0%", null],
    ]);
    await until("the running status", async () => (await status(page))[0] === "Scanning MFT, found 0 candidate(s)");
    assert.deepEqual(await status(page), ["Scanning MFT, found 0 candidate(s)", "status with-progress"]);
    const radar = await page.evaluate(() => ({
      pct: document.getElementById("scan-pct").textContent,
      offset: document.getElementById("ring-prog").getAttribute("stroke-dashoffset"),
      lit: document.querySelectorAll("#scan-ticks .lit").length,
      phase: document.getElementById("scan-phase").textContent,
      bar: document.querySelector("#status .status-fill").style.width,
      percent: document.querySelector("#status .status-percent").textContent,
    }));
    assert.deepEqual(radar, { pct: "25", offset: "457.1", lit: 21, phase: "Scanning residual MFT", bar: "25%", percent: "25%" });
  },
);

pageTest(
  "hostile folder names in the tree stay text",
  {
    mode: "STUB",
    stub: script({
      list_recovery_volumes: [volume({ label: HOSTILE })],
      get_scan_progress: progress("Completed", { discovered_files: 2, message: HOSTILE }),
      list_scan_results_page: page_([{ path: `\\${HOSTILE}`, count: 2 }]),
    }),
  },
  async ({ page }) => {
    await ready(page);
    await page.click("#start-scan");
    await until("the completion", async () => (await status(page))[0]?.startsWith("Scan complete"));
    const seen = await page.evaluate(() => ({
      imgs: document.querySelectorAll("#category-nav img, #status img").length,
      pwned: window.__pwned ?? null,
      labels: [...document.querySelectorAll("#category-nav .category-label")].map((l) => [l.textContent, l.title]),
      status: document.querySelector("#status .status-message").textContent,
    }));
    assert.deepEqual(seen, {
      imgs: 0,
      pwned: null,
      labels: [
        [`${HOSTILE}（/media/usb）`, "\\"],
        [HOSTILE, `\\${HOSTILE}`],
      ],
      status: `Scan complete: found 2 deleted candidate(s); ${HOSTILE}`,
    });
  },
);

pageTest("without a volume the summary asks for one and Start Scan is disabled", { mode: "STUB", stub: script({ list_recovery_volumes: [] }) }, async ({ page }) => {
  await ready(page);
  assert.equal(await page.textContent("#scan-summary"), "Select a partition to scan");
  assert.equal(await page.$eval("#start-scan", (b) => b.disabled), true);
  await page.evaluate(() => import("/src/scan.js").then((m) => Promise.all([m.startAutoScan(), m.startScan()])));
  assert.deepEqual(await status(page), ["Select a supported volume first", "status error"]);
});
