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

// A log of any length is drawn as a window: only the rows in view and a margin on either side are in
// the body, with spacer rows standing for the rest, so drawing and scrolling cost the same for ten
// records as for a hundred thousand. Rows are one line each, so one measured height places them all.
export const RECOVERED_MARGIN_ROWS = 40;
// Until the first rows are measured.
export const RECOVERED_ROW_ESTIMATE = 33;

// Rows [first, last) to draw when the body is scrolled `top` pixels and `height` pixels of it are in
// view: the rows in view plus `margin` on either side, within [0, count). A position past the end
// (a stale one after the list shrank) still draws the last rows.
export function recoveredWindow(top, height, rowHeight, count, margin) {
  if (!(count > 0) || !(rowHeight > 0)) return { first: 0, last: 0 };
  const inView = Math.max(1, Math.ceil(Math.max(0, height) / rowHeight));
  const start = Math.max(0, Math.min(Math.floor(Math.max(0, top) / rowHeight), count - inView));
  const first = Math.max(0, start - margin);
  const last = Math.min(count, start + inView + 1 + margin);
  return { first, last };
}

// Whether the drawn rows still hold the rows in view with at least half the margin on each side
// that has more rows; if not, the window is drawn again around the new position.
export function recoveredWindowHolds(drawn, top, height, rowHeight, count, margin) {
  const need = recoveredWindow(top, height, rowHeight, count, Math.floor(margin / 2));
  return drawn.first <= need.first && drawn.last >= need.last;
}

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

