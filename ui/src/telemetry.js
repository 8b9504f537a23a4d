// The usage events that every area sends to the maker's web service through `trackEvent`. The
// service is off unless the host names a base (a build setting, empty by default): then no event
// leaves the machine and no install id is written.
import { on } from "./events.js";
import { APP_VERSION, SERVICE_API_BASE, TELEMETRY_INSTALL_KEY, TELEMETRY_SESSION_ID } from "./state.js";
import * as texts from "./texts.js";

const H = texts.help;

export const EVENT_MESSAGE_CUT = 240;

// The service base in force; tests point it elsewhere.
export const service = { apiBase: SERVICE_API_BASE };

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

// The areas of the first paint send their events by this name, so telemetry loads after the paint.
on("usage-event", trackEvent);
