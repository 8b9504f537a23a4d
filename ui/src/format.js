// Words and formats for the back end's values: labels, sizes, dates, markup escaping. Pure
// functions; every view uses them and none keeps state.
import { nameClueOnly, none, qualityLabels, sourceLabels, stateLabels } from "./texts.js";

const QUALITY_CLASSES = {
  Excellent: "good",
  Partial: "partial",
  OverwrittenRisk: "risk",
  Unsupported: "blocked",
};

// A value outside a table (or null) shows as itself: a new enum value from a newer back end must
// not stop a view from drawing.
function lookup(table, value) {
  const key = String(value ?? "");
  return Object.hasOwn(table, key) ? table[key] : key;
}

export function qualityLabel(quality) {
  return lookup(qualityLabels, quality);
}

export function fileQualityLabel(file) {
  if (file?.source === "NtfsMftSlack" && file?.quality === "Unsupported") return nameClueOnly;
  return qualityLabel(file?.quality);
}

export function qualityClass(quality) {
  const key = String(quality ?? "");
  return Object.hasOwn(QUALITY_CLASSES, key) ? QUALITY_CLASSES[key] : "";
}

// The bar's fill width comes from the colour class in the style sheet: markup carries no inline
// style (the host's content security policy refuses it).
export function qualityPillHtml(quality, label = qualityLabel(quality)) {
  const cls = qualityClass(quality);
  return `<span class="pill${cls ? ` ${cls}` : ""}"><i class="probbar"><i></i></i>${escapeHtml(label)}</span>`;
}

export function sourceLabel(source) {
  return lookup(sourceLabels, source);
}

export function stateLabel(state) {
  return lookup(stateLabels, state);
}

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#039;" };

export function escapeHtml(value) {
  return String(value ?? "").replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

export function errorText(error) {
  if (error !== null && typeof error === "object" && "message" in error) return String(error.message);
  return String(error);
}

export function clamp(value, min, max) {
  return Math.min(Math.max(min, value), max);
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(value) {
  if (value === null || value === undefined) return none;
  let amount = Number(value);
  let unit = 0;
  while (amount >= 1024 && unit < BYTE_UNITS.length - 1) {
    amount /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? amount.toFixed(0) : amount.toFixed(1)} ${BYTE_UNITS[unit]}`;
}

export function baseNameFromPath(value) {
  const text = String(value ?? "");
  const pieces = text.replace(/[\\/]+$/, "").split(/[\\/]/);
  const last = pieces[pieces.length - 1];
  return last === "" ? text : last;
}

export function formatDate(value) {
  if (value === null) return none;
  return new Date(value).toLocaleString();
}

function twoDigits(n) {
  return String(n).padStart(2, "0");
}

export function formatCompactDate(value) {
  if (value === null) return none;
  const d = new Date(value);
  const year = String(d.getFullYear()).padStart(4, "0");
  return `${year}-${twoDigits(d.getMonth() + 1)}-${twoDigits(d.getDate())} ${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}`;
}
