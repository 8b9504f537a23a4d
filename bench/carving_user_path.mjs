// One full scan with only signature scanning, as the page runs it, on the real host: open the image,
// list its volume, start the scan, poll the progress until Completed (every 100 ms, so the figure
// is the host's and not the page's once-a-second poll); then the report's rows against the manifest
// of planted files. Prints one JSON line. Used by bench/carving_user_path.sh.
//   node bench/carving_user_path.mjs IMAGE MANIFEST      (BCX_PROGRAM overrides the host's path)
import { readFileSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { startHost } from "./page_bench_common.mjs";

const [image, manifestPath] = process.argv.slice(2);
const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));

const home = await mkdtemp(path.join(os.tmpdir(), "bcx-carve-path-"));
const { host, url } = await startHost({ home });
const address = new URL(url);
const token = address.searchParams.get("token");

async function invokeCommand(name, args = {}) {
  const reply = await fetch(`${address.origin}/invoke/${name}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const text = await reply.text();
  if (!reply.ok) throw new Error(`${name}: ${reply.status} ${text.slice(0, 300)}`);
  return text ? JSON.parse(text) : null;
}

const options = { metadata_scan: false, raw_mft_scan: false, signature_scan: true, max_mft_records: null, max_raw_mft_bytes: null, max_signature_bytes: null, full_usn_scan: false };
const started = process.hrtime.bigint();
const opened = await invokeCommand("open_disk_image", { path: image });
const [volume] = await invokeCommand("list_image_partitions", { path: opened.path });
const scanId = await invokeCommand("start_scan_prepared", { volume: { ...volume, origin: "image", uid: "image:0" }, options });
let progress;
for (;;) {
  progress = await invokeCommand("get_scan_progress", { scanId });
  if (["Completed", "Cancelled", "Failed"].includes(progress.stage)) break;
  await new Promise((resolve) => setTimeout(resolve, 100));
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
// The host's processor time (user and system) so far: on a loaded machine the wall time waits for
// cores and for the disk, this does not.
const stat = readFileSync(`/proc/${host.pid}/stat`, "utf8").split(") ")[1].split(" ");
const cpuSeconds = (Number(stat[11]) + Number(stat[12])) / 100;

const reportPath = path.join(home, "report.json");
await invokeCommand("export_scan_report", { scanId, format: "json", outputPath: reportPath });
const report = JSON.parse(readFileSync(reportPath, "utf8"));
const rows = report.results.filter((r) => r.source === "Signature");
const byOffset = new Map(rows.filter((r) => r.raw_offset != null).map((r) => [Number(r.raw_offset), r]));
let exact = 0;
let exactOf = 0;
let found = 0;
const missed = {};
const inexact = {};
for (const e of manifest.entries) {
  const row = byOffset.get(e.offset);
  if (row && row.extension === e.ext) found++;
  else missed[e.name] = (missed[e.name] ?? 0) + 1;
  if (!e.exact) continue;
  exactOf++;
  if (row && Number(row.size) === e.size) exact++;
  else if (row) inexact[e.name] = (inexact[e.name] ?? 0) + 1;
}
const byExt = {};
for (const r of rows) byExt[r.extension] = (byExt[r.extension] ?? 0) + 1;
console.log(JSON.stringify({ stage: progress.stage, seconds: Number(seconds.toFixed(2)), cpu_seconds: cpuSeconds, rows: rows.length, planted: manifest.entries.length, rows_per_planted: Number((rows.length / manifest.entries.length).toFixed(3)), found, exact, exact_of: exactOf, by_ext: byExt, missed, inexact }));
host.kill("SIGTERM");
await rm(home, { recursive: true, force: true });
process.exit(0);
