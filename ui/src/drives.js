// Drive selection: the drive grid, its entries (loaded volumes and prepared partitions), the
// selection, the device watch, the TRIM warning and the media labels.
import { byId, invokeCommand } from "./backend.js";
import { emit, on } from "./events.js";
import { clamp, errorText, escapeHtml, formatBytes } from "./format.js";
import { iconHtml } from "./icons.js";
import { listenToBackEnd } from "./shell.js";
import { inShell, state } from "./state.js";
import { contextMenu as M, drives as T } from "./texts.js";
import {
  driveLetterOf,
  isPhysicalDriveEntry,
  isPrepared,
  selectedVolume,
  storageMediaLabel,
  volumeDisplayName,
  volumeKey,
  volumeUid,
} from "./volumes.js";

export const VOLUME_WATCH_INTERVAL_MS = 3000;
export const VOLUME_NOTIFY_CHECK_DELAYS_MS = [800, 2500, 5000];
const SETTLE_DELAY_MS = 1300;
const USAGE_WARN_PERCENT = 85;
const LOAD_FAILED_MESSAGE_CUT = 240;

export const volumeWatch = { letters: null, checking: false };
let driveBarsSettleTimer = null;

// ---- Entries --------------------------------------------------------------------------------

// Mount paths may hold commas, so keys are joined by a line feed; paths are case-sensitive.
export function driveLetterSignature(keys) {
  return (keys ?? [])
    .filter((key) => typeof key === "string" && key !== "")
    .sort()
    .join("\n");
}

function trimmed(value) {
  return typeof value === "string" ? value.trim() : "";
}

export function volumeUsagePercent(volume) {
  const total = volume?.total_bytes;
  const available = volume?.available_bytes;
  if (total === null || total === undefined || available === null || available === undefined) return null;
  if (!(Number(total) > 0)) return null;
  const used = clamp(Number(total) - Number(available), 0, Number(total));
  return (used / Number(total)) * 100;
}

export function volumeDriveIcon(volume) {
  if (volume?.bus_type === "USB") return "d-usb";
  if (volume?.bus_type === "SD" || volume?.bus_type === "MMC") return "d-sd";
  return volume?.media_kind === "Ssd" ? "d-ssd" : "d-disk";
}

// ---- Changes to the list (pure on `state`) -------------------------------------------------

export function ensureVolumeSelection() {
  const had = state.selectedVolumeId;
  if (had !== null && state.volumes.some((v) => volumeKey(v) === had)) return false;
  const first = state.volumes.find((v) => v.is_read_only_scan_supported === true);
  state.selectedVolumeId = first ? volumeKey(first) : null;
  return had !== null;
}

export function applyLoadedVolumes(records) {
  const list = Array.isArray(records) ? records : [];
  state.volumes = [...list, ...state.volumes.filter(isPrepared)];
  volumeWatch.letters = driveLetterSignature(list.map(driveLetterOf));
  return ensureVolumeSelection();
}

export function pruneDetachedPartitions(diskIds) {
  if (!Array.isArray(diskIds)) return 0;
  const present = new Set(diskIds.map(String));
  const before = state.volumes.length;
  state.volumes = state.volumes.filter((v) => !isPhysicalDriveEntry(v) || present.has(String(v.id)));
  return before - state.volumes.length;
}

// Adds or refreshes in place; the first scannable one becomes the selection.
export function addPreparedVolumes(records, origin) {
  let added = 0;
  let chosen = null;
  for (const record of records ?? []) {
    const uid = volumeUid(origin, record);
    const copy = { ...record, origin, uid };
    const at = state.volumes.findIndex((v) => v.uid === uid);
    if (at >= 0) {
      state.volumes[at] = copy;
    } else {
      state.volumes.push(copy);
      added += 1;
    }
    if (!chosen && copy.is_read_only_scan_supported === true) chosen = copy;
  }
  if (chosen) state.selectedVolumeId = chosen.uid;
  renderVolumes();
  return added;
}

