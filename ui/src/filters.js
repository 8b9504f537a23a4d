// Result filters, categories and the directory tree: the one request for a page of results, its
// reply, and the navigation pane left of the result table.
import { byId, invokeCommand } from "./backend.js";
import { emit, on } from "./events.js";
import { escapeHtml as e, sourceLabel } from "./format.js";
import { iconHtml } from "./icons.js";
import { categoryIcon } from "./kinds.js";
import { directoryTreeRootPath, normalizeDirectoryPath } from "./paths.js";
import { FILE_CATEGORIES, RESULT_PAGE_SIZE, normalizeCategoryCounts, state } from "./state.js";
import { filters as T } from "./texts.js";
import {
  directoryCountsSignature,
  directoryFullDisplayPath,
  directoryTree,
  expandAncestorsOfSelectedDirectory,
  flattenDirectoryTree,
} from "./tree.js";

export const SOURCE_FILTER_OPTIONS = [
  "Mft",
  "MftCarved",
  "RecycleBin",
  "NtfsIndex",
  "NtfsUsn",
  "NtfsMftSlack",
  "NtfsLogFile",
  "RecentShortcut",
  "FatDirectory",
  "ExFatDirectory",
  "ExtDirectory",
  "Signature",
  "ShadowCopy",
  "AppArtifact",
  "LiveCopy",
];

// Every request is numbered; a reply is applied only while no newer request was sent, since the
// host answers requests concurrently and an older reply can arrive last.
export const resultRequests = { latest: 0 };

// Replies of requests sent before this call are dropped (a new scan clears the results).
export function discardPendingResults() {
  resultRequests.latest += 1;
}

export function resultFilter(s = state) {
  const query = String(s.query ?? "").trim();
  const directoryView = s.resultViewMode === "directory";
  return {
    query: query === "" ? null : query,
    quality: s.quality === "All" ? null : s.quality,
    source: s.source === "All" ? null : s.source,
    category: s.resultViewMode === "type" && s.category !== "All" ? s.category : null,
    directory: directoryView ? normalizeDirectoryPath(s.directoryPath) : null,
    view_mode: s.resultViewMode,
    sort_by: s.sortBy,
    sort_dir: s.sortDir,
  };
}

function timeText(value) {
  return value === null || value === undefined ? "" : String(value);
}

export function resultSetSignature(rows) {
  const parts = [state.resultViewMode, state.directoryPath ?? "", state.category, state.resultTotal, state.resultOffset, rows.length];
  if (rows.length > 0) {
    const first = rows[0];
    const last = rows[rows.length - 1];
    parts.push(first.id, timeText(first.modified_ms), last.id, timeText(last.modified_ms));
  }
  parts.push(directoryCountsSignature());
  return parts.join("|");
}

// Resolves to true when the reply was applied, false when there was no scan or a newer request
// overtook it; rejects with the back end's error, leaving the state as it was.
export async function refreshResults({ reloadPreview = true, skipRenderIfUnchanged = false, forceRender = false } = {}) {
  if (!state.scanId) {
    emit("results-changed");
    return false;
  }
  const request = ++resultRequests.latest;
  const asked = { scanId: state.scanId, filter: resultFilter(), offset: state.resultOffset, limit: RESULT_PAGE_SIZE };
  const reply = await invokeCommand("list_scan_results_page", asked);
  if (request !== resultRequests.latest) return false;

  state.resultTotal = Number(reply?.total) || 0;
  state.resultOffset = Number(reply?.offset) || 0;
  state.categoryCounts = normalizeCategoryCounts(reply?.category_counts);
  state.directoryCounts = Array.isArray(reply?.directory_counts) ? reply.directory_counts : [];
  state.directoryPageLoading = false;
  const rowSet = JSON.stringify([asked.scanId, asked.filter, state.resultOffset]);
  if (rowSet !== state.resultRowSet) {
    state.resultRowSet = rowSet;
    state.resultsFromTop = true;
  }

  const rows = Array.isArray(reply?.results) ? reply.results : [];
  const signature = resultSetSignature(rows);
  const draw = forceRender || !skipRenderIfUnchanged || signature !== state.lastResultsRenderSignature;
  state.results = rows;
  state.lastResultsRenderSignature = signature;
  for (const file of rows) {
    if (state.selectedFileIds.has(file.id)) state.selectedFileNames.set(file.id, file.name);
  }

  if (draw) emit("results-changed");
  else emit("results-shown");

  const active = state.activeFileId === null ? null : rows.find((file) => file.id === state.activeFileId) ?? null;
  // Details drawn anew always ask for their preview: a pane left at "Loading preview" never ends.
  if (!reloadPreview && active && document.getElementById("preview-content")) {
    emit("details-shell-changed", true);
  } else {
    emit("details-changed");
    if (active) emit("preview-requested", active);
  }
  return true;
}

