// Directory paths of the result browser. "\" is the scanned volume's root; "\Path Lost" is a root
// of its own for results whose folder is lost. Pure functions.
import { UNKNOWN_DIRECTORY_PATH } from "./state.js";

export function directoryTreeRootPath() {
  return "\\";
}

export function normalizeDirectoryPath(path) {
  if (path === UNKNOWN_DIRECTORY_PATH) return path;
  let p = String(path ?? "");
  if (p === "") return "\\";
  p = p.replace(/\//g, "\\").replace(/\\+/g, "\\");
  if (p === "\\") return p;
  if (/^[A-Za-z]:\\?$/.test(p)) return `${p.slice(0, 2)}\\`;
  p = p.replace(/\\+$/, "");
  return p === "" ? "\\" : p;
}

// A result's directory key, as the sample back end computes it.
export function parentDirectory(path) {
  let p = String(path ?? "").replace(/\//g, "\\");
  if (p.toLowerCase().startsWith("\\carved\\")) return UNKNOWN_DIRECTORY_PATH;
  p = p.replace(/\\+$/, "");
  const last = p.lastIndexOf("\\");
  if (last <= 0) return /^[A-Za-z]:$/.test(p) ? `${p}\\` : "\\";
  if (last === 2 && /^[A-Za-z]:/.test(p)) return p.slice(0, 3);
  return p.slice(0, last);
}
