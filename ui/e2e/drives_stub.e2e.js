// Drive selection, the disk dialog and the page's own dialogs inside a host, on a stubbed back end
// and the page's clock.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";

import { frameReady, gate, pageTest, pause, until } from "./harness.js";

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

function volume(id, mount, extra = {}) {
  return {
    id,
    label: null,
    mount_point: mount,
    fs_type: "ext4",
    total_bytes: 1000,
    available_bytes: 500,
    media_kind: "Hdd",
    is_system: false,
    is_read_only_scan_supported: true,
    reason: null,
    read_offset: 0,
    trim_enabled: null,
    bus_type: null,
    removable: false,
    ...extra,
  };
}

function disk(id, index, extra = {}) {
  return { id, index, size_bytes: 8 * 1024 ** 3, media_kind: "Hdd", model: `Disk model ${index}`, bus_type: "SATA", removable: false, partition_style: "Gpt", ...extra };
}

function partition(diskId, offset, extra = {}) {
  return {
    ...volume(diskId, `${diskId.slice(5)} @ 0x${offset.toString(16)}`, { available_bytes: null, read_offset: offset }),
    source: "Gpt",
    mounted_at: null,
    kind: null,
    ...extra,
  };
}

const calls = (stub, name) => stub.calls.filter((c) => c.name === name).length;

// Whether the page has no volume check or disk-list refresh of its own under way: on a loaded
// machine it can still be working on the last reply after the calls have stopped.
function pageChecksIdle(page) {
  return page.evaluate(async () => {
    const { volumeWatch } = await import("/src/drives.js");
    if (volumeWatch.checking) return false;
    const modal = document.getElementById("disk-modal");
    if (!modal || modal.getAttribute("aria-hidden") === "true") return true;
    const { diskModal } = await import("/src/dialogs.js");
    return !diskModal.loading;
  });
}

// Resolves once no back-end call has arrived for half a second and the page's own checks are done.
async function callsSettled(stub, page) {
  for (let seen = -1; seen !== stub.calls.length; ) {
    seen = stub.calls.length;
    await sleep(500);
    await until("the page's own checks to end", () => pageChecksIdle(page));
  }
}

async function statusText(page) {
  return page.textContent("#status");
}

// Polls from here: the page's own timers are under the test's clock.
async function waitStatus(page, text) {
  await until(`status "${text}"`, async () => (await statusText(page)) === text);
}

async function tileKeys(page) {
  return page.$$eval("#drive-grid > .drive[data-volume-id]", (list) => list.map((t) => t.getAttribute("data-volume-id")));
}


pageTest(
  "the drive list is drawn while the other areas are still loading; they follow and finish it",
  { mode: "STUB", stub: { list_recovery_volumes: [volume("/dev/sda1", "/")], list_local_drive_letters: ["/"] } },
  async ({ page }) => {
    await frameReady(page);
    // Loaded again with the scan area's file held back.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/src/scan.js", async (route) => {
      await held;
      await route.continue();
    });
    await page.reload();
    await page.waitForSelector('#drive-grid > .drive.on[data-volume-id="/dev/sda1"]');
    const early = await page.evaluate(() => ({
      ring: document.querySelectorAll("#scan-ticks line").length,
      status: document.getElementById("status").textContent,
    }));
    assert.deepEqual(early, { ring: 0, status: "Ready" }, "the scan area has not run yet: the frame's own status");
    release();
    await frameReady(page);
    await waitStatus(page, "Detected 1 volume(s)");
    assert.equal(await page.isDisabled("#start-scan"), false);
    assert.equal(await page.evaluate(() => document.body.classList.contains("busy")), false);
    assert.ok(await page.evaluate(() => document.querySelectorAll("#scan-ticks line").length > 0));
  },
);

