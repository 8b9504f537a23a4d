// The Recovered page: every file the recovery flow wrote during this run of the page, newest batch
// first, in the result table's elements. It reads only state.recoveryLog and sends no command.
import { baseNameFromPath, escapeHtml, formatBytes, qualityLabel, qualityPillHtml } from "./format.js";
import * as nav from "./filters.js";
import { iconHtml } from "./icons.js";
import { renderDetailsShellState } from "./preview.js";
import * as scan from "./scan.js";
import { state } from "./state.js";
import { recovered as T } from "./texts.js";

export const RECOVERED_COLUMNS = [T.columnName, T.columnOriginal, T.columnSavedTo, T.columnSize, T.columnQuality, T.columnSha256];
const DIGEST_SHOWN = 16;
// A long log is drawn as the result table draws a page: the first rows at once, the rest in
// following tasks, each after a frame; a newer render drops the remainder of an older one.
export const RECOVERED_FIRST_ROWS = 100;
export const RECOVERED_CHUNK_ROWS = 500;
let renderGeneration = 0;

export function filteredRecoveredFiles() {
  const quality = state.quality;
  const query = String(state.query ?? "").trim().toLowerCase();
  return state.recoveryLog.filter((record) => {
    if (quality === "Recoverable") {
      if (record.quality === "Unsupported" || !(Number(record.bytes_written) > 0)) return false;
    } else if (quality !== "All" && record.quality !== quality) {
      return false;
    }
    if (query === "") return true;
    return [record.source_path, record.output_path, record.sha256].some((value) =>
      String(value ?? "").toLowerCase().includes(query),
    );
  });
}

export function recoveredRowHtml(record) {
  const output = String(record.output_path ?? "");
  const source = String(record.source_path ?? "");
  const name = baseNameFromPath(output !== "" ? output : source);
  const digest = String(record.sha256 ?? "");
  const warnings = Array.isArray(record.warnings) ? record.warnings.map(String).filter((w) => w !== "") : [];
  const qualityTitle = warnings.length ? ` title="${escapeHtml(warnings.join("\n"))}"` : "";
  return (
    `<tr class="recovered-row">` +
    `<td><span class="file-cell"><span class="file-icon recovered">${iconHtml("d-check-c", 16)}</span>` +
    `<span class="file-name" title="${escapeHtml(name)}">${escapeHtml(name)}</span></span></td>` +
    `<td class="path-cell" title="${escapeHtml(source)}">${escapeHtml(source)}</td>` +
    `<td class="path-cell" title="${escapeHtml(output)}">${escapeHtml(output)}</td>` +
    `<td class="col-size">${escapeHtml(formatBytes(record.bytes_written ?? 0))}</td>` +
    `<td class="quality-cell"${qualityTitle}>${qualityPillHtml(record.quality, qualityLabel(record.quality))}</td>` +
    `<td><code title="${escapeHtml(digest)}">${escapeHtml(digest.slice(0, DIGEST_SHOWN))}</code></td>` +
    `</tr>`
  );
}

function emptyRowHtml(text) {
  return `<tr><td class="empty-row" colspan="${RECOVERED_COLUMNS.length}">${escapeHtml(text)}</td></tr>`;
}

export function renderRecoveredFilesHeader() {
  const head = document.getElementById("results-head");
  if (!head) return;
  head.innerHTML = `<tr>${RECOVERED_COLUMNS.map((label) => `<th>${escapeHtml(label)}</th>`).join("")}</tr>`;
}

function appendLater(step) {
  const later = () => setTimeout(step, 0);
  if (document.visibilityState === "visible" && typeof requestAnimationFrame === "function") requestAnimationFrame(later);
  else later();
}

// A table laid out automatically measures every row again on each append, which makes a long log
// quadratic: once the first rows have set the column widths, the widths are held and the rest is
// laid out as fixed columns.
function holdColumnWidths() {
  const table = document.getElementById("results-table");
  const cells = [...(document.getElementById("results-head")?.querySelectorAll("th") ?? [])];
  if (!table || cells.length === 0) return;
  const widths = cells.map((cell) => cell.getBoundingClientRect().width);
  cells.forEach((cell, i) => {
    cell.style.width = `${widths[i]}px`;
  });
  table.style.tableLayout = "fixed";
}

function fillBody(body, records) {
  const generation = ++renderGeneration;
  const rows = (from, to) => {
    let html = "";
    for (let i = from; i < to; i += 1) html += recoveredRowHtml(records[i]);
    return html;
  };
  const first = Math.min(records.length, RECOVERED_FIRST_ROWS);
  body.innerHTML = rows(0, first);
  if (first < records.length) holdColumnWidths();
  let next = first;
  const step = () => {
    if (generation !== renderGeneration || state.activePage !== "recovered" || next >= records.length) return;
    const end = Math.min(records.length, next + RECOVERED_CHUNK_ROWS);
    body.insertAdjacentHTML("beforeend", rows(next, end));
    next = end;
    if (next < records.length) appendLater(step);
  };
  if (next < records.length) appendLater(step);
}

export function renderRecoveredFilesPage() {
  const table = document.getElementById("results-table");
  if (table) table.style.tableLayout = "";
  renderRecoveredFilesHeader();
  nav.renderCategoryNav?.(false);
  document.getElementById("result-pager")?.classList.add("hidden");
  const kept = filteredRecoveredFiles();
  const total = state.recoveryLog.length;
  const count = document.getElementById("result-count");
  if (count) count.textContent = T.count(total);
  const selected = document.getElementById("selected-count");
  if (selected) selected.textContent = kept.length === total ? T.sessionRecords : T.filtered(kept.length);
  const body = document.getElementById("results-body");
  if (body) {
    body.innerHTML = "";
    renderDetailsShellState(false);
    if (total === 0) {
      renderGeneration += 1;
      body.innerHTML = emptyRowHtml(T.noRecords);
    } else if (kept.length === 0) {
      renderGeneration += 1;
      body.innerHTML = emptyRowHtml(T.noMatches);
    } else {
      fillBody(body, kept);
    }
  }
  scan.updateControls?.();
}
