// Stand-in for the icon sprite: the same names and shapes of markup, every drawing empty, so the
// page runs before the real sprite lands in this file.

export const ICON_DEFS = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

export const AlertTriangle = "d-warn";
export const AppWindow = "d-grid";
export const BookOpen = "d-doc";
export const CheckCircle2 = "d-check-c";
export const ChevronDown = "d-chev-d";
export const ChevronLeft = "d-chev-r flip-h";
export const ChevronRight = "d-chev-r";
export const ChevronUp = "d-chev-d flip-v";
export const CircleHelp = "d-help";
export const ExternalLink = "d-external";
export const FileIcon = "d-files";
export const FileArchive = "d-zip";
export const FileAudio = "d-audio";
export const FileCode2 = "d-cpu";
export const FileImage = "d-photo";
export const FileSearch = "d-scan";
export const FileText = "d-doc";
export const FileVideo = "d-video";
export const Filter = "d-filter";
export const Folder = "d-folder";
export const FolderOpen = "d-folder-open";
export const FolderOutput = "d-restore";
export const HardDrive = "d-disk";
export const Info = "d-info";
export const Presentation = "d-chart";
export const QrCode = "d-card";
export const RefreshCcw = "d-refresh";
export const ScrollText = "d-invoice";
export const Search = "d-search";
export const ShieldCheck = "d-shield";
export const Square = "d-stop";
export const Table2 = "d-grid";

export const icons = {
  AlertTriangle,
  BookOpen,
  CheckCircle2,
  ChevronDown,
  ChevronLeft,
  ChevronRight,
  CircleHelp,
  ExternalLink,
  FileSearch,
  Filter,
  FolderOutput,
  HardDrive,
  Info,
  QrCode,
  RefreshCcw,
  ScrollText,
  Search,
  ShieldCheck,
  Square,
};

export function iconMarkup(_id) {
  return "";
}

export function iconHtml(icon, size) {
  const [id, ...extra] = String(icon).split(" ").filter(Boolean);
  const classes = ["ic", ...extra].join(" ");
  return `<svg class="${classes}" viewBox="0 0 24 24" width="${size}" height="${size}" aria-hidden="true">${iconMarkup(id)}</svg>`;
}

export function renderIcon(icon, size) {
  const holder = document.createElement("div");
  holder.innerHTML = iconHtml(icon, size);
  return holder.firstElementChild;
}
