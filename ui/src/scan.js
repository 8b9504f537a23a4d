// Scan control and progress, the status line, the busy flag and the enabling rules of the controls.
import { state } from "./state.js";

// Stand-ins until this area is built: each does nothing, but the status line shows its message.

export function setStatus(message, error = false) {
  const status = document.getElementById("status");
  if (!status) return;
  status.className = error ? "status error" : "status";
  status.title = String(message ?? "");
  const line = document.createElement("span");
  line.className = "status-message";
  line.textContent = String(message ?? "");
  status.replaceChildren(line);
}

// Until this area is built the busy flag only marks `state` and shows its message.
export function setBusy(flag, message) {
  state.busy = Boolean(flag);
  if (flag && message) setStatus(message);
}

export function setScanning() {}

export function updateControls() {}

export function startAutoScan() {}

export function startDeepScan() {}

export function stopScan() {}

export function initScanRing() {}

export function updateScanSummary() {}

export function syncScanOptionControls() {}
