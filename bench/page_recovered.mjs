// The Recovered page with long recovery logs (5,000, 20,000 and 100,000 records) on the real host's
// page in Debian's Chromium. A benchmark, not a test: run after a release build and `npm ci` in ui/:
//   node bench/page_recovered.mjs [runs]      (BCX_PROGRAM, BCX_CHROMIUM override the paths;
//                                              BCX_BENCH_COUNTS=5000,20000 picks the log sizes)
// Per log size and run, on a fresh page: the switch to the page (the call that draws the first rows),
// its first frame, the scroll to the end (until the last record's row is drawn and in view), two
// wheel sweeps with real input (the longest gap between frames while each scrolls), a query typed
// into the search box (until the narrowed list shows), and the longest task of it all from the page's
// own PerformanceObserver ("longtask": tasks over 50 ms; 0 = none). Target: no task over 100 ms.
// A reference figure of a blank page shows the machine's pace at the time. Prints medians over the runs.
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { launchChromium, median, recordLongTasks, startHost } from "./page_bench_common.mjs";

const runs = Number(process.argv[2] ?? 3);
const counts = (process.env.BCX_BENCH_COUNTS ?? "5000,20000,100000").split(",").map(Number);
// A step that has not happened by then is reported as not finished.
const LIMIT_MS = 120000;

const home = await mkdtemp(path.join(os.tmpdir(), "bcx-bench-recovered-"));
const { host, url } = await startHost({ home });
const browser = await launchChromium();

// The page's clock at the first frame at which `probe` holds, or null at the limit.
async function waitInPage(page, probe, arg) {
  try {
    const handle = await page.waitForFunction(
      ([source, value]) => (window[source](value) ? performance.now() : false),
      [await install(page, probe), arg],
      { polling: "raf", timeout: LIMIT_MS },
    );
    return await handle.jsonValue();
  } catch (error) {
    if (String(error).includes("Timeout")) return null;
    throw error;
  }
}

// Page functions are handed over as evaluated code: the page's policy allows no eval of its own.
let installed = 0;
async function install(page, probe) {
  const name = `__probe${installed++}`;
  await page.evaluate(`window.${name} = ${probe.toString()};`);
  return name;
}

// The machine's pace at the time (it is shared): 60 plain six-cell rows put into a fixed-layout
// table of a blank page and laid out, the median of 9.
async function reference() {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.setContent(`<table style="width:1200px;table-layout:fixed"><tbody id="b"></tbody></table>`);
  const ms = await page.evaluate(() => {
    const body = document.getElementById("b");
    const times = [];
    for (let k = 0; k < 9; k++) {
      let html = "";
      for (let i = 0; i < 60; i++) html += `<tr><td>name-${k}-${i}.txt</td><td>\\Bulk\\${i}</td><td>/home/${i}</td><td>${i} KB</td><td>Excellent</td><td>${k}${i}9ad9efc1</td></tr>`;
      const start = performance.now();
      body.innerHTML = html;
      document.body.offsetHeight;
      times.push(performance.now() - start);
    }
    return times.sort((a, b) => a - b)[4];
  });
  await context.close();
  return ms;
}

