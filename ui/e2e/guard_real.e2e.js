// The page on the real host when a write and a scan would meet on one volume: a recovery or an
// export into a volume that another running scan reads is refused saying so, and a scan of a volume
// the program is writing to is refused without leaving the page where it was. The volumes are ext4
// on loop devices; a frozen file system keeps a write (or a scan's snapshot copy) waiting for as
// long as the test needs. Needs root.
import assert from "node:assert/strict";
import { readdir } from "node:fs/promises";
import path from "node:path";

import { frameReady, invokeInPage, pageTest, reviewShots, tableFileIds, until } from "./harness.js";
import { Machine, isRoot, staysInKernel } from "./loops.js";
import { openImageVolume, scannedOnPage } from "./page_fixture.js";

const MB = 1024 * 1024;
const QUICK = {
  metadata_scan: true,
  raw_mft_scan: false,
  signature_scan: false,
  max_mft_records: null,
  max_raw_mft_bytes: null,
  max_signature_bytes: null,
  full_usn_scan: true,
};
const status = (page) => page.textContent("#status .status-message");

async function progressOf(page, scanId) {
  const progress = await invokeInPage(page, "get_scan_progress", { scanId });
  assert.ok(progress.ok, progress.error);
  return progress.value;
}

const hasEnded = async (page, scanId) => ["Completed", "Failed", "Cancelled"].includes((await progressOf(page, scanId)).stage);

// Another scan of `disk`'s volume, as from a second window: its scan id.
async function startOtherScan(page, disk) {
  const volumes = await invokeInPage(page, "list_disk_partitions", { diskId: disk });
  assert.ok(volumes.ok, volumes.error);
  const started = await invokeInPage(page, "start_scan_prepared", { volume: volumes.value[0], options: QUICK });
  assert.ok(started.ok, started.error);
  return started.value;
}

// Until the drive list has a tile for the volume mounted at `mount`.
async function untilListed(page, mount) {
  await until(`${mount} listed`, () => page.evaluate((m) => [...document.querySelectorAll(".drive")].some((tile) => tile.textContent.includes(m)), mount));
}

// The program's cache folder on a file system of its own, so the test can freeze it.
async function mountedCache(machine, home) {
  const cache = path.join(home, "cache");
  await machine.mountedExt4(path.join(home, "cache.img"), 16 * MB, cache);
  return cache;
}

async function scanToTheEnd(page, image) {
  await openImageVolume(page, image);
  await page.click("#start-scan");
  await until("the page's scan", async () => (await page.textContent("#status")).startsWith("Scan complete"), 60000);
}

async function stopScan(page, scanId) {
  await invokeInPage(page, "stop_scan", { scanId });
  await until("the other scan's end", () => hasEnded(page, scanId), 60000);
}

pageTest(
  "a recovery or an export into a volume another scan is reading says that scan is in the way",
  { mode: "REAL", fixtures: ["page/rows-fat32.img", "ext/ext4_4k.img"] },
  async ({ page, fixtures, host }) => {
    assert.ok(isRoot(), "loop devices and mounts need root");
    const [image, ext] = fixtures;
    const home = path.dirname(path.dirname(image));
    const machine = new Machine();
    let otherScan = null;
    try {
      // The program's cache on a file system of its own, frozen below once the page's scan is done.
      await frameReady(page);
      const cache = await mountedCache(machine, home);
      await untilListed(page, cache);
      await scanToTheEnd(page, image);
      const mount = path.join(home, "mnt");
      const disk = await machine.mounted(await machine.attach(ext), mount);

      // Another scan reads the ext4 volume (as from a second window); its copies of small deleted
      // files wait on the frozen cache, so it is still reading while the page writes.
      await machine.freeze(cache);
      otherScan = await startOtherScan(page, disk);
      await until("the other scan waiting on the frozen cache", () => staysInKernel(host.pid), 60000);

      await page.check("#results-body tr[data-file-id] input >> nth=0");
      await page.click("#recover");
      await page.waitForSelector("#path-prompt-input");
      await page.fill("#path-prompt-input", path.join(mount, "out"));
      await page.keyboard.press("Enter");
      await until("the recovery's refusal", async () =>
        (await status(page)) ===
        "Recovery output cannot be written to a volume that a running scan is reading; choose another folder or wait for that scan to end",
      );
      await reviewShots(page, "recovery-refused-volume-being-read");

      await page.click("#export-report");
      await page.waitForSelector("#path-prompt-input");
      await page.fill("#path-prompt-input", path.join(mount, "report.csv"));
      await page.keyboard.press("Enter");
      await until("the export's refusal", async () =>
        (await status(page)) ===
        "Failed to export report: The report cannot be written to a volume that a running scan is reading; choose another folder or wait for that scan to end",
      );
      await reviewShots(page, "export-refused-volume-being-read");

      assert.ok(!(await hasEnded(page, otherScan)), "the other scan still ran");
      const left = (await readdir(mount)).filter((name) => name !== "lost+found");
      assert.ok(!left.includes("out") && !left.includes("report.csv"), `nothing written: ${left}`);
    } finally {
      await machine.thaw?.();
      if (otherScan) await stopScan(page, otherScan);
      await machine.release();
    }
  },
);

