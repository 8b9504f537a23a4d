// The page's entry, and the one module that knows every area: theme, frame, the first-paint areas
// and the controls that need no later area, then (one microtask on) the other first handlers and
// the first back-end calls. No command is called before that. The areas that the first paint does
// not show load after it; what is asked of them before then waits until they are in.
import { bindEvents } from "./bindings.js";
import * as drives from "./drives.js";
import { emit, openAreas } from "./events.js";
import * as frame from "./frame.js";
import { prepareWorker } from "./offthread.js";
import { inShell } from "./state.js";
import { followSystemTheme } from "./theme.js";
import * as typecards from "./typecards.js";

// Not needed for the first paint: these load after it, and their init() runs once, in this order.
const LATER_AREAS = [
  () => import("./contextmenu.js"),
  () => import("./help.js"),
  () => import("./dialogs.js"),
  () => import("./sessions.js"),
  () => import("./filters.js"),
  () => import("./preview.js"),
  () => import("./recovered.js"),
  () => import("./recovery.js"),
  () => import("./results.js"),
  () => import("./scan.js"),
];

// Leaves that answer names the first-paint areas emit; they load with the later areas.
const ANSWERING_LEAVES = [() => import("./status.js"), () => import("./telemetry.js")];

function loadLaterAreas() {
  return openAreas(async () => {
    const [areas] = await Promise.all([Promise.all(LATER_AREAS.map((load) => load())), ...ANSWERING_LEAVES.map((load) => load())]);
    for (const area of areas) area.init();
    prepareWorker();
  });
}

followSystemTheme();

const app = document.getElementById("app");
if (!app) throw new Error("missing #app");
frame.renderFrame(app);
frame.updateViewMode();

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

frame.init();
drives.init();
typecards.init();
typecards.renderTypeCards();

let firstVolumes;
queueMicrotask(() => {
  bindEvents();
  frame.updateViewMode();
  emit("usage-event", "app.start", { inShell });
  emit("app-config-requested");
  firstVolumes = drives.loadVolumes();
  drives.startVolumeWatch();
});
// The later areas would hold the first paint back, and the first drive list's calls would queue
// behind their files: they load after both, and in any case within a second.
afterFirstPaint(() => firstVolumes.finally(loadLaterAreas));
setTimeout(loadLaterAreas, 1000);