// ---- The navigation pane ----------------------------------------------------------------------

let navBound = false;

function onNavClick(event) {
  const button = event.target instanceof Element ? event.target.closest("button.category-item") : null;
  if (!button) return;
  if (button.hasAttribute("data-directory")) {
    const path = button.getAttribute("data-directory");
    if (button.getAttribute("data-expandable") === "true") {
      if (state.expandedDirectories.has(path)) state.expandedDirectories.delete(path);
      else state.expandedDirectories.add(path);
    }
    emit("directory-open-requested", path || directoryTreeRootPath());
  } else if (button.hasAttribute("data-category")) {
    state.category = button.getAttribute("data-category");
    state.resultOffset = 0;
    refreshResults().catch(() => {});
  }
}

// Rows are cloned from one button per kind of row (leaf, collapsed, expanded): a tree of
// thousands of folders is built without parsing its icons again for every row.
const treeButtonPrototypes = new Map();

function treeButtonPrototype(kind) {
  let prototype = treeButtonPrototypes.get(kind);
  if (!prototype) {
    const toggle = kind === "leaf" ? '<span class="directory-spacer"></span>' : iconHtml(kind === "expanded" ? "d-chev-d" : "d-chev-r", 12);
    const holder = document.createElement("div");
    holder.innerHTML =
      `<button type="button" class="category-item directory-tree-item"><span class="category-icon directory-node-icon">${toggle}` +
      `${iconHtml(kind === "expanded" ? "d-folder-open" : "d-folder", 16)}</span><span class="category-label"></span><span class="category-count"></span></button>`;
    prototype = holder.firstElementChild;
    treeButtonPrototypes.set(kind, prototype);
  }
  return prototype;
}

function treeRowKind(node) {
  if (node.children.size === 0) return "leaf";
  return state.expandedDirectories.has(node.path) ? "expanded" : "collapsed";
}

function treeButton(node, kind) {
  const active = node.path === state.directoryPath;
  const button = treeButtonPrototype(kind).cloneNode(true);
  if (active) button.classList.add("active");
  button.setAttribute("data-directory", node.path);
  button.setAttribute("data-expandable", String(kind !== "leaf"));
  button.setAttribute("aria-pressed", String(active));
  if (kind !== "leaf") button.setAttribute("aria-expanded", String(kind === "expanded"));
  // Through the style object: the page's policy refuses style attributes.
  button.style.setProperty("--tree-depth", String(node.depth));
  const [, label, count] = button.children;
  label.title = directoryFullDisplayPath(node.path);
  label.textContent = node.label;
  count.textContent = String(node.count);
  return button;
}

// The rows of the tree last drawn, less their counts.
const drawnTree = { structure: null, generation: 0 };
const TREE_SLICE_ROWS = 120;

export function renderDirectoryTreeNav(nav) {
  const roots = directoryTree();
  expandAncestorsOfSelectedDirectory();
  const visible = flattenDirectoryTree(roots, state.expandedDirectories);
  const kinds = visible.map(treeRowKind);
  const structure = visible
    .map((node, i) => `${kinds[i]}\u0000${node.path === state.directoryPath}\u0000${node.depth}\u0000${node.label}\u0000${node.path}`)
    .join("\u0001");
  // A running scan changes the counts far more often than the folders shown: then only the
  // counts are written.
  if (structure === drawnTree.structure && nav.childElementCount === visible.length) {
    const counts = nav.querySelectorAll(":scope > button > .category-count");
    visible.forEach((node, i) => {
      const text = String(node.count);
      if (counts[i] && counts[i].textContent !== text) counts[i].textContent = text;
    });
    return;
  }
  // A long tree is drawn a slice at a time, so the page stays responsive; a newer draw ends the
  // slices of an older one.
  const draw = ++drawnTree.generation;
  drawnTree.structure = null;
  const slice = (from) => {
    if (draw !== drawnTree.generation) return;
    const fragment = document.createDocumentFragment();
    const end = Math.min(visible.length, from + TREE_SLICE_ROWS);
    for (let i = from; i < end; i++) fragment.append(treeButton(visible[i], kinds[i]));
    if (from === 0) nav.replaceChildren(fragment);
    else nav.append(fragment);
    if (end < visible.length) setTimeout(() => slice(end), 0);
    else drawnTree.structure = structure;
  };
  slice(0);
}

function categoryButtonHtml(category) {
  const active = category.id === state.category;
  const count = Number(state.categoryCounts?.[category.id] ?? 0) || 0;
  return (
    `<button type="button" class="category-item${active ? " active" : ""}" data-category="${e(category.id)}" aria-pressed="${active}">` +
    `<span class="category-icon">${iconHtml(categoryIcon(category.id), 16)}</span>` +
    `<span class="category-label">${e(category.label)}</span>` +
    `<span class="category-count">${count}</span></button>`
  );
}

