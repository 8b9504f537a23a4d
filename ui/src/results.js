// The result browser's table: head, rows, summary line, pager, the recovery selection across pages,
// the active result, the splitter and the column widths. The table keeps no data of its own: every
// render draws it again from `state`, and every change of what is shown goes through the one
// request for results (`results-refresh-requested`).
import { byId } from "./backend.js";
import { emit, on } from "./events.js";
import { fileIconHtml } from "./fileicons.js";
import { clamp, errorText, escapeHtml as e, fileQualityLabel, formatBytes, formatCompactDate, qualityPillHtml, sourceLabel } from "./format.js";
import { iconHtml } from "./icons.js";
import { fileKindClass, fileKindLabel, groupResults } from "./kinds.js";
import { directoryTreeRootPath, normalizeDirectoryPath } from "./paths.js";
import { bodyView, createRowWindow } from "./rowwindow.js";
import { FILE_CATEGORIES, RESULT_PAGE_SIZE, emptyCategoryCounts, pageRecords as R, state } from "./state.js";
import { setStatus } from "./status.js";
import { contextMenu as M, frame as F, results as T } from "./texts.js";
import {
  compareDirectoryNodes,
  directoryAncestors,
  directoryDisplayLabel,
  directoryFullDisplayPath,
  directoryTree,
  parentDirectoryOfDirectory,
  resultFullDisplayPath,
} from "./tree.js";

export { emptyCategoryCounts };

export const RESULT_COLUMNS = [
  { key: "name", label: F.columnName, width: 200 },
  { key: "path", label: F.columnPath, width: 220 },
  { key: "size", label: F.columnSize, width: 80 },
  { key: "created", label: F.columnCreated, width: 130 },
  { key: "modified", label: F.columnModified, width: 130 },
  { key: "quality", label: F.columnQuality, width: 130 },
  { key: "source", label: F.columnSource, width: 110 },
];
export const RESULT_CHECK_COL_WIDTH = 34;
export const RESULT_COLUMN_MIN_WIDTH = 48;
export const RESULT_COLUMN_MAX_WIDTH = 640;
export const RESULT_NAV_MIN_WIDTH = 130;
export const RESULT_NAV_MAX_WIDTH = 420;
export const RESULT_NAV_MAX_SHARE = 0.45;
const TABLE_SPAN = RESULT_COLUMNS.length + 1;

const doc = () => globalThis.document;
const byIdOrNull = (id) => doc()?.getElementById(id) ?? null;

// --- Pure pieces ---------------------------------------------------------------------------------

export function categoryLabel(category) {
  return FILE_CATEGORIES.find((c) => c.id === category)?.label ?? T.allCategory;
}

// first/last of the rows on screen, the pager's range and buttons.
export function pagerFigures(total, offset, rowCount, activePage = "results") {
  const first = total === 0 ? 0 : offset + 1;
  const last = total === 0 ? 0 : offset + rowCount;
  return {
    first,
    last,
    hidden: !(activePage === "results" && total > RESULT_PAGE_SIZE),
    range: T.pageRange(first, last, total),
    prevDisabled: offset <= 0,
    nextDisabled: offset + RESULT_PAGE_SIZE >= total,
  };
}

// The offset one page away, or null when there is none.
export function steppedOffset(offset, total, direction) {
  const next = clamp(offset + direction * RESULT_PAGE_SIZE, 0, Math.max(0, total - 1));
  if (next === offset) return null;
  return Math.floor(next / RESULT_PAGE_SIZE) * RESULT_PAGE_SIZE;
}

export function resizedColumnWidth(startWidth, startX, x) {
  return clamp(startWidth + (x - startX), RESULT_COLUMN_MIN_WIDTH, RESULT_COLUMN_MAX_WIDTH);
}

export function resultsTableWidth(widths) {
  let sum = RESULT_CHECK_COL_WIDTH;
  for (const column of RESULT_COLUMNS) sum += Number(widths?.[column.key] ?? column.width);
  return sum;
}

