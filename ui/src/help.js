// The help menu, the about dialog, outside pages, and the maker's web service: its support and
// legal configuration and the usage events that every area sends through `trackEvent`.
//
// The service is off unless the host names a base (a build setting, empty by default): then no
// configuration is asked for, no event leaves the machine and no install id is written.
import { invokeCommand } from "./backend.js";
import { resetDialogDrag } from "./dialogs.js";
import { volumeKey } from "./drives.js";
import { errorText, escapeHtml } from "./format.js";
import { iconHtml } from "./icons.js";
import {
  APP_VERSION,
  DEFAULT_APP_CONFIG,
  HELP_SITE_URL,
  SERVICE_API_BASE,
  SERVICE_SITE_URL,
  TELEMETRY_INSTALL_KEY,
  TELEMETRY_SESSION_ID,
  hostInfo,
  state,
} from "./state.js";
import { setStatus } from "./status.js";
import * as texts from "./texts.js";

const H = texts.help;

export const EVENT_MESSAGE_CUT = 240;
// The hosts that outside pages may be opened on (the back end's opener allows the same).
export const LINK_HOSTS = ["brindlecrest.app", "www.brindlecrest.app"];

// The service base in force; tests point it elsewhere.
export const service = { apiBase: SERVICE_API_BASE };

// ---- Configuration ----------------------------------------------------------------------------

const CONFIG_FIELDS = [
  ["support", ["wecomQrUrl", "email"]],
  ["legal", ["termsUrl", "privacyUrl"]],
];

// A value counts when it is a non-empty string or a non-zero number; anything else (an empty
// string, 0, false, null, an object) keeps the default.
function configValue(value, fallback) {
  const usable = (typeof value === "string" || typeof value === "number") && Boolean(value);
  return usable ? String(value) : fallback;
}

export function mergeAppConfig(config) {
  const merged = {};
  for (const [group, fields] of CONFIG_FIELDS) {
    const given = config !== null && typeof config === "object" ? config[group] : undefined;
    const source = given !== null && typeof given === "object" ? given : {};
    merged[group] = {};
    for (const field of fields) merged[group][field] = configValue(source[field], DEFAULT_APP_CONFIG[group][field]);
  }
  return merged;
}

// The QR image may come from the service: only an inline image or a file of the page's own
// origin is shown, so the page never fetches from an address the service names.
export function usableQrUrl(value, pageUrl = globalThis.location?.href) {
  const text = typeof value === "string" ? value : "";
  if (text === "") return "";
  if (text.toLowerCase().startsWith("data:image/")) return text;
  try {
    const page = new URL(pageUrl);
    const url = new URL(text, page);
    if (url.protocol === page.protocol && url.host === page.host && url.host !== "") return text;
  } catch {
    // Not an address.
  }
  return "";
}

export async function loadAppConfig() {
  if (!service.apiBase) return;
  try {
    const response = await fetch(`${service.apiBase}/config`, { method: "GET", cache: "no-store", credentials: "omit" });
    if (!response.ok) throw new Error(H.httpStatus(response.status));
    const config = await response.json();
    if (config === null) throw new Error("null configuration");
    state.appConfig = mergeAppConfig(config);
    renderAppConfigUi();
  } catch (error) {
    trackEvent("config.load_failed", { message: errorText(error) });
  }
}

export function renderAppConfigUi(config = state.appConfig) {
  const box = globalThis.document?.getElementById("about-support");
  if (!box) return;
  const support = config?.support ?? DEFAULT_APP_CONFIG.support;
  const qr = usableQrUrl(support.wecomQrUrl);
  box.innerHTML =
    `<div class="about-support-title">${iconHtml("d-card", 16)}<span>${escapeHtml(H.supportTitle)}</span></div>` +
    (qr
      ? `<img class="about-support-qr" src="${escapeHtml(qr)}" alt="${escapeHtml(H.supportQrAlt)}">`
      : `<div class="about-support-empty">${escapeHtml(H.supportQrMissing)}</div>`) +
    `<div class="about-support-email">${escapeHtml(support.email)}</div>`;
}

// ---- Outside pages ----------------------------------------------------------------------------