async function measure(count) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript(recordLongTasks);
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => document.body.classList.contains("home-view"));
  const shown = await page.evaluate(async (n) => {
    const { state } = await import("/src/state.js");
    const { switchResultPage } = await import("/src/results.js");
    const { updateViewMode } = await import("/src/frame.js");
    const log = [];
    for (let i = 0; i < n; i++) {
      log.push({
        file_id: `fat-${i}`,
        source_path: `\\Bulk\\folder-${i % 97}\\note-${i}.txt`,
        output_path: `/home/user/Recovered/note-${i}.txt`,
        bytes_written: 200 + (i % 1800),
        sha256: (i.toString(16).padStart(8, "0") + "9ad9efc1b039af414fabc7c735d7f5d2").repeat(2).slice(0, 64),
        quality: i % 10 === 0 ? "Partial" : "Excellent",
        warnings: i % 50 === 0 ? ["The output looks cleared"] : [],
      });
    }
    // As the back end's answer brings them: parsed from JSON text.
    state.recoveryLog = JSON.parse(JSON.stringify(log));
    state.quality = "All";
    state.homeView = false;
    updateViewMode();
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    window.__longTasks.length = 0;
    const start = performance.now();
    switchResultPage("recovered");
    const call = performance.now() - start;
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return { call, frame: performance.now() - start };
  }, count);

  // To the end: the last record's row drawn and inside the scrolled view.
  const endStart = await page.evaluate(() => {
    const wrap = document.querySelector(".table-wrap");
    wrap.scrollTop = wrap.scrollHeight;
    return performance.now();
  });
  const endAt = await waitInPage(
    page,
    (lastName) => {
      const wrap = document.querySelector(".table-wrap");
      const row = [...document.querySelectorAll("#results-body tr")].reverse().find((r) => r.querySelector(".file-name")?.textContent === lastName);
      if (!row) {
        // A body that grows in the background needs to be followed to its end.
        wrap.scrollTop = wrap.scrollHeight;
        return false;
      }
      const box = row.getBoundingClientRect();
      const view = wrap.getBoundingClientRect();
      return box.bottom <= view.bottom + 1 && box.top >= view.top;
    },
    `note-${count - 1}.txt`,
  );

  // Wheel sweeps from the top with real input: 60 notches of 120 px (a mouse wheel's step; the
  // window moves a few rows at a time) and 60 of 1,500 px (a fling; the window jumps), as fast as
  // input arrives. The longest gap between frames while each runs.
  const box = await (await page.$(".table-wrap")).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const sweep = async (step) => {
    await page.evaluate(() => {
      document.querySelector(".table-wrap").scrollTop = 0;
    });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await page.evaluate(() => {
      window.__frames = [];
      const tick = (t) => {
        window.__frames.push(t);
        window.__frameLoop = requestAnimationFrame(tick);
      };
      window.__frameLoop = requestAnimationFrame(tick);
    });
    for (let i = 0; i < 60; i++) await page.mouse.wheel(0, step);
    await new Promise((resolve) => setTimeout(resolve, 300));
    return page.evaluate(() => {
      cancelAnimationFrame(window.__frameLoop);
      const gaps = window.__frames.slice(1).map((t, i) => t - window.__frames[i]);
      const wrap = document.querySelector(".table-wrap");
      const view = wrap.getBoundingClientRect();
      const under = document.elementFromPoint(view.left + view.width / 2, view.top + view.height / 2)?.closest("tr");
      return { gap: Math.max(0, ...gaps), drawnUnder: Boolean(under?.querySelector(".file-name")) };
    });
  };
  const fine = await sweep(120);
  const fling = await sweep(1500);

  // A query typed into the search box (matches 1 in ~10 of the names), until the filtered count shows.
  await page.click("#query");
  const typeStart = Date.now();
  await page.keyboard.type("note-9", { delay: 30 });
  const filtered = await waitInPage(page, () => document.getElementById("selected-count").textContent.startsWith("Filtered:"));
  const typed = filtered === null ? null : Date.now() - typeStart;

  const tasks = await page.evaluate(() => ({ longest: Math.max(0, ...window.__longTasks), over50: window.__longTasks.length }));
  const rows = await page.$$eval("#results-body tr", (list) => list.length);
  await context.close();
  return {
    reference: await reference(),
    firstRows: shown.call,
    firstFrame: shown.frame,
    toEnd: endAt === null ? null : endAt - endStart,
    fineGap: fine.gap,
    flingGap: fling.gap,
    sweepDrawn: fine.drawnUnder && fling.drawnUnder,
    typed,
    longest: tasks.longest,
    over50: tasks.over50,
    rows,
  };
}

const ms = (value) => (value === null || value === undefined ? `not within ${LIMIT_MS / 1000} s` : `${value.toFixed(0)} ms`);

console.log(`Recovered page, ${runs} runs per size, medians (longest task: 0 = none over 50 ms; target none over 100 ms)`);
for (const count of counts) {
  const results = [];
  for (let run = 0; run < runs; run++) {
    results.push(await measure(count));
    process.stderr.write(`${count} run ${run + 1}: ${JSON.stringify(results.at(-1))}\n`);
  }
  const m = (key) => median(results.map((r) => r[key]));
  console.log(
    `  ${String(count).padStart(6)} records: first rows ${ms(m("firstRows"))}, first frame ${ms(m("firstFrame"))}, ` +
      `scroll to end ${ms(m("toEnd"))}, longest frame gap in wheel sweeps of 120 px ${ms(m("fineGap"))} and 1,500 px ${ms(m("flingGap"))}` +
      `${results.every((r) => r.sweepDrawn) ? "" : " (blank rows under the pointer after a sweep)"}, ` +
      `query typed to filtered list ${ms(m("typed"))}; longest task ${ms(m("longest"))} (${m("over50")} over 50 ms); ${m("rows")} rows in the body; ` +
      `machine reference: 60 plain rows laid out in ${ms(m("reference"))}`,
  );
}

await browser.close();
host.kill("SIGTERM");
await rm(home, { recursive: true, force: true });
