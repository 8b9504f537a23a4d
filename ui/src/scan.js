// Scan control and progress: starting, polling, stopping and finishing a scan, the radar, the
// strip and the step list; also the enabling rules of the main controls, drawn again on the other
// areas' changes.
import { byId, invokeCommand } from "./backend.js";
import { emit, on } from "./events.js";
import { clamp, errorText, escapeHtml as e, formatBytes, sourceLabel } from "./format.js";
import { iconHtml } from "./icons.js";
import { fileKindClass, fileKindIcon } from "./kinds.js";
import { confirmDialog } from "./modal.js";
import { directoryTreeRootPath } from "./paths.js";
import { QUICK_RAW_MFT_SCAN_BYTES, SCAN_RESULTS_REFRESH_INTERVAL_MS, emptyCategoryCounts, state } from "./state.js";
import { setBusy, setStatus } from "./status.js";
import { trackEvent } from "./telemetry.js";
import { scan as T } from "./texts.js";
import { selectedVolume, selectedVolumeTelemetry, volumeDisplayName } from "./volumes.js";

export const SCAN_POLL_INTERVAL_MS = 1000;
export const ELAPSED_TICK_MS = 1000;
export const RING_DASH = 609.5;
export const RADAR_TICKS = 84;
export const RADAR_MOTES = 14;
const MOTE_CYCLE_S = 3.6;
const RING_CENTRE = 123;
const LIVE_ROWS = 7;
const MESSAGE_CUT = 240;
// A poll may fail this many times in a row (a busy host, a dropped connection) before the page
// stops following the scan; a scan that is still running must stay stoppable.
export const POLL_FAILURES_TOLERATED = 2;
const SVG_NS = "http://www.w3.org/2000/svg";

export const scanRecords = {
  autoDeepTriggeredScanId: null,
  scanStartedMs: 0,
  scanElapsedTimer: null,
  pollFailures: 0,
  liveListHtml: null,
  // The id last given with "scan-source-changed".
  sourceId: null,
  // Where the page was when the scan followed now was asked for.
  pageBefore: null,
};

// ---- Values (pure) ----------------------------------------------------------------------------

export function scanOptionsCopy(options) {
  return {
    metadata_scan: options?.metadata_scan,
    raw_mft_scan: options?.raw_mft_scan,
    signature_scan: options?.signature_scan,
    max_mft_records: options?.max_mft_records ?? null,
    max_raw_mft_bytes: options?.max_raw_mft_bytes ?? null,
    max_signature_bytes: options?.max_signature_bytes ?? null,
    full_usn_scan: options?.full_usn_scan,
  };
}

export function deepScanOptions(options = state.options) {
  return { ...scanOptionsCopy(options), metadata_scan: true, raw_mft_scan: true, signature_scan: true, full_usn_scan: true };
}

// The options sent for a scan: a quick scan caps a residual-MFT pass that has no cap of its own.
export function scanRequestOptions(options, mode) {
  const copy = scanOptionsCopy(options);
  if (mode !== "deep" && copy.raw_mft_scan === true && copy.max_raw_mft_bytes === null) {
    copy.max_raw_mft_bytes = QUICK_RAW_MFT_SCAN_BYTES;
  }
  return copy;
}

export function isDeepScanOptions(options) {
  return options?.raw_mft_scan === true && options?.signature_scan === true;
}

function known(total) {
  return total !== null && total !== undefined && Number(total) > 0;
}

export function progressPercent(progress) {
  if (!known(progress?.total_records)) return null;
  const total = Number(progress.total_records);
  return (Math.min(Number(progress.scanned_records) || 0, total) / total) * 100;
}

export function stageLabel(stage) {
  return Object.hasOwn(T.stageLabels, String(stage)) ? T.stageLabels[stage] : String(stage ?? "");
}

export function progressText(progress) {
  const message = progress?.message ? String(progress.message) : stageLabel(progress?.stage);
  return T.progress(message, Number(progress?.discovered_files) || 0);
}

export function stepPercent(step) {
  if (!known(step?.total)) return null;
  const total = Number(step.total);
  return (Math.min(Number(step.scanned) || 0, total) / total) * 100;
}

