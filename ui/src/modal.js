// The overlay dialogs, dialog dragging, the page's own alert and confirm dialogs and the path
// prompt of hosts without native dialogs.
import { clamp } from "./format.js";
import { iconHtml } from "./icons.js";
import { disks as T } from "./texts.js";

export const DIALOG_DRAG_IGNORE = 'button, input, select, textarea, a, label, img, [role="button"]';

// ---- Overlay dialogs and dragging -----------------------------------------------------------

const MODAL_BODY_CLASSES = { "disk-modal": "disk-modal-open", "session-modal": "session-modal-open" };

// ---- The focus in an open dialog ------------------------------------------------------------
// While a dialog is open the keyboard stays in it: its first control takes the focus, Tab and
// Shift+Tab go round its controls, and focus that lands behind it comes back. When it closes the
// focus goes back to the control that opened it. Dialogs opened over dialogs stack: the newest
// holds the focus.

const focusHolds = [];
const TABBABLE = "button, input, select, textarea, a[href], [tabindex]";

// The controls of `box` that Tab reaches, in page order.
export function tabbableIn(box) {
  return [...box.querySelectorAll(TABBABLE)].filter((el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0);
}

function onHeldTab(event) {
  const hold = focusHolds.at(-1);
  if (event.key !== "Tab" || !hold) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  const cycle = hold.controls();
  if (cycle.length === 0) return;
  const at = cycle.indexOf(document.activeElement);
  const step = event.shiftKey ? -1 : 1;
  const next = at < 0 ? (event.shiftKey ? cycle.length - 1 : 0) : (at + step + cycle.length) % cycle.length;
  cycle[next].focus();
}

function onHeldFocus(event) {
  const hold = focusHolds.at(-1);
  if (hold && !hold.box.contains(event.target)) hold.first()?.focus();
}

// Holds the focus in `box` (see above); `controls()` lists what Tab goes round, `first()` what takes
// the focus first and whenever it strays. Gives release(returnTo): the focus goes to `returnTo`,
// else back to what held it before, else to the dialog below that still holds it.
export function holdFocus(box, { controls = () => tabbableIn(box), first = () => controls()[0] } = {}) {
  const hold = { box, controls, first, previous: document.activeElement };
  // Caught ahead of the page's own handlers, which are added later.
  if (focusHolds.length === 0) {
    window.addEventListener("keydown", onHeldTab, true);
    document.addEventListener("focusin", onHeldFocus, true);
  }
  focusHolds.push(hold);
  first()?.focus();
  return (returnTo = null) => {
    const at = focusHolds.indexOf(hold);
    if (at < 0) return;
    focusHolds.splice(at, 1);
    if (focusHolds.length === 0) {
      window.removeEventListener("keydown", onHeldTab, true);
      document.removeEventListener("focusin", onHeldFocus, true);
    }
    if (at < focusHolds.length) return; // a dialog above it holds the focus
    const below = focusHolds.at(-1);
    const usable = (el) => el instanceof HTMLElement && el.isConnected && el.getClientRects().length > 0 && !el.disabled && (!below || below.box.contains(el));
    const target = [returnTo, hold.previous].find(usable) ?? below?.first();
    if (target) target.focus();
    else if (box.contains(document.activeElement)) document.activeElement.blur();
  };
}

const overlayReleases = new Map();

// `opener`: the control the focus goes back to on close (by default, the one holding it now).
export function openSimpleModal(id, bodyClass, opener = document.activeElement) {
  const overlay = document.getElementById(id);
  if (!overlay) return;
  const opening = overlay.getAttribute("aria-hidden") === "true";
  if (opening) resetDialogDrag(overlay);
  document.body.classList.add(bodyClass ?? MODAL_BODY_CLASSES[id] ?? `${id}-open`);
  overlay.setAttribute("aria-hidden", "false");
  if (!overlayReleases.has(id)) {
    const release = holdFocus(overlay);
    overlayReleases.set(id, (to) => release(to ?? opener));
  }
}

// `next`: where the focus goes once it is closed, when not back to the control that opened it.
export function closeSimpleModal(id, next = null) {
  const overlay = document.getElementById(id);
  document.body.classList.remove(MODAL_BODY_CLASSES[id] ?? `${id}-open`);
  overlay?.setAttribute("aria-hidden", "true");
  const release = overlayReleases.get(id);
  overlayReleases.delete(id);
  release?.(next);
}

function dragBox(root) {
  return root.matches('[role="dialog"], .app-dialog') ? root : root.querySelector('[role="dialog"], .app-dialog');
}

export function resetDialogDrag(overlay) {
  const box = overlay && dragBox(overlay);
  if (!box) return;
  box.removeAttribute("data-drag-x");
  box.removeAttribute("data-drag-y");
  box.style.translate = "";
}

function onScrollBar(event) {
  const target = event.target;
  if (!(target instanceof Element)) return false;
  const { clientWidth, clientHeight } = target;
  return (clientWidth > 0 && event.offsetX >= clientWidth) || (clientHeight > 0 && event.offsetY >= clientHeight);
}

export function enableDialogDrag(box) {
  if (!box || box.dataset.dragBound === "true") return;
  box.dataset.dragBound = "true";
  box.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest(DIALOG_DRAG_IGNORE)) return;
    if (onScrollBar(event)) return;
    event.preventDefault();
    const startX = Number(box.getAttribute("data-drag-x")) || 0;
    const startY = Number(box.getAttribute("data-drag-y")) || 0;
    const rect = box.getBoundingClientRect();
    const homeLeft = rect.left - startX;
    const homeTop = rect.top - startY;
    const pointerX = event.clientX;
    const pointerY = event.clientY;
    box.setPointerCapture?.(event.pointerId);
    box.classList.add("dialog-dragging");
    const move = (e) => {
      const left = clamp(rect.left + e.clientX - pointerX, 0, Math.max(0, window.innerWidth - rect.width));
      const top = clamp(rect.top + e.clientY - pointerY, 0, Math.max(0, window.innerHeight - rect.height));
      const x = Math.round(left - homeLeft);
      const y = Math.round(top - homeTop);
      box.setAttribute("data-drag-x", String(x));
      box.setAttribute("data-drag-y", String(y));
      box.style.translate = `${x}px ${y}px`;
    };
    const end = () => {
      box.classList.remove("dialog-dragging");
      box.removeEventListener("pointermove", move);
      box.removeEventListener("pointerup", end);
      box.removeEventListener("pointercancel", end);
    };
    box.addEventListener("pointermove", move);
    box.addEventListener("pointerup", end);
    box.addEventListener("pointercancel", end);
  });
}