// The upper bound wins when the bounds cross (a pane narrower than about 289 px).
export function splitterNavWidth(x, paneLeft, paneWidth) {
  return clamp(x - paneLeft, RESULT_NAV_MIN_WIDTH, Math.min(RESULT_NAV_MAX_WIDTH, RESULT_NAV_MAX_SHARE * paneWidth));
}

export function findDirectoryNode(nodes, path) {
  const wanted = normalizeDirectoryPath(path);
  for (const node of nodes ?? []) {
    if (node.path === wanted) return node;
    const found = findDirectoryNode([...(node.children?.values?.() ?? [])], wanted);
    if (found) return found;
  }
  return null;
}

// The tree nodes shown as folders of `current`: its own children and, at the root, the other roots
// (drive roots and the lost-path node).
export function childDirectoriesOf(current, roots) {
  const node = findDirectoryNode(roots, current);
  const children = node ? [...(node.children?.values?.() ?? [])] : [];
  if (current === directoryTreeRootPath()) {
    for (const root of roots ?? []) {
      if (root.path !== current && parentDirectoryOfDirectory(root.path) === null && !children.includes(root)) children.push(root);
    }
  }
  return children.sort(compareDirectoryNodes);
}

export function currentDirectoryPath() {
  return normalizeDirectoryPath(state.directoryPath || directoryTreeRootPath());
}

export function childDirectoriesForCurrentDirectory() {
  return childDirectoriesOf(currentDirectoryPath(), directoryTree());
}

export function selectableResultFileIds() {
  return state.results.filter((file) => file.quality !== "Unsupported").map((file) => file.id);
}

// The row's markup holds the file's data only: its tick and whether it is the active file are put
// on the drawn row (decorateResultRow), so kept markup never shows an old selection.
export function renderFileResultRow(file) {
  const id = e(file.id);
  const disabled = file.quality === "Unsupported" ? " disabled" : "";
  const shownPath = e(resultFullDisplayPath(file.path));
  return (
    `<tr data-file-id="${id}">` +
    `<td class="check-col"><input type="checkbox"${disabled}></td>` +
    `<td><span class="file-cell" title="${e(fileKindLabel(file))}"><span class="file-icon ${e(fileKindClass(file))}">${fileIconHtml(file)}</span><span class="file-name">${e(file.name)}</span></span></td>` +
    `<td class="path-cell" title="${shownPath}">${shownPath}</td>` +
    `<td class="col-size">${e(formatBytes(file.size))}</td>` +
    `<td>${e(formatCompactDate(file.created_ms ?? null))}</td>` +
    `<td>${e(formatCompactDate(file.modified_ms ?? null))}</td>` +
    `<td>${qualityPillHtml(file.quality, fileQualityLabel(file))}</td>` +
    `<td>${e(sourceLabel(file.source))}</td>` +
    `</tr>`
  );
}

export function renderDirectoryListRow(node) {
  const shownPath = e(directoryFullDisplayPath(node.path));
  return (
    `<tr class="directory-row" data-directory-path="${e(node.path)}">` +
    `<td class="check-col"></td>` +
    `<td><span class="file-cell" title="${e(T.directory)}"><span class="file-icon directory">${iconHtml("d-folder", 16)}</span><span class="file-name">${e(node.label)}</span></span></td>` +
    `<td class="path-cell" title="${shownPath}">${shownPath}</td>` +
    `<td class="col-size">${e(T.directory)}</td><td></td><td></td><td></td>` +
    `<td>${e(T.directoryCount(node.count))}</td>` +
    `</tr>`
  );
}

function spanRow(cellClass, html) {
  return `<tr><td class="${cellClass}" colspan="${TABLE_SPAN}">${html}</td></tr>`;
}

function groupRow(group) {
  return `<tr class="group-row"><td colspan="${TABLE_SPAN}"><span class="group-title">${e(group.label)}</span> <span class="group-count">${group.files.length}</span></td></tr>`;
}

