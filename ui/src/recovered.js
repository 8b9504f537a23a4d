// The Recovered page: every file the recovery flow wrote during this run of the page, newest batch
// first, in the result table's elements. It reads only state.recoveryLog and sends no command.
import { byId } from "./backend.js";
import { emit, on } from "./events.js";
import { baseNameFromPath, escapeHtml, formatBytes, qualityLabel, qualityPillHtml } from "./format.js";
import { iconHtml } from "./icons.js";
import { bodyView, createRowWindow, tableWrap } from "./rowwindow.js";
import { state } from "./state.js";
import { recovered as T } from "./texts.js";

export const RECOVERED_COLUMNS = [T.columnName, T.columnOriginal, T.columnSavedTo, T.columnSize, T.columnQuality, T.columnSha256];
const DIGEST_SHOWN = 16;

// A log of any length is drawn as a window of the rows near the view. Rows are one line each, so
// one measured height places them all.
export const RECOVERED_MARGIN_ROWS = 16;
// Until the first rows are measured.
export const RECOVERED_ROW_ESTIMATE = 33;

const rowWindow = createRowWindow({
  spacerClass: "recovered-spacer",
  span: RECOVERED_COLUMNS.length,
  margin: RECOVERED_MARGIN_ROWS,
  estimates: { line: RECOVERED_ROW_ESTIMATE },
  measure: false,
});

// The searched fields of each record, lower-cased once per log and joined by a line break, which
// a query from the search box cannot hold. A new log is prepared in slices in the background, so
// typing into the box only searches.
const SEARCH_PREP_SLICE = 5000;
const searched = { log: null, length: 0, texts: [], timer: null };
const lower = (value) => String(value ?? "").toLowerCase();

function startSearch(log) {
  clearTimeout(searched.timer);
  searched.log = log;
  searched.length = log.length;
  searched.texts = [];
}

function prepareSearch(count) {
  const { log, texts } = searched;
  const end = Math.min(log.length, texts.length + count);
  for (let i = texts.length; i < end; i += 1) {
    const record = log[i];
    texts.push(`${lower(record.source_path)}\n${lower(record.output_path)}\n${lower(record.sha256)}`);
  }
}

function prepareSearchLater(log) {
  if (searched.log === log && searched.length === log.length) return;
  startSearch(log);
  const step = () => {
    if (searched.log !== log) return;
    prepareSearch(SEARCH_PREP_SLICE);
    if (searched.texts.length < log.length) searched.timer = setTimeout(step, 0);
  };
  searched.timer = setTimeout(step, 0);
}

function searchTexts(log) {
  if (searched.log !== log || searched.length !== log.length) startSearch(log);
  prepareSearch(Infinity);
  return searched.texts;
}