// https on one of the maker's hosts, with no user part, no port other than digits, and none of
// the bytes that browsers drop or read as "/" (which could make them reach another host).
export function isAllowedExternalUrl(url) {
  if (typeof url !== "string" || !url.startsWith("https://")) return false;
  if (/[\\\u0000-\u0020\u007f]/.test(url)) return false;
  const authority = url.slice("https://".length).split(/[/?#]/, 1)[0];
  if (authority.includes("@")) return false;
  const [host, port, ...rest] = authority.split(":");
  if (rest.length > 0 || (port !== undefined && !/^\d+$/.test(port))) return false;
  if (!LINK_HOSTS.includes(host.toLowerCase())) return false;
  try {
    const parsed = new URL(url);
    return parsed.protocol === "https:" && parsed.username === "" && parsed.password === "" && LINK_HOSTS.includes(parsed.hostname);
  } catch {
    return false;
  }
}

// The window host opens addresses through the back end (which checks them). Elsewhere the page
// runs in the user's own browser and opens the address there itself, after the same check.
export async function openExternalUrl(url) {
  if (hostInfo.kind === "window") {
    await invokeCommand("open_external_url", { url });
    return;
  }
  if (!isAllowedExternalUrl(url)) throw H.urlRefused(H.urlNotAllowed);
  window.open(url, "_blank", "noopener,noreferrer");
}

export async function openHelpPage() {
  closeHelpMenu();
  trackEvent("help.opened", { url: HELP_SITE_URL });
  try {
    await openExternalUrl(HELP_SITE_URL);
  } catch (error) {
    setStatus(H.guideFailed(errorText(error)), true);
  }
}

export async function openLegalPage(kind) {
  closeHelpMenu();
  const legal = state.appConfig?.legal ?? DEFAULT_APP_CONFIG.legal;
  const url = kind === "terms" ? legal.termsUrl : legal.privacyUrl;
  trackEvent(`legal.${kind}.opened`, { url });
  try {
    await openExternalUrl(url);
  } catch (error) {
    setStatus(H.pageFailed(kind === "terms" ? H.termsPage : H.privacyPage, errorText(error)), true);
  }
}

// The about dialog's web-site button: a failure there is not reported.
export function openServiceSite() {
  openExternalUrl(SERVICE_SITE_URL).catch(() => {});
}

// ---- Help menu and about dialog ---------------------------------------------------------------

function setHelpMenuOpen(open) {
  document.body.classList.toggle("help-menu-open", open);
  document.getElementById("help-button")?.setAttribute("aria-expanded", open ? "true" : "false");
  document.getElementById("help-menu")?.setAttribute("aria-hidden", open ? "false" : "true");
}

export function toggleHelpMenu(event) {
  event?.stopPropagation();
  if (document.body.classList.contains("help-menu-open")) {
    closeHelpMenu();
    return;
  }
  const button = document.getElementById("help-button");
  const menu = document.getElementById("help-menu");
  if (button && menu) {
    const box = button.getBoundingClientRect();
    menu.style.position = "fixed";
    menu.style.margin = "0";
    menu.style.left = `${box.right + 10}px`;
    menu.style.top = `${box.top}px`;
  }
  setHelpMenuOpen(true);
}

export function closeHelpMenu() {
  if (!document.body.classList.contains("help-menu-open")) return;
  setHelpMenuOpen(false);
}

export function openAboutModal() {
  const overlay = document.getElementById("about-modal");
  if (!overlay) return;
  resetDialogDrag(overlay);
  closeHelpMenu();
  renderAppConfigUi();
  document.body.classList.add("about-modal-open");
  overlay.setAttribute("aria-hidden", "false");
  trackEvent("about.opened", { website: SERVICE_SITE_URL });
}

export function closeAboutModal() {
  if (!document.body.classList.contains("about-modal-open")) return;
  document.body.classList.remove("about-modal-open");
  document.getElementById("about-modal")?.setAttribute("aria-hidden", "true");
}

// ---- Usage events -----------------------------------------------------------------------------

// Events whose message is a bare back-end or scan text: none of its words leave the machine.
const BARE_MESSAGE_EVENTS = new Set([
  "volume.load_failed",
  "scan.start_failed",
  "scan.failed",
  "scan.poll_failed",
  "recovery.failed",
]);
const SLOT = "{}";

let knownTexts = null;

// Every text of the page as {fixed, pieces}: a plain text is one piece; a worded function is
// called with markers, which become the "{}" slots of its template.
function pageTexts() {
  if (knownTexts) return knownTexts;
  const found = new Map();
  const markers = ["\u0001a\u0001", "\u0001b\u0001", "\u0001c\u0001", "\u0001d\u0001"];
  const visit = (value, depth) => {
    if (depth > 4 || value === null) return;
    if (typeof value === "string") {
      if (value.trim() !== "") found.set(value, [value]);
    } else if (typeof value === "function") {
      let text;
      try {
        text = value(...markers);
      } catch {
        return;
      }
      if (typeof text !== "string") return;
      const pieces = text.split(/\u0001[a-d]\u0001/);
      if (pieces.length > 1 && pieces.join("").trim() !== "") found.set(pieces.join(SLOT), pieces);
    } else if (typeof value === "object") {
      for (const item of Object.values(value)) visit(item, depth + 1);
    }
  };
  visit(texts, 0);
  knownTexts = [...found.entries()].map(([template, pieces]) => ({
    template,
    pieces,
    fixedLength: pieces.join("").length,
  }));
  return knownTexts;
}

function fitsTemplate(message, pieces) {
  if (pieces.length === 1) return message === pieces[0];
  const last = pieces[pieces.length - 1];
  if (!message.startsWith(pieces[0]) || !message.endsWith(last)) return false;
  let at = pieces[0].length;
  const end = message.length - last.length;
  if (end < at) return false;
  for (const piece of pieces.slice(1, -1)) {
    const next = message.indexOf(piece, at);
    if (next < 0 || next + piece.length > end) return false;
    at = next + piece.length;
  }
  return true;
}

// The fixed words of a status: its template with "{}" for every inserted value; a text that is a
// plain page text stays as it is, a page text followed by more becomes that text and "{}", and
// anything else (a back-end text, a path) is only "{}".
export function messageTemplate(message) {
  const text = String(message ?? "");
  let best = null;
  for (const entry of pageTexts()) {
    let candidate = null;
    if (fitsTemplate(text, entry.pieces)) candidate = entry.template;
    else if (entry.pieces.length === 1 && text.length > entry.template.length && text.startsWith(entry.template)) {
      candidate = entry.template + SLOT;
    }
    if (candidate !== null && (best === null || entry.fixedLength > best.fixedLength)) {
      best = { template: candidate, fixedLength: entry.fixedLength };
    }
  }
  return best ? best.template : SLOT;
}

export function eventMessage(type, message) {
  const text = String(message ?? "");
  let words;
  if (type === "config.load_failed") words = /^HTTP \d{3}$/.test(text) ? text : SLOT;
  else if (BARE_MESSAGE_EVENTS.has(type)) words = SLOT;
  else words = messageTemplate(text);
  return words.slice(0, EVENT_MESSAGE_CUT);
}

function newTelemetryId() {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random()}`;
}

export function telemetryInstallId() {
  const storage = globalThis.localStorage;
  try {
    const stored = storage?.getItem(TELEMETRY_INSTALL_KEY);
    if (typeof stored === "string" && stored !== "") return stored;
  } catch {
    // Storage refused: a run-long id below.
  }
  const id = newTelemetryId();
  try {
    storage?.setItem(TELEMETRY_INSTALL_KEY, id);
  } catch {
    // Nothing lasting then.
  }
  return id;
}

export function selectedVolumeTelemetry() {
  const volume = state.volumes.find((v) => volumeKey(v) === state.selectedVolumeId);
  if (!volume || state.selectedVolumeId === null) return {};
  const total = volume.total_bytes;
  return {
    fsType: volume.fs_type,
    mediaKind: volume.media_kind,
    isSystem: volume.is_system,
    supported: volume.is_read_only_scan_supported,
    totalGb: total === null || total === undefined ? null : Math.round(Number(total) / 1024 / 1024 / 1024),
  };
}

function telemetryPlatform() {
  const platform = globalThis.navigator?.platform;
  return typeof platform === "string" && platform !== "" ? platform : H.unknownPlatform;
}

export function telemetryBody(type, details = {}) {
  const own = { ...(details ?? {}) };
  if (Object.hasOwn(own, "message")) own.message = eventMessage(type, own.message);
  return {
    type,
    sessionId: TELEMETRY_SESSION_ID,
    appVersion: APP_VERSION,
    platform: telemetryPlatform(),
    details: { installId: telemetryInstallId(), ...own },
  };
}

// The answer is never read and every failure is swallowed: no retry, no queue, no message.
export async function sendTelemetryEvent(type, details = {}) {
  if (!service.apiBase) return;
  try {
    await fetch(`${service.apiBase}/events`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(telemetryBody(type, details)),
      cache: "no-store",
      credentials: "omit",
    });
  } catch {
    // Events may be lost.
  }
}

// Returns at once and never fails; with no service base it does nothing at all.
export function trackEvent(type, details = {}) {
  if (!service.apiBase) return;
  sendTelemetryEvent(type, details);
}