// The body's rows, by the first case that holds: each with its kind ("line" for a file or a
// folder, "group", "message"), a key that names it across redraws, and a maker of its markup,
// called only for the rows drawn.
export function scanResultsBodyItems(files, groups, folders) {
  const message = (cellClass, text) => ({ kind: "message", make: () => spanRow(cellClass, e(text)) });
  const folderItem = (node) => ({ kind: "line", key: `folder:${node.path}`, make: () => renderDirectoryListRow(node) });
  const fileItem = (file) => ({ kind: "line", key: `file:${file.id}`, make: () => renderFileResultRow(file) });
  if (state.directoryPageLoading) return [...folders.map(folderItem), message("empty-row", T.loadingDirectory)];
  if (files.length === 0 && folders.length === 0) return [message("empty-row", state.resultTotal === 0 ? T.noCandidates : T.noMatches)];
  if (state.resultViewMode === "directory") return [...folders.map(folderItem), ...files.map(fileItem)];
  const items = [];
  for (const group of groups) {
    items.push({ kind: "group", key: `group:${group.label}`, make: () => groupRow(group) });
    for (const file of group.files) items.push(fileItem(file));
  }
  return items;
}

export function scanResultsBodyRows(files, groups, folders) {
  return scanResultsBodyItems(files, groups, folders).map((item) => item.make());
}

// --- Drawing -------------------------------------------------------------------------------------

export function renderResults() {
  emit("result-tabs-draw-requested");
  if (state.activePage === "recovered") {
    rowWindow.forget();
    byIdOrNull("result-pager")?.classList.add("hidden");
    emit("recovered-draw-requested");
  } else {
    renderScanResultsPage();
  }
}

export function ensureDefaultResultColumnWidths() {
  if (Object.keys(state.resultColumnWidths).length > 0) return false;
  for (const column of RESULT_COLUMNS) state.resultColumnWidths[column.key] = column.width;
  return true;
}

export function applyResultsTableWidth() {
  const table = byIdOrNull("results-table");
  if (!table || Object.keys(state.resultColumnWidths).length === 0) return;
  table.style.width = `${resultsTableWidth(state.resultColumnWidths)}px`;
}

function renderResizableHeaderCell(column) {
  const sorted = state.sortBy === column.key ? ` sorted-${state.sortDir === "asc" ? "asc" : "desc"}` : "";
  return `<th data-col="${column.key}" class="sortable${sorted}">${e(column.label)}<span class="col-resizer" data-col="${column.key}" title="${e(T.resizeColumn)}"></span></th>`;
}

function renderScanResultsHeader() {
  const head = byIdOrNull("results-head");
  if (!head) return;
  if (ensureDefaultResultColumnWidths()) applyResultsTableWidth();
  // Its tick is set on the drawn box (renderSelectAllBox): a tick alone does not write the head again.
  const ids = selectableResultFileIds();
  const markup =
    `<tr><th class="check-col"><input id="select-all-results" type="checkbox" title="${e(T.selectAll)}" aria-label="${e(T.selectAll)}"${ids.length === 0 ? " disabled" : ""}></th>` +
    `${RESULT_COLUMNS.map(renderResizableHeaderCell).join("")}</tr>`;
  // A head cell replaced between the press and the release of a click loses that click (a sort
  // asked for while a scan redraws the rows): the head is written again only when it changes.
  if (markup !== drawnHead.markup || head.firstElementChild !== drawnHead.row || head.childElementCount !== 1) {
    head.innerHTML = markup;
    drawnHead.markup = markup;
    drawnHead.row = head.firstElementChild;
  }
  for (const cell of head.querySelectorAll("th[data-col]")) {
    const column = RESULT_COLUMNS.find((c) => c.key === cell.dataset.col);
    cell.style.width = `${state.resultColumnWidths[column.key] ?? column.width}px`;
  }
  renderSelectAllBox();
}

