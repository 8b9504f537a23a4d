// The drawn window of a table body (ui/src/rowwindow.js) in a real page: new lists shown into it and
// the view scrolled with the wheel, as the result table and the Recovered page use it. After every
// step the body is as tall as its whole list, the drawn rows carry their own numbers in order, and
// the focus stays on the row that held it.
import assert from "node:assert/strict";

import { frameReady, pageTest, until } from "./harness.js";

const MARGIN = 16;
const keys = (count, prefix = "r") => Array.from({ length: count }, (_, i) => `${prefix}${i}`);

// A table of its own over the page, with the result table's classes so the page's look applies.
async function setUp(page) {
  await frameReady(page);
  await page.evaluate(async (margin) => {
    const { createRowWindow } = await import("/src/rowwindow.js");
    const wrap = document.createElement("div");
    wrap.className = "table-wrap probe-wrap";
    Object.assign(wrap.style, { position: "fixed", left: "20px", top: "20px", width: "600px", height: "400px", overflow: "auto", zIndex: "1000", overflowAnchor: "none" });
    wrap.style.background = "var(--surface)";
    const table = document.createElement("table");
    table.innerHTML = "<thead><tr><th>Name</th><th>Text</th></tr></thead><tbody></tbody>";
    wrap.append(table);
    document.body.append(wrap);
    const body = table.tBodies[0];
    const win = createRowWindow({ spacerClass: "result-spacer", span: 2, margin, estimates: { line: 30 } });
    wrap.addEventListener("scroll", () => win.follow(body));
    const rowsOf = (list) => ({
      count: list.length,
      kind: () => "line",
      make: (i) => `<tr class="probe-row" data-key="${list[i]}"><td><button type="button">${list[i]}</button></td><td>${list[i]} text</td></tr>`,
      key: (i) => list[i],
    });
    globalThis.probe = {
      wrap,
      body,
      list: [],
      show(list) {
        this.list = list;
        win.show(body, rowsOf(list));
      },
    };
  }, MARGIN);
}

// What the body shows now: its height against that of its list, the drawn rows' numbers and keys,
// the row holding the focus and whether a row is under every point of the view the list reaches.
function look(page) {
  return page.evaluate(() => {
    const { wrap, body, list } = globalThis.probe;
    const rows = [...body.querySelectorAll("tr.probe-row")];
    const rowHeight = rows[0]?.getBoundingClientRect().height ?? 0;
    const active = document.activeElement;
    const view = wrap.getBoundingClientRect();
    const head = wrap.querySelector("thead th").getBoundingClientRect().bottom; // it may stay at the top
    const end = Math.min(view.bottom - 2, body.getBoundingClientRect().bottom - 1);
    const blank = [];
    for (let y = Math.max(view.top, head) + 1; y < end; y += 7) {
      if (!document.elementFromPoint(view.left + 40, y)?.closest("tr.probe-row")) blank.push(Math.round(y - view.top));
    }
    return {
      bodyHeight: body.getBoundingClientRect().height,
      listHeight: rowHeight * list.length,
      numbers: rows.map((row) => Number(row.getAttribute("aria-rowindex"))),
      misnamed: rows.filter((row) => row.dataset.key !== list[Number(row.getAttribute("aria-rowindex")) - 2]).map((row) => row.dataset.key),
      focused: body.contains(active) ? active.closest("tr").dataset.key : active === document.body ? null : `outside: ${active?.tagName}`,
      blank,
      drawnEnd: Math.max(0, ...rows.map((row) => Number(row.getAttribute("aria-rowindex")) - 1)),
      scrollTop: wrap.scrollTop,
    };
  });
}

async function settle(page) {
  let last = -1;
  await until("the view to come to rest", async () => {
    const now = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(globalThis.probe.wrap.scrollTop)))));
    const still = now === last;
    last = now;
    return still;
  });
}

const steps = {
  show: (page, list) => page.evaluate((l) => globalThis.probe.show(l), list),
  // The list cut to end where the drawn rows end.
  shrinkToDrawn: async (page) => {
    const { drawnEnd } = await look(page);
    await page.evaluate((end) => globalThis.probe.show(globalThis.probe.list.slice(0, end)), drawnEnd);
  },
  wheel: async (page, deltaY) => {
    await page.mouse.move(300, 250);
    await page.mouse.wheel(0, deltaY);
    await settle(page);
  },
  focus: (page, key) => page.click(`tr.probe-row[data-key="${key}"] button`),
};

// Each step: [what is done, its argument, the row that holds the focus after it (when checked)].
// `held`: the rows a window at the top holds.
const cases = (held) => [
  ["a list that grows past a window that held it whole", [["show", keys(held)], ["show", keys(held + 25)], ["wheel", 400]]],
  ["a list that shrinks to end where the drawn rows end", [["show", keys(400)], ["shrinkToDrawn"], ["wheel", 2000]]],
  ["a list that shrinks under a view scrolled far down", [["show", keys(400)], ["wheel", 6000], ["show", keys(30)], ["wheel", -200]]],
  [
    "rows coming in above the focused row",
    [
      ["show", keys(40)],
      ["focus", "r5", "r5"],
      ["show", [...keys(5, "n"), ...keys(40)], "r5"],
      ["wheel", 1200, "r5"],
      ["show", [...keys(9, "m"), ...keys(5, "n"), ...keys(40)], "r5"],
    ],
  ],
  [
    "the focused row gone from the list",
    [
      ["show", keys(60)],
      ["focus", "r5", "r5"],
      ["wheel", 1000, "r5"],
      ["show", keys(60).filter((k) => k !== "r5"), null],
      ["wheel", -3000, null],
    ],
  ],
];

pageTest("the drawn window: the body as tall as its list, rows in order, the focus kept", { mode: "SL" }, async ({ page }) => {
  await setUp(page);
  // Drawn twice: the first draw measures the rows, and the second places the window by that height.
  for (const list of [keys(400), [], keys(400)]) await steps.show(page, list);
  const { drawnEnd: held } = await look(page);
  for (const [what, sequence] of cases(held)) {
    await page.evaluate(() => {
      globalThis.probe.show([]);
      globalThis.probe.wrap.scrollTop = 0;
      document.activeElement?.blur();
    });
    for (const [name, arg, focus] of sequence) {
      await steps[name](page, arg);
      const seen = await look(page);
      const where = `${what}: after ${name} ${Array.isArray(arg) ? `(${arg.length} rows)` : arg ?? ""}`;
      assert.ok(seen.numbers.length > 0, `${where}: rows drawn`);
      assert.ok(Math.abs(seen.bodyHeight - seen.listHeight) <= 1, `${where}: body ${seen.bodyHeight} px for a list of ${seen.listHeight} px`);
      assert.deepEqual(seen.numbers, [...seen.numbers].sort((a, b) => a - b), `${where}: row numbers in order`);
      assert.equal(new Set(seen.numbers).size, seen.numbers.length, `${where}: each row drawn once`);
      assert.deepEqual(seen.misnamed, [], `${where}: each row carries its own number`);
      assert.deepEqual(seen.blank, [], `${where}: a row under every point of the view (scrolled ${seen.scrollTop})`);
      if (focus !== undefined) assert.equal(seen.focused, focus, `${where}: the row holding the focus`);
    }
  }
});