// A press made before the later areas are in waits for them, visibly, and then does what it says:
// its handler gets the event as it was, and the menu it opens is not closed by the same click.
for (const [held, control, opened] of [
  ["contextmenu.js", "#drive-grid .drive-add", () => document.getElementById("context-menu").classList.contains("visible")],
  ["help.js", "#help-button", () => document.body.classList.contains("help-menu-open")],
]) {
  pageTest(
    `a click on ${control} while ${held} is still loading waits for it and opens its menu`,
    { mode: "STUB", stub: { list_recovery_volumes: [volume("/dev/sda1", "/")], list_local_drive_letters: ["/"] } },
    async ({ page }) => {
      await frameReady(page);
      const hold = gate();
      await page.route(`**/src/${held}`, async (route) => {
        await hold.opened;
        await route.continue();
      });
      await page.reload();
      await page.waitForSelector('#drive-grid > .drive[data-volume-id="/dev/sda1"]');
      await page.click(control);
      assert.equal(
        await page.evaluate(() => document.documentElement.classList.contains("areas-loading")),
        true,
        "the pointer shows that the click waits",
      );
      assert.equal(await page.evaluate(opened), false);
      hold.open();
      await frameReady(page);
      await until("the menu", () => page.evaluate(opened));
      await sleep(300);
      assert.equal(await page.evaluate(opened), true, "the same click does not close it again");
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("areas-loading")), false);
    },
  );
}

const mounts = { stage: 0 };

pageTest(
  "a changed set of mount keys reloads the list at the next 3 s tick",
  {
    mode: "STUB",
    clock: true,
    stub: {
      // The machine's state is set by the test, not by call counts: on a loaded machine a tick can
      // fire before the clock is paused.
      list_recovery_volumes: () =>
        [[volume("/dev/sda1", "/")], [volume("/dev/sda1", "/"), volume("/dev/sdb1", "/media/usb")], [volume("/dev/sdb1", "/media/usb")]][mounts.stage],
      list_local_drive_letters: () => [["/"], ["/media/usb", "/"], ["/media/usb"]][mounts.stage],
    },
  },
  async ({ page, stub }) => {
    await frameReady(page);
    await waitStatus(page, "Detected 1 volume(s)");
    await pause(page);
    // A 3 s tick before the pause may still be crossing the stub: count from when it has.
    await callsSettled(stub, page);
    const before = calls(stub, "list_local_drive_letters");
    await page.clock.runFor(3000);
    await until("a check", () => calls(stub, "list_local_drive_letters") === before + 1);
    await sleep(100);
    assert.equal(calls(stub, "list_recovery_volumes"), 1, "unchanged keys: no reload");
    assert.equal(await statusText(page), "Detected 1 volume(s)");
    mounts.stage = 1;
    await page.clock.runFor(3000);
    await waitStatus(page, "Disk devices changed; disk list refreshed");
    assert.equal(calls(stub, "list_recovery_volumes"), 2);
    assert.deepEqual(await tileKeys(page), ["/dev/sda1", "/dev/sdb1"]);
    assert.equal(calls(stub, "list_physical_disk_ids"), 0, "no block-device partition in the list");
    await page.clock.runFor(3000);
    await until("a third check", () => calls(stub, "list_local_drive_letters") === before + 3);
    await sleep(150);
    assert.equal(calls(stub, "list_recovery_volumes"), 2, "the reloaded keys became the baseline");
    mounts.stage = 2;
    await page.clock.runFor(3000);
    await waitStatus(page, "The selected disk was removed; disk list refreshed");
    assert.deepEqual(await tileKeys(page), ["/dev/sdb1"]);
    assert.equal(await page.getAttribute('[data-volume-id="/dev/sdb1"]', "class"), "drive on");
  },
);

pageTest(
  "a device event checks at 0.8, 2.5 and 5 s; an unplugged disk's partitions are pruned",
  {
    mode: "STUB",
    clock: true,
    stub: {
      list_recovery_volumes: [volume("/dev/sda1", "/")],
      list_local_drive_letters: ["/"],
      list_physical_disks: [disk("/dev/sdb", 1)],
      list_disk_partitions: [partition("/dev/sdb", 1048576, { label: "Backup" })],
      list_physical_disk_ids: (args, n) => (globalThis.__unplugged ? [] : ["/dev/sdb"]),
    },
  },
  async ({ page, stub }) => {
    await frameReady(page);
    await waitStatus(page, "Detected 1 volume(s)");
    await page.click("#open-physical-disk");
    await page.click("#disk-content .disk-item");
    await page.click("#disk-partitions .disk-item");
    await waitStatus(page, "Unmounted partition added — select it, then click Start Scan");
    assert.deepEqual(await tileKeys(page), ["/dev/sda1", "partition:/dev/sdb:1048576"]);
    assert.equal(await page.getAttribute('[data-volume-id="partition:/dev/sdb:1048576"]', "class"), "drive partition on");

    await pause(page);
    await sleep(200);
    globalThis.__unplugged = true;
    await page.evaluate(() => window.__bcxEvent("disk-devices-changed", null));
    const checks = () => calls(stub, "list_local_drive_letters");
    let elapsed = 0;
    for (const at of [800, 2500, 5000]) {
      await page.clock.runFor(at - 1 - elapsed);
      // A 3 s watch tick in that time may still be checking (its calls cross the stub one by one),
      // and the page skips a check while one runs: count from when the calls have stopped.
      await callsSettled(stub, page);
      const before = checks();
      await page.clock.runFor(2);
      elapsed = at + 1;
      await until(`the check at ${at} ms`, () => checks() === before + 1);
      await sleep(150);
      if (at === 800) {
        await waitStatus(page, "Removed 1 partition(s) whose disk was disconnected");
        assert.deepEqual(await tileKeys(page), ["/dev/sda1"]);
        assert.equal(await page.getAttribute('[data-volume-id="/dev/sda1"]', "class"), "drive on");
      }
    }
    delete globalThis.__unplugged;
  },
);

