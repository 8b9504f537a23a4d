// Every handler the page binds at start-up, once; none is ever removed.
import { byId } from "./backend.js";
import { loadVolumes } from "./drives.js";
import { showHomeView, updateViewMode } from "./frame.js";
import { later } from "./later.js";
import { state } from "./state.js";
import { handleTypeCardClick } from "./typecards.js";

// The areas behind these handlers load after the first paint; an early press waits for them.
const { handleContextMenu, hideContextMenu } = later(() => import("./contextmenu.js"));
const { closeDiskModal, openDiskImage, openDiskModal, refreshDiskList } = later(() => import("./dialogs.js"));
const { populateSourceFilter, refreshResults, renderResultTabs, updateSortDirControl } = later(() => import("./filters.js"));
const {
  closeAboutModal,
  closeHelpMenu,
  openAboutModal,
  openHelpPage,
  openLegalPage,
  openServiceSite,
  toggleHelpMenu,
} = later(() => import("./help.js"));
const { closeSimpleModal, enableDialogDrag } = later(() => import("./modal.js"));
const { expandDetailsPane, renderDetailsShellState, toggleDetailsPane } = later(() => import("./preview.js"));
const { resizeRecoveredWindow, scrollRecoveredWindow } = later(() => import("./recovered.js"));
const { handleRecoveryLogClick, recoverSelected } = later(() => import("./recovery.js"));
const {
  applyResultNavWidth,
  dragColumnResize,
  dragResultSplitter,
  handleResultsBodyChange,
  handleResultsBodyClick,
  handleResultsHeadChange,
  handleResultsHeadClick,
  pageResults,
  startColumnResize,
  startResultSplitterDrag,
  stopColumnResize,
  stopResultSplitterDrag,
  switchResultPage,
  switchResultViewMode,
} = later(() => import("./results.js"));
const { startAutoScan, startDeepScan, stopScan, syncScanOptionControls } = later(() => import("./scan.js"));
const { notePersonActed } = later(() => import("./status.js"));
const { deleteAllSessions, exportReport, openSessionModal } = later(() => import("./sessions.js"));

function on(id, type, handler) {
  byId(id).addEventListener(type, handler);
}

function onBackdrop(id, close) {
  on(id, "click", (event) => {
    if (event.target === event.currentTarget) close();
  });
}

// A filter change always goes back to the first page.
function onFilter(id, type, apply) {
  on(id, type, (event) => {
    apply(event.currentTarget);
    state.resultOffset = 0;
    refreshResults();
  });
}

export function bindEvents() {
  // Whatever the person does next, a status that answered them may give way.
  document.addEventListener("pointerdown", () => notePersonActed(), true);
  document.addEventListener("keydown", () => notePersonActed(), true);
  on("help-button", "click", (event) => toggleHelpMenu(event));
  for (const id of ["about-modal", "disk-modal", "session-modal"]) {
    for (const box of byId(id).querySelectorAll('[role="dialog"]')) enableDialogDrag(box);
  }
  on("help-menu", "click", (event) => event.stopPropagation());
  on("help-guide", "click", () => openHelpPage());
  on("help-terms", "click", () => openLegalPage("terms"));
  on("help-privacy", "click", () => openLegalPage("privacy"));
  on("help-about", "click", () => openAboutModal());
  on("about-close", "click", () => closeAboutModal());
  onBackdrop("about-modal", () => closeAboutModal());
  on("about-open-site", "click", () => openServiceSite());
  on("about-open-help", "click", () => openHelpPage());
  on("about-open-terms", "click", () => openLegalPage("terms"));
  on("about-open-privacy", "click", () => openLegalPage("privacy"));
  on("refresh-volumes", "click", () => loadVolumes());
  on("back-to-home", "click", () => showHomeView());
  on("start-scan", "click", () => startAutoScan());
  on("stop-scan", "click", () => stopScan());
  on("results-tab", "click", () => switchResultPage("results"));
  on("recovered-tab", "click", () => switchResultPage("recovered"));
  on("group-by-type", "click", () => switchResultViewMode("type"));
  on("group-by-directory", "click", () => switchResultViewMode("directory"));
  on("result-prev-page", "click", () => pageResults(-1));
  on("result-next-page", "click", () => pageResults(1));
  on("results-body", "click", (event) => handleResultsBodyClick(event));
  on("results-body", "change", (event) => handleResultsBodyChange(event));
  on("results-head", "change", (event) => handleResultsHeadChange(event));
  on("results-head", "pointerdown", (event) => startColumnResize(event));
  on("results-head", "click", (event) => handleResultsHeadClick(event));
  on("toggle-details", "click", () => toggleDetailsPane());
  on("details-rail", "click", () => expandDetailsPane());
  on("result-splitter", "pointerdown", (event) => startResultSplitterDrag(event));
  on("context-menu", "click", (event) => event.stopPropagation());
  on("context-menu", "contextmenu", (event) => event.preventDefault());
  document.addEventListener("contextmenu", (event) => handleContextMenu(event));
  document.addEventListener("click", () => {
    hideContextMenu();
    closeHelpMenu();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    hideContextMenu();
    closeHelpMenu();
    closeAboutModal();
    closeDiskModal();
    closeSimpleModal("session-modal");
  });
  window.addEventListener("resize", () => hideContextMenu());
  window.addEventListener("pointermove", (event) => {
    dragResultSplitter(event);
    dragColumnResize(event);
  });
  window.addEventListener("pointerup", (event) => {
    stopResultSplitterDrag(event);
    stopColumnResize(event);
  });
  document.addEventListener("scroll", () => hideContextMenu(), true);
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
  on("sort-dir", "click", () => {
    state.sortDir = state.sortDir === "asc" ? "desc" : "asc";
    state.resultOffset = 0;
    updateSortDirControl();
    refreshResults();
  });
  on("export-report", "click", () => exportReport());
  on("open-image", "click", () => openDiskImage());
  on("open-physical-disk", "click", () => openDiskModal());
  on("open-sessions", "click", () => openSessionModal());
  on("disk-close", "click", () => closeDiskModal());
  on("disk-refresh", "click", () => refreshDiskList("manual"));
  onBackdrop("disk-modal", () => closeDiskModal());
  on("session-close", "click", () => closeSimpleModal("session-modal"));
  on("session-clear-all", "click", () => deleteAllSessions());
  onBackdrop("session-modal", () => closeSimpleModal("session-modal"));
  on("deep-scan", "click", () => startDeepScan());
  on("recover", "click", () => recoverSelected());
  on("recovery-log", "click", (event) => handleRecoveryLogClick(event));
  on("type-filter", "click", (event) => handleTypeCardClick(event));
  byId("results-table").parentElement.addEventListener("scroll", () => scrollRecoveredWindow(), { passive: true });
  window.addEventListener("resize", () => resizeRecoveredWindow());

  populateSourceFilter();
  updateSortDirControl();
  syncScanOptionControls();
  renderResultTabs();
  renderDetailsShellState();
  applyResultNavWidth();
  updateViewMode();
}
