import { test } from "node:test";
import assert from "node:assert/strict";

globalThis.document = {
  getElementById: () => null,
  createElement: () => ({ innerHTML: "", getElementsByTagName: () => [] }),
};

const { measuredPlacement, provisionalPlacement } = await import("./contextmenu.js");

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
