// The scan poll of the page under a big scan, on the real host's page with a scripted back end, in
// Debian's Chromium, on real time (no fake clock: it would fake performance.now too). A benchmark,
// not a test: run after a release build and `npm ci` in ui/:
//   node bench/page_scan_poll.mjs [steady seconds]     (BCX_PROGRAM, BCX_CHROMIUM override the paths)
// Rising phase: one poll a second, the found count rising by 50,000 to 1,000,000, every result
// fetch answering 800 rows and 2,000 directory counts (all below the root, so the tree draws 2,001
// rows). Steady phase (30 s by default): the found count still moves (finds that the filter hides)
// while every fetch answers the same page, so each fetch has an unchanged signature.
// Prints the long tasks (PerformanceObserver "longtask") of each phase, the fetches and the redraws
// of the navigation pane and the live list.
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { launchChromium, recordLongTasks, startHost } from "./page_bench_common.mjs";

const steadySeconds = Number(process.argv[2] ?? 30);

const DIRECTORIES = 2000;
const STEP = 50_000;
const TOP = 1_000_000;
const RISING_POLLS = TOP / STEP;
const ROOT_FILES = 5000;
const PAGE_ROWS = 800;

function row(found, i) {
  return {
    id: `f${found}-${i}`,
    name: `photo-${found}-${i}.jpg`,
    path: `\\photo-${found}-${i}.jpg`,
    extension: "jpg",
    content_kind: "Image",
    size: 1000 + i,
    state: "Deleted",
    quality: "Excellent",
    source: "FatDirectory",
    record_number: null,
    parent_record: null,
    created_ms: 1_700_000_000_000 + i,
    modified_ms: 1_700_000_000_000 + i,
    accessed_ms: null,
    data_runs: [{ vcn: 0, lcn: 100 + i, clusters: 1, byte_offset: 409600 + i * 4096, byte_len: 1000 + i }],
    resident_data: null,
    raw_offset: null,
    raw_length: null,
    notes: [],
  };
}

const pages = new Map();
// One reply per found count, made once: the bridge must not be the slow side.
function pageBody(found) {
  if (pages.has(found)) return pages.get(found);
  const inRoot = Math.min(found, ROOT_FILES);
  const spread = found - inRoot;
  const counts = [{ path: "\\", count: inRoot }];
  for (let d = 0; d < DIRECTORIES; d++) {
    const count = Math.floor(spread / DIRECTORIES) + (d < spread % DIRECTORIES ? 1 : 0);
    if (count > 0) counts.push({ path: `\\Folder ${String(d).padStart(4, "0")}`, count });
  }
  const body = JSON.stringify({
    total: inRoot,
    offset: 0,
    limit: PAGE_ROWS,
    category_counts: { All: found, Image: found },
    directory_counts: counts,
    results: Array.from({ length: Math.min(PAGE_ROWS, inRoot) }, (_, i) => row(found, i)),
  });
  pages.set(found, body);
  return body;
}

function step(key, label, status, scanned, total) {
  return { key, label, status, scanned, total, discovered_files: 0, message: null };
}

function progress(n) {
  const rising = n < RISING_POLLS;
  const found = rising ? (n + 1) * STEP : TOP + (n - RISING_POLLS + 1);
  return {
    scan_id: "scan-bench",
    stage: "SignatureScan",
    scanned_records: Math.min(n, 99),
    total_records: 100,
    discovered_files: found,
    message: `\\Folder ${String(n % DIRECTORIES).padStart(4, "0")}`,
    steps: [
      step("VolumeInfo", "Reading volume info", "Completed", 1, 1),
      step("Metadata", "Scanning file records", "Completed", 5000, 5000),
      step("ResidualMft", "Scanning residual MFT", "Completed", 8 * 1024 ** 3, 8 * 1024 ** 3),
      step("Signature", "Scanning file signatures", "Running", n * 1024 ** 3, 64 * 1024 ** 3),
    ],
  };
}

