import { test } from "node:test";
import assert from "node:assert/strict";

const scan = await import("./scan.js");
const { QUICK_RAW_MFT_SCAN_BYTES } = await import("./state.js");

function progress(extra) {
  return { scan_id: "s", stage: "ReadingMft", scanned_records: 0, total_records: null, discovered_files: 0, message: null, steps: [], ...extra };
}

test("whole-scan percent and text", () => {
  const cases = [
    // [fields, percent, text]
    [{ scanned_records: 5, total_records: 10, discovered_files: 3, message: "Reading" }, 50, "Reading, found 3 candidate(s)"],
    [{ scanned_records: 15, total_records: 10 }, 100, "Scanning MFT, found 0 candidate(s)"],
    [{ scanned_records: 5, total_records: 0 }, null, "Scanning MFT, found 0 candidate(s)"],
    [{ scanned_records: 5, total_records: null, message: "" }, null, "Scanning MFT, found 0 candidate(s)"],
    [{ stage: "Idle", total_records: -3 }, null, "Waiting to scan, found 0 candidate(s)"],
  ];
  for (const [fields, percent, text] of cases) {
    assert.equal(scan.progressPercent(progress(fields)), percent, JSON.stringify(fields));
    assert.equal(scan.progressText(progress(fields)), text, JSON.stringify(fields));
  }
});

test("stage and step-status labels", () => {
  const stages = {
    Idle: "Waiting to scan",
    ReadingBootSector: "Reading volume info",
    ReadingMft: "Scanning MFT",
    ParsingRecords: "Parsing file records",
    SignatureScan: "Signature scan",
    Completed: "Scan complete",
    Cancelled: "Scan stopped",
    Failed: "Scan failed",
  };
  for (const [stage, label] of Object.entries(stages)) assert.equal(scan.stageLabel(stage), label);
  for (const status of ["Pending", "Running", "Completed", "Skipped", "Cancelled", "Failed"]) {
    assert.equal(scan.stepStatusLabel(status), status);
  }
});

test("step percent, value and meta", () => {
  const GiB = 1024 ** 3;
  const cases = [
    // [step, percent, value, meta]
    [{ key: "VolumeInfo", status: "Completed", scanned: 1, total: 1 }, 100, "", "Completed"],
    [{ key: "Metadata", status: "Running", scanned: 250, total: 1000 }, 25, "250 / 1000", "Running · 250 / 1000"],
    [{ key: "Metadata", status: "Running", scanned: 1200, total: 1000 }, 100, "1000 / 1000", "Running · 1000 / 1000"],
    [{ key: "Metadata", status: "Pending", scanned: 0, total: 0 }, null, "", "Pending"],
    [{ key: "Metadata", status: "Pending", scanned: 0, total: null }, null, "", "Pending"],
    [{ key: "ResidualMft", status: "Running", scanned: GiB, total: 2 * GiB }, 50, "1.0 GB / 2.0 GB", "Running · 1.0 GB / 2.0 GB"],
    [{ key: "Signature", status: "Skipped", scanned: 0, total: 512 }, 0, "0 B / 512 B", "Skipped · 0 B / 512 B"],
  ];
  for (const [step, percent, value, meta] of cases) {
    assert.equal(scan.stepPercent(step), percent, JSON.stringify(step));
    assert.equal(scan.stepValueText(step), value, JSON.stringify(step));
    assert.equal(scan.stepMetaText(step), meta, JSON.stringify(step));
  }
});

test("elapsed time", () => {
  const cases = [
    [0, "00:00"],
    [-4, "00:00"],
    [59.6, "01:00"],
    [65, "01:05"],
    [59 * 60 + 59, "59:59"],
    [99 * 60 + 59, "99:59"],
    [100 * 60 + 5, "100:05"],
  ];
  for (const [seconds, text] of cases) assert.equal(scan.formatElapsed(seconds), text, String(seconds));
});

test("the ring and its ticks", () => {
  const cases = [
    // [shown, offset, lit]
    [0, "609.5", 0],
    [50, "304.8", 42],
    [100, "0.0", 84],
    [130, "0.0", 84],
    [1, "603.4", 1],
  ];
  for (const [shown, offset, lit] of cases) {
    assert.equal(scan.ringDashOffset(shown), offset, String(shown));
    assert.equal(scan.litTickCount(shown), lit, String(shown));
  }
  assert.equal(scan.radarShown(progress({ total_records: null })), 0);
  assert.equal(scan.radarShown(progress({ total_records: null, stage: "Completed" })), 100);
  assert.equal(scan.radarShown(progress({ scanned_records: 1, total_records: 4, stage: "Completed" })), 25);
});

