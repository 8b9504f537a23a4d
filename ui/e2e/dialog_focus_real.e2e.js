// The overlay dialogs on the real host, used from the keyboard alone: each takes the focus when it
// opens, Tab and Shift+Tab stay inside it, and the focus goes back to the control that opened it on
// close; a chosen partition hands the focus to Start Scan. With BCX_PAGE_REVIEW_DIR each dialog is
// shot there, in the light and the dark theme.
import assert from "node:assert/strict";
import path from "node:path";

import { REVIEW_DIR, driveListDrawn, pageTest, reviewShots, until } from "./harness.js";

const FIXTURE = "page/page-fat32.img";

// The focused control, and with a dialog's id that dialog's controls Tab should reach. A control is
// named by its id, or else by its tag and class with its place among its dialog's controls, so that
// like items (one per disk the machine lists) stay apart.
function focusAndControls(page, dialogId = null) {
  return page.evaluate((id) => {
    const dialogs = ".about-modal, .app-dialog-layer";
    const controls = "button, input, a[href]";
    const name = (el) => {
      if (el.id) return el.id;
      const dialog = el.closest(dialogs);
      const place = dialog ? [...dialog.querySelectorAll(controls)].indexOf(el) : -1;
      return `${el.tagName.toLowerCase()}.${el.className}@${place}`;
    };
    const el = document.activeElement;
    return {
      focus: { name: el ? name(el) : "none", dialog: el?.closest(dialogs)?.id ?? null, layer: Boolean(el?.closest(".app-dialog-layer")) },
      controls: id
        ? [...document.querySelectorAll(`#${id} :is(${controls})`)]
            .filter((c) => !c.disabled && c.tabIndex >= 0 && c.getClientRects().length > 0)
            .map(name)
        : [],
    };
  }, dialogId);
}

const focusNow = async (page) => (await focusAndControls(page)).focus;
const controlsOf = async (page, id) => (await focusAndControls(page, id)).controls;

// Tab from wherever the focus is until `selector` holds it, as a person reaching a control does.
async function tabTo(page, selector) {
  for (let presses = 0; presses < 80; presses += 1) {
    if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
    await page.keyboard.press("Tab");
  }
  assert.fail(`Tab never reached ${selector}`);
}

// Tab, then Shift+Tab, once round the dialog and one more: every stop is inside it, and every control
// is met.
async function checkTabStaysIn(page, id) {
  const controls = await controlsOf(page, id);
  assert.ok(controls.length >= 1, `${id}: controls`);
  for (const key of ["Tab", "Shift+Tab"]) {
    const met = new Set();
    for (let i = 0; i <= controls.length; i += 1) {
      await page.keyboard.press(key);
      const now = await focusNow(page);
      assert.equal(now.dialog, id, `${id}: ${key} ${i + 1} stays in the dialog (at ${now.name})`);
      met.add(now.name);
    }
    assert.deepEqual([...met].sort(), [...controls].sort(), `${id}: ${key} meets every control`);
  }
}

async function shoot(page, name, scheme) {
  if (!REVIEW_DIR) return;
  await page.waitForTimeout(600); // the dialog's rise has ended
  await page.screenshot({ path: path.join(REVIEW_DIR, `${name}-${scheme}.png`), animations: "disabled" });
}

async function ready(page) {
  await driveListDrawn(page);
  await page.evaluate(() => document.activeElement?.blur());
}

// The Disk Image button, its path prompt answered from the keyboard, then the image's partitions.
async function openImageFromKeys(page, image) {
  await tabTo(page, "#open-image");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#path-prompt-input");
  await page.keyboard.type(image);
  await page.keyboard.press("Enter");
  await page.waitForSelector("#disk-partitions .disk-item");
}

// [name, opener (the control the focus comes back to), how it opens from the keys, the dialog's id].
const DIALOGS = [
  ["partition-chooser", "#open-image", (page, image) => openImageFromKeys(page, image), "disk-modal"],
  [
    "physical-disks",
    "#open-physical-disk",
    async (page) => {
      await tabTo(page, "#open-physical-disk");
      await page.keyboard.press("Enter");
      await until("the disk list", () => page.evaluate(() => !document.getElementById("disk-content").textContent.startsWith("Enumerating")));
    },
    "disk-modal",
  ],
  [
    "scan-history",
    "#open-sessions",
    async (page) => {
      await tabTo(page, "#open-sessions");
      await page.keyboard.press("Enter");
      await page.waitForSelector("#session-content :is(.modal-hint, .session-list)");
    },
    "session-modal",
  ],
  [
    "about",
    "#help-button",
    async (page) => {
      await tabTo(page, "#help-button");
      await page.keyboard.press("Enter");
      await page.waitForSelector("#help-menu", { state: "visible" });
      await tabTo(page, "#help-about");
      await page.keyboard.press("Enter");
    },
    "about-modal",
  ],
];

