// The details pane and its preview inside a host, on a stubbed back end: newer requests win, the
// kinds of preview, the truncation banner, replies for a page no longer shown, hostile names.
import assert from "node:assert/strict";

import { frameReady, pageTest, until } from "./harness.js";
import { HOSTILE, PNG_1PX, result, showResults, calls } from "./recovery_helpers.js";

const bytes = (text) => Buffer.from(text, "utf8");

async function clickRow(page, id) {
  await page.click(`tr[data-file-id="${id}"] .file-name`);
}

async function previewBox(page) {
  return page.$eval("#preview-content", (box) => ({ className: box.className, text: box.textContent }));
}

for (const order of ["the first reply arrives last", "the first reply arrives first"]) {
  pageTest(
    `a second row click overtakes the first preview: ${order}`,
    {
      mode: "STUB",
      stub: {
        preview_file_content: (args) =>
          args.fileId === "one"
            ? { raw: bytes("first file"), delay: order.includes("last") ? 900 : 10 }
            : { raw: bytes("second file"), delay: order.includes("last") ? 10 : 400 },
      },
    },
    async ({ page, stub }) => {
      await frameReady(page);
      await showResults(page, [result("one", "one.txt"), result("two", "two.txt")]);
      await clickRow(page, "one");
      await clickRow(page, "two");
      await until("the second preview", async () => (await previewBox(page)).text.includes("second file"));
      await page.waitForTimeout(1100);
      const box = await previewBox(page);
      assert.equal(box.className, "preview-box text-preview");
      assert.equal(box.text, "second file");
      assert.deepEqual(calls(stub, "preview_file_content").map((c) => c.args.fileId), ["one", "two"]);
      assert.equal(await page.textContent("#details .detail-head b"), "two.txt");
    },
  );
}

pageTest(
  "PNG, text and binary replies; a truncated image gets the banner; the alternative text is the name",
  {
    mode: "STUB",
    stub: {
      preview_file_content: (args) =>
        ({
          png: { raw: PNG_1PX },
          big: { raw: PNG_1PX, truncated: true },
          txt: { raw: Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), bytes("Grüße <b>bold</b>")]), truncated: true },
          bin: { raw: Buffer.from([0, 1, 2, 0x41, 0xff]) },
          arr: { file_id: "arr", bytes: [0x48, 0x69], truncated: false },
          bm: { raw: bytes("BM is the board meeting, not a bitmap.") },
          zero: { raw: Buffer.alloc(32) },
        })[args.fileId],
    },
  },
  async ({ page, stub }) => {
    await frameReady(page);
    const rows = [
      result("png", HOSTILE, { extension: "png", content_kind: "Image" }),
      result("big", "huge.jpg", { size: 40 * 1024 * 1024 }),
      result("txt", "notes.txt"),
      result("bin", "blob.dat"),
      result("arr", "array.txt"),
      result("bm", "bm-notes.txt"),
      result("zero", "photo.jpg"),
      result("gone", "gone.bin", { quality: "Unsupported" }),
      result("clue", "clue.doc", { quality: "Unsupported", source: "NtfsMftSlack" }),
    ];
    await showResults(page, rows);
    await page.evaluate(() => {
      const revoke = URL.revokeObjectURL.bind(URL);
      window.__revoked = [];
      URL.revokeObjectURL = (url) => {
        window.__revoked.push(url);
        revoke(url);
      };
    });

    await clickRow(page, "png");
    await page.waitForSelector("#preview-content.image-preview img.preview-image");
    const image = await page.$eval("#preview-content img", (img) => ({
      alt: img.alt,
      src: img.src,
      decoded: img.complete && img.naturalWidth === 1,
    }));
    assert.equal(image.alt, HOSTILE, "the name is the alternative text, as text");
    assert.match(image.src, /^blob:/);
    assert.equal(await page.$$eval("#preview-content img", (list) => list.length), 1);
    assert.equal(await page.$("#preview-content .preview-warning"), null);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    await clickRow(page, "big");
    await page.waitForSelector("#preview-content.image-preview img");
    assert.equal(
      await page.textContent("#preview-content .preview-warning"),
      "Image preview truncated — the file is large or the remaining data is unreadable",
    );
    // The first image's URL was released with its preview.
    assert.deepEqual(await page.evaluate(() => window.__revoked), [image.src]);

    await clickRow(page, "txt");
    await until("the text", async () => (await previewBox(page)).className === "preview-box text-preview");
    assert.equal((await previewBox(page)).text, "Grüße <b>bold</b>\n\n... only the readable leading portion is shown");

    await clickRow(page, "bin");
    await until("the dump", async () => (await previewBox(page)).className === "preview-box hex-preview");
    assert.equal((await previewBox(page)).text, `00000000  ${"00 01 02 41 ff".padEnd(47)}  ...A.`);

    await clickRow(page, "arr");
    await until("the array form", async () => (await previewBox(page)).text === "Hi");

    await clickRow(page, "bm");
    await until("a BM text as text", async () => (await previewBox(page)).className === "preview-box text-preview");
    assert.equal((await previewBox(page)).text, "BM is the board meeting, not a bitmap.");

    await clickRow(page, "zero");
    await until("the header notice", async () => (await previewBox(page)).text.startsWith("The data read isn't a valid image header"));

    const sent = calls(stub, "preview_file_content").length;
    await clickRow(page, "gone");
    assert.equal((await previewBox(page)).text, "No preview content is available for this item");
    await clickRow(page, "clue");
    assert.match((await previewBox(page)).text, /^Found the original file name or a directory clue/);
    assert.equal(calls(stub, "preview_file_content").length, sent, "no request for either");
  },
);

