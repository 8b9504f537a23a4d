// The details pane: the active result's fields, notes and a preview of its first bytes as an image,
// text or a hexadecimal dump. Newer preview requests always win over older ones. `bytes` of a
// preview reply is array-like: a Uint8Array from a host, an array of numbers from the samples.
import { byId, invokeCommand } from "./backend.js";
import { on } from "./events.js";
import { errorText, escapeHtml, fileQualityLabel, formatBytes, formatDate, qualityPillHtml, sourceLabel, stateLabel } from "./format.js";
import { renderIcon, ChevronLeft, ChevronRight } from "./icons.js";
import { contentKindLabel, fileKindLabel, isDirectoryCandidate, normalizedExtension } from "./kinds.js";
import { decodesAsImage } from "./image_check.js";
import { askWorker } from "./offthread.js";
import { pageRecords, state } from "./state.js";
import { none, preview as T } from "./texts.js";

export const IMAGE_PREVIEW_BYTES = 33554432;
export const OTHER_PREVIEW_BYTES = 262144;
const TEXT_SAMPLE_BYTES = 4096;
const HEX_LIMIT_BYTES = 1024;
const HEX_COLUMN_WIDTH = 47;
const TEXT_EXTENSIONS = new Set([
  "txt", "log", "csv", "json", "xml", "html", "css", "js", "ts", "tsx", "rs", "md", "toml", "yaml", "yml", "sql", "py",
  "java", "c", "cpp", "h", "cs", "php",
]);

// ---- Pure rules -----------------------------------------------------------------------------

export function isImageCandidate(file) {
  return file?.content_kind === "Image" || fileKindLabel(file) === "Image";
}

export function maxPreviewBytes(file) {
  return isImageCandidate(file) ? IMAGE_PREVIEW_BYTES : OTHER_PREVIEW_BYTES;
}

function startsWith(bytes, signature, at = 0) {
  if (!bytes || bytes.length < at + signature.length) return false;
  for (let i = 0; i < signature.length; i += 1) {
    if (bytes[at + i] !== signature[i]) return false;
  }
  return true;
}

export function imageMime(_file, bytes) {
  if (startsWith(bytes, [0xff, 0xd8])) return "image/jpeg";
  if (startsWith(bytes, [0x89, 0x50, 0x4e, 0x47])) return "image/png";
  if (startsWith(bytes, [0x47, 0x49, 0x46])) return "image/gif";
  if (startsWith(bytes, [0x42, 0x4d])) return "image/bmp";
  if (startsWith(bytes, [0x52, 0x49, 0x46, 0x46]) && startsWith(bytes, [0x57, 0x45, 0x42, 0x50], 8)) return "image/webp";
  return null;
}

export function expectsTextPreview(file) {
  return file?.content_kind === "Code" || TEXT_EXTENSIONS.has(normalizedExtension(file));
}

export function looksLikeTextBytes(bytes) {
  const length = Math.min(bytes?.length ?? 0, TEXT_SAMPLE_BYTES);
  if (length === 0) return false;
  let control = 0;
  for (let i = 0; i < length; i += 1) {
    const b = bytes[i];
    if (b === 0) return false;
    if ((b >= 1 && b <= 8) || (b >= 14 && b <= 31)) control += 1;
  }
  return control / length < 0.02;
}

export function isTextPreview(file, bytes) {
  return expectsTextPreview(file) && looksLikeTextBytes(bytes);
}

function asUint8Array(bytes) {
  return bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes ?? []);
}

const BLOB_SLICE_BYTES = 2 * 1024 * 1024;

function nextTurn() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// The bytes as a file object of `type`, copied a slice per turn: one copy of 32 MiB holds the
// page's thread for a fifth of a second. A file object built of file objects copies nothing.
export async function blobInSlices(bytes, type, yieldTurn = nextTurn, sliceBytes = BLOB_SLICE_BYTES) {
  const data = asUint8Array(bytes);
  if (data.length <= sliceBytes) return new Blob([data], { type });
  const parts = [];
  for (let at = 0; at < data.length; at += sliceBytes) {
    if (at > 0) await yieldTurn();
    parts.push(new Blob([data.subarray(at, at + sliceBytes)]));
  }
  return new Blob(parts, { type });
}

// Whether a file object decodes as an image, found off the page's thread where a worker runs.
function imageDecodes(blob) {
  return askWorker({ op: "decode", blob }).then(
    (answer) => answer.decoded === true,
    () => decodesAsImage(blob, blob.type),
  );
}

// WHATWG UTF-8: malformed sequences become U+FFFD and a leading byte-order mark is dropped.
export function decodeTextPreview(bytes, truncated) {
  const text = new TextDecoder("utf-8", { fatal: false }).decode(asUint8Array(bytes));
  return truncated ? text + T.textTruncated : text;
}

function hex2(b) {
  return b.toString(16).padStart(2, "0");
}

