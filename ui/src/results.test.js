import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

// Icons draw empty here: the sprite's own tests cover them.
globalThis.document ??= {
  getElementById: () => null,
  createElement: () => ({ innerHTML: "", getElementsByTagName: () => [] }),
};

const results = await import("./results.js");
const { normalizeCategoryCounts, state } = await import("./state.js");
const { fileIconHooks } = await import("./fileicons.js");

// Rows ask for system icons; here nobody answers and nothing is drawn.
fileIconHooks.invoke = async () => null;
fileIconHooks.render = () => {};

const {
  RESULT_COLUMNS,
  RESULT_CHECK_COL_WIDTH,
  categoryLabel,
  pagerFigures,
  resizedColumnWidth,
  resultsTableWidth,
  scanResultsBodyItems,
  scanResultsBodyRows,
  splitterNavWidth,
  steppedOffset,
} = results;

beforeEach(() => {
  state.results = [];
  state.resultTotal = 0;
  state.resultOffset = 0;
  state.directoryPageLoading = false;
  state.resultViewMode = "directory";
  state.selectedFileIds = new Set();
  state.activeFileId = null;
});

test("the columns and the default table width", () => {
  assert.deepEqual(
    RESULT_COLUMNS.map((c) => [c.key, c.label, c.width]),
    [
      ["name", "Name", 200],
      ["path", "Path", 220],
      ["size", "Size", 80],
      ["created", "Created", 130],
      ["modified", "Modified", 130],
      ["quality", "Quality", 130],
      ["source", "Source", 110],
    ],
  );
  assert.equal(RESULT_CHECK_COL_WIDTH, 34);
  assert.equal(resultsTableWidth({}), 1034);
  assert.equal(resultsTableWidth({ name: 48, source: 640 }), 1034 - 200 + 48 - 110 + 640);
});

test("pager: range, visibility and buttons", () => {
  // [total, offset, rows, page] -> [first, last, hidden, prev disabled, next disabled, range]
  const cases = [
    [[0, 0, 0], [0, 0, true, true, true, "0-0 / 0"]],
    [[800, 0, 800], [1, 800, true, true, true, "1-800 / 800"]],
    [[801, 0, 800], [1, 800, false, true, false, "1-800 / 801"]],
    [[801, 800, 1], [801, 801, false, false, true, "801-801 / 801"]],
    [[1000, 0, 800], [1, 800, false, true, false, "1-800 / 1000"]],
    [[1000, 800, 200], [801, 1000, false, false, true, "801-1000 / 1000"]],
    [[1000, 0, 800, "recovered"], [1, 800, true, true, false, "1-800 / 1000"]],
  ];
  for (const [[total, offset, rows, page], expected] of cases) {
    const f = pagerFigures(total, offset, rows, page);
    assert.deepEqual([f.first, f.last, f.hidden, f.prevDisabled, f.nextDisabled, f.range], expected, `${total}@${offset}`);
  }
});

test("paging steps: one page at a time, never outside the results", () => {
  // [offset, total, direction, new offset or null]; a step that lands inside the page on screen
  // asks for that page again (the buttons are disabled there).
  const cases = [
    [0, 1000, 1, 800],
    [800, 1000, -1, 0],
    [0, 1000, -1, null],
    [800, 1000, 1, 800],
    [0, 801, 1, 800],
    [800, 801, 1, null],
    [0, 800, 1, 0],
    [0, 0, 1, null],
    [1600, 2500, 1, 2400],
    [2400, 2500, -1, 1600],
  ];
  for (const [offset, total, direction, expected] of cases) {
    assert.equal(steppedOffset(offset, total, direction), expected, `${offset}/${total} ${direction}`);
  }
});

test("column and splitter clamps", () => {
  const widths = [
    [200, 100, 90, 190],
    [200, 100, 0, 100],
    [200, 100, -500, 48],
    [200, 100, 900, 640],
    [48, 0, 0, 48],
  ];
  for (const [start, x0, x, expected] of widths) assert.equal(resizedColumnWidth(start, x0, x), expected);
  // [pointer x, pane left, pane width, nav width]
  const nav = [
    [300, 100, 1000, 200],
    [150, 100, 1000, 130],
    [900, 100, 1000, 420],
    [500, 100, 800, 360],
    [250, 0, 289, 130.05],
    [250, 0, 280, 126],
    [10, 0, 200, 90],
  ];
  for (const [x, left, width, expected] of nav) assert.ok(Math.abs(splitterNavWidth(x, left, width) - expected) < 1e-9, `${x} ${width}`);
});

