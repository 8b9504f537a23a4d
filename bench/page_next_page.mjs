// "Next" on the result table after a quick scan, on the user's path: the real host
// (`brindlecrest --serve`, release build) with its own home, Debian's Chromium at 1030x680, the
// image opened through the page's path prompt, Start Scan to "Scan complete", the type view, then
// "Next" clicked page after page. A benchmark, not a test: run after a release build and `npm ci`
// in ui/:
//   node bench/page_next_page.mjs IMAGE [runs] [clicks]     (BCX_PROGRAM, BCX_CHROMIUM override)
//   BCX_TRACE=FILE records Chromium's performance trace of every click (the last one kept in FILE)
//   and prints where the main thread's time went between the click and the drawn frame.
// Per click: the click's time (the button's own event) to the frame after the new page's rows fill
// the view (the body holds rows of the new page only, down to the view's bottom edge or the page's
// last row), measured in the page, and to the frame after the new page's first row is in the body;
// the back end's answer (request to the reply's end, from the browser's network events) and the longest task
// (PerformanceObserver "longtask"). Prints medians over all clicks of all runs. After the clicks of
// each run, the last page is scrolled from its top to its end, 400 px a frame: the longest task and
// the frames whose view showed no row at its middle (rows not drawn in time).
// Targets: click to drawn under 150 ms, no task over 100 ms.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { launchChromium, median, recordLongTasks, startHost } from "./page_bench_common.mjs";

const [image, runsArg, clicksArg] = process.argv.slice(2);
if (!image) {
  console.error("usage: node bench/page_next_page.mjs IMAGE [runs] [clicks]");
  process.exit(2);
}
const runs = Number(runsArg ?? 3);
const clicks = Number(clicksArg ?? 6);
const traceFile = process.env.BCX_TRACE ?? null;

// Runs in the page: from the button's click to the frame after the rows of the page the reply
// brought are all in the body.
function armNextClock() {
  const next = document.getElementById("result-next-page");
  window.__nextClick = null;
  next.addEventListener(
    "click",
    (event) => {
      const clickAt = event.timeStamp;
      const clock = { clickAt, firstAt: null, drawnAt: null };
      window.__nextClick = clock;
      const before = document.getElementById("result-page-range").textContent;
      const check = async () => {
        const { state } = await import("/src/state.js");
        const body = document.getElementById("results-body");
        const files = body.querySelectorAll("tr[data-file-id]");
        const range = document.getElementById("result-page-range").textContent;
        const rows = state.results;
        // The body is filled front to back (in type view by group, not in the reply's order).
        const ids = new Set(rows.map((row) => row.id));
        // What the user sees first: the top of the new page, drawn while the rest may still come.
        if (clock.firstAt === null && range !== before && files.length > 0 && ids.has(files[0].dataset.fileId)) {
          requestAnimationFrame(() => {
            clock.firstAt ??= performance.now();
          });
        }
        // Drawn: the body holds rows of the new page only, down to the view's bottom edge or the
        // page's last row (the table draws the rows near the view; the rest come as it scrolls).
        const wrap = body.closest(".table-wrap");
        const lastRow = files[files.length - 1];
        const done =
          range !== before &&
          rows.length > 0 &&
          files.length > 0 &&
          [...files].every((row) => ids.has(row.dataset.fileId)) &&
          (files.length === rows.length || lastRow.getBoundingClientRect().bottom >= wrap.getBoundingClientRect().bottom);
        if (!done) {
          requestAnimationFrame(check);
          return;
        }
        // The frame that shows them: the next one starts after it was presented.
        requestAnimationFrame(() => {
          clock.drawnAt = performance.now();
        });
      };
      requestAnimationFrame(check);
    },
    { capture: true },
  );
}

