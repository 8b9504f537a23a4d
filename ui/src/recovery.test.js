import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

import {
  applyRecoveryBatch,
  recoveryBatchStatus,
  recoveryDialogTitle,
  recoveryLogHtml,
  recoveryNamesTextFromNames,
  recoveryProgressStatus,
} from "./recovery.js";
import { state } from "./state.js";

// Icons draw empty here: the sprite's own tests cover them.
globalThis.document = {
  getElementById: () => null,
  createElement: () => ({ innerHTML: "", getElementsByTagName: () => [] }),
};

beforeEach(() => {
  state.recoveryFailures = [];
  state.recoveryLog = [];
  state.pendingRecoveryNames = [];
  state.selectedFileIds = new Set();
  state.selectedFileNames = new Map();
  state.activePage = "results";
});

test("recoveryNamesTextFromNames: none, up to three, then the first three and the count", () => {
  const cases = [
    [[], "No files selected"],
    [["a.jpg"], "a.jpg"],
    [["a.jpg", "b.txt", "c.png"], "a.jpg, b.txt, c.png"],
    [["a.jpg", "b.txt", "c.png", "d.doc"], "a.jpg, b.txt, c.png and more (4 files total)"],
  ];
  for (const [names, text] of cases) assert.equal(recoveryNamesTextFromNames(names), text);
});

test("recoveryBatchStatus: all recovered, all failed, some failed; an empty name shows the id", () => {
  const ok = [{ file_id: "a" }, { file_id: "b" }];
  const fail = (name) => ({ file_id: "fat-9", name, error: "Input/output error" });
  const cases = [
    [ok, [], "Recovered 2 file(s)"],
    [[], [fail("x.jpg"), fail("y.jpg")], "2 failed: x.jpg, Input/output error"],
    [ok, [fail("x.jpg")], "Recovered 2, 1 failed: x.jpg"],
    [[], [fail("")], "1 failed: fat-9, Input/output error"],
    [ok, [fail("")], "Recovered 2, 1 failed: fat-9"],
  ];
  for (const [recovered, failed, text] of cases) assert.equal(recoveryBatchStatus(recovered, failed), text);
});

test("the folder dialog's title counts the selected rows of the current page", () => {
  assert.equal(recoveryDialogTitle([{ name: "a.jpg" }]), 'Choose a save folder for "a.jpg"');
  assert.equal(recoveryDialogTitle([{ name: "a" }, { name: "b" }]), "Choose a save folder for 2 files");
  assert.equal(recoveryDialogTitle([]), "Choose a folder to save recovered files");
});

test("progress text: the file number, the current file in full-width parentheses, the byte share", () => {
  const MB = 1024 * 1024;
  const running = {
    finished: false,
    total_files: 5,
    completed_files: 1,
    total_bytes: 10 * MB,
    done_bytes: 3 * MB,
    current_bytes: MB,
    current_size: 2 * MB,
    current_name: "a.jpg",
  };
  assert.deepEqual(recoveryProgressStatus(running), {
    text: "Recovering 2/5 · a.jpg（1.0 MB / 2.0 MB） · 3.0 MB of 10.0 MB",
    percent: 30,
  });
  const cases = [
    ["no current file", { ...running, current_name: "" }, "Recovering 2/5 · 3.0 MB of 10.0 MB", 30],
    ["a null name", { ...running, current_name: null }, "Recovering 2/5 · 3.0 MB of 10.0 MB", 30],
    ["no bytes: the file share", { ...running, total_bytes: 0, done_bytes: 0, completed_files: 2, current_name: "" }, "Recovering 3/5 · 0 B of 0 B", 40],
    ["the number never passes the total", { ...running, completed_files: 5, current_name: "" }, "Recovering 5/5 · 3.0 MB of 10.0 MB", 30],
  ];
  for (const [name, reply, text, percent] of cases) assert.deepEqual(recoveryProgressStatus(reply), { text, percent }, name);
  assert.equal(recoveryProgressStatus({ ...running, finished: true }), null);
  assert.equal(recoveryProgressStatus({ ...running, total_files: 0 }), null);
  assert.equal(recoveryProgressStatus(null), null);
});

test("a batch: failures newest first and 20 kept, the log grows, recovered ids are unticked", () => {
  state.selectedFileIds = new Set(["a", "b", "c"]);
  state.selectedFileNames = new Map([["a", "a"], ["b", "b"], ["c", "c"]]);
  const failures = (from, n) => Array.from({ length: n }, (_, i) => ({ file_id: `f${from + i}`, name: `f${from + i}`, error: "e" }));
  applyRecoveryBatch({ recovered: [], failed: failures(0, 15) });
  assert.equal(state.activePage, "results", "nothing recovered stays on the results page");
  assert.deepEqual([...state.selectedFileIds], ["a", "b", "c"], "failed files stay ticked");
  applyRecoveryBatch({ recovered: [{ file_id: "b" }], failed: failures(15, 6) });
  assert.equal(state.recoveryFailures.length, 20);
  assert.equal(state.recoveryFailures[0].file_id, "f15");
  assert.equal(state.recoveryFailures.at(-1).file_id, "f13", "the oldest of 21 is dropped");
  assert.deepEqual([...state.selectedFileIds], ["a", "c"]);
  assert.ok(!state.selectedFileNames.has("b"));
  assert.equal(state.activePage, "recovered");
  applyRecoveryBatch({ recovered: [{ file_id: "c" }] });
  assert.deepEqual(state.recoveryLog.map((r) => r.file_id), ["c", "b"]);
  assert.equal(state.recoveryFailures.length, 20, "a reply without failed is an empty list");
  applyRecoveryBatch({ recovered: null, failed: null });
  assert.equal(state.recoveryLog.length, 2);
});

test("the log strip: a pending row per name, three failures with their error, the summary", () => {
  const hostile = "<b>x</b>.jpg";
  state.pendingRecoveryNames = [hostile, "b", "c", "d"];
  state.recoveryFailures = [
    { file_id: "f1", name: "", error: 'bad "read"' },
    { file_id: "f2", name: "two", error: "e" },
    { file_id: "f3", name: "three", error: "e" },
    { file_id: "f4", name: "four", error: "e" },
  ];
  state.recoveryLog = [{ file_id: "r1" }, { file_id: "r2" }];
  const host = recoveryLogHtml();
  assert.equal(host.match(/class="log-row pending"/g).length, 4);
  assert.equal(host.match(/class="log-row failed"/g).length, 3);
  assert.ok(!host.includes("four"));
  assert.ok(host.includes("<span>f1</span>"), "an empty name shows the id");
  assert.ok(host.includes('title="bad &quot;read&quot;"'));
  assert.ok(!host.includes("<b>x</b>"));
  assert.match(host, /<button id="recovery-log-summary" class="log-row summary" type="button">/);
  assert.ok(host.includes("Recovered 2 file(s) — click to view &quot;Recovered Files&quot;</span><code>2</code>"));
  state.pendingRecoveryNames = [];
  state.recoveryFailures = [];
  state.recoveryLog = [];
  assert.equal(recoveryLogHtml(), "");
});