export function stepValueText(step) {
  if (!known(step?.total) || step.key === "VolumeInfo") return "";
  const total = Number(step.total);
  const done = Math.min(Number(step.scanned) || 0, total);
  if (step.key === "Metadata") return `${done}${T.valueSeparator}${total}`;
  if (step.key === "ResidualMft" || step.key === "Signature") return `${formatBytes(done)}${T.valueSeparator}${formatBytes(total)}`;
  return "";
}

export function stepStatusLabel(status) {
  return Object.hasOwn(T.stepStatusLabels, String(status)) ? T.stepStatusLabels[status] : String(status ?? "");
}

export function stepMetaText(step) {
  const value = stepValueText(step);
  return value ? `${stepStatusLabel(step?.status)}${T.metaSeparator}${value}` : stepStatusLabel(step?.status);
}

// Minutes take more digits from 100 minutes on.
export function formatElapsed(seconds) {
  const whole = Math.max(0, Math.round(Number(seconds) || 0));
  return `${String(Math.floor(whole / 60)).padStart(2, "0")}:${String(whole % 60).padStart(2, "0")}`;
}

export function radarShown(progress) {
  const percent = progressPercent(progress);
  if (percent !== null) return percent;
  return progress?.stage === "Completed" ? 100 : 0;
}

export function ringDashOffset(shown) {
  return (RING_DASH * (1 - Math.min(shown, 100) / 100)).toFixed(1);
}

export function litTickCount(shown, ticks = RADAR_TICKS) {
  return Math.round((Math.min(shown, 100) / 100) * ticks);
}

// A step's label already says what runs ("Scanning file signatures"): it stands alone.
export function runningPhase(progress) {
  const running = (progress?.steps ?? []).find((step) => step?.status === "Running");
  return running?.label ? String(running.label) : stageLabel(progress?.stage);
}

// The completion count: every result of the scan that passes the filters, whatever folder or
// category is shown (a scan whose finds all lie in sub-folders must not report none).
export function completionTotal(categoryCounts) {
  return Number(categoryCounts?.All) || 0;
}

export function completionSuffix(message) {
  return message && message !== T.completeMessage ? `; ${message}` : "";
}

// `matching` is null without a search; with one it follows the scan's own count.
export function completionStatus(total, message, matching = null) {
  const searched = matching === null || matching === undefined ? "" : T.searchMatches(matching);
  return T.complete(total, completionSuffix(message)) + searched;
}

// A scan that failed before any of its steps began read nothing (a write holds its volume, the
// volume is gone): it replaces nothing the page showed.
export function refusedBeforeReading(progress) {
  const steps = Array.isArray(progress?.steps) ? progress.steps : [];
  return progress?.stage === "Failed" && steps.every((step) => step?.status === "Pending") && !(Number(progress.discovered_files) > 0);
}

export function shouldFetchDuringPoll({ rowsOnPage, found, lastCount, lastRefreshMs, now }) {
  if (rowsOnPage === 0 && found > 0) return true;
  return found !== lastCount && now - lastRefreshMs >= SCAN_RESULTS_REFRESH_INTERVAL_MS;
}

function cut(text) {
  return String(text).slice(0, MESSAGE_CUT);
}

// ---- Busy flag, controls ------------------------------------------------------------------------

export function updateScanElapsed() {
  const text = formatElapsed((Date.now() - scanRecords.scanStartedMs) / 1000);
  for (const id of ["scan-elapsed", "strip-elapsed"]) {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  }
}

export function setScanning(scanning) {
  state.scanning = Boolean(scanning);
  if (!state.scanning) state.stopping = false;
  document.body.classList.toggle("scanning", state.scanning);
  if (state.scanning) {
    scanRecords.scanStartedMs = Date.now();
    if (scanRecords.scanElapsedTimer === null) scanRecords.scanElapsedTimer = setInterval(updateScanElapsed, ELAPSED_TICK_MS);
    updateScanElapsed();
  } else {
    if (scanRecords.scanElapsedTimer !== null) clearInterval(scanRecords.scanElapsedTimer);
    scanRecords.scanElapsedTimer = null;
    document.body.classList.remove("scan-has-results");
  }
  updateControls();
  emit("scan-changed");
}

export function canOfferDeepScan() {
  return Boolean(state.scanId) && !state.scanning && state.scanProgress?.stage === "Completed" && !isDeepScanOptions(state.currentScanOptions);
}

function control(id) {
  return document.getElementById(id);
}

