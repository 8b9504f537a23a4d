import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

const drives = await import("./drives.js");
const dialogs = await import("./dialogs.js");
const volumes = await import("./volumes.js");
const { state } = await import("./state.js");

// The list operations redraw through the page; without one every element is missing.
// Icons draw empty here: the sprite's own tests cover them.
globalThis.document = {
  getElementById: () => null,
  createElement: () => ({ innerHTML: "", getElementsByTagName: () => [] }),
};

const {
  addPreparedVolumes,
  applyLoadedVolumes,
  driveLetterSignature,
  ensureVolumeSelection,
  pruneDetachedPartitions,
  removePreparedVolume,
  volumeDriveIcon,
  volumeUsagePercent,
  volumeWatch,
} = drives;
const { driveLetterOf, storageMediaLabel, volumeDisplayName, volumeKey, volumeUid } = volumes;

function loaded(id, mount, extra = {}) {
  return { id, label: null, mount_point: mount, fs_type: "ext4", is_read_only_scan_supported: true, read_offset: 0, ...extra };
}

function part(id, offset, extra = {}) {
  return { id, label: null, mount_point: `sdb @ 0x${(offset ?? 0).toString(16)}`, is_read_only_scan_supported: true, read_offset: offset, ...extra };
}

beforeEach(() => {
  state.volumes = [];
  state.selectedVolumeId = null;
  state.busy = false;
  state.scanning = false;
  volumeWatch.letters = null;
});

test("entry keys: uid for prepared entries, id for loaded ones", () => {
  const cases = [
    ["partition", part("/dev/sdb", 1048576), "partition:/dev/sdb:1048576"],
    ["image", part("/home/u/disk.img", 0), "image:/home/u/disk.img:0"],
    ["lost", part("/dev/sdc", null), "lost:/dev/sdc:0"],
    ["lost", { id: "/dev/sdc" }, "lost:/dev/sdc:0"],
  ];
  for (const [origin, record, uid] of cases) assert.equal(volumeUid(origin, record), uid);
  assert.equal(volumeKey({ id: "/dev/sda1" }), "/dev/sda1");
  assert.equal(volumeKey({ id: "/dev/sdb", uid: "partition:/dev/sdb:0", origin: "partition" }), "partition:/dev/sdb:0");
});

test("mount keys and their signature", () => {
  const cases = [
    ["C:\\", "C:"],
    ["e:\\", "E:"],
    ["/", "/"],
    ["/media/usb", "/media/usb"],
    ["/media/Data,2", "/media/Data,2"],
    ["sdb @ 0x100000", null],
    ["disk.img @ 0x0", null],
    ["", null],
    [null, null],
  ];
  for (const [mount, key] of cases) assert.equal(driveLetterOf({ mount_point: mount }), key, String(mount));
  // Sorted, case kept, joined by a line feed so a comma in a path stays one key.
  assert.equal(driveLetterSignature(["/media/b", "", "/media/Data,2", "/", null]), "/\n/media/Data,2\n/media/b");
  assert.notEqual(driveLetterSignature(["/media/a,/media/b"]), driveLetterSignature(["/media/a", "/media/b"]));
  assert.notEqual(driveLetterSignature(["/media/usb"]), driveLetterSignature(["/media/USB"]));
  assert.equal(driveLetterSignature([]), "");
});