// ---- App dialogs ----------------------------------------------------------------------------

const KIND_ICONS = {
  info: ["d-info", "tint-acc"],
  success: ["d-check-c", "tint-mint"],
  warning: ["d-warn", "tint-gold"],
  error: ["d-warn", "tint-rose"],
  confirm: ["d-help", "tint-acc"],
};

export const appDialogQueue = [];
let appDialogActive = false;

function openNextAppDialog() {
  const next = appDialogQueue.shift();
  if (!next) return;
  appDialogActive = true;
  presentAppDialog(next.request, (answer) => {
    appDialogActive = false;
    next.resolve(answer);
    openNextAppDialog();
  });
}

// Resolves to {id, value}: the chosen button and, for a prompt, the field's text.
function queueAppDialog(request) {
  return new Promise((resolve) => {
    appDialogQueue.push({ request, resolve });
    if (!appDialogActive) openNextAppDialog();
  });
}

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function presentAppDialog(request, done) {
  const kind = Object.hasOwn(KIND_ICONS, request.kind ?? "") ? request.kind : "info";
  const buttons = request.buttons?.length ? request.buttons : [{ id: "ok", label: T.ok, variant: "primary" }];
  const defaultId = request.defaultId ?? buttons[buttons.length - 1].id;
  const cancelId = request.cancelId ?? buttons[0].id;

  const layer = element("div", "app-dialog-layer");
  const box = element("div", `app-dialog kind-${kind}`);
  box.setAttribute("role", "alertdialog");
  box.setAttribute("aria-modal", "true");
  box.setAttribute("aria-labelledby", "app-dialog-title");
  box.setAttribute("aria-describedby", "app-dialog-message");
  const main = element("div", "app-dialog-main");
  const [icon, tint] = KIND_ICONS[kind];
  const iconBox = element("span", `app-dialog-icon ${tint}`);
  iconBox.innerHTML = iconHtml(icon, 22);
  const text = element("div", "app-dialog-text");
  const title = element("h2", "", String(request.title ?? ""));
  title.id = "app-dialog-title";
  const message = element("p", "", String(request.message ?? ""));
  message.id = "app-dialog-message";
  text.append(title, message);
  let field = null;
  let fieldError = null;
  if (request.field) {
    field = element("input", request.field.id);
    field.id = request.field.id;
    field.type = "text";
    field.value = String(request.field.value ?? "");
    field.setAttribute("aria-label", String(request.title ?? ""));
    field.spellcheck = false;
    fieldError = element("p", `${request.field.id}-error`);
    fieldError.id = `${request.field.id}-error`;
    fieldError.hidden = true;
    text.append(field, fieldError);
  }
  main.append(iconBox, text);
  const actions = element("div", "app-dialog-actions");
  const buttonEls = buttons.map((b) => {
    const variant = b.variant === "primary" ? "btn primary" : b.variant === "danger" ? "btn danger" : "btn";
    const el = element("button", variant, String(b.label ?? ""));
    el.type = "button";
    el.setAttribute("data-dialog-id", b.id);
    el.addEventListener("click", () => answer(b.id));
    return el;
  });
  actions.append(...buttonEls);
  box.append(main, actions);
  layer.append(box);
  document.body.append(layer);
  enableDialogDrag(box);
  const defaultButton = buttonEls.find((b) => b.getAttribute("data-dialog-id") === defaultId) ?? buttonEls[0];
  const cycle = field ? [field, ...buttonEls] : buttonEls;
  const releaseFocus = holdFocus(box, { controls: () => cycle, first: () => field ?? defaultButton });
  if (field) field.setSelectionRange(field.value.length, field.value.length);

  let closed = false;
  function answer(id) {
    if (closed) return;
    if (field && request.field.validate && id !== cancelId) {
      const problem = request.field.validate(id, field.value);
      if (problem) {
        fieldError.textContent = problem;
        fieldError.hidden = false;
        field.focus();
        return;
      }
    }
    closed = true;
    window.removeEventListener("keydown", onKey, true);
    layer.remove();
    releaseFocus();
    done({ id, value: field ? field.value : null });
  }
  // Caught before every other handler of the page (Tab is the focus hold's): no key reaches them
  // while a dialog is open.
  function onKey(event) {
    event.stopImmediatePropagation();
    if (event.key === "Escape") {
      event.preventDefault();
      answer(cancelId);
    } else if (event.key === "Enter") {
      event.preventDefault();
      const focused = buttonEls.includes(document.activeElement) ? document.activeElement : defaultButton;
      focused.click();
    }
  }
  window.addEventListener("keydown", onKey, true);
}

