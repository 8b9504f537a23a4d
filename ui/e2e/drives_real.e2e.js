// Disk images through the path prompt on the real host, and the disk list it answers.
import assert from "node:assert/strict";
import path from "node:path";

import { driveListDrawn, frameReady, pageTest, reviewShots } from "./harness.js";
import { Machine, isRoot } from "./loops.js";

// Opens an image through the rail button and the page's own path prompt.
async function openThroughPrompt(page, file) {
  await page.click("#open-image");
  await page.waitForSelector("#path-prompt-input");
  await page.fill("#path-prompt-input", file);
  await page.keyboard.press("Enter");
  await page.waitForSelector("#disk-partitions .disk-list");
}

async function partitionRows(page) {
  return page.$$eval("#disk-partitions .disk-item", (rows) =>
    rows.map((r) => [r.querySelector(".disk-name").textContent, r.querySelector(".disk-meta").textContent, r.disabled]),
  );
}

pageTest("the path prompt opens the page image; its whole volume becomes the selected tile", { mode: "REAL", fixtures: ["page/page-fat32.img"] }, async ({ page, fixtures }) => {
  const [image] = fixtures;
  await driveListDrawn(page);

  // Cancel answers like a cancelled native dialog: nothing opens.
  await page.click("#open-image");
  await page.waitForSelector("#path-prompt-input");
  const prompt = await page.evaluate(() => ({
    title: document.getElementById("app-dialog-title").textContent,
    message: document.getElementById("app-dialog-message").textContent,
    focused: document.activeElement.id,
    value: document.getElementById("path-prompt-input").value,
    buttons: [...document.querySelectorAll(".app-dialog-actions button")].map((b) => [b.dataset.dialogId, b.textContent, b.className]),
  }));
  assert.deepEqual(prompt, {
    title: "Select a disk image file",
    message: "Type the full path of the file.",
    focused: "path-prompt-input",
    value: "",
    buttons: [
      ["cancel", "Cancel", "btn"],
      ["ok", "OK", "btn primary"],
    ],
  });
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.dialogId), "cancel");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "path-prompt-input");
  await page.click('[data-dialog-id="cancel"]');
  assert.equal(await page.$$eval(".app-dialog-layer", (l) => l.length), 0);
  assert.equal(await page.getAttribute("#disk-modal", "aria-hidden"), "true");

  // A relative path keeps the prompt open.
  await page.click("#open-image");
  await page.fill("#path-prompt-input", "fixtures/page-fat32.img");
  await page.keyboard.press("Enter");
  assert.equal(await page.textContent("#path-prompt-input-error"), "Enter a full path that starts with /");
  assert.equal(await page.$$eval(".app-dialog-layer", (l) => l.length), 1);
  await page.fill("#path-prompt-input", image);
  await page.keyboard.press("Enter");
  await page.waitForSelector("#disk-partitions .disk-list");
  assert.equal(await page.textContent("#disk-title"), "Choose Partitions in the Disk Image");
  assert.match(await page.textContent("#disk-content > .disk-list .disk-meta"), /^Disk image · [\d.]+ [KMG]B · Read directly from the image file$/);
  const rows = await partitionRows(page);
  assert.equal(rows.length, 1);
  assert.match(rows[0][1], /^FAT32 · [\d.]+ [KMG]B · Whole-volume image \(no partition table\)$/);
  await page.click("#disk-partitions .disk-item");
  assert.equal(await page.textContent("#status"), "Partition from the image added — select it, then click Start Scan");
  const tile = await page.$eval(".drive.image", (t) => [t.getAttribute("data-volume-id"), t.className]);
  assert.deepEqual(tile, [`image:${image}:0`, "drive image on"]);
});