export function removePreparedVolume(key) {
  const entry = state.volumes.find((v) => volumeKey(v) === key);
  if (!entry || !isPrepared(entry) || state.busy || state.scanning) return;
  state.volumes = state.volumes.filter((v) => v !== entry);
  ensureVolumeSelection();
  renderVolumes();
  emit("volumes-changed");
  emit("status-requested", T.removedFromList(volumeDisplayName(entry)));
  emit("volume-removed");
}

export function chooseVolume(key) {
  if (state.scanning || state.busy) return;
  state.selectedVolumeId = key;
  renderVolumes();
  emit("volumes-changed");
}

// ---- Back end -------------------------------------------------------------------------------

export async function fetchPhysicalDiskIds() {
  if (!inShell || !state.volumes.some(isPhysicalDriveEntry)) return null;
  try {
    const ids = await invokeCommand("list_physical_disk_ids");
    return Array.isArray(ids) ? ids : null;
  } catch {
    return null;
  }
}

// A busy change draws the drive home and the controls each time, once the other areas are in. The
// first list is drawn here as soon as it is answered, which may be before they have loaded.
export async function loadVolumes() {
  emit("busy-requested", true, T.loadingVolumes);
  try {
    const reply = await invokeCommand("list_recovery_volumes");
    const records = Array.isArray(reply) ? reply : [];
    const pruned = pruneDetachedPartitions(await fetchPhysicalDiskIds());
    applyLoadedVolumes(records);
    renderVolumes();
    const n = records.length;
    emit("drive-list-status-requested", pruned > 0 ? T.detectedPruned(n, pruned) : T.detected(n));
    emit("usage-event", "volume.loaded", {
      volumeCount: n,
      supportedCount: records.filter((v) => v?.is_read_only_scan_supported === true).length,
    });
  } catch (error) {
    const message = errorText(error);
    emit("usage-event", "volume.load_failed", { message: message.slice(0, LOAD_FAILED_MESSAGE_CUT) });
    emit("status-requested", message, true);
  } finally {
    emit("busy-requested", false);
  }
}

export async function checkVolumeChanges() {
  if (volumeWatch.checking || volumeWatch.letters === null || state.busy || state.scanning) return;
  volumeWatch.checking = true;
  try {
    const letters = await invokeCommand("list_local_drive_letters");
    const signature = driveLetterSignature(Array.isArray(letters) ? letters : []);
    const ids = await fetchPhysicalDiskIds();
    const reload = signature !== volumeWatch.letters;
    const records = reload ? await invokeCommand("list_recovery_volumes") : null;
    if (state.busy || state.scanning) return;
    const pruned = pruneDetachedPartitions(ids);
    if (!reload && pruned === 0) return;
    const lost = reload ? applyLoadedVolumes(Array.isArray(records) ? records : []) : ensureVolumeSelection();
    renderVolumes();
    emit("volumes-changed");
    // A refreshed list alone is not worth replacing the answer to what the person just did.
    if (pruned > 0 || lost || !emit("status-answers-asked")) {
      emit("drive-list-status-requested", pruned > 0 ? T.prunedStatus(pruned) : lost ? T.selectionLost : T.devicesChanged);
    }
  } catch {
    // A failed check changes nothing; the next one tries again.
  } finally {
    volumeWatch.checking = false;
  }
}

let watchStarted = false;

export function startVolumeWatch() {
  if (!inShell || watchStarted) return;
  watchStarted = true;
  setInterval(() => checkVolumeChanges(), VOLUME_WATCH_INTERVAL_MS);
}

export function onStorageDevicesChanged() {
  for (const delay of VOLUME_NOTIFY_CHECK_DELAYS_MS) setTimeout(() => checkVolumeChanges(), delay);
  emit("disk-devices-changed");
}

// ---- Rendering ------------------------------------------------------------------------------