export function updateControls() {
  const selected = selectedVolume() !== null;
  const start = control("start-scan");
  if (start) {
    start.disabled = state.busy || state.scanning || !selected;
    start.classList.toggle("scan-running", state.scanning);
    const label = start.querySelector(".scan-button-label");
    if (label) label.textContent = state.scanning ? T.scanning : T.startScan;
  }
  const rescan = control("rescan-current");
  if (rescan) rescan.disabled = state.busy || state.scanning || !selected;
  const deep = control("deep-scan");
  if (deep) {
    const offer = canOfferDeepScan();
    deep.hidden = !offer;
    deep.disabled = !offer || state.busy || state.scanning;
  }
  for (const id of ["stop-scan", "stop-scan-inline"]) {
    const stop = control(id);
    if (stop) stop.disabled = !state.scanning || state.stopping;
  }
  const refresh = control("refresh-volumes");
  if (refresh) refresh.disabled = state.busy;
  const recover = control("recover");
  if (recover) {
    recover.disabled = state.busy || state.activePage === "recovered" || !state.scanId || state.selectedFileIds.size === 0;
  }
}

export function syncScanOptionControls() {
  updateControls();
}

// ---- Radar, strip, steps, live list -----------------------------------------------------------

export function initScanRing() {
  const ticks = control("scan-ticks");
  if (ticks && ticks.childElementCount === 0) {
    for (let i = 0; i < RADAR_TICKS; i++) {
      const angle = (i / RADAR_TICKS) * 2 * Math.PI - Math.PI / 2;
      const line = document.createElementNS(SVG_NS, "line");
      line.setAttribute("class", "tickline");
      line.setAttribute("x1", (RING_CENTRE + 78 * Math.cos(angle)).toFixed(2));
      line.setAttribute("y1", (RING_CENTRE + 78 * Math.sin(angle)).toFixed(2));
      line.setAttribute("x2", (RING_CENTRE + 86 * Math.cos(angle)).toFixed(2));
      line.setAttribute("y2", (RING_CENTRE + 86 * Math.sin(angle)).toFixed(2));
      ticks.append(line);
    }
  }
  const motes = control("scan-motes");
  if (motes && motes.childElementCount === 0) {
    for (let i = 0; i < RADAR_MOTES; i++) {
      const a = Math.random() * 2 * Math.PI;
      const r = 58 + Math.random() * 52;
      const mote = document.createElement("i");
      mote.style.left = `${(50 + 42 * Math.cos(a)).toFixed(1)}%`;
      mote.style.top = `${(50 + 42 * Math.sin(a)).toFixed(1)}%`;
      mote.style.setProperty("--mx", `${Math.round(-r * Math.cos(a))}px`);
      mote.style.setProperty("--my", `${Math.round(-r * Math.sin(a))}px`);
      mote.style.animationDelay = `${((i / RADAR_MOTES) * MOTE_CYCLE_S).toFixed(2)}s`;
      motes.append(mote);
    }
  }
}

function setText(id, text) {
  const el = control(id);
  if (el && el.textContent !== text) el.textContent = text;
}

function stepHtml(step) {
  const status = String(step?.status ?? "");
  const pct = stepPercent(step);
  const title = step?.message ? ` title="${e(step.message)}"` : "";
  return (
    `<div class="scan-step ${e(status.toLowerCase())}"${title}>` +
    `<div class="step-head"><span class="step-name">${e(step?.label)}</span><span class="step-meta">${e(stepMetaText(step))}</span>` +
    (pct === null ? "" : `<span class="step-percent">${Math.round(pct)}%</span>`) +
    `</div><div class="step-track" aria-hidden="true"><div class="step-fill" data-pct="${pct ?? 0}"></div></div></div>`
  );
}

export function renderScanSteps(progress = state.scanProgress) {
  const panel = control("scan-steps");
  if (!panel) return;
  const steps = Array.isArray(progress?.steps) ? progress.steps : [];
  if (steps.length === 0) {
    panel.replaceChildren();
    panel.classList.remove("visible");
    return;
  }
  panel.classList.add("visible");
  panel.innerHTML = steps.map(stepHtml).join("");
  for (const fill of panel.querySelectorAll(".step-fill[data-pct]")) {
    fill.style.width = `${fill.getAttribute("data-pct")}%`;
    fill.removeAttribute("data-pct");
  }
}