// A JPEG cut off inside its data, as a large photo's first 32 MiB or a snapshot's first 1 MiB are:
// the image element shows what arrived, so the preview shows it too. Random bytes behind a JPEG
// header do not decode at all.
let cutJpeg = Buffer.alloc(0);
const junkJpeg = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.from(Array.from({ length: 65536 }, (_, i) => (i * 7919 + 13) % 251))]);

pageTest(
  "a JPEG cut off in its data shows what arrived under the banner; junk behind a JPEG header gets the notice",
  {
    mode: "STUB",
    stub: {
      preview_file_content: (args) => ({ cut: { raw: cutJpeg, truncated: true }, junk: { raw: junkJpeg, truncated: true } })[args.fileId],
    },
  },
  async ({ page }) => {
    await frameReady(page);
    const jpeg = Buffer.from(
      await page.evaluate(async () => {
        const canvas = new OffscreenCanvas(64, 48);
        const context = canvas.getContext("2d");
        const pixels = context.createImageData(64, 48);
        for (let i = 0; i < pixels.data.length; i += 1) pixels.data[i] = i % 4 === 3 ? 255 : (i * 97) % 256;
        context.putImageData(pixels, 0, 0);
        const blob = await canvas.convertToBlob({ type: "image/jpeg", quality: 0.9 });
        return Array.from(new Uint8Array(await blob.arrayBuffer()));
      }),
    );
    // Half of the data after the start-of-scan marker.
    const scan = jpeg.indexOf(Buffer.from([0xff, 0xda]));
    assert.ok(scan > 0);
    cutJpeg = jpeg.subarray(0, scan + Math.floor((jpeg.length - scan) / 2));
    const photo = { content_kind: "Image", size: 40 * 1024 * 1024 };
    await showResults(page, [result("cut", "holiday.jpg", photo), result("junk", "damaged.jpg", photo)]);

    await clickRow(page, "cut");
    await page.waitForSelector("#preview-content.image-preview img.preview-image");
    await until("the cut image drawn", () => page.$eval("#preview-content img", (img) => img.complete && img.naturalWidth === 64));
    assert.equal(
      await page.textContent("#preview-content .preview-warning"),
      "Image preview truncated — the file is large or the remaining data is unreadable",
    );

    await clickRow(page, "junk");
    await until("the decode notice", async () =>
      (await previewBox(page)).text === "Found an image file header, but the image data is incomplete or has been overwritten and can't be rendered",
    );
    assert.equal(await page.$("#preview-content img"), null);
  },
);

