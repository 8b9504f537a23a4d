// The status line at the foot of the window, which every area writes to, and the busy flag.
import { emit, on } from "./events.js";
import { clamp } from "./format.js";
import { iconHtml } from "./icons.js";
import { state } from "./state.js";
import { trackEvent } from "./telemetry.js";

const MESSAGE_CUT = 240;

function cut(text) {
  return String(text).slice(0, MESSAGE_CUT);
}

// A status answers what the person did (an added partition, a recovery's or an export's outcome)
// and stays until they do something next. The drive list's own notices (what was detected, what
// the watch found changed) are not answers: newer ones replace them at any time.
const statusRecords = { answersThePerson: false };

export function setDriveListStatus(message) {
  setStatus(message);
  statusRecords.answersThePerson = false;
}

export function statusAnswersThePerson() {
  return statusRecords.answersThePerson;
}

export function notePersonActed() {
  statusRecords.answersThePerson = false;
}

export function setStatus(message, error = false, progress = null) {
  statusRecords.answersThePerson = true;
  const text = String(message ?? "");
  if (error) trackEvent("app.error", { message: cut(text) });
  const status = document.getElementById("status");
  if (!status) return;
  const hasProgress = progress !== null && progress !== undefined && Number.isFinite(Number(progress));
  const percent = hasProgress ? clamp(Number(progress), 0, 100) : 0;
  status.className = ["status", error ? "error" : "", hasProgress ? "with-progress" : ""].filter(Boolean).join(" ");
  status.title = text;
  const line = document.createElement("div");
  line.className = "status-line";
  if (error) {
    const icon = document.createElement("span");
    icon.className = "status-icon";
    icon.innerHTML = iconHtml("d-warn", 16);
    line.append(icon);
  }
  const body = document.createElement("span");
  body.className = "status-message";
  body.textContent = text;
  line.append(body);
  const parts = [line];
  if (hasProgress) {
    const pct = document.createElement("span");
    pct.className = "status-percent";
    pct.textContent = `${Math.round(percent)}%`;
    line.append(pct);
    const track = document.createElement("div");
    track.className = "status-track";
    track.setAttribute("aria-hidden", "true");
    const fill = document.createElement("div");
    fill.className = "status-fill";
    fill.style.width = `${percent}%`;
    track.append(fill);
    parts.push(track);
  }
  status.replaceChildren(...parts);
}

// An error that a later success takes back: withdrawStatus(token) puts back the line it replaced,
// unless another status has come since.
export function setWithdrawableError(message) {
  const status = document.getElementById("status");
  const before = status
    ? { nodes: [...status.childNodes], className: status.className, title: status.title, answers: statusRecords.answersThePerson }
    : null;
  setStatus(message, true);
  return { before, line: status?.firstChild ?? null };
}

export function withdrawStatus(token) {
  const status = document.getElementById("status");
  if (!status || !token?.before || !token.line || status.firstChild !== token.line) return;
  status.className = token.before.className;
  status.title = token.before.title;
  status.replaceChildren(...token.before.nodes);
  statusRecords.answersThePerson = token.before.answers;
}

// The areas that draw what a busy page locks redraw on "busy-changed".
export function setBusy(busy, status) {
  state.busy = Boolean(busy);
  document.body.classList.toggle("busy", state.busy);
  emit("busy-changed");
  if (status) setStatus(status);
}

// The areas of the first paint reach the status by these names, so it loads after the paint.
on("status-requested", setStatus);
on("drive-list-status-requested", setDriveListStatus);
on("busy-requested", setBusy);
on("person-acted", notePersonActed);
on("status-answers-asked", statusAnswersThePerson);