// Runs in the page: the table scrolled from the top to the end of the page on screen, a step a frame.
async function scrollThroughPage() {
  const wrap = document.getElementById("results-table").closest(".table-wrap");
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  wrap.scrollTop = 0;
  await frame();
  window.__longTasks.length = 0;
  let steps = 0;
  let blank = 0;
  while (wrap.scrollTop + wrap.clientHeight < wrap.scrollHeight - 1) {
    wrap.scrollTop += 400;
    await frame();
    steps += 1;
    const box = wrap.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + 120, box.top + box.height / 2);
    if (!hit?.closest("tr[data-file-id], tr.group-row")) blank += 1;
  }
  return { steps, blank, longest: Math.max(0, ...window.__longTasks) };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function quietFor(page, ms) {
  await page.evaluate(
    (wait) =>
      new Promise((resolve) => {
        let last = performance.now();
        new PerformanceObserver(() => {
          last = performance.now();
        }).observe({ type: "longtask" });
        const tick = () => (performance.now() - last > wait ? resolve() : setTimeout(tick, 50));
        tick();
      }),
    ms,
  );
}

async function startTrace(cdp) {
  const chunks = [];
  cdp.on("Tracing.dataCollected", (event) => chunks.push(...event.value));
  await cdp.send("Tracing.start", {
    transferMode: "ReportEvents",
    traceConfig: { includedCategories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "blink.user_timing", "loading"] },
  });
  return async () => {
    const done = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.end");
    await done;
    return chunks;
  };
}

// The main thread's time between the click and the drawn frame, by what it did (complete events
// of the renderer's main thread, each counted without the events inside it).
function traceSummary(events, from, to) {
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
  const own = events
    .filter((e) => main && e.pid === main.pid && e.tid === main.tid && e.ph === "X" && e.dur > 0)
    .filter((e) => e.ts >= from && e.ts <= to)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const totals = new Map();
  const stack = [];
  for (const event of own) {
    while (stack.length > 0 && stack.at(-1).ts + stack.at(-1).dur <= event.ts) stack.pop();
    const parent = stack.at(-1);
    const add = (name, wall, cpu) => {
      const sum = totals.get(name) ?? { wall: 0, cpu: 0 };
      totals.set(name, { wall: sum.wall + wall, cpu: sum.cpu + cpu });
    };
    if (parent) add(parent.name, -event.dur, -(event.tdur ?? 0));
    add(event.name, event.dur, event.tdur ?? 0);
    stack.push(event);
  }
  return [...totals.entries()].filter(([, sum]) => sum.wall > 500).sort((a, b) => b[1].wall - a[1].wall);
}