export function renderLiveList() {
  const list = control("live-list");
  if (!list) return;
  const rows = state.results.slice(-LIVE_ROWS).reverse();
  const html = rows
    .map(
      (file) =>
        `<div class="liverow"><span class="fi file-icon ${e(fileKindClass(file))}">${iconHtml(fileKindIcon(file), 14)}</span>` +
        `<span class="lname">${e(file.name)}</span><span class="fp">${e(sourceLabel(file.source))}</span></div>`,
    )
    .join("");
  // Unchanged rows are not drawn again on every poll.
  if (html === scanRecords.liveListHtml && list.childElementCount === rows.length) return;
  scanRecords.liveListHtml = html;
  list.innerHTML = html;
}

export function renderScanRadar(progress = state.scanProgress) {
  if (!progress) return;
  const hasResults = state.scanning && (state.results.length > 0 || state.resultTotal > 0 || state.directoryCounts.length > 0);
  document.body.classList.toggle("scan-has-results", hasResults);
  const shown = radarShown(progress);
  const pct = String(Math.round(shown));
  const offset = ringDashOffset(shown);
  const found = String(Number(progress.discovered_files) || 0);
  const phase = runningPhase(progress);
  const path = progress.message ? String(progress.message) : "";
  setText("scan-pct", pct);
  control("ring-prog")?.setAttribute("stroke-dashoffset", offset);
  const ticks = control("scan-ticks")?.children ?? [];
  const lit = litTickCount(shown, ticks.length);
  for (let i = 0; i < ticks.length; i++) ticks[i].classList.toggle("lit", i < lit);
  setText("scan-phase", phase);
  setText("scan-path", path);
  setText("scan-found", found);
  setText("live-count", T.liveCount(found));
  setText("strip-phase", phase);
  setText("strip-path", path);
  control("strip-ring")?.setAttribute("stroke-dashoffset", offset);
  setText("strip-pct-num", pct);
  setText("strip-found", found);
  renderLiveList();
}

// ---- Starting and stopping --------------------------------------------------------------------

function volumeDetails() {
  return selectedVolumeTelemetry() ?? {};
}

function pageBeforeScan() {
  return {
    homeView: state.homeView,
    activePage: state.activePage,
    scanId: state.scanId,
    scanVolumeId: state.scanVolumeId,
    sourceId: scanRecords.sourceId,
    currentScanOptions: state.currentScanOptions,
    scanProgress: state.scanProgress,
    results: state.results,
    resultTotal: state.resultTotal,
    resultOffset: state.resultOffset,
    categoryCounts: state.categoryCounts,
    directoryCounts: state.directoryCounts,
    selectedFileIds: new Set(state.selectedFileIds),
    selectedFileNames: new Map(state.selectedFileNames),
    activeFileId: state.activeFileId,
    resultViewMode: state.resultViewMode,
    category: state.category,
    directoryPath: state.directoryPath,
    expandedDirectories: new Set(state.expandedDirectories),
  };
}

// Puts back what pageBeforeScan kept; the earlier scan's rows are asked for again, which also
// brings back the preview the new scan released.
async function returnToPageBeforeScan(before) {
  const { sourceId, ...kept } = before;
  Object.assign(state, kept);
  state.lastResultsRenderSignature = "";
  state.directoryTreeCacheKey = "";
  state.directoryTreeCache = [];
  scanRecords.sourceId = sourceId;
  emit("scan-source-changed", sourceId);
  endFollowing();
  emit("results-changed");
  emit("details-changed");
  if (state.scanId) await emit("results-refresh-requested", { forceRender: true }).catch(() => false);
}

function setScanSource(id) {
  scanRecords.sourceId = id;
  emit("scan-source-changed", id);
}

function resetForNewScan() {
  emit("preview-released");
  stopScanPolling();
  state.scanProgress = null;
  state.scanPollInFlight = false;
  state.lastResultsRefreshMs = 0;
  state.lastResultsProgressCount = null;
  state.stopping = false;
  state.results = [];
  state.resultTotal = 0;
  state.resultOffset = 0;
  state.categoryCounts = emptyCategoryCounts();
  state.directoryCounts = [];
  state.lastResultsRenderSignature = "";
  state.directoryTreeCacheKey = "";
  state.directoryTreeCache = [];
  state.directoryPageLoading = false;
  scanRecords.pollFailures = 0;
  // A reply to a request for the earlier scan must not refill the cleared results.
  emit("results-discard-requested");
}

