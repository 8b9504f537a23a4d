// The directory tree of the result browser: directory paths, the labels of the scanned volume's
// root, and the tree built from a reply's directory counts. Reads `state`, touches no element.
import { directoryTreeRootPath, normalizeDirectoryPath } from "./paths.js";
import { UNKNOWN_DIRECTORY_PATH, state } from "./state.js";
import { filters as T } from "./texts.js";
import { driveLetterOf, loadedSessionVolume, volumeKey } from "./volumes.js";

const DRIVE_ROOT = /^[A-Za-z]:\\/;
const BARE_DRIVE = /^[A-Za-z]:\\?$/;

// ---- Paths ------------------------------------------------------------------------------------

export function directoryRoot(path) {
  const p = normalizeDirectoryPath(path);
  if (p === UNKNOWN_DIRECTORY_PATH) return p;
  if (DRIVE_ROOT.test(p)) return p.slice(0, 3);
  return "\\";
}

function folderNames(p, root) {
  const rest = p.startsWith(root) ? p.slice(root.length) : p;
  return rest.split("\\").filter((name) => name !== "");
}

export function directoryAncestors(path) {
  const p = normalizeDirectoryPath(path);
  if (p === UNKNOWN_DIRECTORY_PATH) return [p];
  const root = directoryRoot(p);
  const out = [root];
  let prefix = p.startsWith(root) ? root : "";
  for (const name of folderNames(p, root)) {
    prefix = prefix === "" ? name : prefix.endsWith("\\") ? `${prefix}${name}` : `${prefix}\\${name}`;
    const step = normalizeDirectoryPath(prefix);
    if (!out.includes(step)) out.push(step);
  }
  return out;
}

export function parentDirectoryOfDirectory(path) {
  const p = normalizeDirectoryPath(path);
  if (p === UNKNOWN_DIRECTORY_PATH) return null;
  const root = directoryRoot(p);
  if (p === root) return null;
  if (folderNames(p, root).length <= 1) return root;
  return normalizeDirectoryPath(p.slice(0, p.lastIndexOf("\\")));
}

export function directoryDepth(path) {
  const p = normalizeDirectoryPath(path);
  if (p === UNKNOWN_DIRECTORY_PATH) return 0;
  const root = directoryRoot(p);
  return p === root ? 0 : folderNames(p, root).length;
}

// ---- The scanned volume's labels --------------------------------------------------------------

export function activeResultVolume() {
  const loaded = loadedSessionVolume();
  if (loaded) return loaded;
  const key = state.scanVolumeId ?? state.selectedVolumeId;
  if (key === null || key === undefined) return null;
  return state.volumes.find((v) => volumeKey(v) === key) ?? null;
}

// "E:" for a lettered mount point; on Linux the mount path plays its part ("/media/usb").
export function activeVolumeDriveLabel() {
  return driveLetterOf(activeResultVolume());
}

