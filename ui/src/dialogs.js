// The disk and image dialogs.
import { byId, invokeCommand } from "./backend.js";
import { emit, on } from "./events.js";
import { errorText, escapeHtml, formatBytes } from "./format.js";
import { iconHtml } from "./icons.js";
import { alertDialog, closeSimpleModal, enableDialogDrag, openSimpleModal, pathPrompt } from "./modal.js";
import { openDialog, setPagePrompt } from "./shell.js";
import { setBusy, setStatus } from "./status.js";
import { trackEvent } from "./telemetry.js";
import { inShell, state } from "./state.js";
import { contextMenu as M, disks as T, partitionKindLabels, partitionStyleLabels } from "./texts.js";
import { driveLetterOf, isPrepared, storageMediaLabel, volumeDisplayName, volumeKey } from "./volumes.js";

export const DISK_WATCH_INTERVAL_MS = 4000;
export const DISK_NOTIFY_RECHECK_MS = 1500;
const SAMPLE_IMAGE_PATH = "E:\\images\\demo.img";
const IMAGE_EXTENSIONS = ["img", "dd", "bin", "raw", "vhd", "vhdx"];

export const diskModal = {
  mode: "physical",
  image: null,
  watchTimer: null,
  loading: false,
  signature: "",
  selectedId: null,
  partitionToken: 0,
};

// Images the program attached, by disk id; `scanSourceId` is set by the scan start.
export const imageRecords = { attachedImages: new Map(), scanSourceId: null };

// ---- Labels ---------------------------------------------------------------------------------

function lookup(table, value) {
  const key = String(value ?? "");
  return Object.hasOwn(table, key) ? table[key] : key;
}

export function partitionKindLabel(kind) {
  return lookup(partitionKindLabels, kind);
}

export function partitionStyleLabel(style) {
  return lookup(partitionStyleLabels, style);
}

export function unsupportedPartitionReason(fsType, kind) {
  switch (kind) {
    case "MicrosoftReserved":
    case "BiosBoot":
    case "LdmMetadata":
    case "LinuxSwap":
      return T.noFileSystem;
    case "LdmData":
      return T.dynamicMember;
    case "StorageSpaces":
      return T.storageSpacesMember;
    case "LinuxLvm":
    case "LinuxRaid":
      return T.raidMember;
    case "AppleHfs":
    case "AppleApfs":
      return T.appleFs;
    default:
      break;
  }
  if (fsType && fsType !== "Unknown") return T.fsUnsupported(fsType);
  return T.unrecognizedUnscannable;
}

export function physicalDiskIcon(disk) {
  const bus = disk?.bus_type;
  if (bus === "USB") return { icon: "d-usb", tint: "tint-iris" };
  if (bus === "SD" || bus === "MMC") return { icon: "d-sd", tint: "tint-gold" };
  if ((bus === "RAID" || bus === "Storage Spaces") && disk?.media_kind !== "Ssd") return { icon: "d-raid", tint: "tint-coral" };
  if (bus === "iSCSI" || bus === "Fibre Channel") return { icon: "d-nas", tint: "tint-steel" };
  if (bus === "Virtual" || bus === "VHD") return { icon: "d-layers", tint: "tint-lime" };
  if (disk?.media_kind === "Ssd" || bus === "NVMe") return { icon: "d-ssd", tint: "tint-teal" };
  return { icon: "d-disk", tint: "tint-acc" };
}

export function isLostPartition(partition) {
  return partition?.source === "GptBackup" || partition?.source === "BootSectorSweep";
}

// Mount keys: a letter is compared upper-cased, a mount path exactly.
function mountKey(value) {
  const text = String(value ?? "");
  return /^[A-Za-z]:$/.test(text) ? text.toUpperCase() : text;
}

export function findMountedVolume(key) {
  const wanted = mountKey(key);
  return state.volumes.find((v) => !isPrepared(v) && driveLetterOf(v) === wanted) ?? null;
}

