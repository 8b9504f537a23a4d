// The page's own context menu, in place of the web view's. The areas build their menus: a
// right-click on a file row of the result table or on a drive tile, and a click on the Add tile,
// ask the area that owns it for its entries; every other right-click only closes the menu.
import { byId } from "./backend.js";
import { emit, on } from "./events.js";
import { clamp } from "./format.js";
import { iconHtml } from "./icons.js";
import { state } from "./state.js";

const EDGE = 8;
const PROVISIONAL_WIDTH = 200;
const PROVISIONAL_HEIGHT = 52;

// Where the menu goes for the wanted point: `margin` more than its size from the right and bottom
// edges, never closer than 8 px to the left and top ones.
export function menuPlacement(x, y, width, height, viewWidth, viewHeight, margin) {
  return {
    left: clamp(x, EDGE, Math.max(EDGE, viewWidth - width - margin)),
    top: clamp(y, EDGE, Math.max(EDGE, viewHeight - height - margin)),
  };
}

export function provisionalPlacement(x, y, viewWidth, viewHeight) {
  return menuPlacement(x, y, PROVISIONAL_WIDTH, PROVISIONAL_HEIGHT, viewWidth, viewHeight, 0);
}

export function measuredPlacement(x, y, width, height, viewWidth, viewHeight) {
  return menuPlacement(x, y, width, height, viewWidth, viewHeight, EDGE);
}

export function renderContextMenu() {
  const element = document.getElementById("context-menu");
  if (!element) return;
  element.replaceChildren();
  element.classList.remove("visible");
  const menu = state.contextMenu;
  if (!menu) return;
  for (const entry of menu.entries) {
    const button = document.createElement("button");
    button.type = "button";
    button.setAttribute("role", "menuitem");
    button.disabled = entry.disabled;
    button.innerHTML = iconHtml(entry.icon, 16);
    const label = document.createElement("span");
    label.textContent = entry.label;
    button.append(label);
    button.addEventListener("click", () => {
      if (button.disabled) return;
      entry.before?.();
      hideContextMenu();
      entry.action();
    });
    element.append(button);
  }
  const first = provisionalPlacement(menu.x, menu.y, window.innerWidth, window.innerHeight);
  element.style.left = `${first.left}px`;
  element.style.top = `${first.top}px`;
  element.classList.add("visible");
  const box = element.getBoundingClientRect();
  const placed = measuredPlacement(menu.x, menu.y, box.width, box.height, window.innerWidth, window.innerHeight);
  element.style.left = `${placed.left}px`;
  element.style.top = `${placed.top}px`;
}

// Shows `entries` ({icon, label, disabled, before, action}) at the event's point, or at `at`.
export function showMenu(event, entries, at = { x: event.clientX, y: event.clientY }) {
  state.contextMenu = { x: at.x, y: at.y, entries };
  renderContextMenu();
}

export function hideContextMenu() {
  if (!state.contextMenu) return;
  state.contextMenu = null;
  renderContextMenu();
}

// What a right-click lands on, and the request whose answer (its entries, or null) is its menu.
const MENU_OWNERS = [
  ["tr[data-file-id]", "file-menu-requested"],
  [".drive[data-volume-id]", "volume-menu-requested"],
];

export function handleContextMenu(event) {
  event.preventDefault();
  const target = event.target instanceof Element ? event.target : null;
  for (const [selector, request] of target ? MENU_OWNERS : []) {
    const element = target.closest(selector);
    if (!element) continue;
    const entries = emit(request, element);
    if (entries) showMenu(event, entries);
    else hideContextMenu();
    return;
  }
  hideContextMenu();
}

// The Add tile's own click: its area's menu under the tile.
export function openAddMenu(event) {
  event.stopPropagation();
  const box = event.currentTarget.getBoundingClientRect();
  showMenu(event, emit("add-menu-entries-requested"), { x: box.left + 12, y: box.bottom + 4 });
}

export function init() {
  on("context-menu-requested", (event) => handleContextMenu(event));
  on("add-menu-requested", (event) => openAddMenu(event));
  on("context-menu-close-requested", () => hideContextMenu());
  const menu = byId("context-menu");
  menu.addEventListener("click", (event) => event.stopPropagation());
  menu.addEventListener("contextmenu", (event) => event.preventDefault());
  document.addEventListener("click", () => hideContextMenu());
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") hideContextMenu();
  });
  window.addEventListener("resize", () => hideContextMenu());
  document.addEventListener("scroll", () => hideContextMenu(), true);
}