pageTest(
  "two quick disk clicks show only the second disk's partitions, whatever the reply order",
  {
    mode: "STUB",
    stub: {
      list_recovery_volumes: [],
      list_physical_disks: [disk("/dev/sdb", 1), disk("/dev/sdc", 2)],
      list_disk_partitions: (args, n) => ({
        reply: [partition(args.diskId, 4096, { label: `on ${args.diskId}` })],
        // The first pair: the first reply is slow; the second pair: the second one is.
        delay: [600, 0, 0, 600][n] ?? 0,
      }),
    },
  },
  async ({ page }) => {
    // A fixed wait lost the slow reply on a busy machine: wait for both replies to reach the page,
    // then for the second disk's list, then give a stale reply time to land wrongly.
    let answered = 0;
    page.on("response", (r) => {
      if (r.url().endsWith("/invoke/list_disk_partitions")) answered++;
    });
    const shown = () => page.$$eval("#disk-partitions .disk-name", (n) => n.map((e) => e.textContent));
    await frameReady(page);
    await page.click("#open-physical-disk");
    await page.waitForSelector("#disk-content .disk-list");
    for (let round = 0; round < 2; round++) {
      await page.click('[data-disk-id="/dev/sdb"]');
      await page.click('[data-disk-id="/dev/sdc"]');
      await until(`round ${round}: both replies`, () => answered === 2 * (round + 1));
      await until(`round ${round}: the second disk's list`, async () => JSON.stringify(await shown()) === '["sdc @ 0x1000"]');
      await sleep(300);
      assert.deepEqual(await shown(), ["sdc @ 0x1000"], `round ${round}`);
      assert.deepEqual(await page.$$eval("#disk-content .disk-list > .disk-item.on", (n) => n.map((e) => e.dataset.diskId)), ["/dev/sdc"]);
    }
  },
);


// The disk list comes from `disks.vanished`, not from the call count: a 4 s tick before the pause
// must not use up a reply the test counts on.
const disks = { vanished: false };
pageTest(
  "the 4 s refresh redraws only on change; a vanished disk clears its partitions",
  {
    mode: "STUB",
    clock: true,
    stub: {
      list_recovery_volumes: [],
      list_physical_disks: () => (disks.vanished ? [disk("/dev/sdb", 1)] : [disk("/dev/sdb", 1), disk("/dev/sdc", 2)]),
      list_disk_partitions: (args) => [partition(args.diskId, 4096)],
    },
  },
  async ({ page, stub }) => {
    disks.vanished = false;
    await frameReady(page);
    await page.click("#open-physical-disk");
    await page.waitForSelector("#disk-content .disk-list");
    await page.click('[data-disk-id="/dev/sdc"]');
    await page.waitForSelector("#disk-partitions .disk-list");
    await pause(page);
    await callsSettled(stub, page);
    await page.evaluate(() => {
      document.querySelector("#disk-content .disk-list").dataset.mark = "kept";
      document.querySelector("#disk-partitions .disk-list").dataset.mark = "kept";
    });
    const status = await statusText(page);
    const before = calls(stub, "list_physical_disks");
    await page.clock.runFor(4000);
    await until("the first refresh", () => calls(stub, "list_physical_disks") === before + 1);
    await sleep(150);
    assert.equal(await page.getAttribute("#disk-content .disk-list", "data-mark"), "kept", "same list: no redraw");
    assert.equal(await statusText(page), status);
    disks.vanished = true;
    await page.clock.runFor(4000);
    await until("the second refresh", () => calls(stub, "list_physical_disks") === before + 2);
    await waitStatus(page, "Disk devices changed; list updated");
    assert.equal(await page.getAttribute("#disk-content .disk-list", "data-mark"), null);
    assert.equal(await page.textContent("#disk-partitions"), "The previously selected disk has been removed.");
    assert.equal(calls(stub, "list_disk_partitions"), 1);
    await page.click("#disk-close");
    await page.clock.runFor(12000);
    await sleep(150);
    assert.equal(calls(stub, "list_physical_disks"), before + 2, "closing stops the refresh");
  },
);

