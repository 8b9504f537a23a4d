// The recovery flow: the ticked results go, through a folder the user picks, to the back end's
// recover_selected_files; the outcome is kept in the recovery log for the life of the page.
import { byId, invokeCommand } from "./backend.js";
import { emit, on } from "./events.js";
import { errorText, escapeHtml, formatBytes } from "./format.js";
import { iconHtml } from "./icons.js";
import { openDialog } from "./shell.js";
import { inShell, state } from "./state.js";
import { setBusy, setStatus } from "./status.js";
import { trackEvent } from "./telemetry.js";
import { recovery as T } from "./texts.js";

export const RECOVERY_POLL_INTERVAL_MS = 400;
export const RECOVERY_FAILURES_KEPT = 20;
const RECOVERY_FAILURES_SHOWN = 3;
const FAILURE_MESSAGE_CUT = 240;
const SHELL_LESS_FOLDER = "E:\\Recovered";

// `running`: a batch is with the back end; a progress reply that lands after its answer is dropped.
export const recoveryRecords = { polling: false, running: false };

// ---- Words ----------------------------------------------------------------------------------

export function recoveryNamesTextFromNames(names) {
  const list = Array.isArray(names) ? names : [];
  if (list.length === 0) return T.noFiles;
  if (list.length <= 3) return list.join(", ");
  return list.slice(0, 3).join(", ") + T.andMore(list.length);
}

function failureName(failure) {
  const name = String(failure?.name ?? "");
  return name === "" ? String(failure?.file_id ?? "") : name;
}

export function recoveryBatchStatus(recovered, failed) {
  const r = recovered?.length ?? 0;
  const f = failed?.length ?? 0;
  if (f === 0) return T.recovered(r);
  const first = failed[0];
  if (r === 0) return T.allFailed(f, failureName(first), String(first?.error ?? ""));
  return T.someFailed(r, f, failureName(first));
}

export function recoveryDialogTitle(files) {
  const list = Array.isArray(files) ? files : [];
  if (list.length === 1) return T.dialogOne(String(list[0]?.name ?? ""));
  if (list.length > 1) return T.dialogMany(list.length);
  return T.dialogNone;
}

// The status of one progress reply: {text, percent}, or null when no recovery runs.
export function recoveryProgressStatus(progress) {
  if (!progress || progress.finished === true) return null;
  const total = Number(progress.total_files) || 0;
  if (total === 0) return null;
  const completed = Number(progress.completed_files) || 0;
  const totalBytes = Number(progress.total_bytes) || 0;
  const doneBytes = Number(progress.done_bytes) || 0;
  const percent = totalBytes > 0 ? (doneBytes / totalBytes) * 100 : (completed / total) * 100;
  const index = Math.min(completed + 1, total);
  const name = progress.current_name;
  const current =
    name === null || name === undefined || name === ""
      ? ""
      : T.progressCurrent(String(name), formatBytes(progress.current_bytes ?? 0), formatBytes(progress.current_size ?? 0));
  return { text: T.progress(index, total, current, formatBytes(doneBytes), formatBytes(totalBytes)), percent };
}

// The state after a batch answered: failures newest first (20 kept), the log newest batch first,
// recovered ids unticked. True when something was recovered.
export function applyRecoveryBatch(batch) {
  const recovered = Array.isArray(batch?.recovered) ? batch.recovered : [];
  const failed = Array.isArray(batch?.failed) ? batch.failed : [];
  state.pendingRecoveryNames = [];
  if (failed.length) state.recoveryFailures = [...failed, ...state.recoveryFailures].slice(0, RECOVERY_FAILURES_KEPT);
  state.recoveryLog = [...recovered, ...state.recoveryLog];
  for (const record of recovered) {
    state.selectedFileIds.delete(record.file_id);
    state.selectedFileNames.delete(record.file_id);
  }
  if (recovered.length) state.activePage = "recovered";
  return { recovered, failed };
}

// ---- The flow -------------------------------------------------------------------------------

export async function chooseRecoveryDirectory(files) {
  if (!inShell) return SHELL_LESS_FOLDER;
  const folder = await openDialog({ title: recoveryDialogTitle(files), directory: true });
  return typeof folder === "string" && folder !== "" ? folder : null;
}

export async function pollRecoveryProgress(scanId) {
  if (!scanId || !inShell || recoveryRecords.polling) return;
  recoveryRecords.polling = true;
  try {
    const shown = recoveryProgressStatus(await invokeCommand("get_recovery_progress", { scanId }));
    if (shown && recoveryRecords.running) setStatus(shown.text, false, shown.percent);
  } catch {
    // A back end without progress leaves the status as it is.
  } finally {
    recoveryRecords.polling = false;
  }
}