// What a partition row says: [name, file-system text, state text, scannable, reason]. `mode`: the
// dialog's, as a whole volume is a disk's or an image's.
export function partitionRowParts(partition, mode) {
  const scannable = partition.is_read_only_scan_supported === true;
  const reason = scannable ? "" : unsupportedPartitionReason(partition.fs_type, partition.kind);
  const mounted = typeof partition.mounted_at === "string" && partition.mounted_at !== "" ? mountKey(partition.mounted_at) : null;
  let stateText = T.unmounted;
  if (!scannable) stateText = reason;
  else if (mounted) stateText = T.mounted(mounted);
  else if (isLostPartition(partition)) stateText = T.lostRisk;
  else if (partition.source === "WholeVolume") stateText = mode === "physical" ? T.wholeDisk : T.wholeVolume;
  const fsText = partition.fs_type && partition.fs_type !== "Unknown" ? partition.fs_type : T.unrecognizedFs;
  let name;
  if (mounted) {
    const loaded = findMountedVolume(mounted);
    name = loaded ? volumeDisplayName(loaded) : mounted;
  } else {
    const mountPoint = partition.mount_point || partition.id;
    name = partition.kind ? `${partitionKindLabel(partition.kind)} (${mountPoint})` : String(mountPoint ?? "");
  }
  return { name, fsText, stateText, scannable, reason, mounted };
}

export function partitionOrigin(partition, mode) {
  if (isLostPartition(partition)) return "lost";
  return mode === "image" ? "image" : "partition";
}

export function partitionVolumeInfo(partition) {
  const { source: _source, mounted_at: _mounted, kind: _kind, ...volume } = partition;
  return volume;
}

setPagePrompt(pathPrompt);

// ---- The disk dialog ------------------------------------------------------------------------

export function isDiskModalOpen() {
  return document.getElementById("disk-modal")?.getAttribute("aria-hidden") !== "true";
}

// `next`: where the focus goes, when not back to the control that opened the dialog.
export function closeDiskModal(next = null) {
  closeSimpleModal("disk-modal", next);
  stopDiskWatch();
  if (diskModal.mode === "image") {
    diskModal.mode = "physical";
    diskModal.image = null;
    releaseUnusedImages();
  }
}

function content() {
  return document.getElementById("disk-content");
}

function hintHtml(text, error = false) {
  return `<div class="modal-hint${error ? " error" : ""}">${escapeHtml(text)}</div>`;
}

function setHeading(title, desc) {
  const heading = document.getElementById("disk-title");
  const description = document.getElementById("disk-desc");
  if (heading) heading.textContent = title;
  if (description) description.textContent = desc;
}

export function stopDiskWatch() {
  if (diskModal.watchTimer !== null) clearInterval(diskModal.watchTimer);
  diskModal.watchTimer = null;
}

function newPartitionHost() {
  const host = document.createElement("div");
  host.id = "disk-partitions";
  host.className = "disk-partitions";
  return host;
}

export async function openDiskImage() {
  if (state.scanning) {
    setStatus(T.scanRunning, true);
    return;
  }
  try {
    let path = SAMPLE_IMAGE_PATH;
    if (inShell) {
      path = await openDialog({
        title: T.imageDialogTitle,
        directory: false,
        filters: [{ name: T.imageFilterName, extensions: IMAGE_EXTENSIONS }],
      });
      if (typeof path !== "string" || path === "") return;
    }
    setBusy(true, /\.vhdx?$/i.test(path) ? T.openingVirtual : T.openingImage);
    let image;
    try {
      image = await invokeCommand("open_disk_image", { path });
    } finally {
      setBusy(false);
    }
    trackEvent("image.opened", { format: image?.format, attachment: image?.attachment });
    openImageAsDisk(image);
    // The dialog is open: "Opening disk image" is no longer true.
    setStatus("");
  } catch (error) {
    const message = errorText(error);
    setStatus(T.openFailed(message), true);
    await alertDialog({ kind: "error", title: T.openFailedTitle, message });
  }
}