test("display names by origin and mount key", () => {
  const cases = [
    [{ label: "DATA", mount_point: "/media/usb" }, "DATA (/media/usb)"],
    [{ label: "  ", mount_point: "/" }, "Local Disk (/)"],
    [{ label: null, mount_point: "D:\\" }, "Local Disk (D:)"],
    [{ label: " Windows ", mount_point: "C:\\" }, "Windows (C:)"],
    [{ origin: "image", label: "Backup", mount_point: "disk.img @ 0x0" }, "Backup"],
    [{ origin: "image", label: "", mount_point: "disk.img @ 0x0" }, "disk.img @ 0x0"],
    [{ origin: "image", label: null, mount_point: "" }, "Image Volume"],
    [{ origin: "lost", label: null, mount_point: "sdb @ 0x100000" }, "sdb @ 0x100000"],
    [{ origin: "partition", label: "", mount_point: " " }, "Unmounted Partition"],
    [{ origin: "lost", label: null, mount_point: null }, "Unmounted Partition"],
    [{ id: "/dev/sdz1", label: null, mount_point: "" }, "/dev/sdz1"],
    [{ id: "/dev/sdz1", label: "Spare", mount_point: "" }, "Spare"],
  ];
  for (const [entry, name] of cases) assert.equal(volumeDisplayName(entry), name, JSON.stringify(entry));
});

test("media labels and drive icons", () => {
  const cases = [
    [{ media_kind: "Ssd" }, "SSD", "d-ssd"],
    [{ media_kind: "Hdd" }, "HDD", "d-disk"],
    [{ media_kind: "Unknown" }, "Unknown medium", "d-disk"],
    [{ media_kind: "Unknown", bus_type: "USB", removable: true }, "USB flash drive", "d-usb"],
    [{ media_kind: "Unknown", bus_type: "USB", removable: false }, "External drive", "d-usb"],
    [{ media_kind: "Unknown", bus_type: "SD" }, "Memory card", "d-sd"],
    [{ media_kind: "Unknown", bus_type: "MMC" }, "Memory card", "d-sd"],
    [{ media_kind: "Ssd", bus_type: "USB", removable: true }, "SSD", "d-usb"],
    [{ media_kind: "Ssd", bus_type: "SATA" }, "SSD", "d-ssd"],
  ];
  for (const [entry, label, icon] of cases) {
    assert.equal(storageMediaLabel(entry), label, JSON.stringify(entry));
    assert.equal(volumeDriveIcon(entry), icon, JSON.stringify(entry));
  }
});

test("physical disk icons and tints", () => {
  const cases = [
    [{ bus_type: "USB", media_kind: "Ssd" }, "d-usb", "tint-iris"],
    [{ bus_type: "SD" }, "d-sd", "tint-gold"],
    [{ bus_type: "MMC" }, "d-sd", "tint-gold"],
    [{ bus_type: "RAID", media_kind: "Hdd" }, "d-raid", "tint-coral"],
    [{ bus_type: "Storage Spaces", media_kind: "Unknown" }, "d-raid", "tint-coral"],
    [{ bus_type: "RAID", media_kind: "Ssd" }, "d-ssd", "tint-teal"],
    [{ bus_type: "iSCSI" }, "d-nas", "tint-steel"],
    [{ bus_type: "Fibre Channel" }, "d-nas", "tint-steel"],
    [{ bus_type: "Virtual" }, "d-layers", "tint-lime"],
    [{ bus_type: "VHD" }, "d-layers", "tint-lime"],
    [{ bus_type: "NVMe", media_kind: "Unknown" }, "d-ssd", "tint-teal"],
    [{ bus_type: "SATA", media_kind: "Ssd" }, "d-ssd", "tint-teal"],
    [{ bus_type: "SATA", media_kind: "Hdd" }, "d-disk", "tint-acc"],
    [{ bus_type: null, media_kind: "Unknown" }, "d-disk", "tint-acc"],
  ];
  for (const [disk, icon, tint] of cases) assert.deepEqual(dialogs.physicalDiskIcon(disk), { icon, tint }, JSON.stringify(disk));
});

