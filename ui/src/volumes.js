// The volume entries every area names: their keys, the selection, display names, and the volume a
// loaded session describes. Pure on `state`; nothing here draws.
import { state } from "./state.js";
import { drives as T } from "./texts.js";

export function volumeUid(origin, volume) {
  return `${origin}:${volume.id}:${Number(volume.read_offset ?? 0) || 0}`;
}

export function volumeKey(volume) {
  return volume?.uid ? volume.uid : volume?.id;
}

export function isPrepared(volume) {
  return Boolean(volume?.origin);
}

// Partitions of a block device; those read straight from an image file carry the file's path.
export function isPhysicalDriveEntry(volume) {
  return isPrepared(volume) && String(volume.id ?? "").startsWith("/dev/");
}

export function selectedVolume() {
  return state.volumes.find((v) => volumeKey(v) === state.selectedVolumeId) ?? null;
}

// "C:" for a lettered mount point (the shell-less samples), the mount path itself on Linux.
export function driveLetterOf(volume) {
  const mount = String(volume?.mount_point ?? "");
  if (/^[A-Za-z]:/.test(mount)) return `${mount.charAt(0).toUpperCase()}:`;
  if (mount.startsWith("/")) return mount;
  return null;
}

function trimmed(value) {
  return typeof value === "string" ? value.trim() : "";
}

export function volumeDisplayName(volume) {
  const label = trimmed(volume?.label);
  const key = driveLetterOf(volume);
  if (key) return `${label || T.localDisk} (${key})`;
  const mount = trimmed(volume?.mount_point);
  if (volume?.origin === "image") return label || mount || T.imageVolume;
  if (volume?.origin === "lost" || volume?.origin === "partition") return label || mount || T.unmountedPartition;
  return label || mount || String(volume?.id ?? "");
}

export function mediaKindLabel(kind) {
  if (kind === "Ssd") return T.ssd;
  if (kind === "Hdd") return T.hdd;
  return T.unknownMedium;
}

export function storageMediaLabel(item) {
  if (item?.media_kind === "Unknown") {
    if (item?.bus_type === "USB") return item.removable === true ? T.usbFlash : T.externalDrive;
    if (item?.bus_type === "SD" || item?.bus_type === "MMC") return T.memoryCard;
  }
  return mediaKindLabel(item?.media_kind);
}

// The selected volume as usage event fields.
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

// The volume a loaded session describes, shaped as a volume entry for the result view's labels;
// null once another scan (or session) is the current one.
export function loadedSessionVolume() {
  const loaded = state.loadedSession;
  if (!loaded || loaded.scanId !== state.scanId) return null;
  return { id: loaded.scanId, label: loaded.label, mount_point: loaded.mountPoint, fs_type: loaded.fsType };
}