export function openImageAsDisk(image) {
  if (image.attachment === "AttachedByUs") imageRecords.attachedImages.set(image.disk_id, image);
  stopDiskWatch();
  openSimpleModal("disk-modal", "disk-modal-open");
  diskModal.mode = "image";
  diskModal.image = image;
  diskModal.selectedId = image.disk_id;
  setHeading(T.imageTitle, T.imageDesc);
  const how =
    image.attachment === "AttachedByUs"
      ? T.howUs
      : image.attachment === "AttachedBySystem"
        ? T.howSystem(image.disk_id)
        : T.howFile;
  const meta = `${image.format} · ${formatBytes(image.size_bytes)} · ${how}`;
  const box = content();
  if (!box) return;
  box.innerHTML =
    `<div class="disk-list"><div class="disk-item has-ico on" title="${escapeHtml(image.path)}">` +
    `<span class="disk-ico tint-iris">${iconHtml("d-layers", 20)}</span>` +
    `<span class="disk-text"><span class="disk-name">${escapeHtml(image.name)}</span><span class="disk-meta">${escapeHtml(meta)}</span></span>` +
    `</div></div>`;
  box.append(newPartitionHost());
  loadImagePartitions(image);
}

export function loadImagePartitions(image) {
  return loadPartitionList(T.readingImage(image.name), () => invokeCommand("list_image_partitions", { path: image.path }));
}

export async function openDiskModal() {
  if (state.scanning) {
    setStatus(T.scanRunning, true);
    return;
  }
  openSimpleModal("disk-modal", "disk-modal-open");
  diskModal.mode = "physical";
  diskModal.image = null;
  diskModal.signature = "";
  diskModal.selectedId = null;
  diskModal.partitionToken += 1;
  setHeading(T.physicalTitle, T.physicalDesc);
  const box = content();
  if (box) box.innerHTML = hintHtml(T.enumerating);
  await refreshDiskList("open");
  stopDiskWatch();
  if (isDiskModalOpen() && diskModal.mode === "physical") {
    diskModal.watchTimer = setInterval(() => refreshDiskList("auto"), DISK_WATCH_INTERVAL_MS);
  }
}

export async function refreshDiskList(reason) {
  const silent = reason === "auto" || reason === "notify";
  if (diskModal.mode === "image") {
    if (reason === "manual" && diskModal.image) await loadImagePartitions(diskModal.image);
    return;
  }
  if (diskModal.loading || !isDiskModalOpen()) return;
  diskModal.loading = true;
  const button = document.getElementById("disk-refresh");
  if (!silent) button?.classList.add("spinning");
  try {
    const disks = await invokeCommand("list_physical_disks");
    if (!isDiskModalOpen() || diskModal.mode !== "physical") return;
    const signature = JSON.stringify(disks);
    if (silent && signature === diskModal.signature) return;
    const old = diskModal.signature;
    diskModal.signature = signature;
    const list = Array.isArray(disks) ? disks : [];
    renderDiskList(list);
    if (reason === "manual" && diskModal.selectedId !== null) {
      const chosen = list.find((d) => d.id === diskModal.selectedId);
      if (chosen) selectDiskPartitions(chosen);
    }
    if (silent && old !== "") setStatus(reason === "notify" ? T.notifyUpdated : T.autoUpdated);
  } catch (error) {
    if (!silent && isDiskModalOpen() && diskModal.mode === "physical") {
      diskModal.signature = "";
      const box = content();
      if (box) box.innerHTML = hintHtml(T.enumerateFailed(errorText(error)), true);
    }
  } finally {
    diskModal.loading = false;
    button?.classList.remove("spinning");
  }
}

