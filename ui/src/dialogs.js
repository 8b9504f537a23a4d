// Disk and image dialogs, the overlay dialogs, dialog dragging, the page's own alert and confirm
// dialogs and the path prompt of hosts without native dialogs.
import { invokeCommand } from "./backend.js";
import {
  addPreparedVolumes,
  chooseVolume,
  driveLetterOf,
  isPrepared,
  loadVolumes,
  storageMediaLabel,
  volumeDisplayName,
  volumeKey,
} from "./drives.js";
import { clamp, errorText, escapeHtml, formatBytes } from "./format.js";
import { iconHtml } from "./icons.js";
import { setBusy } from "./scan.js";
import { openDialog, setPagePrompt } from "./shell.js";
import { setStatus } from "./status.js";
import { trackEvent } from "./telemetry.js";
import { inShell, state } from "./state.js";
import { disks as T, partitionKindLabels, partitionStyleLabels } from "./texts.js";

export const DISK_WATCH_INTERVAL_MS = 4000;
export const DISK_NOTIFY_RECHECK_MS = 1500;
export const DIALOG_DRAG_IGNORE = 'button, input, select, textarea, a, label, img, [role="button"]';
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

// What a partition row says: [name, file-system text, state text, scannable, reason].
export function partitionRowParts(partition) {
  const scannable = partition.is_read_only_scan_supported === true;
  const reason = scannable ? "" : unsupportedPartitionReason(partition.fs_type, partition.kind);
  const mounted = typeof partition.mounted_at === "string" && partition.mounted_at !== "" ? mountKey(partition.mounted_at) : null;
  let stateText = T.unmounted;
  if (!scannable) stateText = reason;
  else if (mounted) stateText = T.mounted(mounted);
  else if (isLostPartition(partition)) stateText = T.lostRisk;
  else if (partition.source === "WholeVolume") stateText = T.wholeVolume;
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

// ---- Overlay dialogs and dragging -----------------------------------------------------------

const MODAL_BODY_CLASSES = { "disk-modal": "disk-modal-open", "session-modal": "session-modal-open" };

export function isDiskModalOpen() {
  return document.getElementById("disk-modal")?.getAttribute("aria-hidden") !== "true";
}

export function openSimpleModal(id, bodyClass) {
  const overlay = document.getElementById(id);
  if (!overlay) return;
  if (overlay.getAttribute("aria-hidden") === "true") resetDialogDrag(overlay);
  document.body.classList.add(bodyClass ?? MODAL_BODY_CLASSES[id]);
  overlay.setAttribute("aria-hidden", "false");
}

export function closeSimpleModal(id) {
  const overlay = document.getElementById(id);
  document.body.classList.remove(MODAL_BODY_CLASSES[id] ?? `${id}-open`);
  overlay?.setAttribute("aria-hidden", "true");
  if (id !== "disk-modal") return;
  stopDiskWatch();
  if (diskModal.mode === "image") {
    diskModal.mode = "physical";
    diskModal.image = null;
    releaseUnusedImages();
  }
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
  const previous = document.activeElement;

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
    document.removeEventListener("focusin", onFocus, true);
    layer.remove();
    if (previous instanceof HTMLElement && previous.isConnected) previous.focus();
    done({ id, value: field ? field.value : null });
  }
  // Caught before every other handler of the page: no key reaches them while a dialog is open.
  function onKey(event) {
    event.stopImmediatePropagation();
    if (event.key === "Escape") {
      event.preventDefault();
      answer(cancelId);
    } else if (event.key === "Tab") {
      event.preventDefault();
      const at = cycle.indexOf(document.activeElement);
      const step = event.shiftKey ? -1 : 1;
      const next = at < 0 ? 0 : (at + step + cycle.length) % cycle.length;
      cycle[next].focus();
    } else if (event.key === "Enter") {
      event.preventDefault();
      const focused = buttonEls.includes(document.activeElement) ? document.activeElement : defaultButton;
      focused.click();
    }
  }
  function onFocus(event) {
    if (!layer.contains(event.target)) defaultButton.focus();
  }
  window.addEventListener("keydown", onKey, true);
  document.addEventListener("focusin", onFocus, true);
  if (field) {
    field.focus();
    field.setSelectionRange(field.value.length, field.value.length);
  } else {
    defaultButton.focus();
  }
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

// The host without native dialogs asks the page for the path; a relative path would resolve
// against the program's working folder, which the user cannot see.
export async function pathPrompt(prompt) {
  const options = prompt?.options ?? {};
  const saving = prompt?.kind === "save";
  const message = saving ? T.promptSave : options.directory === true ? T.promptFolder : T.promptFile;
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
      value: saving ? String(options.defaultName ?? options.defaultPath ?? "") : "",
      validate: (_id, text) => (text.startsWith("/") ? null : T.promptAbsolute),
    },
  });
  return id === "ok" ? value : null;
}

setPagePrompt(pathPrompt);

// ---- The disk dialog ------------------------------------------------------------------------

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
      ? T.howUs(image.disk_id)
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
  box.append(host);
  box.querySelectorAll(".disk-list .disk-item").forEach((row, i) => {
    row.addEventListener("click", () => selectDiskPartitions(disks[i]));
  });
  if (diskModal.selectedId !== null && !disks.some((d) => d.id === diskModal.selectedId)) {
    diskModal.selectedId = null;
    diskModal.partitionToken += 1;
    host.innerHTML = hintHtml(T.diskRemoved);
  }
}

export function selectDiskPartitions(disk) {
  diskModal.selectedId = disk.id;
  for (const row of content()?.querySelectorAll(".disk-list .disk-item") ?? []) {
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
    const { name, fsText, stateText, scannable, reason, mounted } = partitionRowParts(partition);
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

function choosePartition(partition, mode) {
  const { mounted, scannable } = partitionRowParts(partition);
  if (!scannable) return;
  if (mounted) {
    selectMountedVolume(mounted);
    return;
  }
  const origin = partitionOrigin(partition, mode);
  addPreparedVolumes([partitionVolumeInfo(partition)], origin);
  closeSimpleModal("disk-modal");
  setStatus(origin === "lost" ? T.lostAdded : origin === "image" ? T.imageAdded : T.partitionAdded);
}

export async function selectMountedVolume(key) {
  let entry = findMountedVolume(key);
  if (!entry) {
    await loadVolumes();
    entry = findMountedVolume(key);
  }
  if (!entry) {
    setStatus(T.notFound(mountKey(key)), true);
    return;
  }
  closeSimpleModal("disk-modal");
  chooseVolume(volumeKey(entry));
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