const samples = { first: [], drawn: [], reply: [], longest: [], bytes: [], cpu: [], byEvent: {}, scrollLongest: [], blank: 0, steps: 0 };
const browser = await launchChromium();
for (let run = 0; run < runs; run += 1) {
  const home = await mkdtemp(path.join(os.tmpdir(), "bcx-next-page-"));
  const { host, url } = await startHost({ home });
  const context = await browser.newContext({ viewport: { width: 1030, height: 680 } });
  const page = await context.newPage();
  page.on("pageerror", (error) => console.error(`page error: ${error.message}`));
  await page.addInitScript(recordLongTasks);
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => document.body.classList.contains("home-view"));
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Detected"));
  await page.click("#open-image");
  await page.fill("#path-prompt-input", image);
  await page.keyboard.press("Enter");
  await page.click("#disk-partitions .disk-item");
  await page.waitForSelector(".drive.image.on");
  const scanStarted = Date.now();
  await page.click("#start-scan");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Scan complete"), null, { timeout: 30 * 60_000, polling: 500 });
  process.stderr.write(`run ${run + 1}: scan complete in ${((Date.now() - scanStarted) / 1000).toFixed(1)} s\n`);
  await page.click("#group-by-type");
  await page.waitForFunction(() => !document.getElementById("result-pager").classList.contains("hidden"), null, { timeout: 60_000, polling: 200 });
  await page.evaluate(armNextClock);
  // The page's requests, the worker's among them: the last page's request to reply.
  let lastReply = null;
  page.on("requestfinished", async (request) => {
    if (!request.url().includes("/invoke/list_scan_results_page")) return;
    const timing = request.timing();
    const sizes = await request.sizes().catch(() => null);
    lastReply = { ms: timing.responseEnd - timing.requestStart, bytes: sizes?.responseBodySize ?? null };
  });
  for (let i = 0; i < clicks; i += 1) {
    await quietFor(page, 500);
    await sleep(300);
    await page.evaluate(() => {
      window.__longTasks.length = 0;
    });
    const cdp = traceFile ? await context.newCDPSession(page) : null;
    const stopTrace = cdp ? await startTrace(cdp) : null;
    lastReply = null;
    await page.click("#result-next-page");
    await page.waitForFunction(() => window.__nextClick?.drawnAt !== null, null, { timeout: 60_000, polling: 50 });
    await sleep(300);
    const clock = await page.evaluate(() => ({ ...window.__nextClick, longest: Math.max(0, ...window.__longTasks), range: document.getElementById("result-page-range").textContent }));
    clock.replyMs = lastReply?.ms ?? null;
    clock.bytes = lastReply?.bytes ?? null;
    const drawn = clock.drawnAt - clock.clickAt;
    samples.drawn.push(drawn);
    samples.first.push(clock.firstAt - clock.clickAt);
    samples.reply.push(clock.replyMs);
    samples.longest.push(clock.longest);
    samples.bytes.push(clock.bytes);
    process.stderr.write(`  ${clock.range.padEnd(24)} first ${(clock.firstAt - clock.clickAt).toFixed(0).padStart(4)} ms   drawn ${drawn.toFixed(0).padStart(4)} ms   reply ${clock.replyMs?.toFixed(0) ?? "?"} ms (${clock.bytes ?? "?"} bytes)   longest task ${clock.longest.toFixed(0)} ms\n`);
    if (stopTrace) {
      const events = await stopTrace();
      await cdp.detach();
      await writeFile(traceFile, JSON.stringify({ traceEvents: events }));
      const clickEvent = events.find((e) => e.name === "EventDispatch" && e.args?.data?.type === "click");
      const from = clickEvent?.ts ?? Math.min(...events.filter((e) => e.ts > 0).map((e) => e.ts));
      const summary = traceSummary(events, from, from + drawn * 1000);
      let cpu = 0;
      for (const [name, sum] of summary) {
        cpu += sum.cpu;
        (samples.byEvent[name] ??= []).push(sum);
      }
      samples.cpu.push(cpu / 1000);
    }
  }
  await quietFor(page, 500);
  const scrolled = await page.evaluate(scrollThroughPage);
  samples.scrollLongest.push(scrolled.longest);
  samples.blank += scrolled.blank;
  samples.steps += scrolled.steps;
  process.stderr.write(`  scrolled through the page: ${scrolled.steps} frames, ${scrolled.blank} without a row in view, longest task ${scrolled.longest.toFixed(0)} ms\n`);
  await context.close();
  host.kill("SIGTERM");
  await rm(home, { recursive: true, force: true });
}
await browser.close();

const ms = (value) => `${value.toFixed(0).padStart(4)} ms`;
console.log(`"Next" after a quick scan of ${path.basename(image)}, 1030x680, ${runs} runs x ${clicks} clicks (medians; worst)`);
console.log(`  click to its first rows drawn ${ms(median(samples.first))}   worst ${ms(Math.max(...samples.first))}`);
console.log(`  click to the rows drawn   ${ms(median(samples.drawn))}   worst ${ms(Math.max(...samples.drawn))}   (target under 150 ms)`);
console.log(`  back end's answer         ${ms(median(samples.reply.filter((v) => v !== null)))}   ${median(samples.bytes.filter((v) => v !== null))} bytes`);
console.log(`  longest task              ${ms(median(samples.longest))}   worst ${ms(Math.max(...samples.longest))}   (0 = none over 50 ms; target none over 100 ms)`);
console.log(`  scrolling a page through     ${samples.steps} frames, ${samples.blank} without a row in view; longest task ${ms(median(samples.scrollLongest))}   worst ${ms(Math.max(...samples.scrollLongest))}`);
if (samples.cpu.length > 0) {
  console.log(`  main thread's CPU, click to drawn ${ms(median(samples.cpu))}; by event (median wall, median CPU; clicks where it ran):`);
  const rows = Object.entries(samples.byEvent).map(([name, list]) => [name, median(list.map((s) => s.wall)) / 1000, median(list.map((s) => s.cpu)) / 1000, list.length]);
  for (const [name, wall, cpu, n] of rows.sort((a, b) => b[1] - a[1]).slice(0, 16)) console.log(`    ${name.padEnd(34)} ${ms(wall)} ${ms(cpu)}  (${n})`);
}