export function filteredRecoveredFiles() {
  const quality = state.quality;
  const query = String(state.query ?? "").trim().toLowerCase();
  const log = state.recoveryLog;
  const texts = query === "" || query.includes("\n") ? null : searchTexts(log);
  const kept = [];
  for (let i = 0; i < log.length; i += 1) {
    const record = log[i];
    if (quality === "Recoverable") {
      if (record.quality === "Unsupported" || !(Number(record.bytes_written) > 0)) continue;
    } else if (quality !== "All" && record.quality !== quality) {
      continue;
    }
    if (query !== "") {
      const found = texts
        ? texts[i].includes(query)
        : [record.source_path, record.output_path, record.sha256].some((value) => lower(value).includes(query));
      if (!found) continue;
    }
    kept.push(record);
  }
  return kept;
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

// What the page shows: the kept records and what they were kept by, and the column widths held for
// the log.
const view = {
  records: [],
  filterKey: null,
  widths: null,
  widthsKey: null,
};

function windowShown() {
  const body = document.getElementById("results-body");
  return state.activePage === "recovered" && view.records.length > 0 && rowWindow.owns(body) ? body : null;
}

function recordRows(records) {
  return { count: records.length, kind: () => "line", make: (i) => recoveredRowHtml(records[i]), key: (i) => records[i] };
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
  const consider = (column, length, index) => {
    if (length > most[column]) {
      most[column] = length;
      best[column] = index;
    }
  };
  for (let index = 0; index < records.length; index += 1) {
    const record = records[index];
    const output = String(record.output_path ?? "");
    const source = String(record.source_path ?? "");
    let label = labels.get(record.quality);
    if (label === undefined) {
      label = qualityLabel(record.quality).length;
      labels.set(record.quality, label);
    }
    consider(0, nameLength(output !== "" ? output : source), index);
    consider(1, source.length, index);
    consider(2, output.length, index);
    consider(3, sizeTextLength(record.bytes_written), index);
    consider(4, label, index);
  }
  return [...new Set(best.filter((index) => index >= 0))];
}

// The automatic layout sizes the columns from the widest records of the whole log; the widths are
// then held for that log, so neither scrolling nor filtering shifts the columns or makes the table
// measure its rows again. The same pass measures the row height.
function holdColumns(table, cells, widths) {
  cells.forEach((cell, i) => {
    cell.style.width = `${widths[i]}px`;
  });
  table.style.tableLayout = "fixed";
}

// Draws the window for the scroll position `top`, measuring the columns first when they are not
// known for this log and this width (or `measure` asks for it).
function layOutWindow(body, table, top, measure) {
  const head = document.getElementById("results-head");
  const cells = [...(head?.querySelectorAll("th") ?? [])];
  const wrap = tableWrap(body);
  const log = state.recoveryLog;
  const key = [log, log.length, wrap ? wrap.clientWidth : 0];
  const known =
    !measure && view.widths?.length === cells.length && view.widthsKey?.every((part, i) => part === key[i]);
  if (!known) {
    cells.forEach((cell) => {
      cell.style.width = "";
    });
    table.style.tableLayout = "";
    body.innerHTML = widestRecords(log)
      .map((i) => recoveredRowHtml(log[i]))
      .join("");
    const rows = body.querySelectorAll("tr.recovered-row");
    const span = rows[rows.length - 1].getBoundingClientRect().bottom - rows[0].getBoundingClientRect().top;
    if (span > 0) rowWindow.setHeight("line", span / rows.length);
    view.widths = cells.map((cell) => cell.getBoundingClientRect().width);
    view.widthsKey = key;
  }
  holdColumns(table, cells, view.widths);
  rowWindow.show(body, recordRows(view.records), { view: { top, height: bodyView(body).height } });
  // The short body of the measuring pass may have pulled the scroll position in.
  if (wrap && wrap.scrollTop !== top) wrap.scrollTop = top;
}

// The table's scroll container moved: a new window once the drawn one runs short of margin.
export function scrollRecoveredWindow() {
  const body = windowShown();
  if (body) rowWindow.follow(body);
}

// The window changed size: the columns are sized again and the window refilled.
export function resizeRecoveredWindow() {
  const body = windowShown();
  const table = document.getElementById("results-table");
  if (body && table) layOutWindow(body, table, tableWrap(body)?.scrollTop ?? 0, true);
}

function clearWindow(table) {
  view.records = [];
  view.filterKey = null;
  rowWindow.forget();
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
    rowWindow.owns(body) &&
    view.filterKey != null &&
    filterKey.every((part, i) => part === view.filterKey[i]);
  const wrap = tableWrap(body);
  const top = wrap ? wrap.scrollTop : 0;
  renderRecoveredFilesHeader();
  emit("category-nav-draw-requested", false);
  document.getElementById("result-pager")?.classList.add("hidden");
  const kept = filteredRecoveredFiles();
  const total = state.recoveryLog.length;
  prepareSearchLater(state.recoveryLog);
  const count = document.getElementById("result-count");
  if (count) count.textContent = T.count(total);
  const selected = document.getElementById("selected-count");
  if (selected) selected.textContent = kept.length === total ? T.sessionRecords : T.filtered(kept.length);
  if (body) {
    emit("details-shell-changed", false);
    if (total === 0 || kept.length === 0) {
      clearWindow(table);
      body.innerHTML = emptyRowHtml(total === 0 ? T.noRecords : T.noMatches);
    } else {
      view.records = kept;
      view.filterKey = filterKey;
      if (table) layOutWindow(body, table, same ? top : 0, false);
      else rowWindow.show(body, recordRows(kept), { fromTop: true });
    }
  }
  emit("results-shown");
}

export function init() {
  on("recovered-draw-requested", () => renderRecoveredFilesPage());
  byId("results-table").parentElement.addEventListener("scroll", () => scrollRecoveredWindow(), { passive: true });
  window.addEventListener("resize", () => resizeRecoveredWindow());
}