test("partition kind and style labels, and why a partition cannot be scanned", () => {
  assert.equal(dialogs.partitionKindLabel("MicrosoftReserved"), "Microsoft Reserved Partition (MSR)");
  assert.equal(dialogs.partitionKindLabel("AppleHfs"), "Apple HFS+ Partition");
  assert.equal(dialogs.partitionStyleLabel("Raw"), "Uninitialized");
  assert.equal(dialogs.partitionStyleLabel("DynamicGpt"), "Dynamic (GPT)");
  const reasons = [
    ["Unknown", "MicrosoftReserved", "Contains no file system; nothing to scan"],
    ["NTFS", "BiosBoot", "Contains no file system; nothing to scan"],
    [null, "LdmMetadata", "Contains no file system; nothing to scan"],
    ["Unknown", "LinuxSwap", "Contains no file system; nothing to scan"],
    ["Unknown", "LdmData", "Member of a dynamic disk volume; scanning by partition isn't supported yet"],
    ["Unknown", "StorageSpaces", "Member of a Storage Spaces pool; not supported yet"],
    ["Unknown", "LinuxLvm", "Volume manager / RAID member partition; not supported yet"],
    ["Unknown", "LinuxRaid", "Volume manager / RAID member partition; not supported yet"],
    ["HFS+", "AppleHfs", "Apple file systems aren't supported yet"],
    [null, "AppleApfs", "Apple file systems aren't supported yet"],
    ["btrfs", "EfiSystem", "The btrfs file system isn't supported yet"],
    ["XFS", null, "The XFS file system isn't supported yet"],
    ["Unknown", null, "Unrecognized file system; can't be scanned yet"],
    ["", "WindowsRecovery", "Unrecognized file system; can't be scanned yet"],
  ];
  for (const [fs, kind, text] of reasons) assert.equal(dialogs.unsupportedPartitionReason(fs, kind), text, `${fs} ${kind}`);
});

test("partition rows: state text, names and origins", () => {
  state.volumes = [loaded("/dev/sdb1", "/media/usb", { label: "DATA" })];
  const base = { id: "/dev/sdb", mount_point: "sdb @ 0x100000", fs_type: "ext4", is_read_only_scan_supported: true, source: "Gpt", mounted_at: null, kind: null };
  const rows = [
    [{ ...base, mounted_at: "/media/usb" }, "DATA (/media/usb)", "ext4", "Mounted — click to select /media/usb"],
    [{ ...base, mounted_at: "/media/gone" }, "/media/gone", "ext4", "Mounted — click to select /media/gone"],
    [{ ...base, source: "BootSectorSweep" }, "sdb @ 0x100000", "ext4", "Lost partition, higher risk"],
    [{ ...base, source: "GptBackup", kind: "EfiSystem" }, "EFI System Partition (sdb @ 0x100000)", "ext4", "Lost partition, higher risk"],
    [{ ...base, source: "WholeVolume", mount_point: "" }, "/dev/sdb", "ext4", "Whole disk (no partition table)"],
    [{ ...base, source: "WholeVolume", id: "/img/stick.img", mount_point: "stick.img @ 0x0" }, "stick.img @ 0x0", "ext4", "Whole-volume image (no partition table)", "image"],
    [{ ...base, source: "WholeVolume", mounted_at: "/media/usb" }, "DATA (/media/usb)", "ext4", "Mounted — click to select /media/usb"],
    [{ ...base }, "sdb @ 0x100000", "ext4", "Unmounted (no drive letter)"],
    [
      { ...base, fs_type: "Unknown", kind: "MicrosoftReserved", is_read_only_scan_supported: false, mounted_at: "/x" },
      "/x",
      "Unrecognized file system",
      "Contains no file system; nothing to scan",
    ],
  ];
  for (const [partition, name, fsText, stateText, mode = "physical"] of rows) {
    const parts = dialogs.partitionRowParts(partition, mode);
    assert.deepEqual([parts.name, parts.fsText, parts.stateText], [name, fsText, stateText], JSON.stringify(partition));
  }
  assert.equal(dialogs.partitionOrigin({ source: "BootSectorSweep" }, "image"), "lost");
  assert.equal(dialogs.partitionOrigin({ source: "GptBackup" }, "physical"), "lost");
  assert.equal(dialogs.partitionOrigin({ source: "WholeVolume" }, "image"), "image");
  assert.equal(dialogs.partitionOrigin({ source: "Mbr" }, "physical"), "partition");
  assert.equal(dialogs.partitionOrigin({ source: "WholeVolume" }, "physical"), "partition");
  const statuses = [
    ["BootSectorSweep", "physical", "Lost partition added — select it, then click Start Scan"],
    ["Gpt", "physical", "Unmounted partition added — select it, then click Start Scan"],
    ["WholeVolume", "physical", "Whole-disk volume added — select it, then click Start Scan"],
    ["WholeVolume", "image", "Partition from the image added — select it, then click Start Scan"],
    ["Mbr", "image", "Partition from the image added — select it, then click Start Scan"],
  ];
  for (const [source, mode, text] of statuses) assert.equal(dialogs.partitionAddedStatus({ source }, mode), text, `${source} ${mode}`);
  assert.deepEqual(Object.keys(dialogs.partitionVolumeInfo({ ...base, label: "x" })).sort(), [
    "fs_type",
    "id",
    "is_read_only_scan_supported",
    "label",
    "mount_point",
  ]);
});