function activeResult() {
  return state.results.find((file) => file.id === state.activeFileId) ?? null;
}

export async function recoverSelected() {
  if (!state.scanId || state.selectedFileIds.size === 0) {
    setStatus(T.selectFiles, true);
    return;
  }
  const ids = [...state.selectedFileIds];
  trackEvent("recovery.requested", { selectedCount: ids.length, resultCount: state.resultTotal });
  const selected = new Set(ids);
  const onPage = state.results.filter((file) => selected.has(file.id));
  const names = ids.map((id) => {
    const row = state.results.find((file) => file.id === id);
    return row ? String(row.name ?? "") : state.selectedFileNames.get(id) ?? id;
  });
  state.pendingRecoveryNames = names;
  renderRecoveryLog();
  setStatus(T.chooseFolder(recoveryNamesTextFromNames(names)));

  const outputDir = await chooseRecoveryDirectory(onPage);
  if (!outputDir) {
    state.pendingRecoveryNames = [];
    renderRecoveryLog();
    setStatus(T.cancelled);
    return;
  }

  setBusy(true, T.recovering(ids.length));
  setStatus(T.recoveringCount(0, ids.length), false, 0);
  recoveryRecords.running = true;
  const timer = setInterval(() => pollRecoveryProgress(state.scanId), RECOVERY_POLL_INTERVAL_MS);
  try {
    const batch = await invokeCommand("recover_selected_files", { scanId: state.scanId, fileIds: ids, outputDir });
    recoveryRecords.running = false;
    const { recovered, failed } = applyRecoveryBatch(batch);
    if (recovered.length > 0 && outputDir.startsWith("/")) state.lastSaveFolder = outputDir;
    renderRecoveryLog();
    emit("results-changed");
    emit("details-changed");
    const active = activeResult();
    if (state.activePage === "results" && active) emit("preview-requested", active);
    setStatus(recoveryBatchStatus(recovered, failed), failed.length > 0);
    trackEvent("recovery.completed", {
      requestedCount: ids.length,
      recoveredCount: recovered.length,
      failedCount: failed.length,
    });
  } catch (error) {
    const message = errorText(error);
    trackEvent("recovery.failed", { message: message.slice(0, FAILURE_MESSAGE_CUT), selectedCount: ids.length });
    setStatus(message, true);
  } finally {
    recoveryRecords.running = false;
    clearInterval(timer);
    state.pendingRecoveryNames = [];
    renderRecoveryLog();
    setBusy(false);
    emit("recovery-finished");
  }
}

// ---- The log strip --------------------------------------------------------------------------

export function recoveryLogHtml() {
  const rows = state.pendingRecoveryNames.map(
    (name) =>
      `<div class="log-row pending"><span class="pending-icon">${iconHtml("d-restore", 16)}</span>` +
      `<span>${escapeHtml(name)}</span><code>${escapeHtml(T.pending)}</code></div>`,
  );
  for (const failure of state.recoveryFailures.slice(0, RECOVERY_FAILURES_SHOWN)) {
    rows.push(
      `<div class="log-row failed" title="${escapeHtml(failure?.error ?? "")}"><span class="status-icon">${iconHtml("d-warn", 16)}</span>` +
        `<span>${escapeHtml(failureName(failure))}</span><code>${escapeHtml(T.failed)}</code></div>`,
    );
  }
  const n = state.recoveryLog.length;
  if (n > 0) {
    rows.push(
      `<button id="recovery-log-summary" class="log-row summary" type="button"><span class="ok-icon">${iconHtml("d-check-c", 16)}</span>` +
        `<span>${escapeHtml(T.summary(n))}</span><code>${n}</code></button>`,
    );
  }
  return rows.join("");
}

export function renderRecoveryLog() {
  const log = document.getElementById("recovery-log");
  if (!log) return;
  log.innerHTML = recoveryLogHtml();
}

// Bound once on the strip: its rows are rebuilt on every render.
export function handleRecoveryLogClick(event) {
  if (event.target instanceof Element && event.target.closest("#recovery-log-summary")) emit("result-page-requested", "recovered");
}

export function init() {
  on("recover-requested", () => recoverSelected());
  byId("recover").addEventListener("click", () => recoverSelected());
  byId("recovery-log").addEventListener("click", (event) => handleRecoveryLogClick(event));
}
