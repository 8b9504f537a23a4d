// Shared pieces of the details, preview, recovery and context-menu browser tests.

export const HOSTILE = '<img src=x onerror="window.__pwned=1">';
export const MB = 1024 * 1024;

// A 1x1 PNG: decodes in any browser.
export const PNG_1PX = Buffer.from(
  "89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c49444154789c63f8dfc0000004010180c52a185d0000000049454e44ae426082",
  "hex",
);

export function result(id, name, extra = {}) {
  const dot = name.lastIndexOf(".");
  return {
    id,
    name,
    path: `\\Docs\\${name}`,
    extension: dot > 0 ? name.slice(dot + 1) : null,
    content_kind: null,
    size: 4096,
    state: "Deleted",
    quality: "Excellent",
    source: "FatDirectory",
    record_number: null,
    parent_record: null,
    created_ms: null,
    modified_ms: null,
    accessed_ms: null,
    data_runs: [],
    resident_data: null,
    raw_offset: null,
    raw_length: null,
    compression_unit: null,
    notes: [],
    ...extra,
  };
}

// Puts a scan's page of results on screen as the result browser would, without a scan: the
// results view, the type grouping, `selected` ticked.
export async function showResults(page, files, { selected = [], scanId = "scan-1" } = {}) {
  await page.evaluate(
    async ([rows, ticked, id]) => {
      const { state } = await import("/src/state.js");
      const { renderResults } = await import("/src/results.js");
      const { updateViewMode } = await import("/src/frame.js");
      state.scanId = id;
      state.results = rows;
      state.resultTotal = rows.length;
      state.resultViewMode = "type";
      state.homeView = false;
      state.selectedFileIds = new Set(ticked);
      state.selectedFileNames = new Map(ticked.map((t) => [t, rows.find((r) => r.id === t)?.name ?? t]));
      document.body.classList.add("scan-has-results");
      updateViewMode();
      renderResults();
    },
    [files, selected, scanId],
  );
}

export const calls = (stub, name) => stub.calls.filter((c) => c.name === name);
