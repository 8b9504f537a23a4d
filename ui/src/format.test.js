import { test } from "node:test";
import assert from "node:assert/strict";

import {
  baseNameFromPath,
  clamp,
  errorText,
  escapeHtml,
  fileQualityLabel,
  formatBytes,
  formatCompactDate,
  formatDate,
  qualityClass,
  qualityLabel,
  qualityPillHtml,
  sourceLabel,
  stateLabel,
} from "./format.js";

test("formatBytes", () => {
  const cases = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [8589934592, "8.0 GB"],
    [1024 ** 4, "1.0 TB"],
    [1024 ** 5, "1024.0 TB"],
    [null, "None"],
  ];
  for (const [value, text] of cases) assert.equal(formatBytes(value), text, String(value));
});

test("baseNameFromPath", () => {
  const cases = [
    ["C:\\Recovered\\photo.jpg", "photo.jpg"],
    ["D:/x/y/", "y"],
    ["C:\\", "C:"],
    ["\\", "\\"],
    ["", ""],
    ["\\\\.\\PhysicalDrive0", "PhysicalDrive0"],
    ["/dev/sdb1", "sdb1"],
  ];
  for (const [path, name] of cases) assert.equal(baseNameFromPath(path), name, path);
});

test("escapeHtml replaces the five characters once each", () => {
  assert.equal(escapeHtml(`a&b<c>d"e'f`), "a&amp;b&lt;c&gt;d&quot;e&#039;f");
  assert.equal(escapeHtml("&amp;"), "&amp;amp;");
  assert.equal(escapeHtml("<img src=x onerror=alert(1)>"), "&lt;img src=x onerror=alert(1)&gt;");
  assert.equal(escapeHtml(`" onmouseover="x`), "&quot; onmouseover=&quot;x");
  assert.equal(escapeHtml(null), "");
  assert.equal(escapeHtml(undefined), "");
  assert.equal(escapeHtml(42), "42");
});

test("formatCompactDate is local time in a fixed form", () => {
  const saved = process.env.TZ;
  try {
    const newYearUtc = Date.UTC(2024, 0, 1, 0, 0);
    const cases = [
      ["UTC", newYearUtc, "2024-01-01 00:00"],
      ["America/New_York", newYearUtc, "2023-12-31 19:00"],
      ["Asia/Tokyo", Date.UTC(2023, 11, 31, 15, 0), "2024-01-01 00:00"],
      ["Asia/Tokyo", Date.UTC(2024, 2, 7, 0, 5), "2024-03-07 09:05"],
    ];
    for (const [zone, value, text] of cases) {
      process.env.TZ = zone;
      assert.equal(formatCompactDate(value), text, `${zone} ${value}`);
    }
    assert.equal(formatCompactDate(null), "None");
    assert.equal(formatDate(null), "None");
    assert.notEqual(formatDate(0), "None");
  } finally {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  }
});

test("clamp", () => {
  const cases = [
    [5, 0, 10, 5],
    [-3, 0, 10, 0],
    [12, 0, 10, 10],
    [5, 20, 10, 10],
  ];
  for (const [value, min, max, out] of cases) assert.equal(clamp(value, min, max), out, `${value} ${min} ${max}`);
});

test("errorText", () => {
  assert.equal(errorText("Scan result not found: scan-1"), "Scan result not found: scan-1");
  assert.equal(errorText(new Error("missing #app")), "missing #app");
  assert.equal(errorText(new TypeError("Failed to fetch")), "Failed to fetch");
  assert.equal(errorText(404), "404");
  assert.equal(errorText(null), "null");
});

test("quality labels, classes and the pill", () => {
  const cases = [
    ["Excellent", "Excellent", "good"],
    ["Partial", "Partial", "partial"],
    ["OverwrittenRisk", "Overwrite risk", "risk"],
    ["Unsupported", "Unsupported", "blocked"],
  ];
  for (const [quality, label, cls] of cases) {
    assert.equal(qualityLabel(quality), label);
    assert.equal(qualityClass(quality), cls);
    assert.equal(qualityPillHtml(quality, label), `<span class="pill ${cls}"><i class="probbar"><i></i></i>${label}</span>`);
  }
  assert.equal(fileQualityLabel({ source: "NtfsMftSlack", quality: "Unsupported" }), "Name clue only");
  assert.equal(fileQualityLabel({ source: "Mft", quality: "Unsupported" }), "Unsupported");
  assert.equal(fileQualityLabel({ source: "NtfsMftSlack", quality: "Partial" }), "Partial");
  assert.equal(qualityPillHtml("Unsupported", "Name clue only"), '<span class="pill blocked"><i class="probbar"><i></i></i>Name clue only</span>');
});

test("a value outside a label table shows as itself", () => {
  assert.equal(qualityLabel("Pristine"), "Pristine");
  assert.equal(qualityLabel(null), "");
  assert.equal(qualityLabel("constructor"), "constructor");
  assert.equal(qualityClass("Pristine"), "");
  assert.equal(sourceLabel("Telepathy"), "Telepathy");
  assert.equal(sourceLabel(undefined), "");
  assert.equal(stateLabel("toString"), "toString");
  assert.equal(fileQualityLabel(null), "");
  assert.equal(qualityPillHtml("<b>", undefined), '<span class="pill"><i class="probbar"><i></i></i>&lt;b&gt;</span>');
});

test("source and state labels", () => {
  const sources = {
    Mft: "MFT",
    MftCarved: "Residual MFT",
    RecycleBin: "Recycle Bin",
    NtfsIndex: "NTFS Index",
    NtfsUsn: "USN Journal",
    NtfsMftSlack: "MFT Slack",
    NtfsLogFile: "$LogFile Journal",
    RecentShortcut: "Recent Shortcut",
    FatDirectory: "FAT Deleted Entry",
    ExFatDirectory: "exFAT Deleted Entry",
    ExtDirectory: "ext Deleted Entry",
    Signature: "File Signature",
    LiveCopy: "Live Copy",
    ShadowCopy: "Shadow Copy",
    AppArtifact: "System Copy/Thumbnail",
  };
  for (const [value, label] of Object.entries(sources)) assert.equal(sourceLabel(value), label);
  assert.equal(stateLabel("Deleted"), "Deleted");
  assert.equal(stateLabel("InUse"), "In Use");
  assert.equal(stateLabel("Unknown"), "Unknown");
});
