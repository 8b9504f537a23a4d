// First contentful paint of the page on the real host, and the bytes the page transfers, in
// Debian's Chromium. A benchmark, not a test: run after a release build and `npm ci` in ui/:
//   node bench/page_first_paint.mjs [runs]      (BCX_PROGRAM, BCX_CHROMIUM override the paths)
// Each run is a fresh browser context (no cache) against one running host; prints the median.
// With BCX_BASELINE_PROGRAM set to another build, both hosts run side by side and each run loads
// the page from both, in alternating order, so that a changing machine load touches both alike.
import os from "node:os";
import { launchChromium, median as medianOf, program, startHost } from "./page_bench_common.mjs";

const baseline = process.env.BCX_BASELINE_PROGRAM;
const runs = Number(process.argv[2] ?? 15);

const hosts = [{ name: baseline ? "this build" : "", ...(await startHost({ file: program })) }];
if (baseline) hosts.push({ name: "baseline", ...(await startHost({ file: baseline })) });
const browser = await launchChromium();

// One load in a fresh context: the paint, where the time before it went, and what crossed the wire.
async function loadOnce(url, wantBytes) {
  const context = await browser.newContext({ viewport: { width: 1030, height: 680 } });
  const page = await context.newPage();
  // When the drive list is first drawn (its first drive tile), in the page's own time.
  await page.addInitScript(() => {
    const observer = new MutationObserver(() => {
      if (!document.querySelector("#drive-grid > .drive[data-volume-id]")) return;
      window.__drivesDrawn = performance.now();
      observer.disconnect();
    });
    observer.observe(document, { childList: true, subtree: true });
  });
  // Bytes as they crossed the wire (headers and encoded bodies), from the browser's own network
  // log; the first load's redirect (the address token traded for a cookie) is counted too.
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  const urls = new Map();
  const files = [];
  let total = 0;
  cdp.on("Network.requestWillBeSent", (event) => {
    if (event.redirectResponse) {
      const size = event.redirectResponse.encodedDataLength ?? 0;
      total += size;
      files.push(`${new URL(event.redirectResponse.url).pathname} ${event.redirectResponse.status} ${size}`);
    }
    urls.set(event.requestId, event.request.url);
  });
  const statuses = new Map();
  cdp.on("Network.responseReceived", (event) => statuses.set(event.requestId, event.response.status));
  cdp.on("Network.loadingFinished", (event) => {
    total += event.encodedDataLength;
    files.push(`${new URL(urls.get(event.requestId)).pathname} ${statuses.get(event.requestId)} ${event.encodedDataLength}`);
  });
  await page.goto(url, { waitUntil: "load" });
  const paint = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const found = () => performance.getEntriesByName("first-contentful-paint")[0];
        if (found()) return resolve(found().startTime);
        new PerformanceObserver(() => found() && resolve(found().startTime)).observe({ type: "paint", buffered: true });
      }),
  );
  // Where the time before the paint went: the token's redirect, the document, the first and last
  // module in before the paint, the modules run (DOMContentLoaded waits for the first paint's
  // modules), and the connections opened; what crossed the wire before the paint; and, after it,
  // when the areas loaded later were in and when the drive list was answered and drawn.
  await page.waitForFunction(() => window.__drivesDrawn !== undefined);
  const steps = await page.evaluate((paint) => {
    const nav = performance.getEntriesByType("navigation")[0];
    const all = performance.getEntriesByType("resource");
    const modules = all.filter((e) => /\/src\/.*\.js$/.test(e.name));
    const beforePaint = modules.filter((e) => e.responseEnd <= paint);
    const wireBeforePaint = all.filter((e) => e.responseEnd <= paint);
    return {
      redirect: nav.redirectEnd - nav.redirectStart,
      document: nav.responseEnd,
      firstModuleAsked: Math.min(...modules.map((e) => e.startTime)),
      lastModule: Math.max(...beforePaint.map((e) => e.responseEnd)),
      modulesRun: nav.domContentLoadedEventStart,
      modulesBeforePaint: beforePaint.length,
      requestsBeforePaint: wireBeforePaint.length + 1,
      bytesBeforePaint: wireBeforePaint.reduce((sum, e) => sum + e.transferSize, nav.transferSize),
      allModulesIn: Math.max(...modules.map((e) => e.responseEnd)),
      drivesAnswered: all.find((e) => e.name.includes("/invoke/list_recovery_volumes")).responseEnd,
      drivesDrawn: window.__drivesDrawn,
      connections: all.filter((e) => e.connectEnd > e.connectStart).length + (nav.connectEnd > nav.connectStart ? 1 : 0),
    };
  }, paint);
  let bytes = null;
  if (wantBytes) {
    await page.waitForTimeout(200);
    bytes = { total, files };
  }
  await context.close();
  return { paint, steps, bytes };
}

for (const h of hosts) Object.assign(h, { paints: [], breakdown: {}, bytes: null });
for (let i = 0; i < runs; i++) {
  const order = i % 2 === 0 ? hosts : [...hosts].reverse();
  for (const h of order) {
    const { paint, steps, bytes } = await loadOnce(h.url, h.bytes === null);
    h.paints.push(paint);
    for (const [key, value] of Object.entries(steps)) (h.breakdown[key] ??= []).push(value);
    if (bytes) h.bytes = bytes;
  }
}
await browser.close();
for (const h of hosts) h.host.kill("SIGTERM");

for (const h of hosts) {
  const paints = [...h.paints].sort((a, b) => a - b);
  const label = h.name ? `${h.name}: ` : "";
  console.log(`${label}first contentful paint after navigation start: median ${medianOf(paints).toFixed(1)} ms over ${runs} runs (min ${paints[0].toFixed(1)}, max ${paints[paints.length - 1].toFixed(1)}; target 300 ms)`);
  console.log(
    `${label}medians after navigation start: ` +
      Object.entries(h.breakdown)
        .map(([key, values]) =>
          key === "connections"
            ? `connections opened ${medianOf(values)}`
            : ["modulesBeforePaint", "requestsBeforePaint", "bytesBeforePaint"].includes(key)
            ? `${key} ${medianOf(values)}`
            : `${key} ${medianOf(values).toFixed(1)} ms`,
        )
        .join(", "),
  );
}
if (hosts.length === 2) {
  const differences = hosts[0].paints.map((p, i) => p - hosts[1].paints[i]);
  console.log(`paired difference (this build - baseline), median ${medianOf(differences).toFixed(1)} ms`);
}
console.log(`load average: ${os.loadavg().map((l) => l.toFixed(1)).join(" ")} on ${os.cpus().length} cores`);
for (const h of hosts) {
  console.log(`${h.name ? `${h.name}: ` : ""}bytes transferred by one load: ${h.bytes.total} in ${h.bytes.files.length} requests`);
}
for (const line of hosts[0].bytes.files) console.log(`  ${line}`);
