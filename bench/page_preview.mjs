// A page figure in Debian's Chromium against the real host. A benchmark, not a test: run after a
// release build and `npm ci` in ui/:
//   node bench/page_preview.mjs [runs]      (BCX_PROGRAM, BCX_CHROMIUM override the paths)
// The preview of a 70 MiB deleted JPEG on a FAT32 image (above the scan's snapshot limit, so the
// bytes come from the image itself) (made here with mkfs.vfat, mcopy and
// mdel), scanned by the host: from the request to the decoded image, 32 MiB asked for as raw
// bytes; the longest task on the page's thread (target: none over 100 ms). Chromium's trace
// of each run names the longest task of the page's thread and gives its thread time, which a
// busy machine does not stretch (a long task's wall time includes the time the thread waited
// for a core). The host alone: the same request read to its last byte without touching the
// bytes. For comparison the same bytes as the JSON array of numbers that the command answers
// without the raw request.
// Prints medians over the runs. (The Recovered page's figures: bench/page_recovered.mjs.)
import { execFileSync } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { launchChromium, median, startHost } from "./page_bench_common.mjs";

const runs = Number(process.argv[2] ?? 7);
const MiB = 1024 * 1024;

const home = await mkdtemp(path.join(os.tmpdir(), "bcx-bench-preview-"));
const image = path.join(home, "photos.img");
const photo = path.join(home, "holiday-panorama.jpg");
// A JPEG header, then bytes that do not compress: the browser finds no valid image after it, as
// for an overwritten photo, but only after reading the whole header and data.
const bytes = Buffer.alloc(70 * MiB);
let seed = 12345;
for (let i = 0; i < bytes.length; i += 4) {
  seed = (seed * 1103515245 + 12345) >>> 0;
  bytes.writeUInt32LE(seed, i);
}
Buffer.from([0xff, 0xd8, 0xff, 0xe0]).copy(bytes, 0);
await writeFile(photo, bytes);
execFileSync("truncate", ["-s", "160M", image]);
execFileSync("mkfs.vfat", ["-F", "32", "-s", "1", "-n", "PHOTOS", image], { stdio: "ignore" });
const mtools = { env: { ...process.env, MTOOLS_SKIP_CHECK: "1" } };
execFileSync("mcopy", ["-i", image, photo, "::/holiday-panorama.jpg"], mtools);
execFileSync("mdel", ["-i", image, "::/holiday-panorama.jpg"], mtools);

const { host, url } = await startHost({ home });
const browser = await launchChromium();

const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
const page = await context.newPage();
await page.goto(url, { waitUntil: "load" });
await page.waitForFunction(() => document.body.classList.contains("home-view"));