function tileIcon(volume) {
  if (volume.origin === "lost") return ["tint-rose", "d-drive-warn"];
  if (volume.origin === "image") return ["tint-iris", volumeDriveIcon(volume)];
  if (volume.origin === "partition") return ["tint-steel", "d-partition"];
  if (volume.is_system === true) return ["tint-teal", volumeDriveIcon(volume)];
  return ["tint-acc", volumeDriveIcon(volume)];
}

function tileTags(volume) {
  const tags = [];
  if (volume.is_system === true) tags.push(["tag", T.tagSystem]);
  if (volume.origin === "image") tags.push(["tag aq", T.tagImage]);
  if (volume.origin === "lost") tags.push(["tag hot", T.tagLost]);
  if (volume.origin === "partition") tags.push(["tag", T.tagPartition]);
  const media = storageMediaLabel(volume);
  if (media !== T.unknownMedium) tags.push(["tag", media]);
  if (volume.media_kind === "Ssd" && volume.trim_enabled === true) tags.push(["tag hot", T.tagTrim]);
  return tags.map(([cls, text]) => `<span class="${cls}">${escapeHtml(text)}</span>`).join("");
}

export function driveTileHtml(volume, { selectedKey, locked }) {
  const key = volumeKey(volume);
  const supported = volume.is_read_only_scan_supported === true;
  const classes = [
    "drive",
    volume.origin ?? "",
    volume.is_system === true ? "system" : "",
    supported ? "" : "unsupported",
    key === selectedKey ? "on" : "",
  ].filter(Boolean);
  const disabled = locked || (!isPrepared(volume) && !supported);
  const name = volumeDisplayName(volume);
  const reason = trimmed(volume.reason) ? String(volume.reason) : "";
  const [tint, icon] = tileIcon(volume);
  const pct = volumeUsagePercent(volume);
  const bar =
    pct === null
      ? ""
      : `<span class="bar"><i${pct > USAGE_WARN_PERCENT ? ' class="warn"' : ""} data-pct="${Math.round(clamp(pct, 0, 100))}"></i></span>`;
  const size =
    volume.total_bytes !== null && volume.total_bytes !== undefined && volume.available_bytes !== null && volume.available_bytes !== undefined
      ? T.used(formatBytes(Number(volume.total_bytes) - Number(volume.available_bytes)), formatBytes(volume.total_bytes))
      : T.capacityUnknown;
  // Partitions of images and disks share a few labels ("Whole-volume image", "Unmounted
  // partition"): the mount point ("file @ offset") is what tells two of them apart.
  const mount = trimmed(volume.mount_point);
  const where = isPrepared(volume) && mount && name !== mount ? `<span class="dmount" title="${escapeHtml(mount)}">${escapeHtml(mount)}</span>` : "";
  const remove = isPrepared(volume)
    ? `<span class="drive-remove" role="button" title="${escapeHtml(T.removeFromList)}" aria-label="${escapeHtml(T.removeFromList)}">${iconHtml("d-plus rot-45", 14)}</span>`
    : "";
  return (
    `<button class="${classes.join(" ")}" type="button" data-volume-id="${escapeHtml(key)}" title="${escapeHtml(reason || name)}"${disabled ? " disabled" : ""}>` +
    `<span class="dico ${tint}">${iconHtml(icon, 22)}</span>` +
    `<span class="dmeta"><span class="dtop"><b title="${escapeHtml(name)}">${escapeHtml(name)}</b>${tileTags(volume)}</span>` +
    bar +
    `<span class="dsub"><span>${escapeHtml(volume.fs_type ?? "")}</span>${where}<span>${escapeHtml(size)}</span></span>` +
    (reason ? `<span class="reason">${escapeHtml(reason)}</span>` : "") +
    `</span>${remove}<span class="radio"></span></button>`
  );
}

function addTileHtml(locked) {
  return (
    `<button class="drive drive-add" type="button" title="${escapeHtml(T.addTitle)}"${locked ? " disabled" : ""}>` +
    `<span class="dico">${iconHtml("d-plus", 22)}</span>` +
    `<span class="dmeta"><span class="dtop"><b>${escapeHtml(T.add)}</b></span><span class="dsub">${escapeHtml(T.addTitle)}</span></span></button>`
  );
}