export function activeVolumeRootDisplayPath() {
  const mount = String(activeResultVolume()?.mount_point ?? "").replace(/\//g, "\\");
  if (BARE_DRIVE.test(mount)) return `${mount.charAt(0).toUpperCase()}:\\`;
  return "\\";
}

export function activeVolumeRootLabel() {
  const volume = activeResultVolume();
  const label = typeof volume?.label === "string" ? volume.label.trim() : "";
  const name = label || T.localVolume;
  const drive = activeVolumeDriveLabel();
  return drive ? T.rootLabel(name, drive) : name;
}

export function directoryDisplayLabel(path) {
  if (path === UNKNOWN_DIRECTORY_PATH) return T.pathLost;
  const text = String(path ?? "");
  if (text === "" || text === "\\") return activeVolumeRootLabel();
  const trimmed = text.replace(/[\\/]+$/, "");
  if (/^[A-Za-z]:$/.test(trimmed)) return `${trimmed}\\`;
  const names = trimmed.split(/[\\/]/).filter((name) => name !== "");
  return names.length ? names[names.length - 1] : text;
}

function prefixed(p) {
  if (p.startsWith("\\") && !p.startsWith("\\\\")) return activeVolumeRootDisplayPath().replace(/\\$/, "") + p;
  return p;
}

export function directoryFullDisplayPath(path) {
  const p = normalizeDirectoryPath(path);
  if (p === UNKNOWN_DIRECTORY_PATH) return T.pathLost;
  if (p === "\\") return activeVolumeRootDisplayPath();
  return prefixed(p);
}

export function resultFullDisplayPath(path) {
  return prefixed(String(path ?? "").replace(/\//g, "\\"));
}

// ---- Signatures -------------------------------------------------------------------------------

export function rawDirectoryCountsSignature() {
  const volume = activeResultVolume();
  const counts = state.directoryCounts ?? [];
  const head = [volume?.id ?? ""];
  if (counts.length === 0) return [...head, 0].join("|");
  let sum = 0;
  for (const entry of counts) sum += Number(entry.count) || 0;
  const first = counts[0];
  const last = counts[counts.length - 1];
  return [...head, counts.length, sum, `${first.path}:${first.count}`, `${last.path}:${last.count}`].join("|");
}

export function directoryCountsSignature() {
  if (state.resultViewMode !== "directory" || !(state.directoryCounts?.length > 0)) return "";
  return rawDirectoryCountsSignature();
}

// ---- The tree ---------------------------------------------------------------------------------

// Made on the first comparison: loading the collation data costs the page's start-up tens of
// milliseconds, and no tree is drawn before a scan.
let collator = null;

export function compareDirectoryNodes(a, b) {
  if (a.path === b.path) return 0;
  if (a.path === "\\") return -1;
  if (b.path === "\\") return 1;
  if (a.path === UNKNOWN_DIRECTORY_PATH) return 1;
  if (b.path === UNKNOWN_DIRECTORY_PATH) return -1;
  collator ??= new Intl.Collator("zh-Hans");
  return collator.compare(a.label, b.label) || collator.compare(a.path, b.path);
}

// What the cached tree was built from: its entries' paths, and for each entry the nodes its count
// goes to. New counts for the same folders are added into the same nodes.
const treeSource = { roots: null, paths: null, targets: null, nodes: null, volumeId: "" };

function recount(counts) {
  for (const node of treeSource.nodes) {
    node.count = 0;
    node.directCount = 0;
  }
  counts.forEach((entry, i) => {
    const count = Number(entry?.count) || 0;
    const [own, ...ancestors] = treeSource.targets[i];
    own.directCount += count;
    own.count += count;
    for (const node of ancestors) node.count += count;
  });
  return treeSource.roots;
}

// Children are kept in display order, so a walk needs no sorting.
export function buildDirectoryTree(counts) {
  return buildTree(counts).roots;
}

function buildTree(counts) {
  const nodes = new Map();
  const node = (path) => {
    let found = nodes.get(path);
    if (!found) {
      found = { path, label: directoryDisplayLabel(path), count: 0, directCount: 0, depth: directoryDepth(path), children: new Map() };
      nodes.set(path, found);
    }
    return found;
  };
  node(directoryTreeRootPath());
  for (const entry of counts ?? []) {
    const path = normalizeDirectoryPath(entry?.path);
    const count = Number(entry?.count) || 0;
    for (const ancestor of directoryAncestors(path)) node(ancestor).count += count;
    node(path).directCount += count;
  }
  const roots = [];
  const children = new Map();
  for (const n of nodes.values()) {
    const parent = parentDirectoryOfDirectory(n.path);
    if (parent === null || !nodes.has(parent)) {
      roots.push(n);
    } else {
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(n);
    }
  }
  for (const [parent, list] of children) {
    list.sort(compareDirectoryNodes);
    const map = nodes.get(parent).children;
    for (const child of list) map.set(child.path, child);
  }
  roots.sort(compareDirectoryNodes);
  const targets = (counts ?? []).map((entry) => {
    const path = normalizeDirectoryPath(entry?.path);
    return [nodes.get(path), ...directoryAncestors(path).filter((a) => a !== path).map((a) => nodes.get(a))];
  });
  return { roots, nodes: [...nodes.values()], targets };
}

export function directoryTree() {
  const key = rawDirectoryCountsSignature();
  if (key !== state.directoryTreeCacheKey) {
    const counts = state.directoryCounts ?? [];
    // The same folders with new counts (a running scan) keep their nodes; the labels cannot have
    // changed, since the key holds the volume.
    const sameFolders =
      treeSource.roots !== null &&
      state.directoryTreeCache === treeSource.roots &&
      treeSource.volumeId === (activeResultVolume()?.id ?? "") &&
      treeSource.paths === counts.map((entry) => String(entry?.path)).join("\n");
    if (sameFolders) {
      recount(counts);
    } else {
      Object.assign(treeSource, buildTree(counts), {
        paths: counts.map((entry) => String(entry?.path)).join("\n"),
        volumeId: activeResultVolume()?.id ?? "",
      });
      state.directoryTreeCache = treeSource.roots;
    }
    state.directoryTreeCacheKey = key;
  }
  return state.directoryTreeCache;
}

export function flattenDirectoryTree(roots, expanded) {
  const out = [];
  const walk = (list) => {
    for (const n of list) {
      out.push(n);
      if (n.children.size > 0 && expanded.has(n.path)) walk(n.children.values());
    }
  };
  walk([...roots].sort(compareDirectoryNodes));
  return out;
}

export function expandAncestorsOfSelectedDirectory() {
  const path = normalizeDirectoryPath(state.directoryPath);
  for (const ancestor of directoryAncestors(path)) {
    if (ancestor !== path) state.expandedDirectories.add(ancestor);
  }
}
