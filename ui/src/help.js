// The help menu, the about dialog, outside pages, and the maker's web service's support and legal
// configuration. The service is off unless the host names a base (a build setting, empty by
// default): then no configuration is asked for.
import { byId, invokeCommand } from "./backend.js";
import { on } from "./events.js";
import { errorText, escapeHtml } from "./format.js";
import { iconHtml } from "./icons.js";
import { closeSimpleModal, enableDialogDrag, openSimpleModal } from "./modal.js";
import { DEFAULT_APP_CONFIG, HELP_SITE_URL, SERVICE_SITE_URL, hostInfo, state } from "./state.js";
import { setStatus } from "./status.js";
import { service, trackEvent } from "./telemetry.js";
import { help as H } from "./texts.js";

// The hosts that outside pages may be opened on (the back end's opener allows the same).
export const LINK_HOSTS = ["brindlecrest.app", "www.brindlecrest.app"];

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
  // Chosen from the help menu, which closes now: the focus comes back to the menu's button.
  const fromMenu = document.getElementById("help-menu")?.contains(document.activeElement);
  const opener = fromMenu ? document.getElementById("help-button") : document.activeElement;
  closeHelpMenu();
  renderAppConfigUi();
  openSimpleModal("about-modal", "about-modal-open", opener);
  trackEvent("about.opened", { website: SERVICE_SITE_URL });
}

export function closeAboutModal() {
  if (!document.body.classList.contains("about-modal-open")) return;
  closeSimpleModal("about-modal");
}

function onClick(id, handler) {
  byId(id).addEventListener("click", handler);
}

export function init() {
  on("help-menu-requested", (event) => toggleHelpMenu(event));
  on("app-config-requested", () => loadAppConfig());
  for (const box of byId("about-modal").querySelectorAll('[role="dialog"]')) enableDialogDrag(box);
  onClick("help-menu", (event) => event.stopPropagation());
  onClick("help-guide", () => openHelpPage());
  onClick("help-terms", () => openLegalPage("terms"));
  onClick("help-privacy", () => openLegalPage("privacy"));
  onClick("help-about", () => openAboutModal());
  onClick("about-close", () => closeAboutModal());
  onClick("about-modal", (event) => {
    if (event.target === event.currentTarget) closeAboutModal();
  });
  onClick("about-open-site", () => openServiceSite());
  onClick("about-open-help", () => openHelpPage());
  onClick("about-open-terms", () => openLegalPage("terms"));
  onClick("about-open-privacy", () => openLegalPage("privacy"));
  document.addEventListener("click", () => closeHelpMenu());
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    // A hidden menu drops the focus it held to the page body: it goes back to the menu's button.
    const menuWasOpen = document.body.classList.contains("help-menu-open");
    closeHelpMenu();
    if (menuWasOpen) document.getElementById("help-button")?.focus();
    closeAboutModal();
  });
  renderAppConfigUi(DEFAULT_APP_CONFIG);
}
