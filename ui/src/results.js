// Result table, paging, selection, splitter and column widths.
// Stand-ins until this area is built: each does nothing, but the results draw their page tabs and
// navigation pane, and a folder opens.
import { directoryAncestors, normalizeDirectoryPath, refreshResults, renderCategoryNav, renderResultTabs } from "./filters.js";
import { clearPreviewObjectUrl, renderDetails } from "./preview.js";
import { FILE_CATEGORIES, state } from "./state.js";

export function renderResults() {
  renderResultTabs();
  renderCategoryNav(state.activePage === "results");
}

export function openDirectory(path, { expandSelf = false } = {}) {
  const directory = normalizeDirectoryPath(path);
  state.directoryPath = directory;
  for (const ancestor of directoryAncestors(directory)) {
    if (ancestor !== directory || expandSelf) state.expandedDirectories.add(ancestor);
  }
  state.resultOffset = 0;
  state.activeFileId = null;
  state.results = [];
  state.resultTotal = 0;
  state.directoryPageLoading = true;
  clearPreviewObjectUrl();
  renderResults();
  renderDetails();
  refreshResults({ forceRender: true }).catch(() => {});
}

export function normalizeCategoryCounts(counts) {
  const out = {};
  for (const { id } of FILE_CATEGORIES) out[id] = Number(counts?.[id] ?? 0) || 0;
  return out;
}

export function switchResultPage() {}

export function switchResultViewMode() {}

export function pageResults() {}

export function handleResultsBodyClick() {}

export function handleResultsBodyChange() {}

export function handleResultsHeadChange() {}

export function startColumnResize() {}

export function handleResultsHeadClick() {}

export function startResultSplitterDrag() {}

export function dragResultSplitter() {}

export function stopResultSplitterDrag() {}

export function dragColumnResize() {}

export function stopColumnResize() {}

export function applyResultNavWidth() {}
