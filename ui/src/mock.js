// The sample back end of shell-less mode: answers the back end's commands from fixed samples after
// a fixed delay, so every view works in a plain browser. It keeps no state but the sample scan's
// poll count and stop mark.
import { baseNameFromPath } from "./format.js";
import { kindForExtension, categoryForFile } from "./kinds.js";
import { directoryTreeRootPath, normalizeDirectoryPath, parentDirectory } from "./paths.js";
import { FILE_CATEGORIES, RESULT_PAGE_SIZE, emptyCategoryCounts } from "./state.js";
import { mock as T } from "./texts.js";

const DAY_MS = 86_400_000;
const MOCK_DELAY_MS = 250;
const CARVED_OFFSET = 22020096;
const SAMPLE_SHA256 = "4f9c2a7d1e6b3c8f0a5d2e9b7c4f1a6d3e8b5c2f9a7d4e1b6c3f8a5d2e9b7c4f";

// Time comes from here so tests can run the sample back end without real waiting.
export const mockTiming = {
  now: () => Date.now(),
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

let mockProgressPolls = 0;
let mockStopped = false;

const DIRECTORY_ID_PREFIXES = ["fat-dir-", "exfat-dir-", "ext-dir-"];

function lastDotPiece(name) {
  return name.slice(name.lastIndexOf(".") + 1);
}

export function contentKindForExtension(name) {
  return kindForExtension(lastDotPiece(String(name)).toLowerCase());
}

export function mockFile(id, name, path, size, quality, source, contentKind) {
  const now = mockTiming.now();
  return {
    id,
    name,
    path,
    extension: DIRECTORY_ID_PREFIXES.some((p) => id.startsWith(p)) ? null : lastDotPiece(name),
    content_kind: contentKind ?? contentKindForExtension(name),
    size,
    state: "Deleted",
    quality,
    source,
    record_number: source === "Mft" ? Number(id.slice(id.lastIndexOf("-") + 1)) : null,
    parent_record: 5,
    created_ms: now - 12 * DAY_MS,
    modified_ms: now - 3 * DAY_MS,
    accessed_ms: now - DAY_MS,
    data_runs: [{ vcn: 0, lcn: 2000, clusters: 12, byte_offset: 8192000, byte_len: size }],
    resident_data: null,
    raw_offset: source === "Signature" ? CARVED_OFFSET : null,
    raw_length: source === "Signature" ? size : null,
    notes: quality === "OverwrittenRisk" ? [T.overwrittenNote] : [],
  };
}

function sampleResults() {
  const carved = `carved_${CARVED_OFFSET.toString(16).padStart(12, "0")}.jpg`;
  const rows = [
    ["mft-42", "deleted_contract.docx", "\\Users\\Vellor\\Documents", 248320, "Excellent", "Mft"],
    ["recycle-501", "test.php", "C:\\Users\\Vellor\\Desktop", 2048, "Excellent", "RecycleBin"],
    ["mft-77", "family_photo.jpg", "\\Users\\Vellor\\Pictures", 4862771, "Partial", "Mft"],
    [`sig-jpg-${CARVED_OFFSET}`, carved, "\\carved", 2621440, "Partial", "Signature"],
    ["mft-103", "old_archive.zip", "\\Downloads", 91120010, "OverwrittenRisk", "Mft"],
    ["mft-128", "budget.xlsx", "\\Users\\Vellor\\Documents", 58112, "Excellent", "Mft"],
    ["mft-221", "restore_notes.rs", "\\Users\\Vellor\\Projects", 11904, "Excellent", "Mft"],
    ["mft-302", "lost_000302", "\\found", 4096, "Partial", "Mft", "Code"],
    ["fat-19", "deleted_video.mp4", "\\DCIM", 33112064, "Partial", "ExFatDirectory"],
    ["exfat-dir-31", "OldFolder", "\\DCIM", 0, "Unsupported", "ExFatDirectory"],
  ];
  return rows.map(([id, name, folder, size, quality, source, kind]) =>
    mockFile(id, name, `${folder}\\${name}`, size, quality, source, kind),
  );
}

function sampleVolumes() {
  return [
    {
      id: "\\\\.\\C:",
      label: "Windows",
      mount_point: "C:\\",
      fs_type: "NTFS",
      total_bytes: 512_000_000_000,
      available_bytes: 160_000_000_000,
      media_kind: "Ssd",
      is_system: true,
      is_read_only_scan_supported: true,
      reason: null,
      read_offset: 0,
      trim_enabled: true,
    },
    {
      id: "\\\\.\\E:",
      label: "RecoveryLab",
      mount_point: "E:\\",
      fs_type: "NTFS",
      total_bytes: 1_000_000_000_000,
      available_bytes: 700_000_000_000,
      media_kind: "Hdd",
      is_system: false,
      is_read_only_scan_supported: true,
      reason: null,
    },
    {
      id: "\\\\.\\F:",
      label: "CameraCard",
      mount_point: "F:\\",
      fs_type: "exFAT",
      total_bytes: 128_000_000_000,
      available_bytes: 32_000_000_000,
      media_kind: "Unknown",
      is_system: false,
      is_read_only_scan_supported: true,
      reason: T.cameraCardReason,
      bus_type: "SD",
      removable: true,
    },
  ];
}

function sampleDisks() {
  const disk = (index, size, media, model, bus, removable, style) => ({
    id: `\\\\.\\PhysicalDrive${index}`,
    index,
    size_bytes: size,
    media_kind: media,
    model,
    bus_type: bus,
    removable,
    partition_style: style,
  });
  return [
    disk(0, 512_000_000_000, "Ssd", "NVMe Micron 2200S NVM", "NVMe", false, "Gpt"),
    disk(1, 2_000_000_000_000, "Hdd", "ST2000DM008-2FR1", "SATA", false, "DynamicMbr"),
    disk(2, 64_000_000_000, "Unknown", "SanDisk Ultra USB 3.0", "USB", true, "Mbr"),
  ];
}

function samplePartitions(diskId) {
  const part = (offset, label, fs, total, supported, reason, source, mountedAt, kind) => ({
    id: diskId,
    label,
    mount_point: `${baseNameFromPath(diskId)} @ 0x${offset.toString(16).toUpperCase()}`,
    fs_type: fs,
    total_bytes: total,
    available_bytes: null,
    media_kind: "Hdd",
    is_system: false,
    is_read_only_scan_supported: supported,
    reason,
    read_offset: offset,
    trim_enabled: null,
    source,
    mounted_at: mountedAt,
    kind,
  });
  return [
    part(0x100000, T.unmountedPartition, "NTFS", 120_000_000_000, true, T.partitionTableReason, "Gpt", "D:", null),
    part(0xbf00000, T.unmountedPartition, "Unknown", 16_777_216, false, T.partitionTableReason, "Gpt", null, "MicrosoftReserved"),
    part(0x1c00100000, T.unmountedPartition, "FAT32", 200_000_000, true, T.partitionTableReason, "Gpt", null, "EfiSystem"),
    part(0x7000000000, T.lostPartition, "exFAT", 60_000_000_000, true, T.sweepReason, "BootSectorSweep", null, null),
  ];
}

function sampleImage(path) {
  const vhdx = /\.vhdx$/i.test(path);
  return {
    path,
    name: baseNameFromPath(path),
    format: vhdx ? "VHDX" : T.diskImageFormat,
    disk_id: vhdx ? "\\\\.\\PhysicalDrive3" : path,
    size_bytes: 8_000_000_000,
    attachment: vhdx ? "AttachedByUs" : "File",
  };
}

function sampleImagePartition(path) {
  return {
    id: path,
    label: T.wholeVolumeImage,
    mount_point: `${baseNameFromPath(path)} @ 0x0`,
    fs_type: "NTFS",
    total_bytes: 8_000_000_000,
    available_bytes: null,
    media_kind: "Unknown",
    is_system: false,
    is_read_only_scan_supported: true,
    reason: T.imageReason,
    read_offset: 0,
    trim_enabled: null,
    source: "WholeVolume",
    mounted_at: null,
    kind: null,
  };
}

function sampleSessions() {
  const now = mockTiming.now();
  return [
    {
      id: "scan-1700000000000",
      label: "E:\\",
      volume_label: "RecoveryLab",
      fs_type: "NTFS",
      completed_ms: now - DAY_MS,
      result_count: 128,
    },
    {
      id: "scan-1700000000001",
      label: "demo.img @ 0x0",
      volume_label: null,
      fs_type: "exFAT",
      completed_ms: now - 3 * DAY_MS,
      result_count: 42,
    },
  ];
}

const STEP_KEYS = ["VolumeInfo", "Metadata", "ResidualMft", "Signature"];

export function mockSteps(active, status, scanned, total) {
  const activeIndex = STEP_KEYS.indexOf(active);
  return STEP_KEYS.map((key, index) => {
    const label = T.stepLabels[key];
    if (index < activeIndex) {
      return { key, label, status: "Completed", scanned: total, total, discovered_files: scanned * 2, message: null };
    }
    if (index === activeIndex) {
      return { key, label, status, scanned, total, discovered_files: scanned * 2, message: label };
    }
    return { key, label, status: "Pending", scanned: 0, total, discovered_files: 0, message: null };
  });
}

function nextProgress() {
  mockProgressPolls += 1;
  const progress = (stage, scanned, total, found, message, steps) => ({
    scan_id: "mock-scan",
    stage,
    scanned_records: scanned,
    total_records: total,
    discovered_files: found,
    message,
    steps,
  });
  if (mockStopped) {
    return progress("Cancelled", mockProgressPolls, 4, 2, T.scanStopped, mockSteps("ResidualMft", "Cancelled", 2, 4));
  }
  if (mockProgressPolls === 1) {
    return progress("ReadingMft", 1, 3, 2, T.scanningRecords, mockSteps("Metadata", "Running", 1, 3));
  }
  if (mockProgressPolls === 2) {
    return progress("ParsingRecords", 2, 3, 4, T.parsingEntries, mockSteps("ResidualMft", "Running", 2, 3));
  }
  return progress("Completed", 3, 3, 8, T.scanComplete, mockSteps("Signature", "Completed", 3, 3));
}

const QUALITY_RANK = { Unsupported: 0, OverwrittenRisk: 1, Partial: 2, Excellent: 3 };

function firstComparison(sortBy) {
  switch (sortBy) {
    case "size":
      return (a, b) => a.size - b.size;
    case "modified":
      return (a, b) => (a.modified_ms ?? 0) - (b.modified_ms ?? 0);
    case "created":
      return (a, b) => (a.created_ms ?? 0) - (b.created_ms ?? 0);
    case "quality":
      return (a, b) => (QUALITY_RANK[a.quality] ?? 0) - (QUALITY_RANK[b.quality] ?? 0);
    case "path":
      return (a, b) => a.path.localeCompare(b.path);
    case "source":
      return (a, b) => a.source.localeCompare(b.source);
    default:
      return (a, b) => a.name.toLowerCase().localeCompare(b.name.toLowerCase());
  }
}

function present(value) {
  return value !== undefined && value !== null && value !== "";
}

function resultsPage(args) {
  const filter = args.filter ?? {};
  const offset = args.offset ?? 0;
  const limit = args.limit ?? RESULT_PAGE_SIZE;
  const query = String(filter.query ?? "").toLowerCase().trim();
  const directory =
    filter.view_mode === "directory" ? normalizeDirectoryPath(filter.directory ?? directoryTreeRootPath()) : null;

  const base = sampleResults().filter((file) => {
    if (filter.quality === "Recoverable") {
      if (file.quality === "Unsupported" || !(file.size > 0)) return false;
    } else if (present(filter.quality) && file.quality !== filter.quality) {
      return false;
    }
    if (present(filter.source) && file.source !== filter.source) return false;
    if (query) {
      const haystack = [file.name, file.path, file.extension ?? "", file.content_kind ?? ""].join("\n").toLowerCase();
      if (!haystack.includes(query)) return false;
    }
    return true;
  });

  const categoryCounts = emptyCategoryCounts();
  categoryCounts.All = base.length;
  const directoryCounts = new Map();
  for (const file of base) {
    const category = categoryForFile(file);
    if (category !== "All" && FILE_CATEGORIES.some((c) => c.id === category)) categoryCounts[category] += 1;
    const key = parentDirectory(file.path);
    directoryCounts.set(key, (directoryCounts.get(key) ?? 0) + 1);
  }

  let rows = base;
  if (present(filter.category) && filter.category !== "All") {
    rows = rows.filter((file) => categoryForFile(file) === filter.category);
  }
  if (directory !== null) {
    rows = rows.filter((file) => normalizeDirectoryPath(parentDirectory(file.path)) === directory);
  }
  if (present(filter.sort_by)) {
    const first = firstComparison(filter.sort_by);
    rows = [...rows].sort((a, b) => first(a, b) || a.path.localeCompare(b.path));
    if (String(filter.sort_dir ?? "").toLowerCase() === "desc") rows.reverse();
  }
  return {
    total: rows.length,
    offset,
    limit,
    category_counts: categoryCounts,
    directory_counts: [...directoryCounts].map(([path, count]) => ({ path, count })),
    results: rows.slice(offset, offset + limit),
  };
}

function preview(fileId) {
  const text = [`${T.previewPrefix}${fileId}`, "", T.previewLine1, T.previewLine2].join("\n");
  return { file_id: fileId, bytes: Array.from(new TextEncoder().encode(text)), truncated: false };
}

function recovery(fileIds) {
  return {
    recovered: fileIds.map((id) => ({
      file_id: id,
      source_path: `\\mock\\${id}`,
      output_path: `E:\\Recovered\\${id}.bin`,
      bytes_written: 4096,
      sha256: SAMPLE_SHA256,
      quality: "Partial",
      warnings: [],
    })),
    failed: [],
  };
}

const HANDLERS = {
  list_recovery_volumes: () => sampleVolumes(),
  list_physical_disks: () => sampleDisks(),
  list_disk_partitions: (a) => samplePartitions(a.diskId ?? "\\\\.\\PhysicalDrive0"),
  open_disk_image: (a) => sampleImage(a.path ?? "E:\\images\\demo.img"),
  list_image_partitions: (a) => [sampleImagePartition(a.path ?? "E:\\images\\demo.img")],
  start_scan: () => startSampleScan(),
  start_scan_prepared: () => startSampleScan(),
  stop_scan: () => {
    mockStopped = true;
  },
  get_scan_progress: () => nextProgress(),
  list_scan_results: () => sampleResults(),
  list_scan_results_page: (a) => resultsPage(a),
  preview_file_content: (a) => preview(a.fileId ?? "preview"),
  recover_selected_files: (a) => recovery(a.fileIds ?? []),
  export_scan_report: () => undefined,
  save_session: () => undefined,
  delete_session: () => undefined,
  list_saved_sessions: () => sampleSessions(),
  load_session: () => "mock-session",
  get_default_file_icon: () => null,
  open_external_url: (a) => {
    const url = a.url ?? "";
    if (url) globalThis.window?.open?.(url, "_blank", "noopener,noreferrer");
  },
};

function startSampleScan() {
  mockProgressPolls = 0;
  mockStopped = false;
  return "mock-scan";
}

export async function mockInvoke(command, args) {
  await mockTiming.wait(MOCK_DELAY_MS);
  if (!Object.hasOwn(HANDLERS, command)) throw new Error(`${T.noMockFor} ${command}`);
  return HANDLERS[command](args ?? {});
}
