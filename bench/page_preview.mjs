// A page figure in Debian's Chromium against the real host. A benchmark, not a test: run after a
// release build and `npm ci` in ui/:
//   node bench/page_preview.mjs [runs]      (BCX_PROGRAM, BCX_CHROMIUM override the paths)
// The preview of a 70 MiB deleted JPEG on a FAT32 image (above the scan's snapshot limit, so the
// bytes come from the image itself) (made here with mkfs.vfat, mcopy and
// mdel), scanned by the host: from the request to the decoded image, 32 MiB asked for as raw
// bytes; the longest task on the page's thread (target: none over 100 ms). For comparison the
// same bytes as the JSON array of numbers that the command answers without the raw request.
// Prints medians over the runs. (The Recovered page's figures: bench/page_recovered.mjs.)
import { execFileSync, spawn } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { chromium } = await import(path.join(repo, "ui/node_modules/playwright-core/index.mjs"));
const program = process.env.BCX_PROGRAM ?? path.join(repo, "build/release/app/brindlecrest");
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

const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_CACHE_HOME: path.join(home, "cache") };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
const host = spawn(program, ["--serve", "--port", "0"], { env, stdio: ["ignore", "pipe", "inherit"] });
// The host ends with this script, however it ends.
process.on("exit", () => host.kill("SIGTERM"));
const url = await new Promise((resolve) => readline.createInterface({ input: host.stdout }).once("line", resolve));
const browser = await chromium.launch({
  executablePath: process.env.BCX_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-sync"],
});

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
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

const previews = [];
for (let i = 0; i < runs; i++) {
  previews.push(
    await page.evaluate(async ({ scanId, file }) => {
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
      // The same bytes as the command's JSON array of numbers, parsed as the page would.
      const json0 = performance.now();
      const response = await fetch(`/invoke/preview_file_content`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ scanId, fileId: file.id, maxBytes: 33554432 }),
      });
      const text = await response.text();
      const parse0 = performance.now();
      const reply = JSON.parse(text);
      const parse1 = performance.now();
      return {
        ms: end - start,
        longest: longest.ms,
        received: (() => {
          const box = document.getElementById("preview-content");
          if ((box?.querySelector("img")?.naturalWidth ?? 0) > 0) return "a decoded image";
          return `the notice "${box?.textContent.slice(0, 40)}..."`;
        })(),
        jsonBytes: text.length,
        jsonTotal: parse1 - json0,
        jsonParse: parse1 - parse0,
        arrayLength: reply.bytes.length,
      };
    }, scanned),
  );
}

const p = (key) => median(previews.map((r) => r[key])).toFixed(1);
console.log(`preview of a 70 MiB JPEG candidate (32 MiB asked for, raw bytes), ${runs} runs, medians:`);
console.log(`  request to image or notice: ${p("ms")} ms; longest task ${p("longest")} ms (target: none over 100 ms); shown as ${previews[0].received}`);
console.log(`  the same reply as a JSON array of numbers: ${(previews[0].jsonBytes / 1e6).toFixed(0)} MB of text, fetch+parse ${p("jsonTotal")} ms, JSON.parse alone ${p("jsonParse")} ms (${previews[0].arrayLength} numbers)`);

await browser.close();
host.kill("SIGTERM");
await rm(home, { recursive: true, force: true });
