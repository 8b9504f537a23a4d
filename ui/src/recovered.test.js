import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

globalThis.document = {
  getElementById: () => null,
  createElement: () => ({ innerHTML: "", getElementsByTagName: () => [] }),
};

const { filteredRecoveredFiles, recoveredRowHtml, sizeTextLength, widestRecords } = await import("./recovered.js");
const { formatBytes } = await import("./format.js");
const { state } = await import("./state.js");

const DIGEST = "9ad9efc1b039af414fabc7c735d7f5d2a6c707e85331c5029e1f3e8d96c48908";

function record(id, overrides = {}) {
  return {
    file_id: id,
    source_path: `\\Pictures\\${id}.png`,
    output_path: `/home/u/Out/${id}.png`,
    bytes_written: 742,
    sha256: DIGEST,
    quality: "Excellent",
    warnings: [],
    ...overrides,
  };
}

beforeEach(() => {
  state.query = "";
  state.quality = "Recoverable";
  state.recoveryLog = [
    record("a"),
    record("empty", { bytes_written: 0 }),
    record("blocked", { quality: "Unsupported" }),
    record("risk", { quality: "OverwrittenRisk", sha256: "ABCDEF".padEnd(64, "0") }),
    record("part", { quality: "Partial", source_path: "\\Docs\\Report.TXT", output_path: "" }),
  ];
});

test("filteredRecoveredFiles: the quality selector, then the query on paths and digest, in log order", () => {
  const ids = () => filteredRecoveredFiles().map((r) => r.file_id);
  const cases = [
    ["Recoverable", "", ["a", "risk", "part"]],
    ["All", "", ["a", "empty", "blocked", "risk", "part"]],
    ["Partial", "", ["part"]],
    ["Unsupported", "", ["blocked"]],
    ["All", "  report.txt ", ["part"]],
    ["All", "abcdef", ["risk"]],
    ["All", DIGEST.slice(0, 10).toUpperCase(), ["a", "empty", "blocked", "part"]],
    ["All", "/home/u/out/a.png", ["a"]],
    ["Recoverable", "nothing like it", []],
    // One field must hold the whole query: the end of one and the start of the next do not match.
    ["All", "a.png\n/home/u/out/a", []],
    ["All", "a.png /home", []],
  ];
  for (const [quality, query, expected] of cases) {
    state.quality = quality;
    state.query = query;
    assert.deepEqual(ids(), expected, `${quality} "${query}"`);
  }
  // A new log of the same length is searched as it is now.
  state.recoveryLog = state.recoveryLog.map((r) => ({ ...r, source_path: `\\Moved\\${r.file_id}` }));
  state.quality = "All";
  state.query = "moved\\risk";
  assert.deepEqual(ids(), ["risk"]);
});

test("a row: the saved name, both paths, the size, the quality with the warnings as tooltip, 16 digest characters", () => {
  const html = recoveredRowHtml(record("a", { warnings: ["Output looks cleared", 'Some "clusters" reused'] }));
  assert.match(html, /^<tr class="recovered-row">/);
  assert.match(html, /<span class="file-name" title="a.png">a.png<\/span>/);
  assert.match(html, /<td class="path-cell" title="\\Pictures\\a.png">/);
  assert.match(html, /<td class="col-size">742 B<\/td>/);
  assert.match(html, /<td class="quality-cell" title="Output looks cleared\nSome &quot;clusters&quot; reused"><span class="pill good">/);
  assert.ok(html.includes(`<code title="${DIGEST}">${DIGEST.slice(0, 16)}</code>`));
  assert.match(recoveredRowHtml(record("b")), /<td class="quality-cell"><span/, "no warnings, no tooltip");
  assert.match(recoveredRowHtml(record("c", { output_path: "", source_path: "\\Docs\\Report.TXT" })), /title="Report.TXT">Report.TXT</);
  const hostile = recoveredRowHtml(record("<img src=x onerror=alert(1)>"));
  assert.ok(!hostile.includes("<img"));
});

test("the size text's length without formatting it, as formatBytes writes it", () => {
  const KiB = 1024;
  for (const value of [0, 7, 999, 1023, KiB, 9.9 * KiB, 10 * KiB, 100 * KiB, 1023 * KiB, KiB ** 2, 512 * KiB ** 3, 3 * KiB ** 4, 2000 * KiB ** 4]) {
    assert.equal(sizeTextLength(value), formatBytes(value).length, `${value}: "${formatBytes(value)}"`);
  }
});

test("widestRecords: the record with the longest text of each column, each once", () => {
  const records = [
    record("a"),
    record("long-saved-name-here", { source_path: "\\x\\s.png" }), // longest name and saved path
    record("b", { source_path: "\\A\\very\\deep\\folder\\chain\\of\\many\\levels\\b.png" }), // longest original path
    record("c", { bytes_written: 1023 * 1024 * 1024 }), // "1023.0 MB"
    record("d", { quality: "OverwrittenRisk" }), // "Overwrite risk"
    record("e", { output_path: "", source_path: "\\Old\\an-even-longer-name-from-source.bin" }),
  ];
  assert.deepEqual(widestRecords(records), [5, 2, 1, 3, 4]); // in column order: name, original, saved, size, quality
  assert.deepEqual(widestRecords([record("only")]), [0]);
  assert.deepEqual(widestRecords([]), []);
});
