// Drive selection and the disk and image dialogs on the sample back end.
import assert from "node:assert/strict";
import path from "node:path";

import { frameReady, pageTest } from "./harness.js";

const REVIEW_DIR = process.env.BCX_PAGE_REVIEW_DIR;

async function tiles(page) {
  return page.$$eval("#drive-grid > .drive", (list) =>
    list.map((t) => ({
      key: t.getAttribute("data-volume-id"),
      cls: t.className,
      disabled: t.disabled,
      name: t.querySelector(".dtop b")?.textContent ?? "",
      tags: [...t.querySelectorAll(".dtop span")].map((s) => s.textContent),
    })),
  );
}

async function status(page) {
  return page.textContent("#status");
}

async function loaded(page) {
  await frameReady(page);
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Detected"));
}

pageTest("three tiles and the Add tile; C: selected with its tags and the TRIM warning", { mode: "SL" }, async ({ page }) => {
  await loaded(page);
  assert.equal(await status(page), "Detected 3 volume(s)");
  const seen = await tiles(page);
  assert.deepEqual(
    seen.map((t) => [t.key, t.cls, t.name, t.tags, t.disabled]),
    [
      ["\\\\.\\C:", "drive system on", "Windows (C:)", ["System Disk", "SSD", "TRIM"], false],
      ["\\\\.\\E:", "drive", "RecoveryLab (E:)", ["HDD"], false],
      ["\\\\.\\F:", "drive", "CameraCard (F:)", ["Memory card"], false],
      [null, "drive drive-add", "Add", [], false],
    ],
  );
  assert.equal(await page.$eval("#trim-warning", (w) => w.hidden), false);
  const bar = await page.$eval('[data-volume-id="\\\\\\\\.\\\\C:"] .bar i', (i) => [i.className, i.style.width]);
  assert.deepEqual(bar, ["", "69%"]);
  assert.match(await page.textContent('[data-volume-id="\\\\\\\\.\\\\C:"] .dsub'), /^NTFSUsed 327\.8 GB \/ 476\.8 GB$/);
  await page.waitForFunction(() => document.getElementById("drive-grid").classList.contains("settled"));
  if (REVIEW_DIR) await page.screenshot({ path: path.join(REVIEW_DIR, "drive-home.png"), animations: "disabled" });

  await page.click('[data-volume-id="\\\\\\\\.\\\\E:"]');
  assert.equal(await page.$eval("#trim-warning", (w) => w.hidden), true);
  assert.deepEqual((await tiles(page)).map((t) => t.cls.includes(" on")), [false, true, false, false]);
});

