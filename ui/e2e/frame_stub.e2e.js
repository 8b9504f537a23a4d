// The frame inside a host: drag regions and window buttons ask the host, and commands go through
// the host's bridge (answered here by a stub).
import assert from "node:assert/strict";

import { bareSpot, frameReady, gate, invokeInPage, pageTest } from "./harness.js";

const ops = (stub) => stub.shellCalls.map((c) => c.op).filter((op) => op !== "ready");

// Presses the element's bare background; a page without a style sheet may leave none, and the
// press then goes to the element itself.
async function pressBare(page, selector, clicks) {
  const spot = await bareSpot(page, selector);
  if (spot) {
    // A double press is one press of detail 1, then one of detail 2, as a person makes it.
    await page.mouse.click(spot.x, spot.y, { clickCount: clicks });
    return;
  }
  for (let detail = 1; detail <= clicks; detail++) await page.dispatchEvent(selector, "mousedown", { button: 0, detail });
}

async function waitForOps(page, stub, count) {
  for (let i = 0; i < 500 && ops(stub).length < count; i++) await page.waitForTimeout(20);
}

pageTest("a press on a drag region moves the window, a double press toggles maximised", { mode: "STUB" }, async ({ page, stub }) => {
  await frameReady(page);
  assert.deepEqual(await page.evaluate(() => window.__bcxHost), { kind: "http", nativeDialogs: false, serviceApiBase: "" });

  await pressBare(page, ".titlebar", 1);
  await waitForOps(page, stub, 1);
  assert.deepEqual(ops(stub), ["start_dragging"]);

  stub.shellCalls.length = 0;
  await pressBare(page, ".titlebar", 2);
  await waitForOps(page, stub, 2);
  assert.deepEqual(ops(stub), ["start_dragging", "toggle_maximize"]);

  stub.shellCalls.length = 0;
  await pressBare(page, ".rail", 1);
  await waitForOps(page, stub, 1);
  assert.deepEqual(ops(stub), ["start_dragging"]);
});

pageTest("presses on content, controls or with another button never move the window", { mode: "STUB" }, async ({ page, stub }) => {
  await frameReady(page);
  await page.click(".hero h1");
  await page.dblclick(".hero h1");
  await page.click(".hero-art", { position: { x: 30, y: 40 } });
  await page.click("#rail-recovered");
  await page.click("#rail-home");
  const spot = await bareSpot(page, ".titlebar");
  if (spot) await page.mouse.click(spot.x, spot.y, { button: "right" });
  else await page.dispatchEvent(".titlebar", "mousedown", { button: 2, detail: 1 });
  await page.waitForTimeout(200);
  assert.deepEqual(ops(stub), []);
});

pageTest("the three window buttons send their operations", { mode: "STUB" }, async ({ page, stub }) => {
  await frameReady(page);
  for (const id of ["win-min", "win-max", "win-close"]) await page.click(`#${id}`);
  await waitForOps(page, stub, 3);
  assert.deepEqual(ops(stub), ["minimize", "toggle_maximize", "close"]);
  assert.ok(stub.shellCalls.some((c) => c.op === "ready"), "the page said it is ready for events");
});

// The first progress reply waits until the second has been answered: out of order however slow the machine.
const secondProgress = gate();
pageTest(
  "commands go through the bridge: replies, error texts and replies out of order",
  {
    mode: "STUB",
    stub: {
      list_recovery_volumes: [{ id: "/dev/sdb1" }],
      get_scan_progress: async (args, n) => {
        if (n === 0) await secondProgress.opened;
        else secondProgress.open();
        return { reply: { scan_id: args.scanId, n }, delay: n === 0 ? 200 : 0 };
      },
      load_session: { error: "Session not found: x", delay: 50 },
    },
  },
  async ({ page, stub }) => {
    await frameReady(page);
    assert.deepEqual(await invokeInPage(page, "list_recovery_volumes"), { ok: true, value: [{ id: "/dev/sdb1" }] });
    assert.deepEqual(await invokeInPage(page, "load_session", { sessionId: "x" }), {
      ok: false,
      error: "Session not found: x",
      type: "string",
    });
    assert.deepEqual(await invokeInPage(page, "nope"), { ok: false, error: "Command nope not found", type: "string" });
    const order = await page.evaluate(async () => {
      const { invokeCommand } = await import("/src/backend.js");
      const seen = [];
      await Promise.all([
        invokeCommand("get_scan_progress", { scanId: "a" }).then((r) => seen.push(r.n)),
        invokeCommand("get_scan_progress", { scanId: "b" }).then((r) => seen.push(r.n)),
      ]);
      return seen;
    });
    assert.deepEqual(order, [1, 0]);
    // The page's own drive watch polls in the background; only this test's calls are compared.
    const sent = new Set(["list_recovery_volumes", "load_session", "nope", "get_scan_progress"]);
    const names = stub.calls.map((c) => c.name).filter((name) => sent.has(name));
    assert.deepEqual(names.slice(-5), ["list_recovery_volumes", "load_session", "nope", "get_scan_progress", "get_scan_progress"]);
    assert.deepEqual(stub.calls.find((c) => c.name === "load_session").args, { sessionId: "x" });
  },
);