export async function startAutoScan() {
  const volume = selectedVolume();
  if (!volume) {
    setStatus(T.selectPartitionFirst, true);
    return;
  }
  if (volume.is_read_only_scan_supported !== true) {
    const reason = typeof volume.reason === "string" && volume.reason.trim() ? volume.reason : T.readOnlyUnsupported;
    setStatus(reason, true);
    return;
  }
  if (state.scanning) {
    setStatus(T.alreadyRunning, true);
    return;
  }
  if (volume.is_system === true) {
    const confirmed = await confirmDialog({
      title: T.systemDiskTitle,
      message: T.systemDiskMessage(volumeDisplayName(volume)),
      confirmLabel: T.startScan,
    });
    if (!confirmed) return;
  }
  state.options = deepScanOptions();
  updateControls();
  await startScan(state.options, "deep");
}

export async function startScan(optionsOverride, mode = "quick") {
  emit("context-menu-close-requested");
  if (state.scanning) {
    setStatus(T.alreadyRunning, true);
    return;
  }
  if (state.selectedVolumeId === null || state.selectedVolumeId === undefined) {
    setStatus(T.selectSupportedFirst, true);
    return;
  }
  const options = scanRequestOptions(optionsOverride ?? state.options, mode);
  if (options.metadata_scan !== true && options.raw_mft_scan !== true && options.signature_scan !== true) {
    setStatus(T.enableOneMode, true);
    return;
  }
  const deep = mode === "deep";
  setBusy(true, deep ? T.startingFull : T.startingBackground);
  trackEvent("scan.start_requested", {
    mode,
    metadataScan: options.metadata_scan,
    rawMftScan: options.raw_mft_scan,
    signatureScan: options.signature_scan,
    ...volumeDetails(),
  });
  const pageBefore = pageBeforeScan();
  resetForNewScan();
  const entry = selectedVolume();
  state.scanVolumeId = state.selectedVolumeId;
  setScanSource(entry?.id ?? state.selectedVolumeId);
  state.currentScanOptions = options;
  state.selectedFileIds.clear();
  state.selectedFileNames.clear();
  state.activeFileId = null;
  state.activePage = "results";
  state.resultViewMode = "directory";
  state.category = "All";
  state.directoryPath = directoryTreeRootPath();
  state.expandedDirectories = new Set([directoryTreeRootPath()]);
  emit("results-changed");
  emit("details-changed");
  renderScanSteps();
  try {
    const scanId = entry?.origin
      ? await invokeCommand("start_scan_prepared", { volume: entry, options })
      : await invokeCommand("start_scan", { volumeId: entry?.id ?? state.selectedVolumeId, options });
    state.scanId = String(scanId);
    scanRecords.pageBefore = pageBefore;
    state.homeView = false;
    setScanning(true);
    setStatus(deep ? T.fullStarted : T.quickStarted, false, 0);
    trackEvent("scan.started", { mode, ...volumeDetails() });
    startScanPolling();
  } catch (error) {
    const message = errorText(error);
    trackEvent("scan.start_failed", { message: cut(message), ...volumeDetails() });
    setStatus(message, true);
  } finally {
    setBusy(false);
  }
}

export async function startDeepScan() {
  if (!canOfferDeepScan()) {
    setStatus(T.noQuickResult, true);
    return;
  }
  const confirmed = await confirmDialog({ title: T.deepTitle, message: T.deepMessage, confirmLabel: T.deepConfirm });
  if (!confirmed) return;
  state.options = deepScanOptions();
  updateControls();
  await startScan(state.options, "deep");
}

export async function stopScan() {
  if (!state.scanId || !state.scanning || state.stopping) return;
  state.stopping = true;
  updateControls();
  setStatus(T.stopping);
  try {
    await invokeCommand("stop_scan", { scanId: state.scanId });
    trackEvent("scan.stop_requested", volumeDetails());
  } catch (error) {
    state.stopping = false;
    updateControls();
    setStatus(errorText(error), true);
  }
}

// ---- Polling ----------------------------------------------------------------------------------

export function startScanPolling() {
  stopScanPolling();
  pollScanProgress();
  state.scanPollId = setInterval(pollScanProgress, SCAN_POLL_INTERVAL_MS);
}