pageTest("two confirmations queue; Escape answers only the open one; danger starts on Cancel", { mode: "STUB", stub: { list_recovery_volumes: [] } }, async ({ page }) => {
  await frameReady(page);
  await page.click("#open-physical-disk");
  await page.focus("#disk-refresh");
  await page.evaluate(async () => {
    const { confirmDialog } = await import("/src/modal.js");
    window.__answers = [];
    confirmDialog({ title: "First", message: "one" }).then((a) => window.__answers.push(["first", a]));
    confirmDialog({ title: "Second", message: "two", danger: true }).then((a) => window.__answers.push(["second", a]));
  });
  const open = () =>
    page.evaluate(() => ({
      layers: document.querySelectorAll(".app-dialog-layer").length,
      title: document.getElementById("app-dialog-title")?.textContent,
      box: document.querySelector(".app-dialog")?.className,
      focused: document.activeElement?.getAttribute("data-dialog-id"),
      buttons: [...document.querySelectorAll(".app-dialog-actions button")].map((b) => [b.dataset.dialogId, b.className, b.textContent]),
      answers: window.__answers,
    }));
  assert.deepEqual(await open(), {
    layers: 1,
    title: "First",
    box: "app-dialog kind-confirm",
    focused: "ok",
    buttons: [
      ["cancel", "btn", "Cancel"],
      ["ok", "btn primary", "OK"],
    ],
    answers: [],
  });
  await page.focus("#query");
  assert.equal((await open()).focused, "ok", "the focus stays in the dialog");
  await page.keyboard.press("Tab");
  assert.equal((await open()).focused, "cancel", "Tab wraps around");
  await page.keyboard.press("Shift+Tab");
  assert.equal((await open()).focused, "ok");
  await page.keyboard.press("Escape");
  const second = await open();
  assert.deepEqual(second.answers, [["first", false]]);
  assert.equal(second.title, "Second");
  assert.equal(second.box, "app-dialog kind-warning");
  assert.equal(second.focused, "cancel");
  assert.deepEqual(second.buttons[1], ["ok", "btn danger", "OK"]);
  assert.equal(await page.getAttribute("#disk-modal", "aria-hidden"), "false", "Escape did not reach the disk dialog");
  await page.keyboard.press("Enter");
  assert.deepEqual((await open()).answers, [["first", false], ["second", false]]);
  assert.equal((await open()).layers, 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), "disk-refresh", "the focus is given back");
  await page.keyboard.press("Escape");
  assert.equal(await page.getAttribute("#disk-modal", "aria-hidden"), "true");
});

