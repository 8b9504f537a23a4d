// The page's one classification of a result: kind label, category, sprite icon, colour class and
// group rank, from its content kind, extension and name. Pure functions.
import { AppWindow, FileArchive, FileAudio, FileCode2, FileIcon, FileImage, FileSearch, FileText, FileVideo, Folder, Presentation, Table2 } from "./icons.js";

export const EXTENSION_KINDS = [
  ["Image", ["jpg", "jpeg", "png", "gif", "bmp", "webp", "tif", "tiff", "heic", "ico"]],
  ["Video", ["mp4", "mov", "mkv", "avi", "wmv", "webm", "m4v"]],
  ["Audio", ["mp3", "wav", "flac", "aac", "ogg", "m4a", "wma"]],
  ["Archive", ["zip", "rar", "7z", "tar", "gz", "bz2", "xz", "iso"]],
  ["Spreadsheet", ["xls", "xlsx", "csv", "ods"]],
  ["Presentation", ["ppt", "pptx", "odp"]],
  ["Executable", ["exe", "msi", "bat", "cmd", "ps1", "lnk"]],
  [
    "Code",
    ["c", "cc", "cpp", "cs", "css", "go", "h", "html", "java", "js", "json", "md", "php", "py", "rs", "sql", "toml", "ts", "tsx", "xml", "yaml", "yml"],
  ],
  ["Document", ["doc", "docx", "pdf", "rtf", "txt", "log", "odt"]],
];

// label: [category, icon, colour class, rank]. Any other label (an extension in no list, or
// "No extension") counts as Other.
const KIND_TABLE = {
  Directory: ["Directory", Folder, "directory", 0],
  Image: ["Image", FileImage, "image", 1],
  Video: ["Video", FileVideo, "video", 2],
  Audio: ["Audio", FileAudio, "audio", 3],
  Document: ["Document", FileText, "doc", 4],
  Spreadsheet: ["Spreadsheet", Table2, "sheet", 5],
  Presentation: ["Presentation", Presentation, "presentation", 6],
  Archive: ["Archive", FileArchive, "archive", 7],
  Code: ["Code", FileCode2, "code", 8],
  Executable: ["Executable", AppWindow, "app", 9],
};
const NO_EXTENSION_LABEL = "No extension";
const OTHER_KIND = ["Other", FileIcon, "generic", 100];

function kindEntry(label) {
  if (Object.hasOwn(KIND_TABLE, label)) return KIND_TABLE[label];
  if (label === NO_EXTENSION_LABEL) return ["Other", FileIcon, "generic", 10];
  return OTHER_KIND;
}

const CONTENT_KINDS = new Set(["Image", "Video", "Audio", "Document", "Spreadsheet", "Presentation", "Archive", "Code", "Executable"]);

const DIRECTORY_ID_PREFIXES = ["fat-dir-", "exfat-dir-", "ext-dir-"];

export function hasExt(ext, candidates) {
  return candidates.includes(ext);
}

function lastDotPiece(name) {
  const text = String(name ?? "");
  return text.slice(text.lastIndexOf(".") + 1);
}

export function normalizedExtension(file) {
  const raw = file?.extension !== null && file?.extension !== undefined ? String(file.extension) : lastDotPiece(file?.name);
  return raw.toLowerCase().replace(/^\./, "");
}

export function kindForExtension(ext) {
  for (const [label, list] of EXTENSION_KINDS) {
    if (hasExt(ext, list)) return label;
  }
  return null;
}

export function fileKindLabelFromExtension(file) {
  const ext = normalizedExtension(file);
  if (ext === "" || ext === String(file?.name ?? "").toLowerCase()) return NO_EXTENSION_LABEL;
  return kindForExtension(ext) ?? `.${ext.toUpperCase()} File`;
}

export function contentKindLabel(kind) {
  return CONTENT_KINDS.has(kind) ? kind : String(kind ?? "");
}

export function reconcileContentAndExtensionKind(contentKind, extensionLabel, ext) {
  const contentLabel = contentKindLabel(contentKind);
  if (ext === "" || extensionLabel === NO_EXTENSION_LABEL || extensionLabel.startsWith(".")) return contentLabel;
  if (contentKind === "Document" && ["Code", "Spreadsheet", "Presentation", "Document"].includes(extensionLabel)) {
    return extensionLabel;
  }
  if (contentKind === "Archive" && ["Document", "Spreadsheet", "Presentation", "Archive"].includes(extensionLabel)) {
    return extensionLabel;
  }
  if (contentKind === "Code") return "Code";
  if (contentKind === "Executable") return "Executable";
  return contentLabel;
}

export function isDirectoryCandidate(file) {
  return (
    file?.quality === "Unsupported" &&
    file?.size === 0 &&
    file?.extension === null &&
    DIRECTORY_ID_PREFIXES.some((prefix) => String(file?.id ?? "").startsWith(prefix))
  );
}

export function fileKindLabel(file) {
  if (isDirectoryCandidate(file)) return "Directory";
  const extensionLabel = fileKindLabelFromExtension(file);
  if (file?.content_kind === null || file?.content_kind === undefined) return extensionLabel;
  return reconcileContentAndExtensionKind(file.content_kind, extensionLabel, normalizedExtension(file));
}

export function categoryForFile(file) {
  return kindEntry(fileKindLabel(file))[0];
}

export function categoryRank(label) {
  return kindEntry(label)[3];
}

export function fileKindIcon(file) {
  return kindEntry(fileKindLabel(file))[1];
}

export function fileKindClass(file) {
  return kindEntry(fileKindLabel(file))[2];
}

// The category list's icons: the kind of the same name, All and Other of their own.
export function categoryIcon(category) {
  if (category === "All") return FileSearch;
  if (category === "Other") return FileIcon;
  return Object.hasOwn(KIND_TABLE, category) ? KIND_TABLE[category][1] : FileIcon;
}

// The key under which the system's icon for a file is asked and cached: "." and 1 to 24 letters or
// digits, or null. A name's own dot counts only inside it (".profile" and "notes." give none).
export function normalizedIconExtension(file) {
  let ext = String(file?.extension ?? "").trim().toLowerCase();
  if (ext === "") {
    const name = String(file?.name ?? "");
    const dot = name.lastIndexOf(".");
    if (dot > 0 && dot < name.length - 1) ext = name.slice(dot + 1).trim().toLowerCase();
  }
  ext = ext.replace(/^\.+/, "");
  return /^[a-z0-9]{1,24}$/.test(ext) ? `.${ext}` : null;
}

// The type view's groups: by kind rank, then label; each keeps the page's order of its rows.
export function groupResults(files) {
  const groups = new Map();
  for (const file of files ?? []) {
    const label = fileKindLabel(file);
    if (!groups.has(label)) groups.set(label, []);
    groups.get(label).push(file);
  }
  return [...groups]
    .map(([label, list]) => ({ label, files: list }))
    .sort((a, b) => categoryRank(a.label) - categoryRank(b.label) || a.label.localeCompare(b.label));
}