export function stopScanPolling() {
  if (state.scanPollId !== null) clearInterval(state.scanPollId);
  state.scanPollId = null;
}

function endFollowing() {
  scanRecords.pageBefore = null;
  stopScanPolling();
  setScanning(false);
  state.stopping = false;
  updateControls();
}

async function finishCompleted(progress) {
  emit("scan-completed");
  await emit("results-refresh-requested", { forceRender: true });
  // A search left in the box narrows the page, not what the scan found: the count and the offer of
  // a full scan go by the count without it.
  const unsearched = await emit("count-without-search-requested");
  endFollowing();
  const matching = unsearched === null || unsearched === undefined ? null : completionTotal(state.categoryCounts);
  const total = matching === null ? completionTotal(state.categoryCounts) : unsearched;
  const found = Number(progress.discovered_files) || 0;
  if (total === 0 && state.currentScanOptions?.signature_scan !== true) {
    setStatus(T.noCandidates, false, 100);
    trackEvent("scan.deep_scan_suggested", volumeDetails());
    if (scanRecords.autoDeepTriggeredScanId !== state.scanId && canOfferDeepScan()) {
      scanRecords.autoDeepTriggeredScanId = state.scanId;
      setStatus(T.autoDeep);
      startDeepScan();
    }
  } else {
    setStatus(completionStatus(total, progress.message, matching), false, 100);
  }
  trackEvent("scan.completed", { discoveredFiles: total, progressDiscoveredFiles: found, ...volumeDetails() });
}

export async function pollScanProgress() {
  if (!state.scanId || state.scanPollInFlight) return;
  state.scanPollInFlight = true;
  try {
    const progress = await invokeCommand("get_scan_progress", { scanId: state.scanId });
    state.scanProgress = progress;
    renderScanSteps(progress);
    renderScanRadar(progress);
    const stage = progress?.stage;
    const found = Number(progress?.discovered_files) || 0;
    if (stage !== "Completed") {
      const fetch = shouldFetchDuringPoll({
        rowsOnPage: state.results.length,
        found,
        lastCount: state.lastResultsProgressCount,
        lastRefreshMs: state.lastResultsRefreshMs,
        now: Date.now(),
      });
      if (fetch) {
        await emit("results-refresh-requested", { reloadPreview: false, skipRenderIfUnchanged: true });
        state.lastResultsRefreshMs = Date.now();
        state.lastResultsProgressCount = found;
        // The layout turns to the result list as soon as the first rows arrive.
        renderScanRadar(progress);
      }
    }
    if (stage === "Completed") {
      await finishCompleted(progress);
    } else if (stage === "Cancelled") {
      endFollowing();
      setStatus(progress.message || T.stopped, false, progressPercent(progress));
      trackEvent("scan.cancelled", { discoveredFiles: found, ...volumeDetails() });
    } else if (stage === "Failed") {
      const message = progress.message ? String(progress.message) : "";
      if (refusedBeforeReading(progress) && scanRecords.pageBefore) await returnToPageBeforeScan(scanRecords.pageBefore);
      else endFollowing();
      setStatus(message ? T.failedWith(message) : T.failed, true);
      trackEvent("scan.failed", { message: cut(message || T.failed), ...volumeDetails() });
    } else {
      setStatus(progressText(progress), false, progressPercent(progress));
    }
    scanRecords.pollFailures = 0;
  } catch (error) {
    scanRecords.pollFailures += 1;
    if (scanRecords.pollFailures > POLL_FAILURES_TOLERATED) {
      const message = errorText(error);
      endFollowing();
      trackEvent("scan.poll_failed", { message: cut(message), ...volumeDetails() });
      setStatus(message, true);
    }
  } finally {
    state.scanPollInFlight = false;
  }
}

export function init() {
  on("scan-requested", () => startAutoScan());
  on("scan-stop-requested", () => stopScan());
  on("partition-scan-requested", () => startScan());
  on("scan-polling-stop-requested", () => stopScanPolling());
  on("results-shown", () => updateControls());
  on("selection-changed", () => updateControls());
  on("recovery-finished", () => updateControls());
  on("busy-changed", () => updateControls());
  on("volumes-changed", () => updateControls());
  byId("stop-scan").addEventListener("click", () => stopScan());
  byId("deep-scan").addEventListener("click", () => startDeepScan());
  initScanRing();
  syncScanOptionControls();
}