const home = await mkdtemp(path.join(os.tmpdir(), "bcx-bench-"));
const { host, url } = await startHost({ home });
const browser = await launchChromium();
const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
const page = await context.newPage();

let polls = 0;
let lastFound = 0;
const fetches = { rising: 0, steady: 0 };
const volume = {
  id: "/dev/sdz1",
  label: "BIG",
  mount_point: "/media/big",
  fs_type: "exfat",
  total_bytes: 1024 ** 4,
  available_bytes: 1024 ** 3,
  media_kind: "Hdd",
  is_system: false,
  is_read_only_scan_supported: true,
  reason: null,
  read_offset: 0,
  trim_enabled: null,
  bus_type: "USB",
  removable: false,
};
await page.route("**/invoke/*", async (route) => {
  const name = decodeURIComponent(new URL(route.request().url()).pathname.slice("/invoke/".length));
  let body = "null";
  if (name === "list_recovery_volumes") body = JSON.stringify([volume]);
  else if (name === "list_local_drive_letters") body = JSON.stringify(["/media/big"]);
  else if (name === "start_scan") body = JSON.stringify("scan-bench");
  else if (name === "get_scan_progress") {
    const reply = progress(polls++);
    lastFound = Math.min(reply.discovered_files, TOP);
    body = JSON.stringify(reply);
  } else if (name === "list_scan_results_page") {
    fetches[polls <= RISING_POLLS ? "rising" : "steady"] += 1;
    body = pageBody(lastFound);
  }
  await route.fulfill({ status: 200, contentType: "application/json", body });
});

await page.goto(url);
await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Detected"));
await page.evaluate(recordLongTasks);
await page.evaluate(() => {
  window.__draws = { nav: 0, live: 0, steps: 0 };
  // A draw replaces the element's rows (a long tree's later slices only append: not counted).
  const count = (id, key) =>
    new MutationObserver((records) => {
      if (records.some((r) => r.removedNodes.length > 0)) window.__draws[key] += 1;
    }).observe(document.getElementById(id), { childList: true });
  count("category-nav", "nav");
  count("live-list", "live");
  count("scan-steps", "steps");
});
const takePhase = () =>
  page.evaluate(() => {
    const out = { longTasks: window.__longTasks, draws: window.__draws };
    window.__longTasks = [];
    window.__draws = { nav: 0, live: 0, steps: 0 };
    return out;
  });

const started = Date.now();
await page.click("#start-scan");
while (polls <= RISING_POLLS) await page.waitForTimeout(100);
const rising = await takePhase();
const risingSeconds = (Date.now() - started) / 1000;
const steadyFrom = polls;
await page.waitForTimeout(steadySeconds * 1000);
const steady = await takePhase();
const steadyPolls = polls - steadyFrom;
const treeRows = await page.$$eval("#category-nav .directory-tree-item", (rows) => rows.length);

await browser.close();
host.kill("SIGTERM");
await rm(home, { recursive: true, force: true });

function describe(name, phase, seconds, pollCount, fetchCount) {
  const tasks = [...phase.longTasks].sort((a, b) => a - b);
  const longest = tasks.length ? tasks[tasks.length - 1].toFixed(0) : "none";
  const median = tasks.length ? tasks[Math.floor(tasks.length / 2)].toFixed(0) : "none";
  console.log(
    `${name}: ${seconds.toFixed(1)} s, ${pollCount} polls, ${fetchCount} result fetches; long tasks (> 50 ms): ${tasks.length}, ` +
      `median ${median} ms, longest ${longest} ms, over 100 ms: ${tasks.filter((d) => d > 100).length}; ` +
      `redraws: navigation pane ${phase.draws.nav}, live list ${phase.draws.live}, step list ${phase.draws.steps}`,
  );
}
describe("rising to 1,000,000 found", rising, risingSeconds, RISING_POLLS, fetches.rising);
describe("steady, unchanged page", steady, steadySeconds, steadyPolls, fetches.steady);
console.log(`tree rows drawn: ${treeRows} (the root and ${DIRECTORIES} folders)`);