test("category labels and counts", () => {
  assert.equal(categoryLabel("Image"), "Image");
  assert.equal(categoryLabel("Nope"), "All");
  const counts = normalizeCategoryCounts({ All: 5, Image: "3", Bogus: 9, Code: null });
  assert.deepEqual(Object.keys(counts), ["All", "Directory", "Image", "Video", "Document", "Executable", "Archive", "Audio", "Spreadsheet", "Presentation", "Code", "Other"]);
  assert.equal(counts.All, 5);
  assert.equal(counts.Image, 3);
  assert.equal(counts.Code, 0);
  assert.equal(counts.Bogus, undefined);
  assert.deepEqual(Object.values(normalizeCategoryCounts(undefined)), Array(12).fill(0));
});

test("empty and loading bodies", () => {
  const text = (rows) => rows.map((r) => r.replace(/<[^>]+>/g, "").replaceAll("&#039;", "'")).join("|");
  assert.equal(text(scanResultsBodyRows([], [], [])), "No deleted candidates yet. Only deleted files are shown; files that still exist are not listed.");
  state.resultTotal = 5;
  assert.equal(text(scanResultsBodyRows([], [], [])), "No matching results on this page. Files that still exist won't appear in the delete-recovery list.");
  state.directoryPageLoading = true;
  assert.equal(text(scanResultsBodyRows([], [], [])), "Loading directory...");
  assert.match(scanResultsBodyRows([], [], [])[0], /<td class="empty-row" colspan="8">/);
});

const { childDirectoriesForCurrentDirectory, findDirectoryNode, renderFileResultRow, renderDirectoryListRow } = results;
const { groupResults } = await import("./kinds.js");
const { directoryTree } = await import("./tree.js");

function row(id, name, extra = {}) {
  return { id, name, path: `\\${name}`, extension: null, content_kind: null, size: 5, quality: "Excellent", source: "Mft", created_ms: null, modified_ms: null, ...extra };
}

test("child directories: at the root the drive roots and the lost-path node, the lost one last", () => {
  state.directoryCounts = [
    { path: "\\", count: 2 },
    { path: "\\Users\\a", count: 3 },
    { path: "\\Users\\b", count: 2 },
    { path: "C:\\Data", count: 1 },
    { path: "\\Path Lost", count: 4 },
    { path: "\\Archive", count: 1 },
  ];
  state.directoryPath = "\\";
  assert.deepEqual(
    childDirectoriesForCurrentDirectory().map((n) => [n.path, n.count]),
    [["\\Archive", 1], ["C:\\", 1], ["\\Users", 5], ["\\Path Lost", 4]],
  );
  state.directoryPath = "\\Users";
  assert.deepEqual(childDirectoriesForCurrentDirectory().map((n) => n.path), ["\\Users\\a", "\\Users\\b"]);
  state.directoryPath = "C:";
  assert.deepEqual(childDirectoriesForCurrentDirectory().map((n) => n.path), ["C:\\Data"]);
  state.directoryPath = "\\Nowhere";
  assert.deepEqual(childDirectoriesForCurrentDirectory(), []);
  const tree = directoryTree();
  assert.equal(findDirectoryNode(tree, "/Users/b/")?.path, "\\Users\\b");
  assert.equal(findDirectoryNode(tree, "\\Users\\c"), null);
  state.directoryCounts = [];
  state.directoryPath = "\\";
});

test("type view groups: by kind rank, then label; rows keep the page order", () => {
  const files = [
    row("1", "z.dat"),
    row("2", "b.png"),
    row("3", "README"),
    row("4", "a.zip"),
    row("5", "c.jpg"),
    row("6", "y.abc"),
    row("7", "DCIM", { id: "fat-dir-1", quality: "Unsupported", size: 0 }),
  ];
  const groups = groupResults(files);
  assert.deepEqual(
    groups.map((g) => [g.label, g.files.map((f) => f.id)]),
    [["Directory", ["fat-dir-1"]], ["Image", ["2", "5"]], ["Archive", ["4"]], ["No extension", ["3"]], [".ABC File", ["6"]], [".DAT File", ["1"]]],
  );
  state.resultViewMode = "type";
  state.resultTotal = files.length;
  const rows = scanResultsBodyRows(files, groups, []);
  assert.equal(rows.length, files.length + groups.length);
  assert.match(rows[0], /^<tr class="group-row"><td colspan="8"><span class="group-title">Directory<\/span> <span class="group-count">1<\/span><\/td><\/tr>$/);
});

