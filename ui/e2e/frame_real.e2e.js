// The page on the real host, as the user runs it.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";

import { driveListDrawn, frameReady, invokeInPage, pageTest } from "./harness.js";

pageTest("the real host's page runs in shell mode and reaches the back end", { mode: "REAL", fixtures: ["page/page-fat32.img"] }, async ({ page, fixtures }) => {
  await frameReady(page);
  assert.deepEqual(await page.evaluate(() => window.__bcxHost), { kind: "http", nativeDialogs: false, serviceApiBase: "" });
  assert.deepEqual(await invokeInPage(page, "foo"), { ok: false, error: "Command foo not found", type: "string" });

  const volumes = await invokeInPage(page, "list_recovery_volumes");
  assert.equal(volumes.ok, true);
  assert.ok(Array.isArray(volumes.value));

  const [image] = fixtures;
  const opened = await invokeInPage(page, "open_disk_image", { path: image });
  assert.equal(opened.ok, true, opened.error);
  assert.equal(opened.value.format, "Disk image");
  assert.equal(opened.value.name, "page-fat32.img");
  const partitions = await invokeInPage(page, "list_image_partitions", { path: image });
  assert.equal(partitions.ok, true, partitions.error);
  assert.deepEqual(
    partitions.value.map((p) => [p.source, p.fs_type, p.read_offset]),
    [["WholeVolume", "FAT32", 0]],
  );
});

pageTest("the page's files arrive without a console error", { mode: "REAL" }, async ({ page, origin }) => {
  await frameReady(page);
  const title = await page.title();
  assert.equal(title, "Brindlecrest");
  assert.equal(await page.evaluate(() => document.body.children.length), 1);
  assert.equal(new URL(page.url()).origin, origin);
});

// In a browser tab the frame's "×" ends the program, not the tab: the page says so in its place,
// and neither the drive watch nor the event stream knocks on the closed port afterwards.
pageTest("the frame's close button ends the program and the page says so, then asks nothing more", { mode: "REAL" }, async ({ page, host }) => {
  await driveListDrawn(page);
  await page.click("#win-close");
  await page.waitForSelector("#program-stopped");
  assert.equal(await page.textContent("#program-stopped"), "Brindlecrest has stopped. You can close this tab.");
  assert.equal(await page.isVisible("#program-stopped"), true);
  assert.equal(await page.isVisible("#app"), false, "the page's own views are gone");
  const ended = await Promise.race([host.exited, sleep(15000).then(() => null)]);
  assert.deepEqual(ended, { code: 0, signal: null }, "the program ended by itself");
  const requests = [];
  page.on("request", (request) => requests.push(request.url()));
  // Longer than the drive watch's period and the event stream's retry.
  await sleep(4000);
  assert.deepEqual(requests, []);
});
