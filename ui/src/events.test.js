import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";

// Each case gets a fresh copy of the module: its handlers and its one load are per page.
let copies = 0;
const fresh = () => import(`./events.js?copy=${copies++}`);

test("calls made before the areas are in wait for them and run in the order they were made", async () => {
  const { emit, on, openAreas, whenAreasIn } = await fresh();
  const seen = [];
  let release;
  const first = emit("a", 1);
  whenAreasIn((x) => seen.push(`b${x}`), 2);
  emit("a", 3);
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.deepEqual(seen, [], "nothing runs before the load starts");
  const all = openAreas(
    () =>
      new Promise((resolve) => {
        release = () => {
          on("a", (x) => (seen.push(`a${x}`), x * 2));
          resolve();
        };
      }),
  );
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.deepEqual(seen, [], "nothing runs while the areas are still loading");
  release();
  await all;
  assert.equal(await first, 2);
  assert.deepEqual(seen, ["a1", "b2", "a3"]);
  assert.equal(openAreas(async () => seen.push("again")), all, "one load only");
  await all;
  assert.deepEqual(seen, ["a1", "b2", "a3"]);
});

test("once the areas are in, an emit is a plain call: same turn, every handler in order, the last one's result and errors", async () => {
  const { emit, on, openAreas, whenAreasIn } = await fresh();
  const seen = [];
  await openAreas(async () => {
    on("f", (x) => (seen.push("first"), x));
    on("f", (x) => (seen.push("second"), x + 1));
    on("boom", () => {
      throw new Error("boom");
    });
  });
  assert.equal(emit("f", 1), 2);
  assert.deepEqual(seen, ["first", "second"]);
  assert.equal(emit("nobody"), undefined);
  assert.throws(() => emit("boom"), /boom/);
  assert.equal(whenAreasIn((x) => x * 3, 2), 6);
});

test("areas that fail to load fail the load and every call that waits for them", async () => {
  const { emit, openAreas } = await fresh();
  const waiting = emit("f");
  await assert.rejects(openAreas(() => Promise.reject(new Error("no such module"))), /no such module/);
  await assert.rejects(waiting, /no such module/);
});

test("a call that waits gets its event as it was at the call, not as it is after the dispatch", async () => {
  const { emit, on, openAreas } = await fresh();
  const seen = [];
  const tile = new EventTarget();
  tile.addEventListener("click", (event) => emit("open", event, 7));
  tile.dispatchEvent(new Event("click"));
  await openAreas(async () => on("open", (event, extra) => seen.push([event.type, event.currentTarget, event.target, extra])));
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(seen, [["click", tile, tile, 7]]);
});

test("a right click that waits never gets the browser's menu; other events keep their default", async () => {
  const { emit, on, openAreas } = await fresh();
  const page = new EventTarget();
  page.addEventListener("contextmenu", (event) => emit("menu", event));
  page.addEventListener("click", (event) => emit("menu", event));
  const right = new Event("contextmenu", { cancelable: true });
  const left = new Event("click", { cancelable: true });
  page.dispatchEvent(right);
  page.dispatchEvent(left);
  assert.equal(right.defaultPrevented, true);
  assert.equal(left.defaultPrevented, false);
  await openAreas(async () => on("menu", () => {}));
});

test("a stop on a waiting call's event drops the calls its dispatch made further along its path", async () => {
  const { emit, on, openAreas } = await fresh();
  const seen = [];
  // Node has no bubbling: the document's listener is stood for by the same event at another node.
  const tile = new EventTarget();
  const click = new Event("click");
  tile.addEventListener("click", (event) => {
    emit("open", event);
    emit("also-here", event);
  });
  tile.dispatchEvent(click);
  emit("close", click);
  await openAreas(async () => {
    on("open", (event) => {
      event.stopPropagation();
      seen.push("open");
    });
    on("also-here", () => seen.push("same node"));
    on("close", () => seen.push("close"));
  });
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(seen, ["open", "same node"]);
});

test("every name the page's areas emit has a handler", () => {
  const dir = new URL(".", import.meta.url);
  const sources = readdirSync(dir)
    .filter((name) => name.endsWith(".js") && !name.endsWith(".test.js"))
    .map((name) => [name, readFileSync(new URL(name, dir), "utf8")]);
  const handled = new Set(sources.flatMap(([, text]) => [...text.matchAll(/\bon\("([a-z-]+)"/g)].map((m) => m[1])));
  const unanswered = sources.flatMap(([name, text]) =>
    [...text.matchAll(/\bemit\("([a-z-]+)"/g)].map((m) => m[1]).filter((event) => !handled.has(event)).map((event) => `${name}: ${event}`),
  );
  assert.deepEqual(unanswered, []);
});