// The head's box: ticked when every tickable row of the page is, half when some are.
function renderSelectAllBox() {
  const box = byIdOrNull("select-all-results");
  if (!box) return;
  const ids = selectableResultFileIds();
  const ticked = ids.filter((id) => state.selectedFileIds.has(id)).length;
  box.checked = ids.length > 0 && ticked === ids.length;
  box.indeterminate = ticked > 0 && ticked < ids.length;
}

const drawnHead = { markup: null, row: null };

function renderSelectedCount() {
  const count = byIdOrNull("selected-count");
  if (count) count.textContent = T.selected(state.selectedFileIds.size);
}

function renderResultPager(first, last) {
  const figures = pagerFigures(state.resultTotal, state.resultOffset, state.results.length, state.activePage);
  byIdOrNull("result-pager")?.classList.toggle("hidden", figures.hidden);
  const range = byIdOrNull("result-page-range");
  if (range) range.textContent = T.pageRange(first, last, state.resultTotal);
  const prev = byIdOrNull("result-prev-page");
  if (prev) prev.disabled = figures.prevDisabled;
  const next = byIdOrNull("result-next-page");
  if (next) next.disabled = figures.nextDisabled;
}

export function scanResultsSummaryText(first, last, folderCount) {
  if (state.resultViewMode === "directory") {
    const folders = folderCount > 0 ? T.summaryFolders(folderCount) : "";
    const files = state.resultTotal > 0 ? T.summaryFiles(first, last) : "";
    return T.summaryDirectory(directoryDisplayLabel(currentDirectoryPath()), folders, state.resultTotal, files);
  }
  if (state.category === "All") return T.summaryAll(state.resultTotal, first, last);
  return T.summaryCategory(categoryLabel(state.category), state.resultTotal, first, last);
}

function renderScanResultsSummary() {
  const { first, last } = pagerFigures(state.resultTotal, state.resultOffset, state.results.length);
  const files = state.results;
  const groups = state.resultViewMode === "type" ? groupResults(files) : [];
  const folders = state.resultViewMode === "directory" ? childDirectoriesForCurrentDirectory() : [];
  const count = byIdOrNull("result-count");
  if (count) count.textContent = scanResultsSummaryText(first, last, folders.length);
  renderSelectedCount();
  renderResultPager(first, last);
  return { files, groups, folders };
}

// The body holds only the rows near the view: a page of 800 rows laid out and painted whole took
// longer than the reply that brought it.
export const RESULT_MARGIN_ROWS = 24;
// File and folder rows are held at this height by the style (a larger font may grow them); each
// kind of row is measured the first time one is drawn, and until then estimated.
export const RESULT_ROW_HEIGHT = 41;

// A drawn file row shows the ticks and the active file of now, whatever markup it was drawn from.
export function decorateResultRow(row) {
  const id = row.getAttribute("data-file-id");
  if (id === null) return;
  row.classList.toggle("active", state.activeFileId !== null && id === state.activeFileId);
  const box = row.querySelector('input[type="checkbox"]');
  if (box) box.checked = state.selectedFileIds.has(id);
}

const rowWindow = createRowWindow({
  spacerClass: "result-spacer",
  span: TABLE_SPAN,
  margin: RESULT_MARGIN_ROWS,
  estimates: { line: RESULT_ROW_HEIGHT, group: 32, message: 96 },
  decorate: decorateResultRow,
});

// The body's rows as the window asks for them.
export function bodyRows(items) {
  return { count: items.length, kind: (i) => items[i].kind, make: (i) => items[i].make(), key: (i) => items[i].key ?? null };
}

function resultsBodyShown() {
  const body = byIdOrNull("results-body");
  return state.activePage === "results" && body ? body : null;
}

// The table scrolled or changed size: a new window once the drawn one runs short of margin.
export function followResultsView() {
  const body = resultsBodyShown();
  if (body) rowWindow.follow(body);
}

