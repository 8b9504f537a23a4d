import { test } from "node:test";
import assert from "node:assert/strict";

const filters = await import("./filters.js");
const { groupResults } = await import("./kinds.js");
const { state } = await import("./state.js");

const BASE = {
  query: "",
  quality: "Recoverable",
  source: "All",
  sortBy: "quality",
  sortDir: "desc",
  resultViewMode: "directory",
  category: "All",
  directoryPath: "\\",
};

test("the filter record carries all eight keys", () => {
  const cases = [
    [{}, { query: null, quality: "Recoverable", source: null, category: null, directory: "\\", view_mode: "directory", sort_by: "quality", sort_dir: "desc" }],
    [{ query: "   ", quality: "All" }, { query: null, quality: null }],
    [{ query: "  photo ", source: "Signature" }, { query: "photo", source: "Signature" }],
    [{ category: "Image" }, { category: null, directory: "\\" }],
    [{ directoryPath: "\\Users\\Public" }, { directory: "\\Users\\Public" }],
    [{ directoryPath: "\\Path Lost" }, { directory: "\\Path Lost" }],
    [{ resultViewMode: "type", category: "Image", directoryPath: "\\Users" }, { category: "Image", directory: null, view_mode: "type" }],
    [{ resultViewMode: "type", category: "All" }, { category: null, directory: null, view_mode: "type" }],
    [{ quality: "OverwrittenRisk", sortBy: "name", sortDir: "asc" }, { quality: "OverwrittenRisk", sort_by: "name", sort_dir: "asc" }],
  ];
  const defaults = cases[0][1];
  for (const [change, expected] of cases) {
    const record = filters.resultFilter({ ...BASE, ...change });
    assert.deepEqual(Object.keys(record), ["query", "quality", "source", "category", "directory", "view_mode", "sort_by", "sort_dir"]);
    assert.deepEqual(record, { ...defaults, ...expected }, JSON.stringify(change));
  }
});

test("the fifteen sources of the source filter", () => {
  assert.equal(filters.SOURCE_FILTER_OPTIONS.length, 15);
  assert.equal(new Set(filters.SOURCE_FILTER_OPTIONS).size, 15);
  assert.deepEqual(filters.SOURCE_FILTER_OPTIONS.slice(-3), ["ShadowCopy", "AppArtifact", "LiveCopy"]);
});

test("the signature of a page of rows", () => {
  Object.assign(state, BASE, {
    resultTotal: 1234,
    resultOffset: 800,
    volumes: [{ id: "/dev/sdb1", label: "D", mount_point: "/m" }],
    scanVolumeId: "/dev/sdb1",
    directoryCounts: [{ path: "\\a", count: 2 }],
  });
  assert.equal(filters.resultSetSignature([]), "directory|\\|All|1234|800|0|/dev/sdb1|1|2|\\a:2|\\a:2");
  const rows = [
    { id: "x", modified_ms: 5 },
    { id: "y", modified_ms: null },
    { id: "z", modified_ms: 7 },
  ];
  assert.equal(filters.resultSetSignature(rows), "directory|\\|All|1234|800|3|x|5|z|7|/dev/sdb1|1|2|\\a:2|\\a:2");
  state.resultViewMode = "type";
  state.category = "Image";
  assert.equal(filters.resultSetSignature(rows.slice(1, 2)), "type|\\|Image|1234|800|1|y||y||");
});

test("groups of the type view keep the page order inside each group", () => {
  const files = [
    { id: "1", name: "a.txt", extension: "txt", content_kind: null },
    { id: "2", name: "b.jpg", extension: "jpg", content_kind: null },
    { id: "3", name: "c.txt", extension: "txt", content_kind: null },
  ];
  const groups = groupResults(files);
  assert.deepEqual(
    groups.map((g) => [g.label, g.files.map((f) => f.id)]).sort(),
    [
      ["Document", ["1", "3"]],
      ["Image", ["2"]],
    ],
  );
});
