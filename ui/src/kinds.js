// The page's one classification of a result: kind label and category, from its content kind,
// extension and name. Pure functions.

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

const FIXED_KIND_LABELS = new Set([
  "Directory",
  "Image",
  "Video",
  "Audio",
  "Document",
  "Spreadsheet",
  "Presentation",
  "Archive",
  "Code",
  "Executable",
]);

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
  if (ext === "" || ext === String(file?.name ?? "").toLowerCase()) return "No extension";
  return kindForExtension(ext) ?? `.${ext.toUpperCase()} File`;
}

export function contentKindLabel(kind) {
  return CONTENT_KINDS.has(kind) ? kind : String(kind ?? "");
}

export function reconcileContentAndExtensionKind(contentKind, extensionLabel, ext) {
  const contentLabel = contentKindLabel(contentKind);
  if (ext === "" || extensionLabel === "No extension" || extensionLabel.startsWith(".")) return contentLabel;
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
  const label = fileKindLabel(file);
  return FIXED_KIND_LABELS.has(label) ? label : "Other";
}

// Stand-ins until the file kinds are built: every file has the generic kind.

const CATEGORY_ICONS = {
  All: "d-scan",
  Directory: "d-folder",
  Image: "d-photo",
  Video: "d-video",
  Document: "d-doc",
  Executable: "d-grid",
  Archive: "d-zip",
  Audio: "d-audio",
  Spreadsheet: "d-grid",
  Presentation: "d-chart",
  Code: "d-cpu",
  Other: "d-files",
};

export function categoryIcon(category) {
  return Object.hasOwn(CATEGORY_ICONS, category) ? CATEGORY_ICONS[category] : "d-files";
}

export function fileKindIcon() {
  return "d-files";
}

export function fileKindClass() {
  return "generic";
}

export function categoryRank() {
  return 100;
}