pageTest("a dialog dragged past the edge stops there and reopens at home", { mode: "STUB", stub: { list_recovery_volumes: [], list_physical_disks: [] } }, async ({ page }) => {
  await frameReady(page);
  await page.click("#open-physical-disk");
  await page.waitForSelector("#disk-content .modal-hint");
  assert.equal(await page.textContent("#disk-content"), "No physical disks detected (root privileges may be required).");
  const box = "#disk-modal [role=dialog]";
  await page.waitForTimeout(700);
  const home = await page.$eval(box, (b) => b.getBoundingClientRect().toJSON());
  await page.mouse.move(home.x + 120, home.y + 12);
  await page.mouse.down();
  await page.mouse.move(home.x + 3000, home.y + 3000, { steps: 4 });
  await page.mouse.up();
  const moved = await page.$eval(box, (b) => ({
    rect: b.getBoundingClientRect().toJSON(),
    x: Number(b.dataset.dragX),
    y: Number(b.dataset.dragY),
    w: window.innerWidth,
    h: window.innerHeight,
    dragging: b.classList.contains("dialog-dragging"),
  }));
  assert.ok(Math.abs(moved.rect.right - moved.w) <= 1, JSON.stringify(moved));
  assert.ok(Math.abs(moved.rect.bottom - moved.h) <= 1, JSON.stringify(moved));
  assert.ok(moved.x > 0 && moved.y > 0);
  assert.equal(moved.dragging, false);
  // A press on a control never drags.
  await page.mouse.move(0, 0);
  const refresh = await page.$eval("#disk-refresh", (b) => b.getBoundingClientRect().toJSON());
  await page.mouse.move(refresh.x + 5, refresh.y + 5);
  await page.mouse.down();
  await page.mouse.move(refresh.x - 200, refresh.y + 40, { steps: 3 });
  await page.mouse.up();
  assert.equal(await page.$eval(box, (b) => Number(b.dataset.dragX)), moved.x);
  await page.click("#disk-close");
  await page.click("#open-physical-disk");
  await page.waitForTimeout(700);
  const again = await page.$eval(box, (b) => [b.hasAttribute("data-drag-x"), b.style.translate, b.getBoundingClientRect().x]);
  assert.deepEqual(again, [false, "", home.x]);
});

pageTest(
  "hostile volume labels and disk models stay text",
  {
    mode: "STUB",
    stub: {
      list_recovery_volumes: [volume("/dev/sda1", "/media/x", { label: HOSTILE, fs_type: HOSTILE, reason: HOSTILE })],
      list_physical_disks: [disk("/dev/sdb", 1, { model: HOSTILE, bus_type: HOSTILE })],
      list_disk_partitions: [partition("/dev/sdb", 0, { label: HOSTILE, mount_point: HOSTILE, fs_type: HOSTILE })],
    },
  },
  async ({ page }) => {
    await frameReady(page);
    await waitStatus(page, "Detected 1 volume(s)");
    await page.click("#open-physical-disk");
    await page.click("#disk-content .disk-item");
    await page.waitForSelector("#disk-partitions .disk-list");
    await page.waitForTimeout(200);
    const seen = await page.evaluate(() => ({
      imgs: document.querySelectorAll("#drive-grid img, #disk-content img").length,
      pwned: window.__pwned ?? null,
      tile: document.querySelector("#drive-grid .dtop b").textContent,
      disk: document.querySelector("#disk-content .disk-name").textContent,
      part: document.querySelector("#disk-partitions .disk-name").textContent,
    }));
    assert.deepEqual(seen, {
      imgs: 0,
      pwned: null,
      tile: `${HOSTILE} (/media/x)`,
      disk: `${HOSTILE} (/dev/sdb)`,
      part: HOSTILE,
    });
  },
);

// The second disk appears once the test has seen the first refresh.
let sdcPlugged = false;
pageTest(
  "a device event refreshes the open disk list now and 1.5 s later",
  {
    mode: "STUB",
    clock: true,
    stub: {
      list_recovery_volumes: [],
      list_local_drive_letters: [],
      list_physical_disks: () => (sdcPlugged ? [disk("/dev/sdb", 1), disk("/dev/sdc", 2)] : [disk("/dev/sdb", 1)]),
      list_disk_partitions: [partition("/dev/sdb", 4096)],
    },
  },
  async ({ page, stub }) => {
    await frameReady(page);
    await page.click("#open-physical-disk");
    await page.waitForSelector("#disk-content .disk-list");
    await page.click('[data-disk-id="/dev/sdb"]');
    await page.waitForSelector("#disk-partitions .disk-list");
    await page.evaluate(() => (document.querySelector("#disk-partitions .disk-list").dataset.mark = "kept"));
    // Only the event's refreshes count here: the 4 s watch would add its own on a slow machine.
    await page.evaluate(() => import("/src/dialogs.js").then((dialogs) => dialogs.stopDiskWatch()));
    await pause(page);
    await sleep(200);
    const before = calls(stub, "list_physical_disks");
    await page.evaluate(() => window.__bcxEvent("disk-devices-changed", null));
    await until("the refresh at once", () => calls(stub, "list_physical_disks") === before + 1);
    await sleep(150);
    assert.equal(await page.$$eval("#disk-content > .disk-list > .disk-item", (r) => r.length), 1);
    sdcPlugged = true;
    await page.clock.runFor(1499);
    await sleep(150);
    assert.equal(calls(stub, "list_physical_disks"), before + 1);
    await page.clock.runFor(2);
    await waitStatus(page, "Disk device plugged/unplugged; list updated");
    assert.equal(await page.$$eval("#disk-content > .disk-list > .disk-item", (r) => r.length), 2);
    assert.equal(await page.getAttribute("#disk-partitions .disk-list", "data-mark"), "kept", "the partitions shown stay");
    assert.equal(await page.getAttribute('[data-disk-id="/dev/sdb"]', "class"), "disk-item has-ico on");
    assert.equal(calls(stub, "list_disk_partitions"), 1);
  },
);

