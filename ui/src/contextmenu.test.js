import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

globalThis.document = {
  getElementById: () => null,
  createElement: () => ({ innerHTML: "", getElementsByTagName: () => [] }),
};

const { contextMenuEntries, measuredPlacement, provisionalPlacement } = await import("./contextmenu.js");
const { state } = await import("./state.js");

beforeEach(() => {
  state.busy = false;
  state.scanning = false;
  state.scanId = "scan-1";
  state.selectedFileIds = new Set();
  state.volumes = [];
});

test("placement: 8 px from every edge, from the wanted point both times", () => {
  const cases = [
    // [x, y, width, height, view width, view height] -> measured left, top
    ["10 px from the bottom right corner ends 8 px inside", [1020, 670, 180, 40, 1030, 680], { left: 842, top: 632 }],
    ["room enough: the wanted point", [300, 200, 180, 40, 1030, 680], { left: 300, top: 200 }],
    ["near the top left corner", [2, 3, 180, 40, 1030, 680], { left: 8, top: 8 }],
    ["a window narrower than the menu", [50, 50, 180, 40, 150, 680], { left: 8, top: 50 }],
  ];
  for (const [name, [x, y, w, h, vw, vh], expected] of cases) {
    const placed = measuredPlacement(x, y, w, h, vw, vh);
    assert.deepEqual(placed, expected, name);
    if (name.startsWith("10 px")) {
      assert.equal(vw - (placed.left + w), 8);
      assert.equal(vh - (placed.top + h), 8);
    }
  }
  assert.deepEqual(provisionalPlacement(1020, 670, 1030, 680), { left: 830, top: 628 });
  assert.deepEqual(provisionalPlacement(1, 1, 1030, 680), { left: 8, top: 8 });
});

test("entries of the three kinds and when they are disabled", () => {
  const labels = (menu) => contextMenuEntries(menu).map((e) => [e.label, e.disabled, e.icon]);
  assert.deepEqual(labels({ kind: "file" }), [["Recover Selected Files", true, "d-restore"]]);
  state.selectedFileIds = new Set(["a", "b", "c", "d", "e"]);
  assert.deepEqual(labels({ kind: "file" }), [["Recover Selected Files (5)", false, "d-restore"]]);
  state.scanning = true;
  assert.equal(contextMenuEntries({ kind: "file" })[0].disabled, false, "a running scan does not matter");
  state.busy = true;
  assert.equal(contextMenuEntries({ kind: "file" })[0].disabled, true);
  state.busy = false;
  state.scanId = null;
  assert.equal(contextMenuEntries({ kind: "file" })[0].disabled, true);

  state.scanning = false;
  assert.deepEqual(labels({ kind: "add" }), [
    ["Add a partition from a physical disk", false, "d-partition"],
    ["Add from a disk image file", false, "d-layers"],
  ]);
  state.scanning = true;
  assert.ok(contextMenuEntries({ kind: "add" }).every((e) => e.disabled));
  state.scanning = false;

  state.volumes = [
    { id: "/dev/sda1", is_read_only_scan_supported: true },
    { id: "/dev/sdb1", is_read_only_scan_supported: false },
    { id: "/img", uid: "image:/img:0", origin: "image", is_read_only_scan_supported: true },
  ];
  assert.deepEqual(labels({ kind: "volume", volumeId: "/dev/sda1" }), [["Scan This Partition", false, "d-search"]]);
  assert.deepEqual(labels({ kind: "volume", volumeId: "/dev/sdb1" }), [["Scan This Partition", true, "d-search"]]);
  assert.deepEqual(labels({ kind: "volume", volumeId: "gone" }), [["Scan This Partition", true, "d-search"]]);
  assert.deepEqual(labels({ kind: "volume", volumeId: "image:/img:0" }), [
    ["Scan This Partition", false, "d-search"],
    ["Remove from list", false, "d-plus rot-45"],
  ]);
  state.busy = true;
  assert.ok(contextMenuEntries({ kind: "volume", volumeId: "image:/img:0" }).every((e) => e.disabled));
});