test("usage percentage: unknown sizes, the 85 % edge and clamping", () => {
  const cases = [
    [{ total_bytes: 1000, available_bytes: 150 }, 85],
    [{ total_bytes: 1000, available_bytes: 149 }, 85.1],
    [{ total_bytes: 1000, available_bytes: 2000 }, 0],
    [{ total_bytes: 1000, available_bytes: -5 }, 100],
    [{ total_bytes: null, available_bytes: 1 }, null],
    [{ total_bytes: 1000, available_bytes: null }, null],
    [{ total_bytes: 0, available_bytes: 0 }, null],
  ];
  for (const [entry, pct] of cases) {
    const got = volumeUsagePercent(entry);
    if (pct === null) assert.equal(got, null);
    else assert.ok(Math.abs(got - pct) < 1e-9, `${JSON.stringify(entry)}: ${got}`);
  }
  const tile = (entry) => drives.driveTileHtml({ id: "/dev/sda1", mount_point: "/", is_read_only_scan_supported: true, ...entry }, { selectedKey: null, locked: false });
  assert.match(tile({ total_bytes: 1000, available_bytes: 150 }), /<span class="bar"><i data-pct="85">/);
  assert.match(tile({ total_bytes: 1000, available_bytes: 149 }), /<span class="bar"><i class="warn" data-pct="85">/);
  assert.match(tile({ total_bytes: null, available_bytes: null }), /Capacity unknown/);
  assert.doesNotMatch(tile({ total_bytes: null, available_bytes: null }), /class="bar"/);
});

test("tiles of prepared entries sharing a label show their mount points; other tiles are unchanged", () => {
  const tile = (entry) =>
    drives.driveTileHtml({ id: "/x", fs_type: "NTFS", is_read_only_scan_supported: true, ...entry }, { selectedKey: null, locked: false });
  // The texts of the line under the title, part by part.
  const sub = (html) => [...html.match(/<span class="dsub">((?:<span[^>]*>[^<]*<\/span>)*)<\/span>/)[1].matchAll(/>([^<]*)<\/span>/g)].map((m) => m[1]).join(" | ");
  const image = { origin: "image", label: "Whole-volume image", total_bytes: null, available_bytes: null };
  const cases = [
    [{ ...image, id: "/img/a.img", mount_point: "a.img @ 0x0", uid: "image:/img/a.img:0" }, "NTFS | a.img @ 0x0 | Capacity unknown"],
    [{ ...image, id: "/img/b.img", mount_point: "b.img @ 0x0", uid: "image:/img/b.img:0" }, "NTFS | b.img @ 0x0 | Capacity unknown"],
    [{ origin: "partition", label: "Unmounted partition", mount_point: "sdb @ 0x100000", uid: "partition:/dev/sdb:1048576" }, "NTFS | sdb @ 0x100000 | Capacity unknown"],
    // The name already is the mount point, or the entry is a mounted volume: the line stays file system and capacity.
    [{ origin: "lost", label: null, mount_point: "sdb @ 0x0", uid: "lost:/dev/sdb:0" }, "NTFS | Capacity unknown"],
    [{ label: "DATA", mount_point: "/media/data" }, "NTFS | Capacity unknown"],
  ];
  for (const [entry, line] of cases) assert.equal(sub(tile(entry)), line, entry.mount_point);
  assert.match(tile(cases[0][0]), /<span class="dmount" title="a.img @ 0x0">/);
  assert.match(tile({ ...image, mount_point: "<b>", uid: "image:/x:0" }), /class="dmount" title="&lt;b&gt;">&lt;b&gt;</);
});

