// Scan history rows, the export format rule and the loaded session's volume.
import { test } from "node:test";
import assert from "node:assert/strict";

import { reportFormatForPath, sessionMeta, sessionTitle } from "./sessions.js";
import { formatCompactDate } from "./format.js";
import { state } from "./state.js";

test("the report format is CSV exactly when the chosen name ends in .csv, in any case", () => {
  const cases = [
    ["/home/ada/report.csv", "csv"],
    ["/home/ada/REPORT.CSV", "csv"],
    ["/home/ada/report.Csv", "csv"],
    ["/home/ada/report.json", "json"],
    ["/home/ada/report.json.bak", "json"],
    ["/home/ada/report.csv.json", "json"],
    ["/home/ada/report", "json"],
    ["/home/ada/csv", "json"],
    ["E:\\Recovered\\report.json", "json"],
  ];
  for (const [path, format] of cases) assert.equal(reportFormatForPath(path), format, path);
});

test("a session row names the volume, then the mount point, count and date", () => {
  const when = Date.UTC(2026, 2, 4, 10, 30);
  const cases = [
    [
      { label: "/media/usb", volume_label: "RecoveryLab", fs_type: "NTFS", completed_ms: when, result_count: 128 },
      "RecoveryLab · NTFS",
      `/media/usb · 128 candidates · ${formatCompactDate(when)}`,
    ],
    [
      { label: "demo.img @ 0x0", volume_label: null, fs_type: "exFAT", completed_ms: null, result_count: 42 },
      "demo.img @ 0x0 · exFAT",
      "demo.img @ 0x0 · 42 candidates · None",
    ],
    [
      { label: "sdb @ 0x100000", volume_label: "", fs_type: "ext4", completed_ms: null, result_count: 0 },
      "sdb @ 0x100000 · ext4",
      "sdb @ 0x100000 · 0 candidates · None",
    ],
  ];
  for (const [session, title, meta] of cases) {
    assert.equal(sessionTitle(session), title);
    assert.equal(sessionMeta(session), meta);
  }
});

