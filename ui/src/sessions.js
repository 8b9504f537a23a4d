// Scan history (the back end's saved sessions) and report export.
import { byId, invokeCommand } from "./backend.js";
import { emit, on } from "./events.js";
import { errorText, escapeHtml, formatCompactDate } from "./format.js";
import { closeSimpleModal, confirmDialog, enableDialogDrag, openSimpleModal } from "./modal.js";
import { saveDialog } from "./shell.js";
import { inShell, state } from "./state.js";
import { setBusy, setStatus, setWithdrawableError, withdrawStatus } from "./status.js";
import { trackEvent } from "./telemetry.js";
import { sessions as T } from "./texts.js";

// The summaries last drawn in the dialog, by id: a load takes the volume's name from here.
const shownSessions = new Map();
// The status line of the last failed delete, which the next delete that succeeds takes back.
const deleteRecords = { failedStatus: null };

function content() {
  return document.getElementById("session-content");
}

function hintHtml(text, error = false) {
  return `<div class="modal-hint${error ? " error" : ""}">${escapeHtml(text)}</div>`;
}

function nonEmpty(value) {
  return typeof value === "string" && value !== "" ? value : null;
}

export function sessionTitle(session) {
  return `${nonEmpty(session?.volume_label) ?? session?.label ?? ""}${T.titleSeparator}${session?.fs_type ?? ""}`;
}

export function sessionMeta(session) {
  return `${session?.label ?? ""}${T.titleSeparator}${session?.result_count ?? 0}${T.candidates}${formatCompactDate(session?.completed_ms ?? null)}`;
}

// "csv" only for a name ending in ".csv" (any case); every other name, whatever its extension,
// gets the JSON report.
export function reportFormatForPath(path) {
  return String(path).toLowerCase().endsWith(".csv") ? "csv" : "json";
}

export async function openSessionModal() {
  openSimpleModal("session-modal", "session-modal-open");
  const box = content();
  if (box) box.innerHTML = hintHtml(T.loading);
  try {
    renderSessionList(await invokeCommand("list_saved_sessions"));
  } catch (error) {
    const shown = content();
    if (shown) shown.innerHTML = hintHtml(T.listFailed(errorText(error)), true);
  }
}

export function renderSessionList(sessions) {
  const box = content();
  if (!box) return;
  const list = Array.isArray(sessions) ? sessions : [];
  shownSessions.clear();
  for (const session of list) shownSessions.set(String(session?.id ?? ""), session);
  if (list.length === 0) {
    box.innerHTML = hintHtml(T.empty);
    return;
  }
  const items = list.map(
    (session) =>
      `<div class="session-item"><div class="session-info">` +
      // The title is cut to one line and the details wrap; each tooltip holds the whole text.
      `<span class="session-title-text" title="${escapeHtml(sessionTitle(session))}">${escapeHtml(sessionTitle(session))}</span>` +
      `<span class="session-meta" title="${escapeHtml(sessionMeta(session))}">${escapeHtml(sessionMeta(session))}</span></div>` +
      `<div class="session-actions">` +
      `<button class="secondary-btn compact-btn" type="button" data-action="load">${escapeHtml(T.loadButton)}</button>` +
      `<button class="secondary-btn compact-btn danger-btn" type="button" data-action="delete">${escapeHtml(T.deleteButton)}</button>` +
      `</div></div>`,
  );
  box.innerHTML = `<div class="session-list">${items.join("")}</div>`;
  box.querySelectorAll(".session-item").forEach((item, i) => {
    const id = list[i]?.id;
    item.querySelector('[data-action="load"]')?.addEventListener("click", () => loadSessionById(id));
    item.querySelector('[data-action="delete"]')?.addEventListener("click", () => deleteSessionById(id, item));
  });
}

function applyLoadedSession(scanId, summary) {
  state.scanId = scanId;
  state.scanProgress = {
    scan_id: scanId,
    stage: "Completed",
    scanned_records: 0,
    total_records: null,
    discovered_files: 0,
    message: T.loadedProgress,
    steps: [],
  };
  state.currentScanOptions = { ...state.options, raw_mft_scan: true, signature_scan: true };
  state.results = [];
  state.resultOffset = 0;
  state.category = "All";
  state.resultViewMode = "directory";
  state.directoryPath = "\\";
  state.expandedDirectories = new Set(["\\"]);
  state.selectedFileIds = new Set();
  state.selectedFileNames = new Map();
  state.activeFileId = null;
  state.activePage = "results";
  state.lastResultsRenderSignature = "";
  // A session keeps its scan's id: loaded again, its rows are still a new set.
  state.resultRowSet = "";
  // The result view names the loaded volume, not the entry this page scanned or selected last.
  state.loadedSession = summary
    ? {
        scanId,
        label: (typeof summary.volume_label === "string" ? summary.volume_label.trim() : "") || String(summary.label ?? ""),
        mountPoint: String(summary.label ?? ""),
        fsType: summary.fs_type ?? null,
      }
    : null;
}