export function renderScanResultsPage() {
  const body = byIdOrNull("results-body");
  const view = body ? bodyView(body) : null;
  renderScanResultsHeader();
  emit("category-nav-draw-requested", true);
  const { files, groups, folders } = renderScanResultsSummary();
  // Once only: a redraw of the same rows keeps the place the user scrolled to.
  const fromTop = state.resultsFromTop;
  state.resultsFromTop = false;
  if (body) rowWindow.show(body, bodyRows(scanResultsBodyItems(files, groups, folders)), { fromTop, view });
  emit("results-shown");
}

// --- Page, view, directory and paging ------------------------------------------------------------

export function switchResultPage(page) {
  if (state.activePage === page) return;
  emit("context-menu-close-requested");
  state.activePage = page;
  renderResults();
  emit("details-changed");
  if (page === "results") {
    const active = state.results.find((file) => file.id === state.activeFileId);
    if (active) emit("preview-requested", active);
  }
}

export function switchResultViewMode(mode) {
  if (state.resultViewMode === mode) return;
  emit("context-menu-close-requested");
  state.resultViewMode = mode;
  state.resultOffset = 0;
  if (mode === "type") {
    state.directoryPath = directoryTreeRootPath();
  } else {
    state.category = "All";
    state.directoryPath = state.directoryPath || directoryTreeRootPath();
    state.expandedDirectories.add(directoryTreeRootPath());
  }
  // A failure is not reported here: the view shows what it showed.
  return emit("results-refresh-requested", { forceRender: true }).catch(() => false);
}

// A failed fetch must not look like loading: the loading row goes, the offset returns to the page
// on screen and the error shows. A reply that came meanwhile from another request wins.
function fetchFailed(error, request, onScreenOffset) {
  if (state.resultOffset === request.offset && state.directoryPath === request.directoryPath) {
    state.resultOffset = onScreenOffset;
    state.directoryPageLoading = false;
    renderResults();
  }
  setStatus(T.loadFailed(errorText(error)), true);
}

export function openDirectory(path, { expandSelf = false } = {}) {
  const directory = normalizeDirectoryPath(path);
  state.directoryPath = directory;
  const ancestors = directoryAncestors(directory);
  for (const ancestor of ancestors) {
    if (ancestor !== directory || expandSelf) state.expandedDirectories.add(ancestor);
  }
  state.resultOffset = 0;
  state.activeFileId = null;
  state.results = [];
  state.resultTotal = 0;
  state.directoryPageLoading = true;
  emit("preview-released");
  renderResults();
  emit("details-changed");
  const request = { offset: 0, directoryPath: directory };
  return emit("results-refresh-requested", { forceRender: true }).catch((error) => fetchFailed(error, request, 0));
}

export async function pageResults(direction) {
  if (state.activePage !== "results" || !state.scanId) return;
  const offset = steppedOffset(state.resultOffset, state.resultTotal, direction);
  if (offset === null) return;
  const onScreen = state.resultOffset;
  state.resultOffset = offset;
  const request = { offset, directoryPath: state.directoryPath };
  // A new page is read from its first row: the reply's new offset asks the draw for that.
  try {
    await emit("results-refresh-requested", { forceRender: true });
  } catch (error) {
    fetchFailed(error, request, onScreen);
  }
}

export function selectFile(file) {
  emit("context-menu-close-requested");
  state.activePage = "results";
  state.activeFileId = file.id;
  state.detailsCollapsed = false;
  renderResults();
  emit("details-changed");
  emit("preview-requested", file);
}

// --- Handlers ------------------------------------------------------------------------------------

function rememberSelected(file) {
  state.selectedFileIds.add(file.id);
  state.selectedFileNames.set(file.id, file.name);
}

function forgetSelected(id) {
  state.selectedFileIds.delete(id);
  state.selectedFileNames.delete(id);
}

