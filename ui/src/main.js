// The page's entry: theme, frame, the handlers that need no later table, then (one microtask on)
// every other handler and the first back-end calls. No command is called before that.
import { bindEvents } from "./bindings.js";
import { onStorageDevicesChanged, loadVolumes, startVolumeWatch } from "./drives.js";
import { handleDragPress, renderFrame, showHomeView, updateViewMode } from "./frame.js";
import { loadAppConfig, renderAppConfigUi, trackEvent } from "./help.js";
import { switchResultPage } from "./results.js";
import { initScanRing, startAutoScan, stopScan, updateScanSummary } from "./scan.js";
import { listenToBackEnd, windowOperation } from "./shell.js";
import { DEFAULT_APP_CONFIG, inShell, state } from "./state.js";
import { followSystemTheme } from "./theme.js";
import { renderTypeCards } from "./typecards.js";

followSystemTheme();

const app = document.getElementById("app");
if (!app) throw new Error("missing #app");
renderFrame(app);

function onClick(id, handler) {
  document.getElementById(id)?.addEventListener("click", handler);
}

onClick("rail-home", () => {
  if (state.activePage !== "results") switchResultPage("results");
  showHomeView();
});
onClick("rail-recovered", () => {
  state.homeView = false;
  updateViewMode();
  switchResultPage("recovered");
});
onClick("rescan-current", () => startAutoScan());
onClick("stop-scan-inline", () => stopScan());

if (inShell) {
  onClick("win-min", () => windowOperation("minimize"));
  onClick("win-max", () => windowOperation("toggle_maximize"));
  onClick("win-close", () => windowOperation("close"));
  document.addEventListener("mousedown", handleDragPress);
  listenToBackEnd("disk-devices-changed", (payload) => onStorageDevicesChanged(payload));
}

initScanRing();
renderTypeCards();
updateScanSummary();

queueMicrotask(() => {
  bindEvents();
  renderAppConfigUi(DEFAULT_APP_CONFIG);
  trackEvent("app.start", { inShell });
  loadAppConfig();
  loadVolumes();
  startVolumeWatch();
});