for (const scheme of REVIEW_DIR ? ["light", "dark"] : ["dark"]) {
  pageTest(`overlay dialogs hold the focus while open and give it back on close (${scheme})`, { mode: "REAL", colorScheme: scheme, fixtures: [FIXTURE] }, async ({ page, fixtures }) => {
    await ready(page);
    for (const [name, opener, open, id] of DIALOGS) {
      await open(page, fixtures[0]);
      await until(`${name} open`, () => page.evaluate((d) => document.getElementById(d).getAttribute("aria-hidden") === "false", id));
      const first = (await controlsOf(page, id))[0];
      assert.deepEqual(await focusNow(page), { name: first, dialog: id, layer: false }, `${name}: its first control takes the focus`);
      await shoot(page, name, scheme);
      await checkTabStaysIn(page, id);
      await page.keyboard.press("Escape");
      await until(`${name} closed`, () => page.evaluate((d) => document.getElementById(d).getAttribute("aria-hidden") === "true", id));
      assert.equal((await focusNow(page)).name, opener.slice(1), `${name}: the focus is back on the control that opened it`);
    }
  });
}

// Then a message over Scan History (clearing the scan's saved session asks first) holds the focus,
// and gives it back to Scan History.
pageTest("a partition chosen from the keys hands the focus to Start Scan; a message over a dialog gives it back", { mode: "REAL", fixtures: [FIXTURE] }, async ({ page, fixtures }) => {
  await ready(page);
  await openImageFromKeys(page, fixtures[0]);
  await tabTo(page, "#disk-partitions .disk-item");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".drive.image.on");
  assert.deepEqual(await focusNow(page), { name: "start-scan", dialog: null, layer: false }, "the focus on Start Scan");
  await page.keyboard.press("Enter");
  await until("the scan's end", async () => (await page.textContent("#status")).startsWith("Scan complete"), 60000);

  await page.evaluate(() => document.activeElement?.blur());
  await tabTo(page, "#open-sessions");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#session-content .session-list");
  assert.equal((await focusNow(page)).name, "session-clear-all");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".app-dialog-layer");
  assert.equal((await focusNow(page)).layer, true, "the message takes the focus");
  for (const key of ["Tab", "Tab", "Tab", "Shift+Tab"]) {
    await page.keyboard.press(key);
    assert.equal((await focusNow(page)).layer, true, `${key} stays in the message`);
  }
  await page.keyboard.press("Escape");
  await page.waitForSelector(".app-dialog-layer", { state: "detached" });
  assert.deepEqual(await focusNow(page), { name: "session-clear-all", dialog: "session-modal", layer: false }, "back in Scan History");
  await page.keyboard.press("Tab");
  assert.equal((await focusNow(page)).dialog, "session-modal", "Tab still stays in Scan History");
  await page.keyboard.press("Escape");
  assert.equal((await focusNow(page)).name, "open-sessions");
});

// The help menu closed by Escape gives the focus back to its button, whether the focus was still on
// the button or had moved into the menu; the menu opens again from there with Enter.
pageTest("Escape closes the help menu and the focus is on Help again", { mode: "REAL" }, async ({ page }) => {
  await ready(page);
  const menuOpen = () => page.evaluate(() => document.getElementById("help-menu").getAttribute("aria-hidden") === "false");
  const cases = [
    ["before Tab", async () => {}],
    ["after Tab into the menu", async () => {
      await page.keyboard.press("Tab");
      assert.equal((await focusNow(page)).name, "help-guide", "Tab goes into the menu");
    }],
  ];
  await tabTo(page, "#help-button");
  for (const [name, move] of cases) {
    await page.keyboard.press("Enter");
    await until(`${name}: the menu open`, menuOpen);
    await move();
    await page.keyboard.press("Escape");
    await until(`${name}: the menu closed`, async () => !(await menuOpen()));
    assert.equal((await focusNow(page)).name, "help-button", `${name}: the focus is on Help`);
  }
  await reviewShots(page, "help-menu-escaped");
});