export function handleResultsBodyChange(event) {
  if (state.activePage !== "results") return;
  const box = event.target;
  if (!(box instanceof HTMLInputElement) || box.type !== "checkbox") return;
  const row = box.closest("tr[data-file-id]");
  if (!row) return;
  const id = row.getAttribute("data-file-id");
  if (box.checked) {
    state.selectedFileIds.add(id);
    const file = state.results.find((f) => f.id === id);
    if (file) state.selectedFileNames.set(id, file.name);
  } else {
    forgetSelected(id);
  }
  renderSelectedCount();
  emit("selection-changed");
}

export function handleResultsHeadChange(event) {
  const box = event.target;
  if (!(box instanceof HTMLInputElement) || box.id !== "select-all-results") return;
  const selectable = new Set(selectableResultFileIds());
  for (const file of state.results) {
    if (!selectable.has(file.id)) continue;
    if (box.checked) rememberSelected(file);
    else forgetSelected(file.id);
  }
  renderScanResultsPage();
}

export function handleResultsBodyClick(event) {
  if (state.activePage !== "results") return;
  const target = event.target;
  if (!(target instanceof Element)) return;
  if (target.closest('input[type="checkbox"]')) return;
  const directoryRow = target.closest("tr.directory-row");
  if (directoryRow) {
    openDirectory(directoryRow.getAttribute("data-directory-path"), { expandSelf: true });
    return;
  }
  const fileRow = target.closest("tr[data-file-id]");
  if (!fileRow) return;
  const file = state.results.find((f) => f.id === fileRow.getAttribute("data-file-id"));
  if (file) selectFile(file);
}

export function handleResultsHeadClick(event) {
  if (state.activePage !== "results") return;
  const target = event.target;
  if (!(target instanceof Element)) return;
  if (target.closest(".col-resizer") || target.closest('input[type="checkbox"]')) return;
  // The frame's static head (before the first render) has no sortable cells.
  const cell = target.closest("th[data-col].sortable");
  if (!cell) return;
  const key = cell.getAttribute("data-col");
  if (state.sortBy === key) {
    state.sortDir = state.sortDir === "asc" ? "desc" : "asc";
  } else {
    state.sortBy = key;
    state.sortDir = "desc";
  }
  state.resultOffset = 0;
  emit("sort-control-draw-requested");
  return emit("results-refresh-requested").catch(() => false);
}

// --- Column widths -------------------------------------------------------------------------------

function headCell(key) {
  return byIdOrNull("results-head")?.querySelector(`th[data-col="${key}"]`) ?? null;
}

export function pinAllResultColumnWidths() {
  for (const column of RESULT_COLUMNS) {
    const cell = headCell(column.key);
    const width = state.resultColumnWidths[column.key] ?? (cell ? cell.getBoundingClientRect().width : column.width);
    state.resultColumnWidths[column.key] = width;
    if (cell) cell.style.width = `${width}px`;
  }
}

export function startColumnResize(event) {
  const handle = event.target instanceof Element ? event.target.closest(".col-resizer") : null;
  const cell = handle?.closest("th[data-col]");
  if (!handle || !cell) return;
  pinAllResultColumnWidths();
  applyResultsTableWidth();
  R.columnResizeState = { key: handle.getAttribute("data-col"), startX: event.clientX, startWidth: cell.getBoundingClientRect().width };
  handle.setPointerCapture?.(event.pointerId);
  doc().body.classList.add("resizing-column");
  event.preventDefault();
  event.stopPropagation();
}

export function dragColumnResize(event) {
  const drag = R.columnResizeState;
  if (!drag) return;
  const width = resizedColumnWidth(drag.startWidth, drag.startX, event.clientX);
  const cell = headCell(drag.key);
  if (cell) cell.style.width = `${width}px`;
  state.resultColumnWidths[drag.key] = width;
  applyResultsTableWidth();
}

export function stopColumnResize() {
  if (!R.columnResizeState) return;
  R.columnResizeState = null;
  doc().body.classList.remove("resizing-column");
}

// --- Splitter ------------------------------------------------------------------------------------

export function applyResultNavWidth() {
  const pane = doc()?.querySelector(".results-pane");
  if (pane) pane.style.setProperty("--result-nav-width", `${state.resultNavWidth}px`);
}

