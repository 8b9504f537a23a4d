// The page's constants and its one state record. Every view is drawn from `state`; nothing in it
// is saved. Evaluating this module touches no element, so pure modules and their tests can use it.

// Each host defines window.__bcxHost in /host.js before the page's module runs; a plain static
// server has no such script, and the page then answers its own commands with sample data.
const HOST = globalThis.window?.__bcxHost ?? null;

export const QUICK_RAW_MFT_SCAN_BYTES = 8 * 1024 * 1024 * 1024;
export const inShell = HOST !== null && typeof HOST === "object";
export const APP_VERSION = "0.1.12";
export const TELEMETRY_SESSION_ID =
  globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random()}`;
export const TELEMETRY_INSTALL_KEY = "bcx.installId";
export const SCAN_RESULTS_REFRESH_INTERVAL_MS = 2200;
export const RESULT_PAGE_SIZE = 800;
export const UNKNOWN_DIRECTORY_PATH = "\\Path Lost";
export const FILE_CATEGORIES = [
  "All",
  "Directory",
  "Image",
  "Video",
  "Document",
  "Executable",
  "Archive",
  "Audio",
  "Spreadsheet",
  "Presentation",
  "Code",
  "Other",
].map((id) => ({ id, label: id }));

export const SERVICE_SITE_URL = "https://brindlecrest.app";
export const HELP_SITE_URL = "https://brindlecrest.app/help.html";
// Empty unless the program was built with a service address: then no remote configuration is
// read and no usage event is sent.
export const SERVICE_API_BASE = inShell && typeof HOST.serviceApiBase === "string" ? HOST.serviceApiBase : "";
export const DEFAULT_APP_CONFIG = {
  support: { wecomQrUrl: "", email: "support@brindlecrest.app" },
  legal: {
    termsUrl: "https://brindlecrest.app/terms.html",
    privacyUrl: "https://brindlecrest.app/privacy.html",
  },
};

// How the host shows dialogs and moves the window ("http" or "window"), for the areas that ask.
export const hostInfo = {
  kind: inShell ? String(HOST.kind ?? "http") : null,
  nativeDialogs: inShell ? HOST.nativeDialogs === true : false,
};

export function emptyCategoryCounts() {
  const counts = {};
  for (const category of FILE_CATEGORIES) counts[category.id] = 0;
  return counts;
}

export function normalizeCategoryCounts(counts) {
  const out = emptyCategoryCounts();
  for (const id of Object.keys(out)) {
    const value = counts?.[id];
    const number = Number(value);
    out[id] = value === undefined || value === null || !Number.isFinite(number) ? 0 : number;
  }
  return out;
}

export const state = {
  volumes: [],
  selectedVolumeId: null,
  scanVolumeId: null,
  scanId: null,
  homeView: true,
  results: [],
  resultTotal: 0,
  resultOffset: 0,
  categoryCounts: emptyCategoryCounts(),
  directoryCounts: [],
  directoryTreeCacheKey: "",
  directoryTreeCache: [],
  directoryPageLoading: false,
  resultNavWidth: 210,
  resultColumnWidths: {},
  expandedDirectories: new Set(),
  selectedFileIds: new Set(),
  selectedFileNames: new Map(),
  activeFileId: null,
  activePage: "results",
  resultViewMode: "directory",
  category: "All",
  directoryPath: "\\",
  query: "",
  quality: "Recoverable",
  source: "All",
  sortBy: "quality",
  sortDir: "desc",
  options: {
    metadata_scan: true,
    raw_mft_scan: false,
    signature_scan: false,
    max_mft_records: null,
    max_raw_mft_bytes: null,
    max_signature_bytes: null,
    full_usn_scan: true,
  },
  busy: false,
  scanning: false,
  stopping: false,
  currentScanOptions: null,
  scanPollId: null,
  scanPollInFlight: false,
  scanProgress: null,
  lastResultsRefreshMs: 0,
  lastResultsProgressCount: null,
  lastResultsRenderSignature: "",
  // What the rows on screen answer (scan, filter, page). A reply to another question is a new set
  // of rows, read from its first row: resultsFromTop asks the next draw of the table for that.
  resultRowSet: "",
  resultsFromTop: false,
  // Where the user last exported a report or recovered files: the next export is offered there.
  lastSaveFolder: null,
  recoveryLog: [],
  recoveryFailures: [],
  pendingRecoveryNames: [],
  previewRequestId: 0,
  previewObjectUrl: null,
  contextMenu: null,
  detailsCollapsed: false,
  appConfig: DEFAULT_APP_CONFIG,
  // The saved session last loaded into the result view: {scanId, label, mountPoint, fsType}, or null.
  loadedSession: null,
};

// Records shared by the areas that own them (splitter and columns, details pane, file icons).
export const pageRecords = {
  resultSplitterDragging: false,
  columnResizeState: null,
  previousDetailsHasActiveFile: null,
  defaultFileIconCache: new Map(),
  defaultFileIconQueue: [],
  queuedDefaultFileIcons: new Set(),
  defaultFileIconQueueActive: false,
  defaultFileIconRenderTimer: null,
};