function onTileClick(event) {
  const tile = event.currentTarget;
  const key = tile.getAttribute("data-volume-id");
  if (event.target instanceof Element && event.target.closest(".drive-remove")) {
    event.stopPropagation();
    removePreparedVolume(key);
    return;
  }
  const entry = state.volumes.find((v) => volumeKey(v) === key);
  if (entry?.is_read_only_scan_supported === true) chooseVolume(key);
}

export function renderDriveHome() {
  const grid = document.getElementById("drive-grid");
  if (!grid) return;
  const locked = state.busy || state.scanning;
  const tiles = state.volumes.map((v) => driveTileHtml(v, { selectedKey: state.selectedVolumeId, locked }));
  const empty = state.volumes.length === 0 ? `<div class="drive-empty">${escapeHtml(T.empty)}</div>` : "";
  grid.innerHTML = empty + tiles.join("") + addTileHtml(locked);
  // Widths go through the style object: the page's policy refuses style attributes in markup.
  for (const fill of grid.querySelectorAll(".bar i[data-pct]")) fill.style.width = `${fill.dataset.pct}%`;
  for (const tile of grid.querySelectorAll(".drive[data-volume-id]")) tile.addEventListener("click", onTileClick);
  grid.querySelector(".drive-add")?.addEventListener("click", (event) => emit("add-menu-requested", event));
  if (driveBarsSettleTimer === null && !grid.classList.contains("settled")) {
    driveBarsSettleTimer = setTimeout(() => grid.classList.add("settled"), SETTLE_DELAY_MS);
  }
  emit("volumes-drawn");
}

export function updateTrimWarning() {
  const warning = document.getElementById("trim-warning");
  if (!warning) return;
  const entry = selectedVolume();
  warning.hidden = !(entry && entry.media_kind === "Ssd" && entry.trim_enabled === true);
}

export function renderVolumes() {
  renderDriveHome();
  updateTrimWarning();
}

// ---- The tiles' context menu -----------------------------------------------------------------

function findVolume(key) {
  return state.volumes.find((volume) => volumeKey(volume) === key) ?? null;
}

function selectVolume(volume) {
  state.selectedVolumeId = volumeKey(volume);
  renderVolumes();
  updateTrimWarning();
}

export function volumeMenuEntries(key) {
  const locked = state.busy || state.scanning;
  const volume = findVolume(key);
  const entries = [
    {
      icon: "d-search",
      label: M.scanPartition,
      disabled: locked || !volume || volume.is_read_only_scan_supported !== true,
      // Selected before the menu closes, so the scan starts on it.
      before: () => {
        const current = findVolume(key);
        if (current) selectVolume(current);
      },
      action: () => emit("partition-scan-requested"),
    },
  ];
  if (volume?.origin) {
    entries.push({ icon: "d-plus rot-45", label: M.removeFromList, disabled: locked, action: () => removePreparedVolume(key) });
  }
  return entries;
}

// A right-click on a scannable tile selects it.
function openVolumeMenu(tile) {
  const key = tile.getAttribute("data-volume-id");
  const volume = findVolume(key);
  if (!volume) return null;
  if (volume.is_read_only_scan_supported === true) selectVolume(volume);
  return volumeMenuEntries(key);
}

export function init() {
  on("volume-menu-requested", (tile) => openVolumeMenu(tile));
  byId("refresh-volumes").addEventListener("click", () => loadVolumes());
  on("busy-changed", () => renderVolumes());
  on("scan-changed", () => renderVolumes());
  on("volume-choose-requested", (key) => chooseVolume(key));
  on("volumes-add-requested", (records, origin) => addPreparedVolumes(records, origin));
  on("volumes-refresh-requested", () => loadVolumes());
  if (inShell) listenToBackEnd("disk-devices-changed", (payload) => onStorageDevicesChanged(payload));
}