function diskRowHtml(disk) {
  const { icon, tint } = physicalDiskIcon(disk);
  const name = disk.model ? `${disk.model} (${disk.id})` : String(disk.id);
  const meta = [T.diskIndex(disk.index), formatBytes(disk.size_bytes), storageMediaLabel(disk)];
  if (disk.bus_type) meta.push(disk.bus_type);
  if (disk.partition_style) meta.push(partitionStyleLabel(disk.partition_style));
  const on = disk.id === diskModal.selectedId ? " on" : "";
  return (
    `<button class="disk-item has-ico${on}" type="button" data-disk-id="${escapeHtml(disk.id)}" title="${escapeHtml(disk.id)}">` +
    `<span class="disk-ico ${tint}">${iconHtml(icon, 20)}</span>` +
    `<span class="disk-text"><span class="disk-name">${escapeHtml(name)}</span><span class="disk-meta">${escapeHtml(meta.join(" · "))}</span></span></button>`
  );
}

export function renderDiskList(disks) {
  const box = content();
  if (!box) return;
  if (disks.length === 0) {
    diskModal.selectedId = null;
    diskModal.partitionToken += 1;
    box.innerHTML = hintHtml(T.noDisks);
    return;
  }
  // The partitions shown stay as they are: neither reloaded nor redrawn.
  const host = box.querySelector("#disk-partitions") ?? newPartitionHost();
  host.remove();
  box.innerHTML = `<div class="disk-list">${disks.map(diskRowHtml).join("")}</div>`;
  // Bound before the partition rows are put back: they keep their own handlers.
  box.querySelectorAll(".disk-list .disk-item").forEach((row, i) => {
    row.addEventListener("click", () => selectDiskPartitions(disks[i]));
  });
  box.append(host);
  if (diskModal.selectedId !== null && !disks.some((d) => d.id === diskModal.selectedId)) {
    diskModal.selectedId = null;
    diskModal.partitionToken += 1;
    host.innerHTML = hintHtml(T.diskRemoved);
  }
}

export function selectDiskPartitions(disk) {
  diskModal.selectedId = disk.id;
  for (const row of content()?.querySelectorAll(".disk-list .disk-item[data-disk-id]") ?? []) {
    row.classList.toggle("on", row.getAttribute("data-disk-id") === disk.id);
  }
  return loadPartitionList(T.scanningPartitions(disk.id), () => invokeCommand("list_disk_partitions", { diskId: disk.id }));
}

export async function loadPartitionList(loadingText, request) {
  const host = document.getElementById("disk-partitions");
  if (!host) return;
  diskModal.partitionToken += 1;
  const token = diskModal.partitionToken;
  host.innerHTML = hintHtml(loadingText);
  let partitions;
  try {
    partitions = await request();
  } catch (error) {
    if (token === diskModal.partitionToken) host.innerHTML = hintHtml(T.partitionsFailed(errorText(error)), true);
    return;
  }
  if (token !== diskModal.partitionToken) return;
  renderPartitionList(host, Array.isArray(partitions) ? partitions : []);
}

export function renderPartitionList(host, partitions) {
  const mode = diskModal.mode;
  if (partitions.length === 0) {
    host.innerHTML = hintHtml(mode === "image" ? T.noImagePartitions : T.noDiskPartitions);
    return;
  }
  const rows = partitions.map((partition) => {
    const { name, fsText, stateText, scannable, reason, mounted } = partitionRowParts(partition, mode);
    const stateClass = scannable && mounted ? "mount-text" : scannable && isLostPartition(partition) ? "risk-text" : "";
    const title = scannable ? String(partition.mount_point ?? "") : `${partition.mount_point ?? ""}: ${reason}`;
    return (
      `<button class="disk-item" type="button" title="${escapeHtml(title)}"${scannable ? "" : " disabled"}>` +
      `<span class="disk-text"><span class="disk-name">${escapeHtml(name)}</span>` +
      `<span class="disk-meta">${escapeHtml(`${fsText} · ${formatBytes(partition.total_bytes)} · `)}` +
      `${stateClass ? `<span class="${stateClass}">${escapeHtml(stateText)}</span>` : escapeHtml(stateText)}</span></span></button>`
    );
  });
  host.innerHTML = `${hintHtml(T.found(partitions.length))}<div class="disk-list">${rows.join("")}</div>`;
  host.querySelectorAll(".disk-item").forEach((row, i) => {
    row.addEventListener("click", () => choosePartition(partitions[i], mode));
  });
}

