import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

import { mockInvoke, mockTiming } from "./mock.js";
import { normalizeDirectoryPath, parentDirectory } from "./paths.js";
import { categoryForFile, fileKindLabel } from "./kinds.js";

const NOW = Date.UTC(2024, 5, 1, 12, 0);
const DAY = 86_400_000;
let waits;

beforeEach(() => {
  waits = [];
  mockTiming.now = () => NOW;
  mockTiming.wait = async (ms) => {
    waits.push(ms);
  };
});

const DEFAULT_FILTER = {
  query: null,
  quality: "Recoverable",
  source: null,
  category: null,
  directory: "\\",
  view_mode: "directory",
  sort_by: "quality",
  sort_dir: "desc",
};

async function page(filter, extra = {}) {
  return mockInvoke("list_scan_results_page", { scanId: "mock-scan", filter, offset: 0, limit: 800, ...extra });
}

const names = (reply) => reply.results.map((f) => f.name);

test("every call waits 250 ms first, refused ones too", async () => {
  await mockInvoke("list_recovery_volumes");
  await assert.rejects(mockInvoke("list_local_drive_letters"), (e) => e.message === "No mock for list_local_drive_letters");
  await assert.rejects(mockInvoke("constructor"), (e) => e.message === "No mock for constructor");
  assert.deepEqual(waits, [250, 250, 250]);
});

test("commands the page calls only inside a host are refused", async () => {
  for (const name of ["list_physical_disk_ids", "list_local_drive_letters", "release_disk_image", "get_recovery_progress"]) {
    await assert.rejects(mockInvoke(name, {}), (e) => e.message === `No mock for ${name}`);
  }
});

test("the default request: nothing in the root, counts over the recoverable nine", async () => {
  const reply = await page(DEFAULT_FILTER);
  assert.deepEqual(Object.keys(reply), ["total", "offset", "limit", "category_counts", "directory_counts", "results"]);
  assert.equal(reply.total, 0);
  assert.deepEqual(reply.results, []);
  assert.deepEqual(reply.category_counts, {
    All: 9,
    Directory: 0,
    Image: 2,
    Video: 1,
    Document: 1,
    Executable: 0,
    Archive: 1,
    Audio: 0,
    Spreadsheet: 1,
    Presentation: 0,
    Code: 3,
    Other: 0,
  });
  assert.deepEqual(reply.directory_counts, [
    { path: "\\Users\\Vellor\\Documents", count: 2 },
    { path: "C:\\Users\\Vellor\\Desktop", count: 1 },
    { path: "\\Users\\Vellor\\Pictures", count: 1 },
    { path: "\\Path Lost", count: 1 },
    { path: "\\Downloads", count: 1 },
    { path: "\\Users\\Vellor\\Projects", count: 1 },
    { path: "\\found", count: 1 },
    { path: "\\DCIM", count: 1 },
  ]);
});

test("without a quality filter all ten count", async () => {
  const reply = await page({ ...DEFAULT_FILTER, quality: null });
  assert.equal(reply.category_counts.All, 10);
  assert.equal(reply.category_counts.Directory, 1);
  assert.deepEqual(reply.directory_counts.find((d) => d.path === "\\DCIM"), { path: "\\DCIM", count: 2 });
});

test("sorting in a directory, both ways", async () => {
  const dir = { ...DEFAULT_FILTER, directory: "\\Users\\Vellor\\Documents" };
  assert.deepEqual(names(await page(dir)), ["deleted_contract.docx", "budget.xlsx"]);
  assert.deepEqual(names(await page({ ...dir, sort_dir: "asc" })), ["budget.xlsx", "deleted_contract.docx"]);
  assert.deepEqual(names(await page({ ...dir, sort_dir: "DESC" })), ["deleted_contract.docx", "budget.xlsx"]);
  const sizes = (await page({ ...DEFAULT_FILTER, view_mode: "type", sort_by: "size", sort_dir: "asc" })).results.map((f) => f.size);
  assert.deepEqual(sizes, [...sizes].sort((a, b) => a - b));
});