test("tiles escape every value from the back end", () => {
  const hostile = '<img src=x onerror="alert(1)">';
  const html = drives.driveTileHtml(
    { id: hostile, label: hostile, mount_point: "/", fs_type: hostile, reason: hostile, is_read_only_scan_supported: false },
    { selectedKey: null, locked: false },
  );
  assert.doesNotMatch(html, /<img/);
  assert.match(html, /&lt;img src=x onerror=&quot;alert\(1\)&quot;&gt;/);
  assert.match(html, / disabled>/);
});

test("a reply replaces the loaded entries, keeps prepared ones and the baseline", () => {
  state.volumes = [loaded("/dev/old", "/old"), { ...part("/dev/sdb", 4096), origin: "partition", uid: "partition:/dev/sdb:4096" }];
  state.selectedVolumeId = "/dev/old";
  const lost = applyLoadedVolumes([loaded("/dev/sda1", "/"), loaded("/dev/sdc1", "/media/a,b", { is_read_only_scan_supported: false })]);
  assert.equal(lost, true);
  assert.deepEqual(state.volumes.map(volumeKey), ["/dev/sda1", "/dev/sdc1", "partition:/dev/sdb:4096"]);
  assert.equal(state.selectedVolumeId, "/dev/sda1", "a scannable loaded volume wins");
  assert.equal(volumeWatch.letters, "/\n/media/a,b");
  assert.equal(applyLoadedVolumes([loaded("/dev/sda1", "/")]), false, "the selection stays");
});

test("selection repair: first scannable entry, or none", () => {
  state.volumes = [loaded("/dev/a", "/a", { is_read_only_scan_supported: false }), { ...part("/dev/sdb", 0), origin: "lost", uid: "lost:/dev/sdb:0" }];
  assert.equal(ensureVolumeSelection(), false, "nothing was selected before");
  assert.equal(state.selectedVolumeId, "lost:/dev/sdb:0");
  state.volumes = [loaded("/dev/a", "/a", { is_read_only_scan_supported: false })];
  assert.equal(ensureVolumeSelection(), true);
  assert.equal(state.selectedVolumeId, null);
  state.volumes = [];
  assert.equal(applyLoadedVolumes([]), false);
  assert.equal(volumeWatch.letters, "");
});

test("pruning removes only block-device partitions whose disk left", () => {
  state.volumes = [
    loaded("/dev/sdb1", "/media/usb"),
    { ...part("/dev/sdb", 0), origin: "partition", uid: "partition:/dev/sdb:0" },
    { ...part("/dev/sdc", 0), origin: "lost", uid: "lost:/dev/sdc:0" },
    { ...part("/dev/SDC", 0), origin: "lost", uid: "lost:/dev/SDC:0" },
    { ...part("/home/u/disk.img", 0), origin: "image", uid: "image:/home/u/disk.img:0" },
  ];
  assert.equal(pruneDetachedPartitions(null), 0);
  assert.equal(state.volumes.length, 5);
  assert.equal(pruneDetachedPartitions(["/dev/sdc"]), 2, "ids are compared exactly");
  assert.deepEqual(state.volumes.map(volumeKey), ["/dev/sdb1", "lost:/dev/sdc:0", "image:/home/u/disk.img:0"]);
  assert.equal(pruneDetachedPartitions([]), 1);
  assert.deepEqual(state.volumes.map(volumeKey), ["/dev/sdb1", "image:/home/u/disk.img:0"]);
});

