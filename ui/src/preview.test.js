import { test } from "node:test";
import assert from "node:assert/strict";

import {
  blobInSlices,
  choosePreview,
  choosePreviewAfterImage,
  decodeTextPreview,
  detailRows,
  detailsHtml,
  expectsTextPreview,
  hexPreview,
  imageMime,
  isImageCandidate,
  looksLikeTextBytes,
  maxPreviewBytes,
} from "./preview.js";

function file(overrides = {}) {
  return {
    id: "fat-1",
    name: "a.bin",
    path: "\\a.bin",
    extension: "bin",
    content_kind: null,
    size: 10,
    state: "Deleted",
    quality: "Excellent",
    source: "FatDirectory",
    record_number: null,
    created_ms: null,
    modified_ms: null,
    data_runs: [],
    raw_offset: null,
    notes: [],
    ...overrides,
  };
}

const bytesOf = (text) => Array.from(new TextEncoder().encode(text));

test("hexPreview: lines of 16, a short last line padded so the characters line up, the truncation line", () => {
  const bytes = Uint8Array.from({ length: 21 }, (_, i) => (i === 16 ? 0x41 : i));
  const lines = hexPreview(bytes, false).split("\n");
  assert.equal(lines.length, 2);
  assert.equal(lines[0], "00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................");
  assert.equal(lines[1], `00000010  ${"41 11 12 13 14".padEnd(47)}  A....`);
  assert.equal(lines[1].indexOf("A"), lines[0].indexOf("................"));

  const cases = [
    { name: "truncated reply", bytes: [1, 2, 3], truncated: true, lines: 2, last: "... preview truncated" },
    { name: "more than 1,024 bytes received", bytes: new Uint8Array(262144), truncated: false, lines: 65, last: "... preview truncated" },
    { name: "exactly 1,024 bytes", bytes: new Uint8Array(1024), truncated: false, lines: 64, last: null },
    { name: "nothing", bytes: [], truncated: false, lines: 1, last: "" },
  ];
  for (const c of cases) {
    const out = hexPreview(c.bytes, c.truncated).split("\n");
    assert.equal(out.length, c.lines, c.name);
    if (c.last !== null) assert.equal(out.at(-1), c.last, c.name);
  }
});

test("looksLikeTextBytes: control bytes below 2 % of the first 4,096, no NUL", () => {
  const withSevens = (n, length = 4096) => {
    const bytes = new Uint8Array(length).fill(0x61);
    for (let i = 0; i < n; i += 1) bytes[i * 40] = 7;
    return bytes;
  };
  const nulAt = (i) => {
    const bytes = new Uint8Array(4096).fill(0x61);
    bytes[i] = 0;
    return bytes;
  };
  const cases = [
    ["81 bytes of 7 in 4,096 (1.98 %)", withSevens(81), true],
    ["82 bytes of 7 in 4,096 (2.0 %)", withSevens(82), false],
    ["one NUL at the end of the sample", nulAt(4095), false],
    ["a NUL after the sample does not count", (() => { const b = new Uint8Array(5000).fill(0x61); b[4096] = 0; return b; })(), true],
    ["tab, line feeds, 127 and high bytes are text", Uint8Array.from([9, 10, 11, 12, 13, 127, 200, 65]), true],
    ["empty", new Uint8Array(0), false],
    ["an array of numbers works as well", [72, 105], true],
  ];
  for (const [name, bytes, expected] of cases) assert.equal(looksLikeTextBytes(bytes), expected, name);
});

test("imageMime: the five signatures and near misses", () => {
  const riff = (tag) => [0x52, 0x49, 0x46, 0x46, 0, 0, 0, 0, ...bytesOf(tag)];
  const cases = [
    [[0xff, 0xd8, 0xff], "image/jpeg"],
    [[0x89, 0x50, 0x4e, 0x47, 0x0d], "image/png"],
    [bytesOf("GIF89a"), "image/gif"],
    [bytesOf("BM stands for"), "image/bmp"],
    [riff("WEBP"), "image/webp"],
    [riff("WAVE"), null],
    [[0x89, 0x50, 0x4e, 0x46], null],
    [[0xff], null],
    [bytesOf("GI"), null],
    [[], null],
  ];
  for (const [bytes, mime] of cases) {
    assert.equal(imageMime(file(), bytes), mime, JSON.stringify(bytes));
    assert.equal(imageMime(file(), Uint8Array.from(bytes)), mime, "as Uint8Array");
  }
});

