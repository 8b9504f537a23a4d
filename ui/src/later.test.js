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
