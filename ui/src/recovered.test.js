import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

globalThis.document = {
  getElementById: () => null,
  createElement: () => ({ innerHTML: "", getElementsByTagName: () => [] }),
};

const { filteredRecoveredFiles, recoveredRowHtml, recoveredWindow, recoveredWindowHolds, sizeTextLength, widestRecords } = await import("./recovered.js");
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

test("recoveredWindow: the rows in view plus the margin, clamped to the list", () => {
  // [top, height, rowHeight, count, margin] -> [first, last)
  const cases = [
    ["no rows", [0, 330, 33, 0, 40], [0, 0]],
    ["no row height", [0, 330, 0, 1000, 40], [0, 0]],
    ["at the top: no margin above", [0, 330, 33, 1000, 40], [0, 51]],
    ["row 100 at the top", [3300, 330, 33, 1000, 40], [60, 151]],
    ["half of row 100 scrolled out", [3316, 330, 33, 1000, 40], [60, 151]],
    ["no margin: the rows in view and the one cut at the bottom", [3300, 330, 33, 1000, 0], [100, 111]],
    ["scrolled to the end", [1000 * 33 - 330, 330, 33, 1000, 40], [950, 1000]],
    ["a stale place past the end still shows the last rows", [1e9, 330, 33, 1000, 40], [950, 1000]],
    ["overscroll above the top", [-120, 330, 33, 1000, 40], [0, 51]],
    ["fewer rows than fit", [0, 330, 33, 5, 40], [0, 5]],
    ["fewer rows than fit, scrolled anyway", [500, 330, 33, 5, 40], [0, 5]],
    ["no height known: one row and the margins", [3300, 0, 33, 1000, 40], [60, 142]],
    ["fractional row height", [100 * 33.25, 660, 33.25, 100000, 40], [60, 161]],
    ["100,000 rows, at the end", [100000 * 33 - 860, 860, 33, 100000, 40], [99933, 100000]],
  ];
  for (const [what, args, [first, last]] of cases) {
    assert.deepEqual(recoveredWindow(...args), { first, last }, what);
  }
});

test("recoveredWindowHolds: a window is drawn again once less than half its margin is left on a side with rows", () => {
  const drawn = { first: 60, last: 151 }; // row 100 at the top, 10 rows in view, margin 40
  const at = (row) => row * 33;
  const cases = [
    [100, true],
    [120, true], // rows 120-130 in view, 20 drawn below them
    [121, false],
    [80, true], // 20 rows left above
    [79, false],
    [0, false],
  ];
  for (const [row, holds] of cases) {
    assert.equal(recoveredWindowHolds(drawn, at(row), 330, 33, 1000, 40), holds, `row ${row}`);
  }
  // At the ends there is nothing more to draw on that side.
  assert.equal(recoveredWindowHolds({ first: 0, last: 51 }, 0, 330, 33, 1000, 40), true);
  assert.equal(recoveredWindowHolds({ first: 950, last: 1000 }, at(990), 330, 33, 1000, 40), true);
  // Any window holds at the place it was drawn for.
  for (let top = 0; top <= 1000 * 33; top += 97) {
    assert.equal(recoveredWindowHolds(recoveredWindow(top, 330, 33, 1000, 40), top, 330, 33, 1000, 40), true, `top ${top}`);
  }
});

test("a row's place in the table for assistive technology: the head row is 1", () => {
  assert.match(recoveredRowHtml(record("a"), 0), /^<tr class="recovered-row" aria-rowindex="2">/);
  assert.match(recoveredRowHtml(record("a"), 99999), /aria-rowindex="100001"/);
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