pageTest(
  "a reply after switching to the Recovered page is dropped; switching back asks again",
  {
    mode: "STUB",
    stub: { preview_file_content: (_args, n) => ({ raw: bytes(`reply ${n}`), delay: n === 0 ? 700 : 10 }) },
  },
  async ({ page, stub }) => {
    await frameReady(page);
    await showResults(page, [result("one", "one.txt")]);
    await clickRow(page, "one");
    await page.click("#recovered-tab");
    assert.equal(await page.textContent("#details"), "Switch back to Scan Results to see the preview");
    await page.waitForTimeout(900);
    assert.equal(await page.$("#preview-content"), null);
    await page.click("#results-tab");
    await until("the second reply", async () => (await previewBox(page)).text === "reply 1");
    assert.equal(calls(stub, "preview_file_content").length, 2);
  },
);

pageTest(
  "details: ten rows, notes, a failed request's notice; the pane folds without a result",
  {
    mode: "STUB",
    stub: { preview_file_content: { error: "Scan result not found: x" } },
  },
  async ({ page }) => {
    await frameReady(page);
    assert.equal(await page.evaluate(() => document.body.classList.contains("details-collapsed")), true);
    await showResults(page, [result("x", "x.log", { notes: [HOSTILE, "Second note"], record_number: 0, raw_offset: 512 })]);
    await clickRow(page, "x");
    assert.equal(await page.evaluate(() => document.body.classList.contains("details-collapsed")), false);
    const labels = await page.$$eval("#details dt", (list) => list.map((d) => d.textContent));
    assert.deepEqual(labels, ["Path", "Size", "Status", "Content Type", "Source", "Record #", "Created", "Modified", "Data Runs", "Raw Offset"]);
    const values = await page.$$eval("#details dd", (list) => list.map((d) => d.textContent));
    assert.deepEqual(values.slice(3), ["Unrecognized", "FAT Deleted Entry", "0", "None", "None", "0", "512"]);
    assert.deepEqual(await page.$$eval("#details .notes span", (list) => list.map((s) => s.textContent)), [HOSTILE, "Second note"]);
    assert.equal(await page.textContent("#details .preview-title"), "Content Preview");
    await until("the failure notice", async () => (await previewBox(page)).text === "Couldn't load preview: Scan result not found: x");
    assert.equal(await page.getAttribute("#toggle-details", "title"), "Collapse file details and preview");
    await page.click("#toggle-details");
    assert.equal(await page.getAttribute("#toggle-details", "title"), "Expand file details and preview");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  },
);

// A scan's poll redraws the page without asking for a preview again. When the active row left the
// page and comes back, its details are drawn anew, and they come with their preview.
const pollPage = { rows: [] };
for (const [what, second, shown] of [
  ["its preview", { raw: bytes("first file, again") }, "first file, again"],
  ["the preview's own error", { error: "Scan result not found: one" }, "Couldn't load preview: Scan result not found: one"],
]) {
  pageTest(
    `the active row back on the page after a poll gets ${what}, never a lasting "Loading preview"`,
    {
      mode: "STUB",
      stub: {
        preview_file_content: (_args, n) => (n === 0 ? { raw: bytes("first file") } : second),
        list_scan_results_page: () => ({
          total: pollPage.rows.length,
          offset: 0,
          limit: 800,
          category_counts: { All: pollPage.rows.length },
          directory_counts: [],
          results: pollPage.rows,
        }),
      },
    },
    async ({ page }) => {
      await frameReady(page);
      const one = result("one", "one.txt");
      const two = result("two", "two.txt");
      await showResults(page, [one, two]);
      await clickRow(page, "one");
      await until("the first preview", async () => (await previewBox(page)).text === "first file");
      const poll = () =>
        page.evaluate(() => import("/src/filters.js").then((f) => f.refreshResults({ reloadPreview: false, skipRenderIfUnchanged: true })));
      pollPage.rows = [two];
      await poll();
      assert.equal(await page.$("#preview-content"), null, "the active row is off the page");
      pollPage.rows = [one, two];
      await poll();
      await until(what, async () => (await previewBox(page)).text === shown);
      assert.equal(await page.textContent("#details .detail-head b"), "one.txt");
    },
  );
}