export async function showAppDialog(request) {
  return (await queueAppDialog(request ?? {})).id;
}

export function alertDialog({ kind = "info", title, message, okLabel = T.ok } = {}) {
  return showAppDialog({
    kind,
    title,
    message,
    buttons: [{ id: "ok", label: okLabel, variant: "primary" }],
    defaultId: "ok",
    cancelId: "ok",
  });
}

export async function confirmDialog({ kind, danger = false, title, message, cancelLabel = T.cancel, confirmLabel = T.ok } = {}) {
  const id = await showAppDialog({
    kind: kind ?? (danger ? "warning" : "confirm"),
    title,
    message,
    buttons: [
      { id: "cancel", label: cancelLabel },
      { id: "ok", label: confirmLabel, variant: danger ? "danger" : "primary" },
    ],
    defaultId: danger ? "cancel" : "ok",
    cancelId: "cancel",
  });
  return id === "ok";
}

// A file to save is offered under a full path, since the prompt takes nothing else: in the folder
// the page asked for, else in the home folder the host names.
export function offeredSavePath(prompt) {
  const options = prompt?.options ?? {};
  const name = String(options.defaultName ?? options.defaultPath ?? "");
  if (name.startsWith("/")) return name;
  const folder = [options.defaultFolder, prompt?.home].find((f) => typeof f === "string" && f.startsWith("/"));
  return folder === undefined ? name : `${folder.replace(/\/+$/, "")}/${name}`;
}

// The host without native dialogs asks the page for the path; a relative path would resolve
// against the program's working folder, which the user cannot see. A file to save that exists
// already (`check(path)`, the host's answer: {exists, inUse}) is replaced only when the user says
// so, and a disk image or volume the program reads never; otherwise the prompt comes back with the
// path, as a native save dialog does.
export async function pathPrompt(prompt, { check } = {}) {
  const options = prompt?.options ?? {};
  const saving = prompt?.kind === "save";
  const message = saving ? T.promptSave : options.directory === true ? T.promptFolder : T.promptFile;
  let offered = saving ? offeredSavePath(prompt) : "";
  for (;;) {
    const { id, value } = await queueAppDialog({
      kind: "confirm",
      title: String(options.title ?? ""),
      message,
      buttons: [
        { id: "cancel", label: T.cancel },
        { id: "ok", label: T.ok, variant: "primary" },
      ],
      defaultId: "ok",
      cancelId: "cancel",
      field: {
        id: "path-prompt-input",
        value: offered,
        validate: (_id, text) => (text.startsWith("/") ? null : T.promptAbsolute),
      },
    });
    if (id !== "ok") return null;
    if (!saving || !check) return value;
    const found = await check(value);
    offered = value;
    if (found.inUse) {
      // Said at once: no answer to a replace question would let the back end write there.
      await alertDialog({ kind: "error", title: String(options.title ?? ""), message: T.replaceImageInUse(value) });
      continue;
    }
    if (!found.exists) return value;
    const replace = await confirmDialog({
      danger: true,
      title: String(options.title ?? ""),
      message: T.replaceExisting(value.slice(value.lastIndexOf("/") + 1)),
      confirmLabel: T.replace,
    });
    if (replace) return value;
  }
}
