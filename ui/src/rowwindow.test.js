import { test } from "node:test";
import assert from "node:assert/strict";

import { numberedRow, rowTops, wantedRows, windowHolds, windowRange } from "./rowwindow.js";

const heights = { line: 41, group: 30, message: 90 };
const kinds = (list) => (i) => list[i];

test("rows are placed by the height of their kind", () => {
  const tops = (list) => Array.from(rowTops(list.length, kinds(list), heights));
  assert.deepEqual(tops([]), [0]);
  assert.deepEqual(tops(["group", "line", "line", "group", "line"]), [0, 30, 71, 112, 142, 183]);
  assert.deepEqual(tops(["message"]), [0, 90]);
});

test("the rows drawn: those in view and a margin, within the list", () => {
  // A result page: 800 file rows under one group row, 30 px, then 41 px each.
  const page = rowTops(801, (i) => (i === 0 ? "group" : "line"), heights);
  // A long uniform list: 100,000 rows of 33 px.
  const log = rowTops(100000, () => "line", { line: 33 });
  const short = rowTops(5, () => "line", { line: 33 });
  const cases = [
    // [what, tops, top, height, margin, first, last]
    ["the top", page, 0, 410, 5, 0, 16],
    ["no margin", page, 0, 410, 0, 0, 11],
    ["a row cut at the top is drawn", page, 30 + 41 * 100 + 20, 410, 0, 101, 112],
    ["the middle with a margin", page, 30 + 41 * 400, 410, 24, 377, 435],
    ["the end", page, page[801] - 410, 410, 24, 767, 801],
    ["past the end (the list shrank): still its last rows", page, 1e9, 410, 24, 776, 801],
    ["a view taller than the list", page, 0, 1e6, 24, 0, 801],
    ["no height yet: one row", page, 0, 0, 0, 0, 1],
    ["overscroll above the top", log, -120, 330, 40, 0, 50],
    ["fewer rows than fit, scrolled anyway", short, 500, 330, 40, 0, 5],
    ["100,000 rows, at the end", log, 100000 * 33 - 860, 860, 40, 99933, 100000],
  ];
  for (const [what, tops, top, height, margin, first, last] of cases) {
    assert.deepEqual(windowRange(tops, top, height, margin), { first, last }, what);
  }
  assert.deepEqual(windowRange(new Float64Array(1), 0, 400, 24), { first: 0, last: 0 }, "an empty body");
});

test("a window is drawn again once less than half its margin is left on a side with rows", () => {
  const page = rowTops(801, (i) => (i === 0 ? "group" : "line"), heights);
  const drawn = windowRange(page, 30 + 41 * 400, 410, 24);
  assert.equal(windowHolds(drawn, page, 30 + 41 * 405, 410, 24), true);
  assert.equal(windowHolds(drawn, page, 30 + 41 * 420, 410, 24), false);
  assert.equal(windowHolds(drawn, page, 30 + 41 * 380, 410, 24), false);
  // At the ends there is nothing more to draw on that side; any window holds where it was drawn.
  assert.equal(windowHolds(windowRange(page, 0, 410, 24), page, 0, 410, 24), true);
  for (let top = 0; top <= page[801]; top += 97) {
    assert.equal(windowHolds(windowRange(page, top, 410, 24), page, top, 410, 24), true, `top ${top}`);
  }
});

test("the row holding the focus is drawn wherever the window is", () => {
  const cases = [
    // [what, first, last, focused, rows]
    ["no focus", 3, 6, -1, [3, 4, 5]],
    ["focus inside the window", 3, 6, 4, [3, 4, 5]],
    ["focus above the window", 3, 6, 0, [0, 3, 4, 5]],
    ["focus below the window", 3, 6, 9, [3, 4, 5, 9]],
    ["focus on the row just past it", 3, 6, 6, [3, 4, 5, 6]],
  ];
  for (const [what, first, last, focused, rows] of cases) assert.deepEqual(wantedRows(first, last, focused), rows, what);
});

test("a drawn row carries its number in the whole table; the head row is 1", () => {
  assert.equal(numberedRow('<tr class="recovered-row"><td></td></tr>', 0), '<tr aria-rowindex="2" class="recovered-row"><td></td></tr>');
  assert.equal(numberedRow("<tr><td></td></tr>", 99999), '<tr aria-rowindex="100001"><td></td></tr>');
});
