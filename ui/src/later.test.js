import { test } from "node:test";
import assert from "node:assert/strict";

// Each case gets a fresh copy of the module: its registry and its one load are per page.
let copies = 0;
const fresh = () => import(`./later.js?copy=${copies++}`);

test("calls made before the later areas are in wait for them and run in the order they were made", async () => {
  const { later, loadLaterAreas } = await fresh();
  const seen = [];
  let releaseA;
  const a = later(() => new Promise((resolve) => (releaseA = () => resolve({ f: (x) => (seen.push(`a${x}`), x * 2) }))));
  const b = later(async () => ({ g: (x) => seen.push(`b${x}`) }));
  const first = a.f(1);
  b.g(2);
  a.f(3);
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.deepEqual(seen, [], "nothing runs before the load starts");
  const all = loadLaterAreas();
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.deepEqual(seen, [], "nothing runs while one area is still loading");
  releaseA();
  await all;
  assert.equal(await first, 2);
  assert.deepEqual(seen, ["a1", "b2", "a3"]);
  assert.equal(loadLaterAreas(), all, "one load only");
});

test("once the areas are in, a call is a plain call: same turn, the function's own result and errors", async () => {
  const { later, loadLaterAreas } = await fresh();
  const m = later(async () => ({
    f: (x) => x + 1,
    boom: () => {
      throw new Error("boom");
    },
  }));
  await loadLaterAreas();
  assert.equal(m.f(1), 2);
  assert.throws(() => m.boom(), /boom/);
});

test("an area that fails to load fails the load and every call that waits for it", async () => {
  const { later, loadLaterAreas } = await fresh();
  const m = later(() => Promise.reject(new Error("no such module")));
  const waiting = m.f();
  await assert.rejects(loadLaterAreas(), /no such module/);
  await assert.rejects(waiting, /no such module/);
});

test("a call that waits gets its event as it was at the call, not as it is after the dispatch", async () => {
  const { later, loadLaterAreas } = await fresh();
  const seen = [];
  const m = later(async () => ({ open: (event, extra) => seen.push([event.type, event.currentTarget, event.target, extra]) }));
  const tile = new EventTarget();
  tile.addEventListener("click", (event) => m.open(event, 7));
  tile.dispatchEvent(new Event("click"));
  await loadLaterAreas();
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(seen, [["click", tile, tile, 7]]);
});

test("a right click that waits never gets the browser's menu; other events keep their default", async () => {
  const { later, loadLaterAreas } = await fresh();
  const m = later(async () => ({ menu: () => {} }));
  const page = new EventTarget();
  page.addEventListener("contextmenu", (event) => m.menu(event));
  page.addEventListener("click", (event) => m.menu(event));
  const right = new Event("contextmenu", { cancelable: true });
  const left = new Event("click", { cancelable: true });
  page.dispatchEvent(right);
  page.dispatchEvent(left);
  assert.equal(right.defaultPrevented, true);
  assert.equal(left.defaultPrevented, false);
  await loadLaterAreas();
});

test("a stop on a waiting call's event drops the calls its dispatch made further along its path", async () => {
  const { later, loadLaterAreas } = await fresh();
  const seen = [];
  const m = later(async () => ({
    open: (event) => {
      event.stopPropagation();
      seen.push("open");
    },
    alsoHere: () => seen.push("same node"),
    close: () => seen.push("close"),
  }));
  // Node has no bubbling: the document's listener is stood for by the same event at another node.
  const tile = new EventTarget();
  const click = new Event("click");
  tile.addEventListener("click", (event) => {
    m.open(event);
    m.alsoHere(event);
  });
  tile.dispatchEvent(click);
  m.close(click);
  await loadLaterAreas();
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(seen, ["open", "same node"]);
});