test("adding refreshes in place, appends new entries and selects the first scannable", () => {
  state.volumes = [loaded("/dev/sda1", "/")];
  state.selectedVolumeId = "/dev/sda1";
  assert.equal(addPreparedVolumes([part("/dev/sdb", 4096, { label: "one" })], "partition"), 1);
  assert.equal(addPreparedVolumes([part("/dev/sdb", 8192, { is_read_only_scan_supported: false })], "partition"), 1);
  assert.equal(state.selectedVolumeId, "partition:/dev/sdb:4096", "an unscannable entry is not selected");
  assert.equal(addPreparedVolumes([part("/dev/sdb", 0, { source: "x" }), part("/dev/sdb", 4096, { label: "two" })], "partition"), 1);
  assert.deepEqual(state.volumes.map(volumeKey), ["/dev/sda1", "partition:/dev/sdb:4096", "partition:/dev/sdb:8192", "partition:/dev/sdb:0"]);
  assert.equal(state.volumes[1].label, "two");
  assert.equal(state.volumes[1].origin, "partition");
  assert.equal(state.selectedVolumeId, "partition:/dev/sdb:0");
  assert.equal(addPreparedVolumes([part("/dev/sdb", 4096)], "lost"), 1, "another origin is another entry");
});

test("removing: only prepared entries, never while busy or scanning", () => {
  state.volumes = [loaded("/dev/sda1", "/")];
  addPreparedVolumes([part("/dev/sdb", 4096)], "partition");
  const key = "partition:/dev/sdb:4096";
  removePreparedVolume("/dev/sda1");
  state.busy = true;
  removePreparedVolume(key);
  state.busy = false;
  state.scanning = true;
  removePreparedVolume(key);
  state.scanning = false;
  removePreparedVolume("nothing");
  assert.deepEqual(state.volumes.map(volumeKey), ["/dev/sda1", key]);
  assert.equal(state.selectedVolumeId, key);
  removePreparedVolume(key);
  assert.deepEqual(state.volumes.map(volumeKey), ["/dev/sda1"]);
  assert.equal(state.selectedVolumeId, "/dev/sda1");
});

test("the Add tile's and the drive tiles' menus, and when they are disabled", () => {
  const labels = (entries) => entries.map((e) => [e.label, e.disabled, e.icon]);
  state.busy = false;
  state.scanning = false;
  assert.deepEqual(labels(dialogs.addMenuEntries()), [
    ["Add a partition from a physical disk", false, "d-partition"],
    ["Add from a disk image file", false, "d-layers"],
  ]);
  state.scanning = true;
  assert.ok(dialogs.addMenuEntries().every((e) => e.disabled));
  state.scanning = false;

  state.volumes = [
    { id: "/dev/sda1", is_read_only_scan_supported: true },
    { id: "/dev/sdb1", is_read_only_scan_supported: false },
    { id: "/img", uid: "image:/img:0", origin: "image", is_read_only_scan_supported: true },
  ];
  const { volumeMenuEntries } = drives;
  assert.deepEqual(labels(volumeMenuEntries("/dev/sda1")), [["Scan This Partition", false, "d-search"]]);
  assert.deepEqual(labels(volumeMenuEntries("/dev/sdb1")), [["Scan This Partition", true, "d-search"]]);
  assert.deepEqual(labels(volumeMenuEntries("gone")), [["Scan This Partition", true, "d-search"]]);
  assert.deepEqual(labels(volumeMenuEntries("image:/img:0")), [
    ["Scan This Partition", false, "d-search"],
    ["Remove from list", false, "d-plus rot-45"],
  ]);
  state.busy = true;
  assert.ok(volumeMenuEntries("image:/img:0").every((e) => e.disabled));
  state.busy = false;
  state.volumes = [];
});