export function hexPreview(bytes, truncated) {
  const length = bytes?.length ?? 0;
  const limit = Math.min(length, HEX_LIMIT_BYTES);
  const lines = [];
  for (let offset = 0; offset < limit; offset += 16) {
    const end = Math.min(offset + 16, limit);
    const hex = [];
    let chars = "";
    for (let i = offset; i < end; i += 1) {
      const b = bytes[i];
      hex.push(hex2(b));
      chars += b >= 32 && b <= 126 ? String.fromCharCode(b) : ".";
    }
    lines.push(`${offset.toString(16).padStart(8, "0")}  ${hex.join(" ").padEnd(HEX_COLUMN_WIDTH, " ")}  ${chars}`);
  }
  if (truncated || length > HEX_LIMIT_BYTES) lines.push(T.hexTruncated);
  return lines.join("\n");
}

// What a reply is drawn as, before any decoding: the first matching rule of the pane. An image
// that then fails to decode goes on from `afterImage`.
export function choosePreview(file, preview) {
  const bytes = preview?.bytes ?? [];
  if (!bytes.length) return { kind: "notice", message: T.empty };
  const mime = imageMime(file, bytes);
  if (mime) return { kind: "image", mime };
  return choosePreviewAfterImage(file, preview);
}

export function choosePreviewAfterImage(file, preview) {
  const bytes = preview?.bytes ?? [];
  if (isTextPreview(file, bytes)) return { kind: "text" };
  if (expectsTextPreview(file)) return { kind: "notice", message: T.notText };
  if (isImageCandidate(file) && !imageMime(file, bytes)) return { kind: "notice", message: T.notImage };
  return { kind: "hex" };
}

// The ten labelled rows, as [label, value] pairs.
export function detailRows(file) {
  const orNone = (value) => (value === null || value === undefined ? none : String(value));
  return [
    [T.rowPath, String(file.path ?? "")],
    [T.rowSize, formatBytes(file.size)],
    [T.rowStatus, stateLabel(file.state)],
    [T.rowContentType, file.content_kind === null || file.content_kind === undefined ? T.unrecognized : contentKindLabel(file.content_kind)],
    [T.rowSource, sourceLabel(file.source)],
    [T.rowRecord, orNone(file.record_number)],
    [T.rowCreated, formatDate(file.created_ms ?? null)],
    [T.rowModified, formatDate(file.modified_ms ?? null)],
    [T.rowDataRuns, String(Array.isArray(file.data_runs) ? file.data_runs.length : 0)],
    [T.rowRawOffset, orNone(file.raw_offset)],
  ];
}

export function detailsHtml(file) {
  const rows = detailRows(file)
    .map(([label, value]) => `<dt>${escapeHtml(label)}</dt><dd title="${escapeHtml(value)}">${escapeHtml(value)}</dd>`)
    .join("");
  const notes = Array.isArray(file.notes) && file.notes.length ? file.notes : [T.noWarnings];
  return (
    `<div class="file-info"><div class="detail-head"><b title="${escapeHtml(file.name)}">${escapeHtml(file.name)}</b>` +
    `${qualityPillHtml(file.quality, fileQualityLabel(file))}</div><dl>${rows}</dl></div>` +
    `<div class="notes">${notes.map((note) => `<span>${escapeHtml(note)}</span>`).join("")}</div>` +
    `<div class="preview-section"><div class="preview-title">${escapeHtml(T.contentPreview)}</div>` +
    `<div id="preview-content" class="preview-box"><div class="preview-empty">${escapeHtml(T.loading)}</div></div></div>`
  );
}

// ---- The pane -------------------------------------------------------------------------------

function activeResult() {
  if (state.activeFileId === null) return null;
  return state.results.find((file) => file.id === state.activeFileId) ?? null;
}

export function clearPreviewObjectUrl() {
  state.previewRequestId += 1;
  if (state.previewObjectUrl) {
    URL.revokeObjectURL(state.previewObjectUrl);
    state.previewObjectUrl = null;
  }
}

function previewBox() {
  return document.getElementById("preview-content");
}

export function renderPreviewNotice(message) {
  const box = previewBox();
  if (!box) return;
  box.className = "preview-box";
  box.innerHTML = `<div class="preview-empty">${escapeHtml(message)}</div>`;
}

function renderPreviewText(className, text) {
  const box = previewBox();
  if (!box) return;
  box.className = className;
  box.innerHTML = `<pre>${escapeHtml(text)}</pre>`;
}

function renderAfterImage(file, preview) {
  const choice = choosePreviewAfterImage(file, preview);
  if (choice.kind === "text") renderPreviewText("preview-box text-preview", decodeTextPreview(preview.bytes, preview.truncated));
  else if (choice.kind === "notice") renderPreviewNotice(choice.message);
  else renderPreviewText("preview-box hex-preview", hexPreview(preview.bytes, preview.truncated));
}

