import { test } from "node:test";
import assert from "node:assert/strict";

import { state } from "./state.js";
import { loadedSessionVolume, selectedVolumeTelemetry } from "./volumes.js";

test("volume fields describe the selected entry, with its size in whole GiB", () => {
  const GiB = 1024 ** 3;
  const entry = (id, total, extra = {}) => ({
    id,
    fs_type: "ext4",
    media_kind: "Ssd",
    is_system: false,
    is_read_only_scan_supported: true,
    total_bytes: total,
    ...extra,
  });
  state.volumes = [
    entry("/dev/sda1", 1.5 * GiB),
    entry("/dev/sdb1", 1.49 * GiB, { fs_type: "vfat", is_system: true }),
    entry("/dev/sdc1", null, { uid: "partition:/dev/sdc:1048576", media_kind: "Hdd" }),
  ];
  const cases = [
    ["/dev/sda1", { fsType: "ext4", mediaKind: "Ssd", isSystem: false, supported: true, totalGb: 2 }],
    ["/dev/sdb1", { fsType: "vfat", mediaKind: "Ssd", isSystem: true, supported: true, totalGb: 1 }],
    ["partition:/dev/sdc:1048576", { fsType: "ext4", mediaKind: "Hdd", isSystem: false, supported: true, totalGb: null }],
    ["/dev/sdc1", {}],
    [null, {}],
  ];
  for (const [selected, expected] of cases) {
    state.selectedVolumeId = selected;
    assert.deepEqual(selectedVolumeTelemetry(), expected, String(selected));
  }
  state.volumes = [];
  state.selectedVolumeId = null;
});

test("the loaded session names the result view's volume until another scan is current", () => {
  state.loadedSession = { scanId: "scan-1", label: "RecoveryLab", mountPoint: "/media/usb", fsType: "NTFS" };
  state.scanId = "scan-1";
  assert.deepEqual(loadedSessionVolume(), { id: "scan-1", label: "RecoveryLab", mount_point: "/media/usb", fs_type: "NTFS" });
  state.scanId = "scan-2";
  assert.equal(loadedSessionVolume(), null);
  state.loadedSession = null;
  state.scanId = "scan-1";
  assert.equal(loadedSessionVolume(), null);
  state.scanId = null;
});
