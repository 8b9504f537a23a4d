// Ending the program from the page while a command of its own is still on its way.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";

import { frameReady, pageTest } from "./harness.js";

// The command is held in the browser until the program has ended, so it is in flight at the end
// however fast the host is: the page must abandon it rather than let the browser report it failed.
pageTest("a command in flight when the close button ends the program logs no error", { mode: "REAL" }, async ({ page, host }) => {
  await frameReady(page);
  let held = null;
  let hold;
  const reached = new Promise((resolve) => (hold = resolve));
  await page.route("**/invoke/list_local_drive_letters", (route) => {
    held = route;
    hold();
  });
  await page.evaluate(async () => {
    const { invokeCommand } = await import("/src/backend.js");
    window.__inFlight = "pending";
    invokeCommand("list_local_drive_letters").then(
      () => (window.__inFlight = "answered"),
      (error) => (window.__inFlight = `failed: ${error}`),
    );
  });
  await reached;
  await page.click("#win-close");
  await page.waitForSelector("#program-stopped");
  const ended = await Promise.race([host.exited, sleep(15000).then(() => null)]);
  assert.deepEqual(ended, { code: 0, signal: null }, "the program ended by itself");
  // Sent on now, it finds the port closed: only a request the page still waits for is reported.
  await held.continue().catch(() => {});
  await sleep(500);
  assert.equal(await page.evaluate(() => window.__inFlight), "pending", "no failure reaches the page's reader");
});