async function renderImage(file, preview, mime) {
  const box = previewBox();
  if (!box) return;
  const requestId = state.previewRequestId;
  box.className = "preview-box image-preview";
  box.innerHTML = preview.truncated ? `<div class="preview-warning">${escapeHtml(T.imageTruncated)}</div>` : "";
  // The worker's file object of the same bytes is only retyped; otherwise the bytes are copied.
  const blob =
    preview.blob instanceof Blob ? new Blob([preview.blob], { type: mime }) : await blobInSlices(preview.bytes, mime);
  // Overtaken while the bytes were copied: the newer preview owns the box.
  if (state.previewRequestId !== requestId) return;
  const url = URL.createObjectURL(blob);
  state.previewObjectUrl = url;
  // The URL stays until the preview is cleared; a newer preview owns the box by then.
  const current = () => state.previewRequestId === requestId && state.previewObjectUrl === url;
  const failed = () => {
    if (!current()) return;
    // Bytes that only begin like an image (a text starting "BM") are judged again as what they claim.
    if (isImageCandidate(file)) renderPreviewNotice(T.imageBroken);
    else renderAfterImage(file, preview);
  };
  // Decoded before the element is added: the element would search megabytes of damaged data for
  // an image's markers on the page's own thread.
  if (!(await imageDecodes(blob))) {
    failed();
    return;
  }
  if (!current()) return;
  const image = document.createElement("img");
  image.className = "preview-image";
  // A property, not markup: the name comes from the scanned medium.
  image.alt = String(file.name ?? "");
  image.addEventListener("error", failed);
  image.src = url;
  previewBox()?.append(image);
}

export function renderFilePreview(file, preview) {
  const choice = choosePreview(file, preview);
  if (choice.kind === "notice") renderPreviewNotice(choice.message);
  else if (choice.kind === "image") renderImage(file, preview, choice.mime);
  else renderAfterImage(file, preview);
}

export async function loadPreview(file) {
  if (state.activePage !== "results" || !previewBox()) return;
  clearPreviewObjectUrl();
  if (file.source === "NtfsMftSlack" && file.quality === "Unsupported") {
    renderPreviewNotice(T.slackClueOnly);
    return;
  }
  if (!state.scanId || isDirectoryCandidate(file) || file.quality === "Unsupported") {
    renderPreviewNotice(T.unavailable);
    return;
  }
  state.previewRequestId += 1;
  const requestId = state.previewRequestId;
  const box = previewBox();
  box.className = "preview-box";
  box.innerHTML = `<div class="preview-empty">${escapeHtml(T.loading)}</div>`;
  const current = () => requestId === state.previewRequestId && state.activeFileId === file.id;
  try {
    const reply = await invokeCommand("preview_file_content", {
      scanId: state.scanId,
      fileId: file.id,
      maxBytes: maxPreviewBytes(file),
    });
    if (current()) renderFilePreview(file, reply ?? {});
  } catch (error) {
    if (current()) renderPreviewNotice(T.loadFailed(errorText(error)));
  }
}

export function renderDetails() {
  const details = document.getElementById("details");
  if (!details) return;
  if (state.activePage !== "results") {
    clearPreviewObjectUrl();
    renderDetailsShellState(false);
    details.className = "details-empty";
    details.textContent = T.switchBack;
    return;
  }
  const file = activeResult();
  renderDetailsShellState(file !== null);
  if (!file) {
    clearPreviewObjectUrl();
    details.className = "details-empty";
    details.textContent = T.selectResult;
    return;
  }
  details.className = "details";
  details.innerHTML = detailsHtml(file);
}

export function renderDetailsShellState(hasActiveFile) {
  const has =
    hasActiveFile === undefined
      ? state.activePage === "results" && activeResult() !== null
      : Boolean(hasActiveFile) && state.activePage === "results";
  if (has !== pageRecords.previousDetailsHasActiveFile) {
    state.detailsCollapsed = !has;
    pageRecords.previousDetailsHasActiveFile = has;
  }
  document.body.classList.toggle("details-collapsed", state.detailsCollapsed);
  const toggle = document.getElementById("toggle-details");
  const holder = document.getElementById("details-toggle-icon");
  if (!toggle || !holder) return;
  const label = state.detailsCollapsed ? T.expandDetails : T.collapseDetails;
  toggle.title = label;
  toggle.setAttribute("aria-label", label);
  holder.replaceChildren(renderIcon(state.detailsCollapsed ? ChevronLeft : ChevronRight, 18));
}

export function toggleDetailsPane() {
  state.detailsCollapsed = !state.detailsCollapsed;
  renderDetailsShellState();
}

export function expandDetailsPane() {
  state.detailsCollapsed = false;
  renderDetailsShellState();
}

export function init() {
  on("details-changed", () => renderDetails());
  on("preview-requested", (file) => loadPreview(file));
  on("details-shell-changed", (hasActiveFile) => renderDetailsShellState(hasActiveFile));
  on("preview-released", () => clearPreviewObjectUrl());
  byId("toggle-details").addEventListener("click", () => toggleDetailsPane());
  byId("details-rail").addEventListener("click", () => expandDetailsPane());
  renderDetailsShellState();
}