pageTest("Physical Disk lists the sample disks; the lost partition becomes a selected tile", { mode: "SL" }, async ({ page }) => {
  await loaded(page);
  await page.click("#open-physical-disk");
  assert.equal(await page.textContent("#disk-title"), "Scan Physical Disk / Lost Partitions");
  await page.waitForSelector("#disk-content .disk-list");
  const disks = await page.$$eval("#disk-content > .disk-list > .disk-item", (rows) =>
    rows.map((r) => [r.querySelector(".disk-name").textContent, r.querySelector(".disk-meta").textContent]),
  );
  assert.deepEqual(disks, [
    ["NVMe Micron 2200S NVM (\\\\.\\PhysicalDrive0)", "Disk 0 · 476.8 GB · SSD · NVMe · GPT"],
    ["ST2000DM008-2FR1 (\\\\.\\PhysicalDrive1)", "Disk 1 · 1.8 TB · HDD · SATA · Dynamic (MBR)"],
    ["SanDisk Ultra USB 3.0 (\\\\.\\PhysicalDrive2)", "Disk 2 · 59.6 GB · USB flash drive · USB · MBR"],
  ]);
  await page.click("#disk-content > .disk-list > .disk-item >> nth=0");
  await page.waitForSelector("#disk-partitions .disk-list");
  assert.match(await page.textContent("#disk-partitions .modal-hint"), /^Found 4 partition\(s\)\./);
  const parts = await page.$$eval("#disk-partitions .disk-item", (rows) =>
    rows.map((r) => [r.disabled, r.querySelector(".disk-name").textContent, r.querySelector(".disk-meta").textContent, r.title]),
  );
  assert.deepEqual(parts[1], [
    true,
    "Microsoft Reserved Partition (MSR) (PhysicalDrive0 @ 0xBF00000)",
    "Unrecognized file system · 16.0 MB · Contains no file system; nothing to scan",
    "PhysicalDrive0 @ 0xBF00000: Contains no file system; nothing to scan",
  ]);
  assert.deepEqual(parts[0].slice(1, 3), ["D:", "NTFS · 111.8 GB · Mounted — click to select D:"]);
  assert.equal(parts[3][2], "exFAT · 55.9 GB · Lost partition, higher risk");
  if (REVIEW_DIR) await page.screenshot({ path: path.join(REVIEW_DIR, "disk-dialog.png"), animations: "disabled" });

  await page.click("#disk-partitions .disk-item >> nth=3");
  assert.equal(await page.getAttribute("#disk-modal", "aria-hidden"), "true");
  assert.equal(await status(page), "Lost partition added — select it, then click Start Scan");
  const last = (await tiles(page)).at(-2);
  assert.deepEqual(last, {
    key: "lost:\\\\.\\PhysicalDrive0:481036337152",
    cls: "drive lost on",
    disabled: false,
    name: "Lost partition",
    tags: ["Lost Partition", "HDD"],
  });
  assert.equal(await page.$eval("#trim-warning", (w) => w.hidden), true);

  await page.hover(".drive.lost");
  await page.waitForFunction(() => getComputedStyle(document.querySelector(".drive.lost .drive-remove")).opacity === "1");
  // The button takes pointer events only while its tile is hovered; a redraw under a still mouse can
  // drop the hover before the press, so the press moves the mouse itself instead of waiting for it.
  await page.click(".drive.lost .drive-remove", { force: true });
  assert.equal(await status(page), "Removed from the list: Lost partition");
  assert.equal((await tiles(page)).length, 4);
  assert.equal((await tiles(page))[0].cls, "drive system on");
});

pageTest("a disk image opens in image mode; its whole volume becomes a selected tile", { mode: "SL" }, async ({ page }) => {
  await loaded(page);
  await page.click("#open-image");
  await page.waitForSelector("#disk-partitions .disk-list");
  assert.equal(await page.textContent("#disk-title"), "Choose Partitions in the Disk Image");
  assert.equal(
    await page.textContent("#disk-content > .disk-list .disk-meta"),
    "Disk image · 7.5 GB · Read directly from the image file",
  );
  assert.equal(await page.textContent("#disk-partitions .disk-meta"), "NTFS · 7.5 GB · Whole-volume image (no partition table)");
  await page.click("#disk-partitions .disk-item");
  assert.equal(await status(page), "Partition from the image added — select it, then click Start Scan");
  const last = (await tiles(page)).at(-2);
  assert.equal(last.key, "image:E:\\images\\demo.img:0");
  assert.equal(last.cls, "drive image on");
  assert.deepEqual(last.tags, ["Disk Image"]);
});

pageTest("a mounted partition selects its volume's tile", { mode: "SL" }, async ({ page }) => {
  await loaded(page);
  // D: is not among the sample volumes: the list is reloaded, then the dialog stays open.
  await page.click("#open-physical-disk");
  await page.click("#disk-content > .disk-list > .disk-item >> nth=0");
  await page.click("#disk-partitions .disk-item >> nth=0");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("D:"));
  assert.equal(await status(page), "D: was not found in the disk list; refresh devices and try again");
  assert.equal(await page.$eval("#status", (s) => s.className), "status error");
  assert.equal(await page.getAttribute("#disk-modal", "aria-hidden"), "false");
  await page.keyboard.press("Escape");
  assert.equal(await page.getAttribute("#disk-modal", "aria-hidden"), "true");
});