test("rows escape what the back end sends; the active row and the ticks", () => {
  const hostile = '<img src=x onerror="alert(1)">';
  state.activeFileId = `a"${hostile}`;
  state.selectedFileIds = new Set([`a"${hostile}`]);
  const html = renderFileResultRow(row(`a"${hostile}`, `${hostile}.txt`, { path: `\\${hostile}\\x.txt`, source: hostile, quality: "Partial" }));
  assert.ok(!html.includes("<img"), html);
  assert.ok(html.startsWith('<tr data-file-id="a&quot;&lt;img src=x onerror=&quot;alert(1)&quot;&gt;">'), html);
  assert.match(html, /<input type="checkbox">/, "a tick is put on the drawn row, never kept in markup");
  const blocked = renderFileResultRow(row("u", "u.txt", { quality: "Unsupported" }));
  assert.match(blocked, /<input type="checkbox" disabled>/);
  assert.match(blocked, /<td>None<\/td><td>None<\/td>/);
  const dir = renderDirectoryListRow({ path: `\\${hostile}`, label: hostile, count: 7 });
  assert.ok(!dir.includes("<img"), dir);
  assert.match(dir, /<td class="col-size">Directory<\/td><td><\/td><td><\/td><td><\/td><td>7 deleted candidates<\/td><\/tr>$/);
});

test("a drawn row shows the selection and the active file of now, whatever its markup held", () => {
  const fakeRow = (id, { checked = false, active = false, box = true } = {}) => {
    const classes = new Set(active ? ["active"] : []);
    const input = box ? { checked } : null;
    return {
      input,
      classes,
      getAttribute: (name) => (name === "data-file-id" ? id : null),
      classList: { toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)) },
      querySelector: () => input,
    };
  };
  state.selectedFileIds = new Set(["ticked"]);
  state.activeFileId = "active";
  const cases = [
    // [what, id, drawn as, ticked after, active after]
    ["ticked since it was drawn", "ticked", {}, true, false],
    ["unticked since it was drawn", "other", { checked: true }, false, false],
    ["the active file", "active", {}, false, true],
    ["no longer the active file", "other", { active: true }, false, false],
  ];
  for (const [what, id, drawn, ticked, active] of cases) {
    const drawnRow = fakeRow(id, drawn);
    results.decorateResultRow(drawnRow);
    assert.equal(drawnRow.input.checked, ticked, what);
    assert.equal(drawnRow.classes.has("active"), active, what);
  }
  const folder = fakeRow(null, { box: false, active: true });
  results.decorateResultRow(folder);
  assert.equal(folder.classes.has("active"), true, "a folder row is left as it is");
});

test("the file menu: its count, and when it is disabled", () => {
  const saved = { busy: state.busy, scanning: state.scanning, scanId: state.scanId, selected: state.selectedFileIds };
  const labels = () => results.fileMenuEntries().map((e) => [e.label, e.disabled, e.icon]);
  state.busy = false;
  state.scanning = false;
  state.scanId = "scan-1";
  state.selectedFileIds = new Set();
  assert.deepEqual(labels(), [["Recover Selected Files", true, "d-restore"]]);
  state.selectedFileIds = new Set(["a", "b", "c", "d", "e"]);
  assert.deepEqual(labels(), [["Recover Selected Files (5)", false, "d-restore"]]);
  state.scanning = true;
  assert.equal(results.fileMenuEntries()[0].disabled, false, "a running scan does not matter");
  state.busy = true;
  assert.equal(results.fileMenuEntries()[0].disabled, true);
  state.busy = false;
  state.scanId = null;
  assert.equal(results.fileMenuEntries()[0].disabled, true);
  Object.assign(state, { busy: saved.busy, scanning: saved.scanning, scanId: saved.scanId, selectedFileIds: saved.selected });
});

test("body items: a kind and a key for each row, markup made only for the rows asked for", () => {
  state.resultViewMode = "type";
  state.resultTotal = 3;
  // The files whose name was read: a row's markup shows it, so it is read only when a row is made.
  const read = new Set();
  const counted = (file) => new Proxy(file, { get: (target, key) => (key === "name" && read.add(target.id), target[key]) });
  const files = [row("1", "a.png"), row("2", "b.png"), row("3", "c.zip")];
  const groups = groupResults(files).map((group) => ({ ...group, files: group.files.map(counted) }));
  const items = scanResultsBodyItems(files, groups, []);
  assert.deepEqual(items.map((item) => item.kind), ["group", "line", "line", "group", "line"]);
  assert.deepEqual(items.map((item) => item.key), ["group:Image", "file:1", "file:2", "group:Archive", "file:3"]);
  assert.deepEqual([...read], [], "no row made before it is drawn");
  const rows = results.bodyRows(items);
  assert.equal(rows.count, 5);
  assert.match(rows.make(1), /^<tr data-file-id="1"/);
  assert.deepEqual([...read], ["1"], "only the row asked for reads its file");
  state.directoryPageLoading = true;
  assert.deepEqual(scanResultsBodyItems([], [], [{ path: "\\A", label: "A", count: 2 }]).map((item) => [item.kind, item.key ?? null]), [["line", "folder:\\A"], ["message", null]]);
});