// The scan, through the page's own command path.
const scanned = await page.evaluate(async (imagePath) => {
  const { invokeCommand } = await import("/src/backend.js");
  const opened = await invokeCommand("open_disk_image", { path: imagePath });
  const [volume] = await invokeCommand("list_image_partitions", { path: opened.path });
  const options = { metadata_scan: true, raw_mft_scan: false, signature_scan: false, max_mft_records: null, max_raw_mft_bytes: null, max_signature_bytes: null, full_usn_scan: true };
  const scanId = await invokeCommand("start_scan_prepared", { volume, options });
  for (;;) {
    const progress = await invokeCommand("get_scan_progress", { scanId });
    if (["Completed", "Cancelled", "Failed"].includes(progress.stage)) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const filter = { query: "panorama", quality: null, source: null, category: null, directory: null, view_mode: "type", sort_by: "name", sort_dir: "asc" };
  const reply = await invokeCommand("list_scan_results_page", { scanId, filter, offset: 0, limit: 800 });
  return { scanId, file: reply.results.find((r) => r.name.toLowerCase() === "holiday-panorama.jpg") ?? null };
}, image);
if (!scanned.file) {
  host.kill("SIGTERM");
  throw new Error("the scan did not find holiday-panorama.jpg");
}

// The page's main thread in a Chromium trace: its longest task, with its thread time and what ran
// in it (the innermost event that names a cause).
const TRACE_CATEGORIES = "toplevel,devtools.timeline,disabled-by-default-devtools.timeline,loading,blink";
function longestMainTask(events) {
  const mains = new Set(
    events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
  );
  const onMain = events.filter((e) => e.ph === "X" && mains.has(`${e.pid}:${e.tid}`));
  let worst = null;
  for (const e of onMain) if (e.name === "ThreadControllerImpl::RunTask" && (!worst || e.dur > worst.dur)) worst = e;
  if (!worst) return { wall: 0, thread: 0, what: "none" };
  const inside = onMain.filter((e) => e !== worst && e.pid === worst.pid && e.tid === worst.tid && e.ts >= worst.ts && e.ts + e.dur <= worst.ts + worst.dur);
  const causes = inside
    .filter((e) => e.dur >= worst.dur / 2)
    .map((e) => {
      const tag = e.args?.chrome_mojo_event_info?.watcher_notify_interface_tag;
      return tag ? `${e.name} (${tag.split("/").pop()})` : e.name;
    });
  const what = causes.filter((name) => !/^(ThreadControllerImpl::RunTask|Receive mojo message|SimpleWatcher::OnHandleReady)$/.test(name)).at(-1) ?? causes.at(-1) ?? worst.name;
  return { wall: worst.dur / 1000, thread: (worst.tdur ?? 0) / 1000, what };
}

const cdp = await context.newCDPSession(page);
async function traced(action) {
  const events = [];
  const collect = (e) => events.push(...e.value);
  cdp.on("Tracing.dataCollected", collect);
  const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", { categories: TRACE_CATEGORIES, transferMode: "ReportEvents" });
  const result = await action();
  await cdp.send("Tracing.end");
  await complete;
  cdp.off("Tracing.dataCollected", collect);
  return { ...result, trace: longestMainTask(events) };
}

const previews = [];
for (let i = 0; i < runs; i++) {
  const shown = await traced(() =>
    page.evaluate(async ({ scanId, file }) => {
      const { state } = await import("/src/state.js");
      const { loadPreview, renderDetails } = await import("/src/preview.js");
      const longest = { ms: 0 };
      const observer = new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) longest.ms = Math.max(longest.ms, entry.duration);
      });
      observer.observe({ type: "longtask" });
      state.scanId = scanId;
      state.activePage = "results";
      state.results = [file];
      state.activeFileId = file.id;
      renderDetails();
      const start = performance.now();
      loadPreview(file);
      // Until the box shows the image or its decode-failure notice.
      await new Promise((resolve) => {
        const check = () => {
          const box = document.getElementById("preview-content");
          const img = box?.querySelector("img");
          if ((img && img.complete) || box?.textContent.startsWith("Found an image file header")) resolve();
          else setTimeout(check, 2);
        };
        check();
      });
      const end = performance.now();
      await new Promise((r) => setTimeout(r, 200));
      observer.disconnect();
      const box = document.getElementById("preview-content");
      return {
        ms: end - start,
        longest: longest.ms,
        received: (box?.querySelector("img")?.naturalWidth ?? 0) > 0 ? "a decoded image" : `the notice "${box?.textContent.slice(0, 40)}..."`,
      };
    }, scanned),
  );
  previews.push(shown);
}
// The comparisons after every preview: their 100 MB of garbage must not be collected during one.
for (const preview of previews) {
  const compared = await page.evaluate(async ({ scanId, file }) => {
    const args = JSON.stringify({ scanId, fileId: file.id, maxBytes: 33554432 });
    // The host alone: the raw request to its last byte, the body kept out of the page (a file object).
    const host0 = performance.now();
    const raw = await fetch(`/invoke/preview_file_content`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/octet-stream" },
      body: args,
    });
    const rawBody = await raw.blob();
    const hostMs = performance.now() - host0;
    // The same bytes as the command's JSON array of numbers, parsed as the page would.
    const json0 = performance.now();
    const response = await fetch(`/invoke/preview_file_content`, { method: "POST", headers: { "Content-Type": "application/json" }, body: args });
    const text = await response.text();
    const parse0 = performance.now();
    const reply = JSON.parse(text);
    const parse1 = performance.now();
    return {
      hostMs,
      hostBytes: rawBody.size,
      jsonBytes: text.length,
      jsonTotal: parse1 - json0,
      jsonParse: parse1 - parse0,
      arrayLength: reply.bytes.length,
    };
  }, scanned);
  Object.assign(preview, compared);
}

const p = (key) => median(previews.map((r) => r[key])).toFixed(1);
console.log(`preview of a 70 MiB JPEG candidate (32 MiB asked for, raw bytes), ${runs} runs, medians:`);
const t = (key) => median(previews.map((r) => r.trace[key])).toFixed(1);
const load = os.loadavg().map((x) => x.toFixed(1)).join(" ");
console.log(`  request to image or notice: ${p("ms")} ms; longest task ${p("longest")} ms (target: none over 100 ms); shown as ${previews[0].received}`);
console.log(`  traced, the longest task of the page's thread: ${t("wall")} ms, of which ${t("thread")} ms on its thread; per run: ${previews.map((r) => `${r.trace.what} ${r.trace.wall.toFixed(0)}/${r.trace.thread.toFixed(0)} ms`).join("; ")}`);
console.log(`  the host alone, raw request to its last byte: ${p("hostMs")} ms (${previews[0].hostBytes} bytes); load average ${load} on ${os.cpus().length} cores`);
console.log(`  the same reply as a JSON array of numbers: ${(previews[0].jsonBytes / 1e6).toFixed(0)} MB of text, fetch+parse ${p("jsonTotal")} ms, JSON.parse alone ${p("jsonParse")} ms (${previews[0].arrayLength} numbers)`);

await browser.close();
host.kill("SIGTERM");
await rm(home, { recursive: true, force: true });