export async function loadSessionById(sessionId) {
  if (state.scanning) {
    setStatus(T.scanRunning, true);
    return;
  }
  const summary = shownSessions.get(String(sessionId)) ?? null;
  setBusy(true, T.loadingStatus);
  try {
    const scanId = await invokeCommand("load_session", { sessionId });
    closeSimpleModal("session-modal");
    emit("scan-polling-stop-requested");
    state.homeView = false;
    emit("view-changed");
    applyLoadedSession(scanId, summary);
    await emit("results-refresh-requested", { forceRender: true });
    setStatus(T.loaded);
    trackEvent("session.loaded", { sessionId });
  } catch (error) {
    setStatus(T.loadFailed(errorText(error)), true);
  } finally {
    setBusy(false);
  }
}

// The dialog dims the status line: a failed delete also says why in the dialog, in the row that was
// clicked (or above the list), until the list is drawn again.
function showDeleteFailure(text, row) {
  const box = content();
  if (!box) return;
  box.querySelectorAll(".session-failure").forEach((line) => line.remove());
  const html = `<div class="modal-hint error session-failure" role="alert">${escapeHtml(text)}</div>`;
  if (row?.isConnected && box.contains(row)) row.insertAdjacentHTML("beforeend", html);
  else box.insertAdjacentHTML("afterbegin", html);
}

function deleteFailed(text, row) {
  withdrawStatus(deleteRecords.failedStatus);
  deleteRecords.failedStatus = setWithdrawableError(text);
  showDeleteFailure(text, row);
}

function deleteSucceeded() {
  withdrawStatus(deleteRecords.failedStatus);
  deleteRecords.failedStatus = null;
}

// No question is asked for a single session.
export async function deleteSessionById(sessionId, row = null) {
  try {
    await invokeCommand("delete_session", { sessionId });
    renderSessionList(await invokeCommand("list_saved_sessions"));
    deleteSucceeded();
    trackEvent("session.deleted", { sessionId });
  } catch (error) {
    deleteFailed(T.deleteFailed(errorText(error)), row);
  }
}

// Works from a fresh list, not the one on screen, and deletes strictly one session at a time; the
// first failure stops the rest.
export async function deleteAllSessions() {
  try {
    const listed = await invokeCommand("list_saved_sessions");
    const sessions = Array.isArray(listed) ? listed : [];
    if (sessions.length === 0) return;
    const confirmed = await confirmDialog({
      title: T.clearTitle,
      message: T.clearMessage(sessions.length),
      confirmLabel: T.clearConfirm,
      danger: true,
    });
    if (!confirmed) return;
    for (const session of sessions) {
      await invokeCommand("delete_session", { sessionId: session.id });
    }
    renderSessionList([]);
    deleteSucceeded();
    trackEvent("session.cleared_all", { count: sessions.length });
  } catch (error) {
    deleteFailed(T.clearFailed(errorText(error)), null);
  }
}

export async function exportReport() {
  if (!state.scanId) {
    setStatus(T.exportNoScan, true);
    return;
  }
  const scanId = state.scanId;
  let busy = false;
  try {
    let path = T.exportSamplePath;
    if (inShell) {
      const answer = await saveDialog({
        title: T.exportTitle,
        defaultName: T.exportDefaultName,
        defaultFolder: state.lastSaveFolder ?? undefined,
        filters: [
          { name: T.exportJsonFilter, extensions: ["json"] },
          { name: T.exportCsvFilter, extensions: ["csv"] },
        ],
      });
      path = typeof answer === "string" && answer !== "" ? answer : null;
    }
    if (!path) return;
    const format = reportFormatForPath(path);
    setBusy(true, T.exporting);
    busy = true;
    await invokeCommand("export_scan_report", { scanId, format, outputPath: path });
    if (path.startsWith("/")) state.lastSaveFolder = path.slice(0, path.lastIndexOf("/")) || "/";
    setStatus(T.exported(path));
    trackEvent("report.exported", { format });
  } catch (error) {
    setStatus(T.exportFailed(errorText(error)), true);
  } finally {
    if (busy) setBusy(false);
  }
}

export function init() {
  on("sessions-requested", () => openSessionModal());
  const modal = byId("session-modal");
  for (const box of modal.querySelectorAll('[role="dialog"]')) enableDialogDrag(box);
  byId("export-report").addEventListener("click", () => exportReport());
  byId("session-close").addEventListener("click", () => closeSimpleModal("session-modal"));
  byId("session-clear-all").addEventListener("click", () => deleteAllSessions());
  modal.addEventListener("click", (event) => {
    if (event.target === event.currentTarget) closeSimpleModal("session-modal");
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeSimpleModal("session-modal");
  });
}
