// The page's entry: theme, frame, the handlers that need no later table, then (one microtask on)
// every other handler and the first back-end calls. No command is called before that. The areas
// that the first paint does not show load after it; calls into them wait until they are in.
import { bindEvents } from "./bindings.js";
import { loadVolumes, onStorageDevicesChanged, startVolumeWatch } from "./drives.js";
import { handleDragPress, renderFrame, showHomeView, updateViewMode } from "./frame.js";
import { later, loadLaterAreas } from "./later.js";
import { listenToBackEnd, windowOperation } from "./shell.js";
import { DEFAULT_APP_CONFIG, inShell, state } from "./state.js";
import { followSystemTheme } from "./theme.js";
import { renderTypeCards } from "./typecards.js";

// Not needed for the first paint: these load after it.
const { loadAppConfig, renderAppConfigUi } = later(() => import("./help.js"));
const { trackEvent } = later(() => import("./telemetry.js"));
const { switchResultPage } = later(() => import("./results.js"));
const { initScanRing, startAutoScan, stopScan, updateScanSummary } = later(() => import("./scan.js"));

followSystemTheme();

const app = document.getElementById("app");
if (!app) throw new Error("missing #app");
renderFrame(app);
updateViewMode();

// Calls `then` once the page has painted, or at once where no paint is coming (a hidden page, an
// engine that does not report paints).
function afterFirstPaint(then) {
  if (document.visibilityState !== "visible" || !PerformanceObserver.supportedEntryTypes?.includes("paint")) {
    queueMicrotask(then);
    return;
  }
  const observer = new PerformanceObserver(() => {
    observer.disconnect();
    then();
  });
  observer.observe({ type: "paint", buffered: true });
}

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

let firstVolumes;
queueMicrotask(() => {
  bindEvents();
  renderAppConfigUi(DEFAULT_APP_CONFIG);
  trackEvent("app.start", { inShell });
  loadAppConfig();
  firstVolumes = loadVolumes();
  startVolumeWatch();
});
// The later areas would hold the first paint back, and the first drive list's calls would queue
// behind their files: they load after both, and in any case within a second.
afterFirstPaint(() => firstVolumes.finally(loadLaterAreas));
setTimeout(loadLaterAreas, 1000);