export function startResultSplitterDrag(event) {
  if (state.activePage !== "results") return;
  R.resultSplitterDragging = true;
  event.currentTarget?.setPointerCapture?.(event.pointerId);
  doc().body.classList.add("resizing-results-nav");
  event.preventDefault();
}

export function dragResultSplitter(event) {
  if (!R.resultSplitterDragging) return;
  const pane = doc().querySelector(".results-pane");
  if (!pane) return;
  const box = pane.getBoundingClientRect();
  state.resultNavWidth = splitterNavWidth(event.clientX, box.left, box.width);
  applyResultNavWidth();
}

export function stopResultSplitterDrag() {
  if (!R.resultSplitterDragging) return;
  R.resultSplitterDragging = false;
  doc().body.classList.remove("resizing-results-nav");
}

// ---- The file rows' context menu ----------------------------------------------------------------

export function fileMenuEntries() {
  const n = state.selectedFileIds.size;
  return [
    {
      icon: "d-restore",
      label: n > 0 ? M.recoverSelectedCount(n) : M.recoverSelected,
      disabled: state.busy || !state.scanId || n === 0,
      action: () => emit("recover-requested"),
    },
  ];
}

// A right-click on a row makes it the active file (and the selection, unless it is already in it).
function openFileMenu(row) {
  const id = row.getAttribute("data-file-id");
  const file = state.results.find((result) => result.id === id);
  if (!file) return null;
  state.activeFileId = file.id;
  state.detailsCollapsed = false;
  if (file.quality === "Unsupported") {
    state.selectedFileIds.clear();
    state.selectedFileNames.clear();
  } else if (!state.selectedFileIds.has(file.id)) {
    state.selectedFileIds.clear();
    state.selectedFileNames.clear();
    state.selectedFileIds.add(file.id);
    state.selectedFileNames.set(file.id, file.name);
  }
  renderResults();
  emit("details-changed");
  emit("preview-requested", file);
  return fileMenuEntries();
}

export function init() {
  on("result-page-requested", (page) => switchResultPage(page));
  on("file-menu-requested", (row) => openFileMenu(row));
  on("results-changed", () => renderResults());
  on("directory-open-requested", (path) => openDirectory(path));
  const onClick = (id, handler) => byId(id).addEventListener("click", handler);
  onClick("results-tab", () => switchResultPage("results"));
  onClick("recovered-tab", () => switchResultPage("recovered"));
  onClick("group-by-type", () => switchResultViewMode("type"));
  onClick("group-by-directory", () => switchResultViewMode("directory"));
  onClick("result-prev-page", () => pageResults(-1));
  onClick("result-next-page", () => pageResults(1));
  const body = byId("results-body");
  body.addEventListener("click", (event) => handleResultsBodyClick(event));
  body.addEventListener("change", (event) => handleResultsBodyChange(event));
  const head = byId("results-head");
  head.addEventListener("change", (event) => handleResultsHeadChange(event));
  head.addEventListener("pointerdown", (event) => startColumnResize(event));
  head.addEventListener("click", (event) => handleResultsHeadClick(event));
  byId("result-splitter").addEventListener("pointerdown", (event) => startResultSplitterDrag(event));
  window.addEventListener("pointermove", (event) => {
    dragResultSplitter(event);
    dragColumnResize(event);
  });
  window.addEventListener("pointerup", (event) => {
    stopResultSplitterDrag(event);
    stopColumnResize(event);
  });
  body.addEventListener("keydown", (event) => {
    if (event.key === "Tab" && state.activePage === "results") rowWindow.revealFocused(body);
  });
  const wrap = body.closest(".table-wrap");
  wrap?.addEventListener("scroll", () => followResultsView(), { passive: true });
  if (wrap && typeof ResizeObserver === "function") new ResizeObserver(() => followResultsView()).observe(wrap);
  applyResultNavWidth();
}