pageTest("a VHDX opens in image mode; closing the dialog releases it", { mode: "REAL", fixtures: ["partitions/small.vhdx"] }, async ({ page, fixtures }) => {
  const [image] = fixtures;
  const released = [];
  await page.route("**/invoke/release_disk_image", async (route) => {
    released.push(JSON.parse(route.request().postData() || "{}"));
    await route.continue();
  });
  await driveListDrawn(page);
  await openThroughPrompt(page, image);
  const meta = await page.textContent("#disk-content > .disk-list .disk-meta");
  assert.match(meta, /^VHDX · [\d.]+ MB · /);
  const rows = await partitionRows(page);
  assert.deepEqual(
    rows.map((r) => r[1].split(" · ")[2]),
    ["Lost partition, higher risk", "Lost partition, higher risk"],
  );
  // Nothing is attached to the system here, and the line says so.
  assert.match(meta, / · Opened read-only by the program's own reader; released when no longer used$/);
  await page.click("#disk-close");
  for (let i = 0; i < 50 && released.length === 0; i++) await page.waitForTimeout(20);
  assert.deepEqual(released, [{ path: image }]);

  // A tile that reads the image keeps it attached until the tile is removed.
  await openThroughPrompt(page, image);
  await page.click("#disk-partitions .disk-item >> nth=0");
  assert.equal(await page.textContent("#status"), "Lost partition added — select it, then click Start Scan");
  await page.waitForTimeout(300);
  assert.equal(released.length, 1);
  await page.hover(".drive.lost");
  await page.waitForFunction(() => getComputedStyle(document.querySelector(".drive.lost .drive-remove")).opacity === "1");
  // The button takes pointer events only while its tile is hovered; a redraw under a still mouse can
  // drop the hover before the press, so the press moves the mouse itself instead of waiting for it.
  await page.click(".drive.lost .drive-remove", { force: true });
  for (let i = 0; i < 50 && released.length === 1; i++) await page.waitForTimeout(20);
  assert.deepEqual(released, [{ path: image }, { path: image }]);
});

pageTest("the lost-volume image lists its swept partitions as lost", { mode: "REAL", fixtures: ["partitions/lost_volumes.img"] }, async ({ page, fixtures }) => {
  await driveListDrawn(page);
  await openThroughPrompt(page, fixtures[0]);
  const rows = await partitionRows(page);
  assert.deepEqual(
    rows.map((r) => r[1].split(" · ").at(-1)),
    ["Unmounted (no drive letter)", "Lost partition, higher risk", "Lost partition, higher risk", "Lost partition, higher risk", "Lost partition, higher risk"],
  );
  await page.click("#disk-partitions .disk-item >> nth=1");
  assert.equal(await page.textContent("#status"), "Lost partition added — select it, then click Start Scan");
  assert.deepEqual(await page.$eval(".drive.lost", (t) => [t.getAttribute("data-volume-id"), t.className]), [
    `lost:${fixtures[0]}:8388608`,
    "drive lost on",
  ]);
});

pageTest("two disk-list replies are byte-identical", { mode: "REAL" }, async ({ page }) => {
  await frameReady(page);
  const texts = await page.evaluate(async () => {
    const once = () => fetch("/invoke/list_physical_disks", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" }).then((r) => r.text());
    return [await once(), await once()];
  });
  assert.equal(texts[0], texts[1]);
  assert.ok(Array.isArray(JSON.parse(texts[0])));
});

// One bare FAT32 volume is listed alike whatever holds its bytes: a raw file, a dynamic VHD, a VHDX.
for (const fixture of ["partitions/bare_fat32.img", "partitions/bare_fat32.vhd", "partitions/bare_fat32.vhdx"]) {
  pageTest(`${fixture.split("/")[1]} lists its one volume as a whole-volume image`, { mode: "REAL", fixtures: [fixture] }, async ({ page, fixtures }) => {
    await driveListDrawn(page);
    await openThroughPrompt(page, fixtures[0]);
    const rows = await partitionRows(page);
    assert.equal(rows.length, 1);
    assert.match(rows[0][1], /^FAT32 · [\d.]+ MB · Whole-volume image \(no partition table\)$/);
    assert.equal(await page.textContent("#status"), "", "the opening status went with the dialog's arrival");
    await page.click("#disk-partitions .disk-item");
    assert.equal(await page.$$eval(".drive.lost", (t) => t.length), 0);
    assert.equal(await page.$$eval(".drive.image.on", (t) => t.length), 1);
  });
}

// The disk list redraws itself when a disk comes or goes (here a second loop device attached while
// the dialog is open); the chosen disk and its partitions stay shown, and a partition row still does
// what it says and nothing else.
pageTest("a partition row chosen after the disk list redrew itself adds that partition", { mode: "REAL", fixtures: ["partitions/bare_fat32.img"] }, async ({ page, fixtures }) => {
  assert.ok(isRoot(), "attaching loop devices needs root");
  const machine = new Machine();
  try {
    const disk = await machine.attach(fixtures[0]);
    await driveListDrawn(page);
    await page.click("#open-physical-disk");
    const diskRow = (id) => `#disk-content > .disk-list .disk-item[data-disk-id="${id}"]`;
    await page.click(diskRow(disk));
    await page.waitForSelector("#disk-partitions .disk-item");
    const shown = await partitionRows(page);
    assert.equal(shown.length, 1);
    // A file system from the disk's first sector, with no table, is the whole disk: not a lost partition.
    assert.match(shown[0][1], /^FAT32 · [\d.]+ MB · Whole disk \(no partition table\)$/);
    assert.equal(await page.$$eval("#disk-partitions .risk-text", (marks) => marks.length), 0);

    const other = await machine.attach(await machine.blankFile(path.join(path.dirname(fixtures[0]), "blank.img"), 1024 * 1024));
    await page.waitForSelector(diskRow(other));
    assert.equal(await page.getAttribute(diskRow(disk), "class"), "disk-item has-ico on", "the chosen disk stays chosen");
    assert.deepEqual(await partitionRows(page), shown, "its partitions stay shown");
    await reviewShots(page, "disk-list-redrawn");

    await page.click("#disk-partitions .disk-item");
    assert.equal(await page.textContent("#status"), "Whole-disk volume added — select it, then click Start Scan");
    assert.equal(await page.getAttribute("#disk-modal", "aria-hidden"), "true");
    assert.equal(await page.$$eval(".drive.on", (tiles) => tiles.length), 1);
    assert.equal(await page.$$eval(".drive.lost", (tiles) => tiles.length), 0);
  } finally {
    await machine.release();
  }
});