test("directory filter lists one directory, not its children", async () => {
  const dcim = { ...DEFAULT_FILTER, directory: "\\DCIM\\" };
  assert.deepEqual(names(await page(dcim)), ["deleted_video.mp4"]);
  assert.deepEqual(names(await page({ ...dcim, quality: null, sort_by: "name", sort_dir: "asc" })), ["deleted_video.mp4", "OldFolder"]);
  assert.deepEqual(names(await page({ ...DEFAULT_FILTER, directory: "\\Users" })), []);
  assert.deepEqual(names(await page({ ...DEFAULT_FILTER, directory: "\\Path Lost" })), ["carved_000001500000.jpg"]);
});

test("category Code in the type view; counts stay over the base set", async () => {
  const reply = await page({ ...DEFAULT_FILTER, view_mode: "type", category: "Code", sort_by: "name", sort_dir: "asc" });
  assert.deepEqual(names(reply), ["lost_000302", "restore_notes.rs", "test.php"]);
  assert.equal(reply.total, 3);
  assert.equal(reply.category_counts.All, 9);
  assert.equal(reply.category_counts.Image, 2);
});

test("queries match name, path, extension or content kind", async () => {
  for (const query of ["image", " JPG "]) {
    const reply = await page({ ...DEFAULT_FILTER, view_mode: "type", query, sort_by: "name", sort_dir: "asc" });
    assert.deepEqual(names(reply), ["carved_000001500000.jpg", "family_photo.jpg"], query);
    assert.equal(reply.category_counts.All, 2);
    assert.equal(reply.directory_counts.length, 2);
  }
});

test("offset and limit are used as they come", async () => {
  const type = { ...DEFAULT_FILTER, view_mode: "type", sort_by: "name", sort_dir: "asc" };
  const past = await page(type, { offset: 9, limit: 800 });
  assert.equal(past.total, 9);
  assert.deepEqual(past.results, []);
  assert.equal(past.category_counts.All, 9);
  const two = await page(type, { offset: 1, limit: 2 });
  assert.equal(two.offset, 1);
  assert.equal(two.limit, 2);
  assert.equal(two.results.length, 2);
  const defaults = await mockInvoke("list_scan_results_page", {});
  assert.equal(defaults.offset, 0);
  assert.equal(defaults.limit, 800);
  assert.equal(defaults.total, 10);
});

test("sample results: keys, kinds and the carved name", async () => {
  const files = await mockInvoke("list_scan_results");
  assert.equal(files.length, 10);
  assert.deepEqual(Object.keys(files[0]), [
    "id", "name", "path", "extension", "content_kind", "size", "state", "quality", "source", "record_number",
    "parent_record", "created_ms", "modified_ms", "accessed_ms", "data_runs", "resident_data", "raw_offset",
    "raw_length", "notes",
  ]);
  assert.deepEqual(files.map((f) => f.content_kind), ["Document", "Code", "Image", "Image", "Archive", "Spreadsheet", "Code", "Code", "Video", null]);
  assert.deepEqual(files.map(categoryForFile), ["Document", "Code", "Image", "Image", "Archive", "Spreadsheet", "Code", "Code", "Video", "Directory"]);
  assert.equal(fileKindLabel(files[9]), "Directory");
  const carved = files[3];
  assert.equal(carved.id, "sig-jpg-22020096");
  assert.equal(carved.name, "carved_000001500000.jpg");
  assert.equal(carved.path, "\\carved\\carved_000001500000.jpg");
  assert.equal(carved.raw_offset, 22020096);
  assert.equal(carved.raw_length, carved.size);
  assert.equal(files[0].record_number, 42);
  assert.equal(files[1].record_number, null);
  assert.equal(files[9].extension, null);
  assert.equal(files[7].extension, "lost_000302");
  assert.deepEqual(files[4].notes, ["Some clusters may have been reused"]);
  assert.equal(files[0].created_ms, NOW - 12 * DAY);
  assert.equal(files[0].modified_ms, NOW - 3 * DAY);
  assert.deepEqual(files[0].data_runs, [{ vcn: 0, lcn: 2000, clusters: 12, byte_offset: 8192000, byte_len: 248320 }]);
});