export function renderCategoryNav(visible) {
  const nav = document.getElementById("category-nav");
  if (!nav) return;
  if (!navBound) {
    nav.addEventListener("click", onNavClick);
    navBound = true;
  }
  nav.classList.toggle("hidden", !visible);
  if (!visible) {
    nav.replaceChildren();
    drawnCategories.markup = null;
    drawnTree.structure = null;
    drawnTree.generation += 1;
    return;
  }
  if (state.resultViewMode === "directory") {
    drawnCategories.markup = null;
    renderDirectoryTreeNav(nav);
  } else {
    drawCategoryButtons(nav);
    drawnTree.structure = null;
    drawnTree.generation += 1;
  }
}

// The category buttons last drawn. Buttons are replaced only when they change: a button replaced
// between the press and the release of a click loses that click.
const drawnCategories = { markup: null };

function drawCategoryButtons(nav) {
  const markup = FILE_CATEGORIES.map(categoryButtonHtml).join("");
  if (markup === drawnCategories.markup && nav.childElementCount === FILE_CATEGORIES.length) return;
  nav.innerHTML = markup;
  drawnCategories.markup = markup;
}

export function renderResultTabs() {
  const recovered = state.activePage === "recovered";
  document.body.classList.toggle("recovered-view", recovered);
  for (const [id, on] of [
    ["results-tab", !recovered],
    ["recovered-tab", recovered],
  ]) {
    const tab = document.getElementById(id);
    if (!tab) continue;
    tab.classList.toggle("active", on);
    tab.setAttribute("aria-selected", String(on));
  }
  for (const [id, mode] of [
    ["group-by-type", "type"],
    ["group-by-directory", "directory"],
  ]) {
    const button = document.getElementById(id);
    if (!button) continue;
    button.classList.toggle("active", !recovered && state.resultViewMode === mode);
    button.disabled = recovered;
  }
  const table = document.getElementById("results-table");
  if (table) {
    table.classList.toggle("scan-table", !recovered);
    table.classList.toggle("recovered-table", recovered);
  }
  emit("page-changed");
}

// ---- Toolbar controls -------------------------------------------------------------------------

export function populateSourceFilter() {
  const select = document.getElementById("source-filter");
  if (!select) return;
  const options = [["All", T.allSources], ...SOURCE_FILTER_OPTIONS.map((value) => [value, sourceLabel(value)])];
  select.innerHTML = options.map(([value, label]) => `<option value="${e(value)}">${e(label)}</option>`).join("");
  select.value = state.source;
}

export function updateSortDirControl() {
  const button = document.getElementById("sort-dir");
  if (button) {
    const ascending = state.sortDir === "asc";
    button.innerHTML = iconHtml(ascending ? "d-chev-d flip-v" : "d-chev-d", 18);
    button.title = ascending ? T.ascendingTitle : T.descendingTitle;
    button.setAttribute("aria-label", ascending ? T.ascendingName : T.descendingName);
  }
  const sortBy = document.getElementById("sort-by");
  if (sortBy) sortBy.value = state.sortBy;
}

// What the page counts with the search box empty and the other filters as they are; null when the
// box is empty, as the shown page's counts are that already.
export async function countWithoutSearch() {
  const filter = resultFilter();
  if (!state.scanId || filter.query === null) return null;
  const reply = await invokeCommand("list_scan_results_page", { scanId: state.scanId, filter: { ...filter, query: null }, offset: 0, limit: 1 });
  return Number(reply?.category_counts?.All) || 0;
}

// A filter change always goes back to the first page.
function onFilter(id, type, apply) {
  byId(id).addEventListener(type, (event) => {
    apply(event.currentTarget);
    state.resultOffset = 0;
    refreshResults();
  });
}

export function init() {
  on("results-refresh-requested", (options) => refreshResults(options));
  on("results-discard-requested", () => discardPendingResults());
  on("count-without-search-requested", () => countWithoutSearch());
  on("result-tabs-draw-requested", () => renderResultTabs());
  on("category-nav-draw-requested", (visible) => renderCategoryNav(visible));
  on("sort-control-draw-requested", () => updateSortDirControl());
  onFilter("query", "input", (field) => {
    state.query = field.value;
  });
  onFilter("quality-filter", "change", (field) => {
    state.quality = field.value;
  });
  onFilter("source-filter", "change", (field) => {
    state.source = field.value;
  });
  onFilter("sort-by", "change", (field) => {
    state.sortBy = field.value;
  });
  byId("sort-dir").addEventListener("click", () => {
    state.sortDir = state.sortDir === "asc" ? "desc" : "asc";
    state.resultOffset = 0;
    updateSortDirControl();
    refreshResults();
  });
  populateSourceFilter();
  updateSortDirControl();
  renderResultTabs();
}