// What the status line says once a partition row has added its volume to the list.
export function partitionAddedStatus(partition, mode) {
  const origin = partitionOrigin(partition, mode);
  if (origin === "lost") return T.lostAdded;
  if (origin === "image") return T.imageAdded;
  return partition.source === "WholeVolume" ? T.wholeDiskAdded : T.partitionAdded;
}

function choosePartition(partition, mode) {
  const { mounted, scannable } = partitionRowParts(partition, mode);
  if (!scannable) return;
  if (mounted) {
    selectMountedVolume(mounted);
    return;
  }
  const origin = partitionOrigin(partition, mode);
  emit("volumes-add-requested", [partitionVolumeInfo(partition)], origin);
  // What the person presses next.
  closeDiskModal(document.getElementById("start-scan"));
  setStatus(partitionAddedStatus(partition, mode));
}

export async function selectMountedVolume(key) {
  let entry = findMountedVolume(key);
  if (!entry) {
    await emit("volumes-refresh-requested");
    entry = findMountedVolume(key);
  }
  if (!entry) {
    setStatus(T.notFound(mountKey(key)), true);
    return;
  }
  emit("volume-choose-requested", volumeKey(entry));
  closeDiskModal(document.getElementById("start-scan"));
  setStatus(T.selected(mountKey(key)));
}

export async function releaseUnusedImages() {
  for (const [diskId, image] of [...imageRecords.attachedImages]) {
    const shown = isDiskModalOpen() && diskModal.mode === "image" && diskModal.image?.disk_id === diskId;
    const used = state.volumes.some((v) => v.id === diskId) || imageRecords.scanSourceId === diskId;
    if (shown || used) continue;
    imageRecords.attachedImages.delete(diskId);
    try {
      await invokeCommand("release_disk_image", { path: image.path });
    } catch {
      // The back end's attachment ends with the process anyway.
    }
  }
}

export function onDiskDevicesChanged() {
  if (!isDiskModalOpen() || diskModal.mode !== "physical") return;
  refreshDiskList("notify");
  setTimeout(() => refreshDiskList("notify"), DISK_NOTIFY_RECHECK_MS);
}

// ---- The Add tile's menu ----------------------------------------------------------------------

export function addMenuEntries() {
  const locked = state.busy || state.scanning;
  return [
    { icon: "d-partition", label: M.addPartition, disabled: locked, action: () => openDiskModal() },
    { icon: "d-layers", label: M.addImage, disabled: locked, action: () => openDiskImage() },
  ];
}

export function init() {
  on("add-menu-entries-requested", () => addMenuEntries());
  on("add-image-requested", () => openDiskImage());
  on("add-disk-requested", () => openDiskModal());
  on("disk-devices-changed", () => onDiskDevicesChanged());
  on("volume-removed", () => releaseUnusedImages());
  on("scan-source-changed", (id) => {
    imageRecords.scanSourceId = id;
    releaseUnusedImages();
  });
  const modal = byId("disk-modal");
  for (const box of modal.querySelectorAll('[role="dialog"]')) enableDialogDrag(box);
  byId("disk-close").addEventListener("click", () => closeDiskModal());
  byId("disk-refresh").addEventListener("click", () => refreshDiskList("manual"));
  modal.addEventListener("click", (event) => {
    if (event.target === event.currentTarget) closeDiskModal();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeDiskModal();
  });
}