// `index` is the record's place among the kept ones; assistive technology reads it as the row's
// number in the whole table (the head row is 1).
export function recoveredRowHtml(record, index = null) {
  const output = String(record.output_path ?? "");
  const source = String(record.source_path ?? "");
  const name = baseNameFromPath(output !== "" ? output : source);
  const digest = String(record.sha256 ?? "");
  const warnings = Array.isArray(record.warnings) ? record.warnings.map(String).filter((w) => w !== "") : [];
  const qualityTitle = warnings.length ? ` title="${escapeHtml(warnings.join("\n"))}"` : "";
  const rowIndex = Number.isInteger(index) ? ` aria-rowindex="${index + 2}"` : "";
  return (
    `<tr class="recovered-row"${rowIndex}>` +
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

const spacerHtml = (which) =>
  `<tr class="recovered-spacer ${which}" aria-hidden="true"><td colspan="${RECOVERED_COLUMNS.length}"></td></tr>`;

export function renderRecoveredFilesHeader() {
  const head = document.getElementById("results-head");
  if (!head) return;
  head.innerHTML = `<tr>${RECOVERED_COLUMNS.map((label) => `<th>${escapeHtml(label)}</th>`).join("")}</tr>`;
}

// What the body shows now. `marker` is the first element drawn: once another view has replaced the
// body's rows it is detached, and the next render starts from the top.
const view = {
  records: [],
  first: 0,
  last: 0,
  rowHeight: 0,
  headHeight: 0,
  marker: null,
  filterKey: null,
  widths: null,
  wrapWidth: 0,
  widest: null,
};

const tableWrap = (body) => body?.closest(".table-wrap") ?? null;

function windowShown() {
  const body = document.getElementById("results-body");
  return state.activePage === "recovered" && view.records.length > 0 && view.marker?.parentNode === body ? body : null;
}

function place(body) {
  const wrap = tableWrap(body);
  return {
    top: wrap ? wrap.scrollTop : 0,
    // A hidden table has no height yet: a window's worth of rows stands in until it shows.
    height: wrap && wrap.clientHeight > 0 ? Math.max(0, wrap.clientHeight - view.headHeight) : window.innerHeight,
    rowHeight: view.rowHeight || RECOVERED_ROW_ESTIMATE,
  };
}

function drawWindow(body) {
  const { top, height, rowHeight } = place(body);
  const count = view.records.length;
  const { first, last } = recoveredWindow(top, height, rowHeight, count, RECOVERED_MARGIN_ROWS);
  let html = first > 0 ? spacerHtml("before") : "";
  for (let i = first; i < last; i += 1) html += recoveredRowHtml(view.records[i], i);
  if (last < count) html += spacerHtml("after");
  body.innerHTML = html;
  if (first > 0) body.firstElementChild.firstElementChild.style.height = `${first * rowHeight}px`;
  if (last < count) body.lastElementChild.firstElementChild.style.height = `${(count - last) * rowHeight}px`;
  view.first = first;
  view.last = last;
  view.marker = body.firstElementChild;
}

// Length in characters of formatBytes' text, without formatting it (the scan over a long log must
// stay cheap).
export function sizeTextLength(value) {
  let amount = Number(value ?? 0);
  let unit = 0;
  while (amount >= 1024 && unit < 4) {
    amount /= 1024;
    unit += 1;
  }
  const whole = Math.max(1, String(Math.floor(Math.abs(amount))).length);
  return whole + (unit === 0 ? 2 : 5);
}

const nameLength = (path) => path.length - Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) - 1;

// The records with the longest text in each column that varies (name, both paths, size, quality),
// by character count: with them among the measured rows the held widths fit the whole list, as an
// automatic layout of every row would.
export function widestRecords(records) {
  const best = [-1, -1, -1, -1, -1];
  const most = [-1, -1, -1, -1, -1];
  const labels = new Map();
  records.forEach((record, index) => {
    const output = String(record.output_path ?? "");
    const source = String(record.source_path ?? "");
    if (!labels.has(record.quality)) labels.set(record.quality, qualityLabel(record.quality).length);
    const lengths = [
      nameLength(output !== "" ? output : source),
      source.length,
      output.length,
      sizeTextLength(record.bytes_written),
      labels.get(record.quality),
    ];
    lengths.forEach((length, column) => {
      if (length > most[column]) {
        most[column] = length;
        best[column] = index;
      }
    });
  });
  return [...new Set(best.filter((index) => index >= 0))];
}

// The automatic layout sizes the columns from the rows in view and the widest records; the widths
// are then held, so later windows neither shift the columns nor make the table measure its rows
// again. The same pass measures the row height.
function holdColumns(table, cells, widths) {
  cells.forEach((cell, i) => {
    cell.style.width = `${widths[i]}px`;
  });
  table.style.tableLayout = "fixed";
}

function layOutWindow(body, table, reuseWidths) {
  const head = document.getElementById("results-head");
  const cells = [...(head?.querySelectorAll("th") ?? [])];
  const wrap = tableWrap(body);
  const wrapWidth = wrap ? wrap.clientWidth : 0;
  if (reuseWidths && view.rowHeight > 0 && view.widths?.length === cells.length && view.wrapWidth === wrapWidth) {
    holdColumns(table, cells, view.widths);
    drawWindow(body);
    return;
  }
  cells.forEach((cell) => {
    cell.style.width = "";
  });
  table.style.tableLayout = "";
  const { top, height, rowHeight } = place(body);
  const { first, last } = recoveredWindow(top, height, rowHeight, view.records.length, RECOVERED_MARGIN_ROWS);
  let html = "";
  for (let i = first; i < last; i += 1) html += recoveredRowHtml(view.records[i], i);
  view.widest ??= widestRecords(view.records);
  for (const i of view.widest) html += recoveredRowHtml(view.records[i], i);
  body.innerHTML = html;
  const rows = body.querySelectorAll("tr.recovered-row");
  const span = rows[rows.length - 1].getBoundingClientRect().bottom - rows[0].getBoundingClientRect().top;
  if (span > 0) view.rowHeight = span / rows.length;
  view.headHeight = head ? head.getBoundingClientRect().height : 0;
  view.widths = cells.map((cell) => cell.getBoundingClientRect().width);
  view.wrapWidth = wrapWidth;
  holdColumns(table, cells, view.widths);
  drawWindow(body);
}

// The table's scroll container moved: a new window once the drawn one runs short of margin.
export function scrollRecoveredWindow() {
  const body = windowShown();
  if (!body) return;
  const { top, height, rowHeight } = place(body);
  if (recoveredWindowHolds(view, top, height, rowHeight, view.records.length, RECOVERED_MARGIN_ROWS)) return;
  drawWindow(body);
}

// The window changed size: the columns are sized again and the window refilled.
export function resizeRecoveredWindow() {
  const body = windowShown();
  const table = document.getElementById("results-table");
  if (body && table) layOutWindow(body, table, false);
}

function clearWindow(table) {
  view.records = [];
  view.widest = null;
  view.marker = null;
  view.filterKey = null;
  if (table) {
    table.style.tableLayout = "";
    table.removeAttribute("aria-rowcount");
  }
}

export function renderRecoveredFilesPage() {
  const table = document.getElementById("results-table");
  const body = document.getElementById("results-body");
  // Still showing this page's rows for the same log and filter: a redraw keeps the reader's place.
  const filterKey = [state.recoveryLog, state.recoveryLog.length, state.quality, String(state.query ?? "").trim().toLowerCase()];
  const same =
    body != null &&
    view.marker?.parentNode === body &&
    view.filterKey != null &&
    filterKey.every((part, i) => part === view.filterKey[i]);
  const wrap = tableWrap(body);
  const top = wrap ? wrap.scrollTop : 0;
  renderRecoveredFilesHeader();
  nav.renderCategoryNav?.(false);
  document.getElementById("result-pager")?.classList.add("hidden");
  const kept = filteredRecoveredFiles();
  const total = state.recoveryLog.length;
  const count = document.getElementById("result-count");
  if (count) count.textContent = T.count(total);
  const selected = document.getElementById("selected-count");
  if (selected) selected.textContent = kept.length === total ? T.sessionRecords : T.filtered(kept.length);
  if (body) {
    renderDetailsShellState(false);
    if (total === 0 || kept.length === 0) {
      clearWindow(table);
      body.innerHTML = emptyRowHtml(total === 0 ? T.noRecords : T.noMatches);
    } else {
      // The old rows stay until the new window replaces them, so the kept place is not clamped
      // away by an empty body in between.
      view.records = kept;
      view.widest = null;
      view.filterKey = filterKey;
      if (!same && wrap) wrap.scrollTop = 0;
      table?.setAttribute("aria-rowcount", String(kept.length + 1));
      if (table) layOutWindow(body, table, same);
      else drawWindow(body);
      if (same && wrap && wrap.scrollTop !== top) wrap.scrollTop = top;
    }
  }
  scan.updateControls?.();
}