test("the sample scan: polls, stop and a new start", async () => {
  const stages = async (n) => {
    const out = [];
    for (let i = 0; i < n; i++) out.push((await mockInvoke("get_scan_progress", { scanId: "mock-scan" })).stage);
    return out;
  };
  assert.equal(await mockInvoke("start_scan", { volumeId: "\\\\.\\C:" }), "mock-scan");
  assert.deepEqual(await stages(4), ["ReadingMft", "ParsingRecords", "Completed", "Completed"]);

  await mockInvoke("start_scan_prepared", {});
  const first = await mockInvoke("get_scan_progress");
  assert.deepEqual(
    { ...first, steps: undefined },
    { scan_id: "mock-scan", stage: "ReadingMft", scanned_records: 1, total_records: 3, discovered_files: 2, message: "Scanning file records", steps: undefined },
  );
  assert.deepEqual(first.steps, [
    { key: "VolumeInfo", label: "Reading volume info", status: "Completed", scanned: 3, total: 3, discovered_files: 2, message: null },
    { key: "Metadata", label: "Scanning file records", status: "Running", scanned: 1, total: 3, discovered_files: 2, message: "Scanning file records" },
    { key: "ResidualMft", label: "Scanning residual MFT", status: "Pending", scanned: 0, total: 3, discovered_files: 0, message: null },
    { key: "Signature", label: "Scanning file signatures", status: "Pending", scanned: 0, total: 3, discovered_files: 0, message: null },
  ]);
  assert.equal(await mockInvoke("stop_scan", { scanId: "mock-scan" }), undefined);
  const stopped = [];
  for (let i = 0; i < 5; i++) stopped.push(await mockInvoke("get_scan_progress"));
  assert.deepEqual(stopped.map((p) => p.stage), Array(5).fill("Cancelled"));
  assert.deepEqual(stopped.map((p) => p.scanned_records), [2, 3, 4, 5, 6]);
  assert.equal(stopped[0].message, "Scan stopped");
  assert.equal(stopped[0].total_records, 4);
  assert.deepEqual(stopped[0].steps.map((s) => s.status), ["Completed", "Completed", "Cancelled", "Pending"]);

  await mockInvoke("start_scan");
  await mockInvoke("stop_scan");
  const early = await mockInvoke("get_scan_progress");
  assert.equal(early.stage, "Cancelled");
  assert.equal(early.scanned_records, 1);
  await mockInvoke("start_scan");
  assert.deepEqual(await stages(3), ["ReadingMft", "ParsingRecords", "Completed"]);
  const done = await mockInvoke("get_scan_progress");
  assert.equal(done.message, "Scan complete");
  assert.equal(done.discovered_files, 8);
});

test("disk images: VHDX in any case is attached, the rest read as files", async () => {
  const vhdx = await mockInvoke("open_disk_image", { path: "D:\\vm\\Disk.VHDX" });
  assert.deepEqual(vhdx, {
    path: "D:\\vm\\Disk.VHDX",
    name: "Disk.VHDX",
    format: "VHDX",
    disk_id: "\\\\.\\PhysicalDrive3",
    size_bytes: 8000000000,
    attachment: "AttachedByUs",
  });
  for (const path of ["D:\\vm\\old.vhd", "E:\\images\\demo.img"]) {
    const image = await mockInvoke("open_disk_image", { path });
    assert.equal(image.format, "Disk image");
    assert.equal(image.disk_id, path);
    assert.equal(image.attachment, "File");
  }
  assert.equal((await mockInvoke("open_disk_image", {})).path, "E:\\images\\demo.img");
  const [part] = await mockInvoke("list_image_partitions", { path: "E:\\images\\demo.img" });
  assert.equal(part.mount_point, "demo.img @ 0x0");
  assert.equal(part.source, "WholeVolume");
});

