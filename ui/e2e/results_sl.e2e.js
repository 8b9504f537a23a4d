// Type cards and the result table in shell-less mode, on the page's sample back end.
import assert from "node:assert/strict";

import { frameReady, pageTest, until } from "./harness.js";

const pressed = (page) => page.$$eval("#type-filter .type", (cards) => cards.filter((c) => c.getAttribute("aria-pressed") === "true").map((c) => c.dataset.type));

async function driveE(page) {
  await frameReady(page);
  await until("the drives", async () => (await page.textContent("#status")).startsWith("Detected"), 10000);
  await page.click('[data-volume-id="\\\\\\\\.\\\\E:"]');
}

pageTest("type cards: the choice, its summary and the All rule", { mode: "SL" }, async ({ page }) => {
  await driveE(page);
  assert.deepEqual(
    await page.$$eval("#type-filter .type", (cards) => cards.map((c) => [c.dataset.type, c.querySelector("b").textContent, c.querySelector(":scope > span:last-child").textContent])),
    [
      ["All", "All Files", "Any format"],
      ["Image", "Photo", "JPG PNG RAW"],
      ["Video", "Video", "MP4 MOV AVI"],
      ["Document", "Document", "Word, PDF, spreadsheets"],
      ["Audio", "Audio", "MP3 WAV FLAC"],
      ["Archive", "Archive", "ZIP RAR 7Z"],
    ],
  );
  assert.equal(await page.textContent("#scan-summary"), "Selected: RecoveryLab (E:) · All Types");
  await page.click('#type-filter [data-type="Image"]');
  await page.click('#type-filter [data-type="Archive"]');
  assert.deepEqual(await pressed(page), ["Image", "Archive"]);
  assert.equal(await page.textContent("#scan-summary"), "Selected: RecoveryLab (E:) · Photo, Archive");
  await page.click('#type-filter [data-type="Archive"]');
  await page.click('#type-filter [data-type="Image"]');
  assert.deepEqual(await pressed(page), ["All"], "the last card off: All again");
  await page.click('#type-filter [data-type="Archive"]');
  await page.click('#type-filter [data-type="Image"]');
  assert.ok((await page.textContent("#scan-summary")).endsWith(" · Photo, Archive"));
  await page.click('#type-filter [data-type="All"]');
  assert.deepEqual(await pressed(page), ["All"]);
  assert.equal(await page.getAttribute('#type-filter [data-type="All"]', "class"), "type on");
});

pageTest("with Photo alone the completed sample scan opens the type view on Image", { mode: "SL" }, async ({ page }) => {
  await driveE(page);
  await page.click('#type-filter [data-type="Image"]');
  await page.click("#start-scan");
  await until("the scan's end", () => page.evaluate(() => !document.body.classList.contains("scanning") && !document.body.classList.contains("home-view")), 10000);
  await until("the Image page", async () => (await page.textContent("#result-count")).startsWith("Image: "), 10000);
  assert.equal(await page.getAttribute("#group-by-type", "class"), "active");
  const state = await page.evaluate(async () => {
    const { state } = await import("/src/state.js");
    return [state.resultViewMode, state.category];
  });
  assert.deepEqual(state, ["type", "Image"]);
  const groups = await page.$$eval("#results-body tr.group-row .group-title", (list) => list.map((g) => g.textContent));
  assert.deepEqual(groups, ["Image"]);
});
