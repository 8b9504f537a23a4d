// The page's own context menu, in place of the web view's: file rows of the result table, drive
// tiles and the Add tile open it; every other right-click only closes it.
import { byId } from "./backend.js";
import { on } from "./events.js";
import { clamp } from "./format.js";
import { openDiskImage, openDiskModal } from "./dialogs.js";
import { removePreparedVolume, renderVolumes, updateTrimWarning } from "./drives.js";
import { iconHtml } from "./icons.js";
import { loadPreview, renderDetails } from "./preview.js";
import { recoverSelected } from "./recovery.js";
import { renderResults } from "./results.js";
import * as scan from "./scan.js";
import { state } from "./state.js";
import { contextMenu as T } from "./texts.js";
import { volumeKey } from "./volumes.js";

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

function findVolume(key) {
  return state.volumes.find((volume) => volumeKey(volume) === key) ?? null;
}

function selectVolume(volume) {
  state.selectedVolumeId = volumeKey(volume);
  renderVolumes();
  updateTrimWarning();
}

// The entries of a menu record: {icon, label, disabled, action}.
export function contextMenuEntries(menu) {
  const locked = state.busy || state.scanning;
  if (menu.kind === "file") {
    const n = state.selectedFileIds.size;
    return [
      {
        icon: "d-restore",
        label: n > 0 ? T.recoverSelectedCount(n) : T.recoverSelected,
        disabled: state.busy || !state.scanId || n === 0,
        action: () => recoverSelected(),
      },
    ];
  }
  if (menu.kind === "add") {
    return [
      { icon: "d-partition", label: T.addPartition, disabled: locked, action: () => openDiskModal() },
      { icon: "d-layers", label: T.addImage, disabled: locked, action: () => openDiskImage() },
    ];
  }
  if (menu.kind === "volume") {
    const volume = findVolume(menu.volumeId);
    const entries = [
      {
        icon: "d-search",
        label: T.scanPartition,
        disabled: locked || !volume || volume.is_read_only_scan_supported !== true,
        // Selected before the menu closes, so the scan starts on it.
        before: () => {
          const current = findVolume(menu.volumeId);
          if (current) selectVolume(current);
        },
        action: () => scan.startScan(),
      },
    ];
    if (volume?.origin) {
      entries.push({
        icon: "d-plus rot-45",
        label: T.removeFromList,
        disabled: locked,
        action: () => removePreparedVolume(menu.volumeId),
      });
    }
    return entries;
  }
  return [];
}

export function renderContextMenu() {
  const element = document.getElementById("context-menu");
  if (!element) return;
  element.replaceChildren();
  element.classList.remove("visible");
  const menu = state.contextMenu;
  if (!menu) return;
  for (const entry of contextMenuEntries(menu)) {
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

export function showContextMenu(menu) {
  state.contextMenu = { ...menu };
  renderContextMenu();
}

export function hideContextMenu() {
  if (!state.contextMenu) return;
  state.contextMenu = null;
  renderContextMenu();
}

function openFileMenu(row, event) {
  const id = row.getAttribute("data-file-id");
  const file = state.results.find((result) => result.id === id);
  if (!file) {
    hideContextMenu();
    return;
  }
  state.activeFileId = file.id;
  state.detailsCollapsed = false;
  if (file.quality === "Unsupported") {
    state.selectedFileIds.clear();
    state.selectedFileNames.clear();
  } else if (!state.selectedFileIds.has(file.id)) {
    state.selectedFileIds.clear();
    state.selectedFileNames.clear();
    state.selectedFileIds.add(file.id);
    state.selectedFileNames.set(file.id, file.name);
  }
  renderResults();
  renderDetails();
  loadPreview(file);
  showContextMenu({ kind: "file", x: event.clientX, y: event.clientY });
}

function openVolumeMenu(tile, event) {
  const key = tile.getAttribute("data-volume-id");
  const volume = findVolume(key);
  if (!volume) {
    hideContextMenu();
    return;
  }
  if (volume.is_read_only_scan_supported === true) {
    selectVolume(volume);
    scan.updateScanSummary?.();
  }
  showContextMenu({ kind: "volume", volumeId: key, x: event.clientX, y: event.clientY });
}

export function handleContextMenu(event) {
  event.preventDefault();
  const target = event.target instanceof Element ? event.target : null;
  if (!target) {
    hideContextMenu();
    return;
  }
  const row = target.closest("tr[data-file-id]");
  if (row) {
    openFileMenu(row, event);
    return;
  }
  const tile = target.closest(".drive[data-volume-id]");
  if (tile) {
    openVolumeMenu(tile, event);
    return;
  }
  hideContextMenu();
}

// The Add tile's own click: the add menu under the tile.
export function openAddMenu(event) {
  event.stopPropagation();
  const box = event.currentTarget.getBoundingClientRect();
  showContextMenu({ kind: "add", x: box.left + 12, y: box.bottom + 4 });
}

export function init() {
  on("context-menu-requested", (event) => handleContextMenu(event));
  on("add-menu-requested", (event) => openAddMenu(event));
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