pageTest(
  "a mounted partition selects the tile of its mount path",
  {
    mode: "STUB",
    stub: {
      list_recovery_volumes: [volume("/dev/sda2", "/"), volume("/dev/sdb1", "/media/usb", { label: "DATA", bus_type: "USB", removable: true, media_kind: "Unknown" })],
      list_physical_disks: [disk("/dev/sdb", 1, { bus_type: "USB", removable: true, media_kind: "Unknown" })],
      list_disk_partitions: [partition("/dev/sdb", 1048576, { mounted_at: "/media/usb" })],
    },
  },
  async ({ page }) => {
    await frameReady(page);
    await waitStatus(page, "Detected 2 volume(s)");
    assert.deepEqual(await page.$$eval("#drive-grid .drive.on", (t) => t.map((e) => e.dataset.volumeId)), ["/dev/sda2"]);
    await page.click("#open-physical-disk");
    await page.click("#disk-content .disk-item");
    await page.waitForSelector("#disk-partitions .disk-list");
    assert.equal(await page.textContent("#disk-partitions .disk-name"), "DATA (/media/usb)");
    assert.equal(await page.textContent("#disk-partitions .mount-text"), "Mounted — click to select /media/usb");
    await page.click("#disk-partitions .disk-item");
    await waitStatus(page, "Selected /media/usb — click Start Scan");
    assert.equal(await page.getAttribute("#disk-modal", "aria-hidden"), "true");
    assert.deepEqual(await page.$$eval("#drive-grid .drive.on", (t) => t.map((e) => e.dataset.volumeId)), ["/dev/sdb1"]);
    assert.deepEqual(await page.$$eval('[data-volume-id="/dev/sdb1"] .dtop span', (t) => t.map((e) => e.textContent)), ["USB flash drive"]);
  },
);

const badImage = gate();
pageTest(
  "an image that fails to open: the status and the error alert",
  {
    mode: "STUB",
    stub: {
      list_recovery_volumes: [],
      open_disk_image: async () => {
        await badImage.opened;
        return { error: "Not a disk image: /x/bad.vhdx" };
      },
    },
    shell: { open_dialog: "/x/bad.vhdx" },
  },
  async ({ page, stub }) => {
    await frameReady(page);
    await page.click("#open-image");
    await waitStatus(page, "Opening virtual disk image (dynamic VHD / VHDX is read by the program's own reader)");
    badImage.open();
    await page.waitForSelector(".app-dialog");
    assert.equal(await statusText(page), "Failed to open the disk image: Not a disk image: /x/bad.vhdx");
    assert.deepEqual(
      await page.evaluate(() => [
        document.querySelector(".app-dialog").className,
        document.getElementById("app-dialog-title").textContent,
        document.getElementById("app-dialog-message").textContent,
        document.activeElement.dataset.dialogId,
      ]),
      ["app-dialog kind-error", "Couldn't Open the Disk Image", "Not a disk image: /x/bad.vhdx", "ok"],
    );
    const dialog = stub.shellCalls.find((c) => c.op === "open_dialog");
    assert.deepEqual(dialog.args, {
      title: "Select a disk image file",
      directory: false,
      filters: [{ name: "Disk image", extensions: ["img", "dd", "bin", "raw", "vhd", "vhdx"] }],
    });
    await page.keyboard.press("Enter");
    assert.equal(await page.$$eval(".app-dialog-layer", (l) => l.length), 0);
    assert.equal(await page.getAttribute("#disk-modal", "aria-hidden"), "true");
  },
);

