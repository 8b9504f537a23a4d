import { test } from "node:test";
import assert from "node:assert/strict";

import * as page from "./state.js";

test("the constants", () => {
  assert.equal(page.QUICK_RAW_MFT_SCAN_BYTES, 8589934592);
  assert.equal(page.inShell, false);
  assert.equal(page.APP_VERSION, "0.1.12");
  assert.equal(typeof page.TELEMETRY_SESSION_ID, "string");
  assert.ok(page.TELEMETRY_SESSION_ID.length > 0);
  assert.equal(page.TELEMETRY_INSTALL_KEY, "bcx.installId");
  assert.equal(page.SCAN_RESULTS_REFRESH_INTERVAL_MS, 2200);
  assert.equal(page.RESULT_PAGE_SIZE, 800);
  assert.equal(page.UNKNOWN_DIRECTORY_PATH, "\\Path Lost");
  assert.deepEqual(
    page.FILE_CATEGORIES.map((c) => [c.id, c.label]),
    ["All", "Directory", "Image", "Video", "Document", "Executable", "Archive", "Audio", "Spreadsheet", "Presentation", "Code", "Other"].map((id) => [id, id]),
  );
  assert.equal(page.DEFAULT_APP_CONFIG.support.wecomQrUrl, "");
  for (const url of [page.SERVICE_SITE_URL, page.HELP_SITE_URL, page.DEFAULT_APP_CONFIG.legal.termsUrl, page.DEFAULT_APP_CONFIG.legal.privacyUrl]) {
    assert.match(url, /^https:\/\/brindlecrest\.app(\/|$)/);
  }
  assert.equal(page.SERVICE_API_BASE, "", "no host, no service");
});

test("the state record starts in this order with these values", () => {
  const categories = Object.fromEntries(page.FILE_CATEGORIES.map((c) => [c.id, 0]));
  const expected = [
    ["volumes", []],
    ["selectedVolumeId", null],
    ["scanVolumeId", null],
    ["scanId", null],
    ["homeView", true],
    ["results", []],
    ["resultTotal", 0],
    ["resultOffset", 0],
    ["categoryCounts", categories],
    ["directoryCounts", []],
    ["directoryTreeCacheKey", ""],
    ["directoryTreeCache", []],
    ["directoryPageLoading", false],
    ["resultNavWidth", 210],
    ["resultColumnWidths", {}],
    ["expandedDirectories", new Set()],
    ["selectedFileIds", new Set()],
    ["selectedFileNames", new Map()],
    ["activeFileId", null],
    ["activePage", "results"],
    ["resultViewMode", "directory"],
    ["category", "All"],
    ["directoryPath", "\\"],
    ["query", ""],
    ["quality", "Recoverable"],
    ["source", "All"],
    ["sortBy", "quality"],
    ["sortDir", "desc"],
    [
      "options",
      {
        metadata_scan: true,
        raw_mft_scan: false,
        signature_scan: false,
        max_mft_records: null,
        max_raw_mft_bytes: null,
        max_signature_bytes: null,
        full_usn_scan: true,
      },
    ],
    ["busy", false],
    ["scanning", false],
    ["stopping", false],
    ["currentScanOptions", null],
    ["scanPollId", null],
    ["scanPollInFlight", false],
    ["scanProgress", null],
    ["lastResultsRefreshMs", 0],
    ["lastResultsProgressCount", null],
    ["lastResultsRenderSignature", ""],
    ["resultRowSet", ""],
    ["resultsFromTop", false],
    ["lastSaveFolder", null],
    ["recoveryLog", []],
    ["recoveryFailures", []],
    ["pendingRecoveryNames", []],
    ["previewRequestId", 0],
    ["previewObjectUrl", null],
    ["contextMenu", null],
    ["detailsCollapsed", false],
    ["appConfig", page.DEFAULT_APP_CONFIG],
    ["loadedSession", null],
  ];
  assert.deepEqual(Object.keys(page.state), expected.map(([key]) => key));
  for (const [key, value] of expected) assert.deepEqual(page.state[key], value, key);
  assert.deepEqual(Object.keys(page.state.options), Object.keys(expected.find(([k]) => k === "options")[1]));
});