test("partitions of a disk, the default disk included", async () => {
  const parts = await mockInvoke("list_disk_partitions", {});
  assert.deepEqual(parts.map((p) => p.mount_point), [
    "PhysicalDrive0 @ 0x100000",
    "PhysicalDrive0 @ 0xBF00000",
    "PhysicalDrive0 @ 0x1C00100000",
    "PhysicalDrive0 @ 0x7000000000",
  ]);
  assert.ok(parts.every((p) => p.id === "\\\\.\\PhysicalDrive0" && !("bus_type" in p) && !("removable" in p)));
  assert.deepEqual(parts.map((p) => p.read_offset), [0x100000, 0xbf00000, 0x1c00100000, 0x7000000000]);
  const other = await mockInvoke("list_disk_partitions", { diskId: "\\\\.\\PhysicalDrive2" });
  assert.equal(other[3].mount_point, "PhysicalDrive2 @ 0x7000000000");
  assert.equal(other[3].label, "Lost partition");
});

test("volumes, disks and sessions", async () => {
  const volumes = await mockInvoke("list_recovery_volumes");
  assert.deepEqual(volumes.map((v) => v.id), ["\\\\.\\C:", "\\\\.\\E:", "\\\\.\\F:"]);
  assert.ok(volumes.every((v) => v.is_read_only_scan_supported));
  assert.ok(!("trim_enabled" in volumes[1]) && volumes[0].trim_enabled === true);
  assert.equal(volumes[2].bus_type, "SD");
  const disks = await mockInvoke("list_physical_disks");
  assert.deepEqual(disks.map((d) => d.partition_style), ["Gpt", "DynamicMbr", "Mbr"]);
  await mockInvoke("delete_session", { sessionId: "scan-1700000000000" });
  const sessions = await mockInvoke("list_saved_sessions");
  assert.deepEqual(sessions.map((s) => [s.id, s.completed_ms]), [
    ["scan-1700000000000", NOW - DAY],
    ["scan-1700000000001", NOW - 3 * DAY],
  ]);
  assert.equal(await mockInvoke("load_session", { sessionId: "x" }), "mock-session");
  assert.equal(await mockInvoke("get_default_file_icon", { extension: ".txt" }), null);
});

test("preview and recovery", async () => {
  const preview = await mockInvoke("preview_file_content", { scanId: "s", fileId: "mft-42", maxBytes: 4 });
  const text = new TextDecoder().decode(Uint8Array.from(preview.bytes));
  assert.equal(text.split("\n")[0], "Preview: mft-42");
  assert.equal(text.split("\n").length, 4);
  assert.equal(preview.truncated, false);
  assert.equal(preview.file_id, "mft-42");

  assert.deepEqual(await mockInvoke("recover_selected_files", {}), { recovered: [], failed: [] });
  const batch = await mockInvoke("recover_selected_files", { fileIds: ["c", "a", "b"], outputDir: "E:\\Recovered" });
  assert.deepEqual(batch.recovered.map((r) => [r.file_id, r.bytes_written, r.output_path]), [
    ["c", 4096, "E:\\Recovered\\c.bin"],
    ["a", 4096, "E:\\Recovered\\a.bin"],
    ["b", 4096, "E:\\Recovered\\b.bin"],
  ]);
  assert.match(batch.recovered[0].sha256, /^[0-9a-f]{64}$/);
  assert.deepEqual(batch.failed, []);
});

test("directory keys and normalised paths", () => {
  const parents = [
    ["\\Users\\Vellor\\Documents\\a.docx", "\\Users\\Vellor\\Documents"],
    ["\\CARVED\\x.jpg", "\\Path Lost"],
    ["C:\\file.txt", "C:\\"],
    ["C:", "C:\\"],
    ["\\file.txt", "\\"],
    ["name", "\\"],
    ["/a/b/c.txt", "\\a\\b"],
  ];
  for (const [path, key] of parents) assert.equal(parentDirectory(path), key, path);
  const normal = [
    ["", "\\"],
    ["\\", "\\"],
    ["c:", "c:\\"],
    ["D:\\", "D:\\"],
    ["/a//b/", "\\a\\b"],
    ["\\Path Lost", "\\Path Lost"],
  ];
  for (const [path, out] of normal) assert.equal(normalizeDirectoryPath(path), out, path);
});
