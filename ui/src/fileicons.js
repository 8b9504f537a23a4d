// The system's own small icon beside a file name: asked of the back end once per extension for the
// life of the page, one request at a time, and folded into one redraw per 80 ms.
import { invokeCommand } from "./backend.js";
import { emit } from "./events.js";
import { escapeHtml } from "./format.js";
import { iconHtml } from "./icons.js";
import { fileKindClass, fileKindIcon, normalizedIconExtension } from "./kinds.js";
import { pageRecords as R, state } from "./state.js";

export const DEFAULT_FILE_ICON_RENDER_DELAY_MS = 80;

// The back-end call and the redraw; the unit tests replace them.
export const fileIconHooks = {
  invoke: (command, args) => invokeCommand(command, args),
  render: () => emit("results-changed"),
};

export function defaultFileIconForFile(file) {
  const key = normalizedIconExtension(file);
  if (key === null) return null;
  if (R.defaultFileIconCache.has(key)) return R.defaultFileIconCache.get(key);
  queueDefaultFileIcon(key);
  return null;
}

export function fileIconHtml(file) {
  if (fileKindClass(file) === "directory") return iconHtml(fileKindIcon(file), 16);
  const url = defaultFileIconForFile(file);
  if (url) return `<img class="app-file-icon" src="${escapeHtml(url)}" alt="" aria-hidden="true">`;
  return iconHtml(fileKindIcon(file), 16);
}

export function queueDefaultFileIcon(key) {
  if (R.defaultFileIconCache.has(key) || R.queuedDefaultFileIcons.has(key)) return;
  R.queuedDefaultFileIcons.add(key);
  R.defaultFileIconQueue.push(key);
  pumpDefaultFileIconQueue();
}

function usableIcon(answer) {
  return typeof answer === "string" && answer.startsWith("data:image/") ? answer : null;
}

export async function pumpDefaultFileIconQueue() {
  if (R.defaultFileIconQueueActive) return;
  R.defaultFileIconQueueActive = true;
  try {
    while (R.defaultFileIconQueue.length > 0) {
      const key = R.defaultFileIconQueue.shift();
      R.queuedDefaultFileIcons.delete(key);
      if (R.defaultFileIconCache.has(key)) continue;
      let answer = null;
      try {
        answer = usableIcon(await fileIconHooks.invoke("get_default_file_icon", { extension: key }));
      } catch {
        answer = null;
      }
      R.defaultFileIconCache.set(key, answer);
      // No icon: the rows already show the sprite, and a redraw under the pointer can eat a click.
      if (answer !== null) scheduleDefaultFileIconRender();
    }
  } finally {
    R.defaultFileIconQueueActive = false;
  }
}

export function scheduleDefaultFileIconRender() {
  if (R.defaultFileIconRenderTimer !== null) return;
  R.defaultFileIconRenderTimer = setTimeout(() => {
    R.defaultFileIconRenderTimer = null;
    if (state.activePage === "results") fileIconHooks.render();
  }, DEFAULT_FILE_ICON_RENDER_DELAY_MS);
}