pageTest(
  "a scan refused while a recovery writes to its volume leaves the page where it was, with the earlier results",
  { mode: "REAL", fixtures: ["page/rows-fat32.img"] },
  async ({ page, fixtures, host }) => {
    assert.ok(isRoot(), "loop devices and mounts need root");
    const [image] = fixtures;
    const home = path.dirname(path.dirname(image));
    const machine = new Machine();
    let recovery = null;
    try {
      await scannedOnPage(page, image);
      const rows = await tableFileIds(page);
      assert.ok(rows.length > 0);
      const mount = path.join(home, "mnt");
      const disk = await machine.mountedExt4(path.join(home, "volume.img"), 16 * MB, mount);

      // A recovery into the ext4 volume (as from a second window) holds it, waiting on the frozen
      // file system.
      await machine.freeze(mount);
      const scanId = await page.evaluate(() => import("/src/state.js").then(({ state }) => state.scanId));
      recovery = invokeInPage(page, "recover_selected_files", { scanId, fileIds: [rows[0]], outputDir: path.join(mount, "out") });
      await until("the recovery waiting on the frozen volume", () => staysInKernel(host.pid), 60000);

      // The person goes home, takes the ext4 volume and starts a scan.
      await page.click("#back-to-home");
      await page.click("#open-physical-disk");
      await page.click(`#disk-content > .disk-list .disk-item[data-disk-id="${disk}"]`);
      await page.waitForSelector("#disk-partitions .disk-item");
      await page.click("#disk-partitions .disk-item");
      await page.waitForSelector("#disk-modal[aria-hidden='true']", { state: "attached" });
      const where = () =>
        page.evaluate(() => ({
          home: document.body.classList.contains("home-view"),
          step: document.querySelector("#flow-stepper .step.on")?.dataset.step,
          done: [...document.querySelectorAll("#flow-stepper .step.done")].map((step) => step.dataset.step),
          tile: document.querySelector(".drive.on")?.getAttribute("data-volume-id"),
        }));
      const before = await where();
      assert.deepEqual([before.home, before.step], [true, "1"]);
      await page.click("#start-scan");
      await until("the refusal", async () => (await status(page)).includes("This volume cannot be scanned while the program writes"));
      assert.match(
        await status(page),
        new RegExp(`This volume cannot be scanned while the program writes recovered files to ${path.join(mount, "out")}; scan it once that has ended`),
      );
      assert.deepEqual(await where(), before, "the page stays where it was");
      await reviewShots(page, "scan-refused-while-writing");

      // The earlier results are still there to go back to.
      await page.click("#rail-recovered");
      await page.click("#results-tab");
      await until("the earlier rows", async () => (await tableFileIds(page)).length === rows.length);
      assert.deepEqual(await tableFileIds(page), rows);
    } finally {
      await machine.thaw?.();
      if (recovery) await recovery;
      await machine.release();
    }
  },
);

pageTest(
  "a session delete refused while a scan reads its volume says so in Scan History; once that scan has ended a delete goes through and the refusal is gone",
  { mode: "REAL", fixtures: ["page/rows-fat32.img", "ext/ext4_4k.img"] },
  async ({ page, fixtures, host }) => {
    assert.ok(isRoot(), "loop devices and mounts need root");
    const [image, ext] = fixtures;
    const home = path.dirname(path.dirname(image));
    const machine = new Machine();
    let otherScan = null;
    try {
      // The program's data folder, where its sessions go, on the ext4 volume; its cache on a file
      // system of its own, frozen below.
      await frameReady(page);
      const cache = await mountedCache(machine, home);
      const disk = await machine.mounted(await machine.attach(ext), path.join(home, "data"));
      // Listed before the scan, so the list's own status has come and gone before the one kept below.
      await untilListed(page, cache);
      await untilListed(page, path.join(home, "data"));
      await scanToTheEnd(page, image);
      const completed = await status(page);

      // Another scan reads the ext4 volume (as from a second window), waiting on the frozen cache.
      await machine.freeze(cache);
      otherScan = await startOtherScan(page, disk);
      await until("the other scan waiting on the frozen cache", () => staysInKernel(host.pid), 60000);

      await page.click("#open-sessions");
      await page.waitForSelector("#session-content .session-item");
      assert.equal(await page.$$eval("#session-content .session-item", (items) => items.length), 1);
      await page.click("#session-content .session-item >> text=Delete");
      const refusal =
        "Failed to delete scan history: This session cannot be deleted while a scan reads the volume that holds it; delete it once that scan has ended";
      await until("the refusal", async () => (await status(page)) === refusal);
      const shown = page.locator("#session-modal .session-item .session-failure");
      assert.equal(await shown.textContent(), refusal);
      assert.equal(await shown.isVisible(), true);
      // Nothing lies over it: the point at its middle is the line itself.
      assert.equal(
        await shown.evaluate((line) => {
          const box = line.getBoundingClientRect();
          return line.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
        }),
        true,
      );
      await reviewShots(page, "session-delete-refused-volume-being-read");

      await machine.thaw();
      await stopScan(page, otherScan);
      await page.click("#session-content .session-item >> text=Delete");
      await page.waitForFunction(
        (hint) => document.querySelector("#session-content .modal-hint")?.textContent === hint,
        "No scan history yet. Completed scans are saved automatically.",
      );
      assert.equal(await page.$("#session-content .session-failure"), null);
      // The refusal is withdrawn: the line before it is back, unless the drive list has written its
      // own since (other programs here attach and mount disks too).
      const now = await status(page);
      assert.ok(now === completed || now === "Disk devices changed; disk list refreshed", now);
      assert.equal(await page.$eval("#status", (s) => s.classList.contains("error")), false);
      otherScan = null;
    } finally {
      await machine.thaw?.();
      if (otherScan) await stopScan(page, otherScan);
      await machine.release();
    }
  },
);
