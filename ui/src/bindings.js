// The controls a person can press before the areas behind them are in: each asks for what it
// wants by name, and the request waits for the area that answers it. Bound once at start-up;
// none is ever removed. Every other control is bound by its own area's init().
import { byId } from "./backend.js";
import { emit } from "./events.js";

function on(id, type, handler) {
  byId(id).addEventListener(type, handler);
}

export function bindEvents() {
  // Whatever the person does next, a status that answered them may give way.
  document.addEventListener("pointerdown", () => emit("person-acted"), true);
  document.addEventListener("keydown", () => emit("person-acted"), true);
  on("help-button", "click", (event) => emit("help-menu-requested", event));
  on("start-scan", "click", () => emit("scan-requested"));
  on("open-image", "click", () => emit("add-image-requested"));
  on("open-physical-disk", "click", () => emit("add-disk-requested"));
  on("open-sessions", "click", () => emit("sessions-requested"));
  document.addEventListener("contextmenu", (event) => emit("context-menu-requested", event));
}
