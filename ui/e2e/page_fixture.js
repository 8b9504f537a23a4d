// Shared pieces of the browser tests on the real host and the page fixture (page/page-fat32.img).
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import path from "node:path";

import { REPO_DIR, driveListDrawn } from "./harness.js";

// What the fixture's script put in the image: each file's path, digest and whether it is intact.
export const MANIFEST = JSON.parse(await readFile(path.join(REPO_DIR, "tests/fixtures/page/page-fat32.json"), "utf8"));

export const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// Opens `image` through the rail button and the page's own path prompt, and takes its whole volume
// as the selected tile.
export async function openImageVolume(page, image) {
  await page.click("#open-image");
  await page.waitForSelector("#path-prompt-input");
  await page.fill("#path-prompt-input", image);
  await page.keyboard.press("Enter");
  await page.waitForSelector("#disk-partitions .disk-item");
  await page.click("#disk-partitions .disk-item");
  await page.waitForSelector(".drive.image.on");
}

// Opens `image` and scans it with Start Scan, as a person does; resolves once the page says the
// scan is complete.
export async function scannedOnPage(page, image) {
  await driveListDrawn(page);
  await openImageVolume(page, image);
  await page.click("#start-scan");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Scan complete"), null, { timeout: 60000 });
}