test("expectsTextPreview, isImageCandidate and maxPreviewBytes", () => {
  const cases = [
    { f: file({ extension: "txt" }), text: true, image: false, max: 262144 },
    { f: file({ extension: ".JSON", name: "x.JSON" }), text: true, image: false, max: 262144 },
    { f: file({ extension: "bin", content_kind: "Code" }), text: true, image: false, max: 262144 },
    { f: file({ extension: null, name: "notes.md" }), text: true, image: false, max: 262144 },
    { f: file({ extension: "docx" }), text: false, image: false, max: 262144 },
    { f: file({ extension: "jpg" }), text: false, image: true, max: 33554432 },
    { f: file({ extension: "dat", content_kind: "Image" }), text: false, image: true, max: 33554432 },
  ];
  for (const c of cases) {
    assert.equal(expectsTextPreview(c.f), c.text, c.f.name);
    assert.equal(isImageCandidate(c.f), c.image, c.f.name);
    assert.equal(maxPreviewBytes(c.f), c.max, c.f.name);
  }
});

test("choosePreview: the first matching rule; a decode failure goes on with text and hex", () => {
  const zeros = new Uint8Array(64);
  const cases = [
    ["no bytes", file(), [], { kind: "notice", message: "File content is empty" }],
    ["PNG bytes of any kind", file({ extension: "txt" }), [0x89, 0x50, 0x4e, 0x47], { kind: "image", mime: "image/png" }],
    ["text", file({ extension: "txt" }), bytesOf("hello"), { kind: "text" }],
    ["text expected, NUL found", file({ extension: "log" }), [65, 0, 66], { kind: "notice", message: /doesn't look like text/ }],
    ["image expected, zeros found", file({ extension: "jpg" }), zeros, { kind: "notice", message: /isn't a valid image header/ }],
    ["other bytes", file(), zeros, { kind: "hex" }],
  ];
  for (const [name, f, bytes, expected] of cases) {
    const choice = choosePreview(f, { bytes, truncated: false });
    assert.equal(choice.kind, expected.kind, name);
    if (expected.message instanceof RegExp) assert.match(choice.message, expected.message, name);
    else if (expected.message) assert.equal(choice.message, expected.message, name);
    if (expected.mime) assert.equal(choice.mime, expected.mime, name);
  }
  // After a "BM" text did not decode, the text rules hold.
  assert.deepEqual(choosePreviewAfterImage(file({ extension: "txt" }), { bytes: bytesOf("BM meeting") }), { kind: "text" });
});

test("decodeTextPreview: replaces malformed sequences, drops the byte-order mark, marks truncation", () => {
  assert.equal(decodeTextPreview([0xef, 0xbb, 0xbf, 0x48, 0xff, 0x69], false), "H\uFFFDi");
  assert.equal(decodeTextPreview(Uint8Array.from(bytesOf("Grüße")), true), "Grüße\n\n... only the readable leading portion is shown");
});

test("details: ten rows with None and Unrecognized, notes or No warnings, values escaped", () => {
  const rows = detailRows(file({ size: 2048, data_runs: [{}, {}] }));
  assert.deepEqual(
    rows.map(([label]) => label),
    ["Path", "Size", "Status", "Content Type", "Source", "Record #", "Created", "Modified", "Data Runs", "Raw Offset"],
  );
  const values = Object.fromEntries(rows);
  assert.equal(values["Content Type"], "Unrecognized");
  assert.equal(values["Record #"], "None");
  assert.equal(values.Created, "None");
  assert.equal(values["Raw Offset"], "None");
  assert.equal(values["Data Runs"], "2");
  assert.equal(values.Size, "2.0 KB");
  assert.equal(Object.fromEntries(detailRows(file({ record_number: 0, raw_offset: 4096, content_kind: "Image" })))["Raw Offset"], "4096");

  const hostile = '<img src=x onerror="alert(1)">';
  const html = detailsHtml(file({ name: hostile, path: hostile, notes: [hostile] }));
  assert.ok(!html.includes("<img"), "markup from a record stays text");
  assert.match(detailsHtml(file()), /<span>No warnings<\/span>/);
  assert.match(detailsHtml(file()), /id="preview-content" class="preview-box"><div class="preview-empty">Loading preview</);
  assert.match(detailsHtml(file({ source: "NtfsMftSlack", quality: "Unsupported" })), /Name clue only/);
});

test("blobInSlices: the same bytes and type whatever the length, one turn given up between slices", async (t) => {
  const cases = [
    { name: "empty", length: 0, turns: 0 },
    { name: "one byte", length: 1, turns: 0 },
    { name: "exactly one slice", length: 8, turns: 0 },
    { name: "one byte over a slice", length: 9, turns: 1 },
    { name: "three slices, the last short", length: 20, turns: 2 },
    { name: "an array of numbers", length: 12, turns: 1, array: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const data = Uint8Array.from({ length: c.length }, (_, i) => (i * 37 + 11) & 0xff);
      let turns = 0;
      const blob = await blobInSlices(c.array ? Array.from(data) : data, "image/jpeg", async () => { turns += 1; }, 8);
      assert.equal(blob.type, "image/jpeg");
      assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), data);
      assert.equal(turns, c.turns);
    });
  }
});