test("the phase names the first running step", () => {
  const steps = [
    { key: "VolumeInfo", label: "Reading volume info", status: "Completed" },
    { key: "Metadata", label: "Scanning file records", status: "Running" },
    { key: "Signature", label: "Scanning file signatures", status: "Running" },
  ];
  assert.equal(scan.runningPhase(progress({ steps })), "Scanning file records");
  assert.equal(scan.runningPhase(progress({ steps: steps.slice(0, 1), stage: "SignatureScan" })), "Signature scan");
});

test("the options each kind of scan sends", () => {
  const initial = {
    metadata_scan: true,
    raw_mft_scan: false,
    signature_scan: false,
    max_mft_records: null,
    max_raw_mft_bytes: null,
    max_signature_bytes: null,
    full_usn_scan: true,
  };
  const full = { ...initial, raw_mft_scan: true, signature_scan: true };
  assert.deepEqual(scan.deepScanOptions(initial), full, "the full set");
  assert.deepEqual(scan.scanRequestOptions(full, "deep"), full, "a full scan sends no cap");
  assert.deepEqual(scan.scanRequestOptions(initial, "quick"), initial, "a quick scan before any full scan");
  assert.deepEqual(
    scan.scanRequestOptions(full, "quick"),
    { ...full, max_raw_mft_bytes: QUICK_RAW_MFT_SCAN_BYTES },
    "a quick scan once a full scan was requested",
  );
  assert.equal(QUICK_RAW_MFT_SCAN_BYTES, 8_589_934_592);
  assert.deepEqual(scan.scanRequestOptions({ ...full, max_raw_mft_bytes: 4096 }, "quick").max_raw_mft_bytes, 4096, "its own cap stays");
  const copy = scan.scanOptionsCopy(full);
  assert.notEqual(copy, full);
  assert.deepEqual(copy, full);
  assert.equal(scan.isDeepScanOptions(full), true);
  assert.equal(scan.isDeepScanOptions(initial), false);
  assert.equal(scan.isDeepScanOptions({ ...initial, raw_mft_scan: true }), false);
  assert.equal(scan.isDeepScanOptions(null), false);
});

test("the completion count is the All count; the suffix carries warnings", () => {
  assert.equal(scan.completionTotal({ All: 9, Image: 1 }), 9);
  assert.equal(scan.completionTotal({ Image: 1 }), 0);
  assert.equal(scan.completionTotal(undefined), 0);
  assert.equal(scan.completionSuffix("Scan complete"), "");
  assert.equal(scan.completionSuffix(null), "");
  assert.equal(scan.completionSuffix("Bitmap unreadable; Journal skipped"), "; Bitmap unreadable; Journal skipped");
});

test("the completion status says the scan's own count; a search's matches follow the sentence", () => {
  const cases = [
    // [total, message, matching, status]
    [49, "Scan complete", null, "Scan complete: found 49 deleted candidate(s)"],
    [49, "Scan complete", 0, "Scan complete: found 49 deleted candidate(s); the search matches 0"],
    [61, "Journal skipped", 1, "Scan complete: found 61 deleted candidate(s); Journal skipped; the search matches 1"],
    [3, null, undefined, "Scan complete: found 3 deleted candidate(s)"],
  ];
  for (const [total, message, matching, status] of cases) {
    assert.equal(scan.completionStatus(total, message, matching), status, JSON.stringify([total, message, matching]));
  }
});

test("a scan that failed before any step began read nothing", () => {
  const pending = (key) => ({ key, status: "Pending" });
  const cases = [
    // [fields, refused before reading]
    [{ stage: "Failed", steps: [pending("VolumeInfo"), pending("Metadata")] }, true],
    [{ stage: "Failed", steps: [] }, true],
    [{ stage: "Failed", steps: [{ key: "VolumeInfo", status: "Completed" }, { key: "Metadata", status: "Failed" }] }, false],
    [{ stage: "Failed", steps: [{ key: "VolumeInfo", status: "Failed" }, pending("Metadata")] }, false],
    [{ stage: "Failed", steps: [pending("VolumeInfo")], discovered_files: 4 }, false],
    [{ stage: "Cancelled", steps: [pending("VolumeInfo")] }, false],
    [{ stage: "Idle", steps: [pending("VolumeInfo")] }, false],
  ];
  for (const [fields, refused] of cases) assert.equal(scan.refusedBeforeReading(progress(fields)), refused, JSON.stringify(fields));
});

test("when the poll fetches results", () => {
  const base = { rowsOnPage: 5, found: 10, lastCount: 4, lastRefreshMs: 10_000, now: 12_200 };
  const cases = [
    [{}, true],
    [{ now: 12_199 }, false],
    [{ lastCount: 10 }, false],
    [{ rowsOnPage: 0, lastCount: 10, now: 10_001 }, true],
    [{ rowsOnPage: 0, found: 0, lastCount: 0, now: 10_001 }, false],
    [{ lastCount: null, lastRefreshMs: 0 }, true],
  ];
  for (const [change, fetch] of cases) assert.equal(scan.shouldFetchDuringPoll({ ...base, ...change }), fetch, JSON.stringify(change));
});
