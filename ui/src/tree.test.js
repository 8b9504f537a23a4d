import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

const { state } = await import("./state.js");
const { normalizeDirectoryPath, parentDirectory } = await import("./paths.js");
const tree = await import("./tree.js");

function volume(extra) {
  return { id: "/dev/sdb1", label: null, mount_point: null, is_read_only_scan_supported: true, ...extra };
}

beforeEach(() => {
  state.volumes = [];
  state.selectedVolumeId = null;
  state.scanVolumeId = null;
  state.directoryCounts = [];
  state.directoryTreeCacheKey = "";
  state.directoryTreeCache = [];
  state.directoryPath = "\\";
  state.expandedDirectories = new Set();
  state.resultViewMode = "directory";
});

function useVolume(extra) {
  state.volumes = [volume(extra)];
  state.scanVolumeId = state.volumes[0].id;
}

test("directory paths", () => {
  const cases = [
    // [path, normalised, root, ancestors, parent, depth]
    ["", "\\", "\\", ["\\"], null, 0],
    ["/", "\\", "\\", ["\\"], null, 0],
    ["\\Path Lost", "\\Path Lost", "\\Path Lost", ["\\Path Lost"], null, 0],
    ["\\Users\\Public", "\\Users\\Public", "\\", ["\\", "\\Users", "\\Users\\Public"], "\\Users", 2],
    ["/Users//Public/", "\\Users\\Public", "\\", ["\\", "\\Users", "\\Users\\Public"], "\\Users", 2],
    ["\\Users", "\\Users", "\\", ["\\", "\\Users"], "\\", 1],
    ["C:\\Data\\Old", "C:\\Data\\Old", "C:\\", ["C:\\", "C:\\Data", "C:\\Data\\Old"], "C:\\Data", 2],
    ["C:", "C:\\", "C:\\", ["C:\\"], null, 0],
    ["c:\\", "c:\\", "c:\\", ["c:\\"], null, 0],
    ["C:\\Data\\", "C:\\Data", "C:\\", ["C:\\", "C:\\Data"], "C:\\", 1],
    ["\\\\\\", "\\", "\\", ["\\"], null, 0],
  ];
  for (const [path, normal, root, ancestors, parent, depth] of cases) {
    assert.equal(normalizeDirectoryPath(path), normal, `normalise ${path}`);
    assert.equal(tree.directoryRoot(path), root, `root ${path}`);
    assert.deepEqual(tree.directoryAncestors(path), ancestors, `ancestors ${path}`);
    assert.equal(tree.parentDirectoryOfDirectory(path), parent, `parent ${path}`);
    assert.equal(tree.directoryDepth(path), depth, `depth ${path}`);
  }
});

test("a result's directory key", () => {
  const cases = [
    ["\\Users\\a.txt", "\\Users"],
    ["/Users/a.txt", "\\Users"],
    ["\\a.txt", "\\"],
    ["\\carved\\x.jpg", "\\Path Lost"],
    ["\\CARVED\\x.jpg", "\\Path Lost"],
    ["C:\\a.txt", "C:\\"],
    ["C:\\Users\\a.txt", "C:\\Users"],
    ["C:", "C:\\"],
    ["name", "\\"],
    ["\\Users\\", "\\"],
  ];
  for (const [path, key] of cases) assert.equal(parentDirectory(path), key, path);
});

