// bcx-scan over the NTFS images that keep only remnants of some files (tests/fixtures/ntfs, made by
// make_ntfs_images.sh): index entries in INDX slack, a $FILE_NAME in a directory record's slack, a FILE
// record copied into a free cluster, and the records of a volume formatted again. Each row is checked
// against the image's manifest (path, size, SHA-256 of the bytes its runs address).
// Run: BCX_SCAN=<bcx-scan> BCX_FIXTURES=<tests/fixtures> node --test tools/bcx_scan_ntfs_remnants.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, openSync, readSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';

const SCAN = process.env.BCX_SCAN;
const FIXTURES = join(process.env.BCX_FIXTURES ?? 'tests/fixtures', 'ntfs');
const work = mkdtempSync(join(tmpdir(), 'bcx-remnants-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

function image(name) {
  const manifest = JSON.parse(readFileSync(join(FIXTURES, `${name}.manifest.json`), 'utf8'));
  const path = join(work, `${name}.img`);
  writeFileSync(path, gunzipSync(readFileSync(join(FIXTURES, `${name}.img.gz`))));
  return { manifest, path };
}

function scan(path, ...options) {
  const out = execFileSync(SCAN, [...options, path], {
    env: { ...process.env, TMPDIR: work },
    stdio: ['ignore', 'pipe', 'ignore'],
    maxBuffer: 64 << 20,
  });
  return JSON.parse(out.toString('utf8'));
}

// The bytes a row's runs (or resident data) give, holes as zeros, cut to its size.
function sha256Of(path, row) {
  if (row.resident_data) return createHash('sha256').update(Buffer.from(row.resident_data)).digest('hex');
  const out = Buffer.alloc(row.size);
  const fd = openSync(path, 'r');
  let at = 0;
  for (const run of row.data_runs) {
    if (at >= row.size) break;
    const take = Math.min(run.byte_len, row.size - at);
    if (run.byte_offset !== null) readSync(fd, out, at, take, run.byte_offset);
    at += take;
  }
  closeSync(fd);
  return createHash('sha256').update(out).digest('hex');
}

const file = (manifest, path) => manifest.files.find((f) => f.path === path);
const rowsAt = (report, path) => report.results.filter((r) => r.path === path);

const slack = image('ntfs-slack');
const metadataOnly = scan(slack.path);
const withResidual = scan(slack.path, '--raw-mft');

test('index entries of files whose records were reused give rows without data', () => {
  for (const n of ['15', '16']) {
    const path = `\\Big\\quarterly_report_number_${n}.dat`;
    const f = file(slack.manifest, path);
    const rows = rowsAt(metadataOnly, path);
    assert.equal(rows.length, 1, path);
    const [row] = rows;
    assert.equal(row.source, 'NtfsIndex');
    assert.equal(row.state, 'Deleted');
    assert.equal(row.quality, 'Unsupported');
    assert.deepEqual(row.data_runs, []);
    assert.equal(row.resident_data, null);
    // The key's allocated size (one cluster) over its data size.
    assert.equal(row.size, 4096);
    assert.equal(f.size, 2000);
    assert.equal(row.record_number, f.mft_record);
    assert.equal(row.parent_record, slack.manifest.slack.big_record);
    const reused = `Referenced MFT record ${f.mft_record} has sequence number 3 but the index entry names sequence 1`;
    assert.ok(row.notes.some((note) => note.startsWith(reused)), row.notes.join(' | '));
  }
});

test('an intact deleted file named again in index slack keeps only its own record row', () => {
  const path = '\\Big\\quarterly_report_number_20.dat';
  const rows = rowsAt(metadataOnly, path);
  assert.deepEqual(rows.map((r) => r.source), ['Mft']);
  assert.equal(rows[0].quality, 'Excellent');
  assert.equal(rows[0].size, 2000);
  assert.equal(sha256Of(slack.path, rows[0]), file(slack.manifest, path).sha256);
});

test('a name left in a directory record slack gives a slack row in that directory', () => {
  const rows = rowsAt(metadataOnly, '\\Small\\gamma.doc');
  assert.equal(rows.length, 1);
  const [row] = rows;
  assert.equal(row.source, 'NtfsMftSlack');
  assert.equal(row.size, 5000);
  assert.equal(row.quality, 'Unsupported');
  assert.equal(row.parent_record, slack.manifest.slack.small_record);
  assert.deepEqual(row.data_runs, []);
  // Files still in use are never listed, through a remnant or otherwise.
  for (const f of slack.manifest.files.filter((f) => !f.deleted)) {
    assert.deepEqual(rowsAt(metadataOnly, f.path), [], f.path);
  }
});

test('the residual copy of that record takes the slack name and path and reads back the file', () => {
  const candidate = rowsAt(metadataOnly, '\\Small\\gamma.doc')[0];
  const rows = rowsAt(withResidual, '\\Small\\gamma.doc');
  assert.equal(rows.length, 1, 'the copy and the slack row are one file');
  const [row] = rows;
  assert.equal(row.source, 'MftCarved');
  assert.equal(row.name, 'gamma.doc');
  assert.equal(row.size, 5000);
  assert.equal(row.id, `mft-carved-${slack.manifest.slack.gamma_record_copy_offset}`);
  // Runs read from a record found outside the MFT are never rated above this.
  assert.equal(row.quality, 'OverwrittenRisk');
  assert.ok(row.notes.includes(`File name and original directory were matched from NTFS MFT slack candidate ${
    candidate.id}; data runs are taken from a residual MFT record with the same unique size`), row.notes.join(' | '));
  assert.equal(sha256Of(slack.path, row), file(slack.manifest, '\\Small\\gamma.doc').sha256);
  assert.deepEqual(withResidual.warnings, []);
});

const reformatted = image('ntfs-reformatted');

test('a volume formatted again lists none of its old files from the new metadata', () => {
  const report = scan(reformatted.path);
  for (const f of reformatted.manifest.files) assert.deepEqual(rowsAt(report, f.path), [], f.path);
  assert.deepEqual(report.results.filter((r) => r.source === 'MftCarved'), []);
});

test('the residual scan finds the old deleted files at their old paths', () => {
  const report = scan(reformatted.path, '--raw-mft');
  const offsets = reformatted.manifest.pre_format.record_offsets;
  for (const f of reformatted.manifest.files) {
    const rows = rowsAt(report, f.path);
    if (!f.deleted) {
      // A record still marked in use is an in-use result, and in-use results are never listed.
      assert.deepEqual(rows, [], f.path);
      continue;
    }
    assert.equal(rows.length, 1, f.path);
    const [row] = rows;
    assert.equal(row.source, 'MftCarved');
    assert.equal(row.state, 'Deleted');
    assert.equal(row.quality, 'OverwrittenRisk');
    assert.equal(row.size, f.size);
    assert.equal(row.record_number, f.mft_record);
    assert.equal(row.id, `mft-carved-${offsets[f.path]}`);
    assert.equal(sha256Of(reformatted.path, row), f.sha256);
  }
  assert.ok(reformatted.manifest.files.some((f) => f.deleted));
  assert.deepEqual(report.warnings, []);
});