const goodImage = gate();
pageTest(
  "an image that opens: its dialog shows and the opening status goes",
  {
    mode: "STUB",
    stub: {
      list_recovery_volumes: [],
      open_disk_image: async () => {
        await goodImage.opened;
        return { path: "/x/disk.img", name: "disk.img", format: "Disk image", size_bytes: 1 << 20, attachment: "File", disk_id: "/x/disk.img" };
      },
      list_image_partitions: [],
    },
    shell: { open_dialog: "/x/disk.img" },
  },
  async ({ page }) => {
    await frameReady(page);
    await page.click("#open-image");
    await waitStatus(page, "Opening disk image");
    goodImage.open();
    await page.waitForSelector('#disk-modal[aria-hidden="false"]');
    await until("the opening status gone", async () => (await statusText(page)) === "");
  },
);

// The first listing is held until the test has seen the busy state, however slow the machine.
const firstListing = gate();
pageTest(
  "an empty list, then a failed reload that keeps it",
  {
    mode: "STUB",
    stub: {
      list_recovery_volumes: async (args, n) => {
        if (n > 0) return { error: "Cannot list block devices" };
        await firstListing.opened;
        return { reply: [] };
      },
    },
  },
  async ({ page }) => {
    await frameReady(page);
    assert.equal(await statusText(page), "Loading volumes");
    assert.equal(await page.$eval("#drive-grid .drive-add", (t) => t.disabled), true, "busy: the Add tile is disabled");
    firstListing.open();
    await waitStatus(page, "Detected 0 volume(s)");
    assert.equal(await page.$eval("#drive-grid .drive-add", (t) => t.disabled), false);
    const grid = () => page.$$eval("#drive-grid > *", (l) => l.map((e) => [e.className, e.textContent]));
    const empty = [
      ["drive-empty", "No volumes detected. Click refresh in the top-right corner to try again."],
      ["drive drive-add", "AddAdd from a physical disk or a disk image file"],
    ];
    assert.deepEqual(await grid(), empty);
    assert.equal(await page.$eval("#trim-warning", (w) => w.hidden), true);
    await page.click("#refresh-volumes");
    await waitStatus(page, "Cannot list block devices");
    assert.equal(await page.$eval("#status", (s) => s.className), "status error");
    assert.deepEqual(await grid(), empty);
  },
);

pageTest(
  "the path prompt for a folder and for a file to write",
  {
    mode: "STUB",
    stub: { list_recovery_volumes: [] },
    shell: {
      open_dialog: { page_prompt: { kind: "open", options: { title: "Choose a folder", directory: true } } },
      save_dialog: { page_prompt: { kind: "save", options: { title: "Export scan report", defaultName: "report.csv" } } },
    },
  },
  async ({ page }) => {
    await frameReady(page);
    const ask = (operation) =>
      page.evaluate((op) => {
        window.__path = undefined;
        import("/src/shell.js").then((shell) => shell[op]({ title: "x" }).then((p) => (window.__path = p)));
      }, operation);
    const prompt = () =>
      page.evaluate(() => [
        document.getElementById("app-dialog-title").textContent,
        document.getElementById("app-dialog-message").textContent,
        document.getElementById("path-prompt-input").value,
        document.activeElement.id,
      ]);
    const answer = () => until("the prompt's answer", () => page.evaluate(() => window.__path !== undefined)).then(() => page.evaluate(() => window.__path));

    await ask("openDialog");
    await page.waitForSelector("#path-prompt-input");
    assert.deepEqual(await prompt(), ["Choose a folder", "Type the full path of the folder.", "", "path-prompt-input"]);
    await page.keyboard.press("Escape");
    assert.equal(await answer(), null, "cancelled like a native dialog");

    await ask("saveDialog");
    await page.waitForSelector("#path-prompt-input");
    assert.deepEqual(await prompt(), [
      "Export scan report",
      "Type the full path of the file to write. You are asked before an existing file is replaced.",
      "report.csv",
      "path-prompt-input",
    ]);
    await page.keyboard.press("Enter");
    assert.equal(await page.textContent("#path-prompt-input-error"), "Enter a full path that starts with /");
    await page.fill("#path-prompt-input", "/home/u/report.csv");
    await page.click('[data-dialog-id="ok"]');
    assert.equal(await answer(), "/home/u/report.csv");
    assert.equal(await page.$$eval(".app-dialog-layer", (l) => l.length), 0);
  },
);