test("the root's label and the display paths follow the scanned volume", () => {
  const cases = [
    // [volume fields, root label, root display path, \Users shown as, result \Users\a.txt shown as]
    [{ label: "DATA", mount_point: "/media/usb" }, "DATA（/media/usb）", "\\", "\\Users", "\\Users\\a.txt"],
    [{ label: "  ", mount_point: "/media/usb" }, "Local Volume（/media/usb）", "\\", "\\Users", "\\Users\\a.txt"],
    [{ label: "RecoveryLab", mount_point: "E:\\" }, "RecoveryLab（E:）", "E:\\", "E:\\Users", "E:\\Users\\a.txt"],
    [{ label: "x", mount_point: "e:" }, "x（E:）", "E:\\", "E:\\Users", "E:\\Users\\a.txt"],
    [{ label: "Backup", mount_point: "sdb @ 0x100000" }, "Backup", "\\", "\\Users", "\\Users\\a.txt"],
    [{ label: "   ", mount_point: null }, "Local Volume", "\\", "\\Users", "\\Users\\a.txt"],
  ];
  for (const [fields, label, rootPath, users, file] of cases) {
    useVolume(fields);
    const name = JSON.stringify(fields);
    assert.equal(tree.activeVolumeRootLabel(), label, name);
    assert.equal(tree.activeVolumeRootDisplayPath(), rootPath, name);
    assert.equal(tree.directoryDisplayLabel("\\"), label, name);
    assert.equal(tree.directoryDisplayLabel(""), label, name);
    assert.equal(tree.directoryFullDisplayPath("\\"), rootPath, name);
    assert.equal(tree.directoryFullDisplayPath("\\Users"), users, name);
    assert.equal(tree.resultFullDisplayPath("/Users/a.txt"), file, name);
  }
  state.volumes = [];
  state.scanVolumeId = null;
  assert.equal(tree.activeVolumeRootLabel(), "Local Volume", "no volume");
  // The selected entry names the root until a scan sets its own.
  state.volumes = [volume({ id: "a", label: "A", mount_point: "/a" }), volume({ id: "b", label: "B", mount_point: "/b" })];
  state.selectedVolumeId = "a";
  assert.equal(tree.activeVolumeRootLabel(), "A（/a）");
  state.scanVolumeId = "b";
  assert.equal(tree.activeVolumeRootLabel(), "B（/b）");
});

test("labels and display paths that do not depend on the volume", () => {
  useVolume({ label: "DATA", mount_point: "E:" });
  const labels = [
    ["\\Path Lost", "Path Lost"],
    ["\\Users\\Public", "Public"],
    ["\\Users\\Public\\", "Public"],
    ["C:", "C:\\"],
    ["C:\\", "C:\\"],
    ["C:\\Data", "Data"],
  ];
  for (const [path, label] of labels) assert.equal(tree.directoryDisplayLabel(path), label, path);
  const full = [
    ["\\Path Lost", "Path Lost"],
    ["C:\\Data", "C:\\Data"],
  ];
  for (const [path, shown] of full) assert.equal(tree.directoryFullDisplayPath(path), shown, path);
  assert.equal(tree.resultFullDisplayPath("C:\\Users\\x.txt"), "C:\\Users\\x.txt", "a Recycle Bin row keeps its drive");
  assert.equal(tree.resultFullDisplayPath("\\\\server\\x.txt"), "\\\\server\\x.txt");
});

test("the tree built from the folder counts: roots, counts, depths and the four visible rows", () => {
  useVolume({ label: "DATA", mount_point: "/media/usb" });
  const roots = tree.buildDirectoryTree([
    { path: "\\Users\\a", count: 3 },
    { path: "\\Users\\b", count: 2 },
    { path: "C:\\Data", count: 1 },
    { path: "\\Path Lost", count: 4 },
  ]);
  const shape = (node) => [node.path, node.label, node.count, node.directCount, node.depth, [...node.children.values()].map(shape)];
  assert.deepEqual(roots.map(shape), [
    [
      "\\",
      "DATA（/media/usb）",
      5,
      0,
      0,
      [["\\Users", "Users", 5, 0, 1, [["\\Users\\a", "a", 3, 3, 2, []], ["\\Users\\b", "b", 2, 2, 2, []]]]],
    ],
    ["C:\\", "C:\\", 1, 0, 0, [["C:\\Data", "Data", 1, 1, 1, []]]],
    ["\\Path Lost", "Path Lost", 4, 4, 0, []],
  ]);
  const visible = tree.flattenDirectoryTree(roots, new Set(["\\"]));
  assert.deepEqual(
    visible.map((n) => n.label),
    ["DATA（/media/usb）", "Users", "C:\\", "Path Lost"],
  );
  const all = tree.flattenDirectoryTree(roots, new Set(["\\", "\\Users", "C:\\"]));
  assert.deepEqual(
    all.map((n) => n.path),
    ["\\", "\\Users", "\\Users\\a", "\\Users\\b", "C:\\", "C:\\Data", "\\Path Lost"],
  );
});

