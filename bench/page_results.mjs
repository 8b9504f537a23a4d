// The result table's longest main-thread task per user action, over 1,000,000 synthetic results in
// 2,000 folders, on the real host's page with a scripted back end (the page's commands answered
// by the script; everything else is the real page in Debian's Chromium). A benchmark, not a test:
// run after a release build and `npm ci` in ui/:
//   node bench/page_results.mjs [runs]      (BCX_PROGRAM, BCX_CHROMIUM override the paths)
// Actions use real input (mouse, wheel, keyboard); no page clock. Long tasks come from the page's
// own PerformanceObserver ("longtask": tasks over 50 ms). Prints, per action, the median over the
// runs of the longest task (0 = none over 50 ms) and the worst run. Target: none over 100 ms.
import path from "node:path";
import { launchChromium, median, recordLongTasks, repo, startHost } from "./page_bench_common.mjs";

const { answerResultsPage, syntheticResults } = await import(path.join(repo, "ui/e2e/result-pages.js"));
const runs = Number(process.argv[2] ?? 3);
const RESULT_COUNT = 1_000_000;
const FOLDERS = 2_000;

const rows = syntheticResults(RESULT_COUNT, FOLDERS);
const cache = new Map();

const { host, url } = await startHost();
const browser = await launchChromium();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function script(page) {
  await page.route("**/invoke/*", async (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname.slice("/invoke/".length));
    const args = JSON.parse(route.request().postData() || "{}");
    let body = null;
    if (name === "list_scan_results_page") body = answerResultsPage(rows, args, cache);
    else if (name === "list_recovery_volumes" || name === "list_local_drive_letters" || name === "list_physical_disk_ids") body = [];
    else if (name === "get_default_file_icon") body = null;
    else body = { error: `Command ${name} not found` };
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
  });
}

// Waits until the page answered and drew: the request count settles and the body stops growing.
async function settled(page) {
  let last = "";
  let stable = 0;
  while (stable < 4) {
    await sleep(100);
    const now = await page.evaluate(() => `${document.querySelectorAll("#results-body tr").length}|${document.getElementById("result-page-range").textContent}`);
    stable = now === last ? stable + 1 : 0;
    last = now;
  }
}

async function measure(page, label, action, results) {
  const started = Date.now();
  await settled(page);
  await page.evaluate(() => {
    window.__longTasks.length = 0;
  });
  await action();
  await settled(page);
  const longest = await page.evaluate(() => Math.max(0, ...window.__longTasks));
  (results[label] ??= []).push(longest);
  process.stderr.write(`${label}: ${longest.toFixed(0)} ms (${Date.now() - started} ms wall)\n`);
}

async function scrollToEnd(page) {
  const wrap = await page.$(".table-wrap");
  const box = await wrap.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 200; i += 1) {
    const atEnd = await page.evaluate(() => {
      const w = document.querySelector(".table-wrap");
      return w.scrollTop + w.clientHeight >= w.scrollHeight - 2;
    });
    if (atEnd) return;
    await page.mouse.wheel(0, 1200);
    await sleep(16);
  }
}

const results = {};
for (let run = 0; run < runs; run += 1) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await script(page);
  await page.addInitScript(recordLongTasks);
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => document.body.classList.contains("home-view"));
  await page.evaluate(async () => {
    const { state } = await import("/src/state.js");
    const { updateViewMode } = await import("/src/frame.js");
    state.scanId = "scan-bench";
    state.homeView = false;
    state.expandedDirectories = new Set(["\\"]);
    updateViewMode();
  });
  await measure(page, "open the type view (all 1,000,000)", () => page.click("#group-by-type"), results);
  await measure(page, "quality: all levels", () => page.selectOption("#quality-filter", "All"), results);
  for (let i = 0; i < 10; i += 1) {
    await measure(page, "page forward", () => page.click("#result-next-page"), results);
    await measure(page, "wheel-scroll the page to its end", () => scrollToEnd(page), results);
  }
  for (const key of ["name", "path", "size", "created", "modified", "quality", "source"]) {
    await measure(page, `sort by ${key}`, () => page.click(`#results-head th[data-col="${key}"]`), results);
  }
  await measure(page, "type a query", () => page.type("#query", "file-00", { delay: 60 }), results);
  await measure(page, "clear the query", () => page.fill("#query", ""), results);
  await measure(page, "tick select-all", () => page.click("#select-all-results"), results);
  await measure(page, "switch to the directory view", () => page.click("#group-by-directory"), results);
  await measure(page, "open a folder", () => page.click("#results-body tr.directory-row .file-name"), results);
  await measure(page, "open a deeper folder", () => page.click("#results-body tr.directory-row .file-name"), results);
  await measure(page, "wheel-scroll the folder to its end", () => scrollToEnd(page), results);
  await measure(page, "switch to the type view", () => page.click("#group-by-type"), results);
  await context.close();
}
await browser.close();
host.kill("SIGTERM");

console.log(`longest task per action (ms; 0 = none over 50 ms), ${RESULT_COUNT} results in ${FOLDERS} folders, ${runs} runs`);
for (const [label, list] of Object.entries(results)) {
  console.log(`  ${label.padEnd(40)} median ${median(list).toFixed(0).padStart(4)}   worst ${Math.max(...list).toFixed(0).padStart(4)}   (${list.length} samples)`);
}