test("no counts: the root alone with 0", () => {
  useVolume({ label: "DATA", mount_point: null });
  const roots = tree.buildDirectoryTree([]);
  assert.deepEqual(
    roots.map((n) => [n.path, n.label, n.count, n.children.size]),
    [["\\", "DATA", 0, 0]],
  );
});

test("nodes order: the root first, Path Lost last, the rest by the zh-Hans collation", () => {
  const node = (path, label) => ({ path, label });
  const list = [
    node("\\Path Lost", "Path Lost"),
    node("D:\\", "D:\\"),
    node("\\x", "zeta"),
    node("\\y", "Alpha"),
    node("\\", "Volume"),
    node("C:\\", "C:\\"),
    node("\\b", "alpha"),
  ];
  const sorted = [...list].sort(tree.compareDirectoryNodes).map((n) => n.path);
  assert.equal(sorted[0], "\\");
  assert.equal(sorted.at(-1), "\\Path Lost");
  const collator = new Intl.Collator("zh-Hans");
  const middle = list.filter((n) => n.path !== "\\" && n.path !== "\\Path Lost");
  middle.sort((a, b) => collator.compare(a.label, b.label) || collator.compare(a.path, b.path));
  assert.deepEqual(sorted.slice(1, -1), middle.map((n) => n.path));
  assert.ok(sorted.indexOf("C:\\") < sorted.indexOf("D:\\"));
  // Equal labels fall back to the paths.
  assert.ok(tree.compareDirectoryNodes(node("\\a\\x", "x"), node("\\b\\x", "x")) < 0);
});

test("the tree is rebuilt only when the counts' signature changes", () => {
  useVolume({ label: "DATA", mount_point: "/m" });
  state.directoryCounts = [{ path: "\\a", count: 1 }];
  const first = tree.directoryTree();
  assert.equal(tree.directoryTree(), first, "same counts: the cached tree");
  assert.equal(tree.rawDirectoryCountsSignature(), "/dev/sdb1|1|1|\\a:1|\\a:1");
  state.directoryCounts = [
    { path: "\\a", count: 1 },
    { path: "\\b", count: 2 },
  ];
  const second = tree.directoryTree();
  assert.notEqual(second, first);
  assert.equal(tree.rawDirectoryCountsSignature(), "/dev/sdb1|2|3|\\a:1|\\b:2");
  state.directoryCounts = [];
  assert.equal(tree.rawDirectoryCountsSignature(), "/dev/sdb1|0");
  assert.equal(tree.directoryCountsSignature(), "");
  state.directoryCounts = [{ path: "\\a", count: 1 }];
  state.resultViewMode = "type";
  assert.equal(tree.directoryCountsSignature(), "", "the type view shows no tree");
});

test("the chosen folder's ancestors are expanded, not the folder itself", () => {
  state.directoryPath = "\\Users\\a\\b";
  state.expandedDirectories = new Set(["\\x"]);
  tree.expandAncestorsOfSelectedDirectory();
  assert.deepEqual([...state.expandedDirectories].sort(), ["\\", "\\Users", "\\Users\\a", "\\x"]);
});

test("new counts for the same folders give the tree a fresh build would", () => {
  useVolume({ label: "DATA", mount_point: "/m" });
  const shape = (node) => [node.path, node.count, node.directCount, [...node.children.values()].map(shape)];
  const counts = (k) => [
    { path: "\\", count: k },
    { path: "/a/b", count: 2 * k },
    { path: "\\a\\c", count: 3 },
    { path: "\\a\\b", count: 1 },
    { path: "C:\\x", count: k + 1 },
  ];
  state.directoryCounts = counts(1);
  const first = tree.directoryTree();
  for (const k of [5, 9]) {
    state.directoryCounts = counts(k);
    const refreshed = tree.directoryTree();
    assert.equal(refreshed, first, "the same nodes");
    assert.deepEqual(refreshed.map(shape), tree.buildDirectoryTree(counts(k)).map(shape), `k ${k}`);
  }
  state.directoryCounts = [...counts(2), { path: "\\z", count: 1 }];
  const other = tree.directoryTree();
  assert.notEqual(other, first, "another folder: a new tree");
  assert.deepEqual(other.map(shape)[0][3].map((n) => n[0]), ["\\a", "\\z"]);
});
