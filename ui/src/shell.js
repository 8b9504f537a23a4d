// The host's own operations: window buttons and drag regions, path dialogs and back-end events.
// Outside a host none of them does anything.
import { connectEvents, deliverEvent, endTalkingToHost, listen, shellOperation } from "./bridge.js";
import { hostInfo, inShell } from "./state.js";
import { frame as T } from "./texts.js";

// Fire and forget: neither the result nor a failure matters to the page.
export function windowOperation(operation) {
  if (!inShell) return;
  // In a browser tab "close" ends the program but leaves the tab: the page says so in its place
  // and asks nothing more of the host.
  if (operation === "close" && hostInfo.kind !== "window") {
    endTalkingToHost(operation).catch(() => {}).finally(showProgramStopped);
    return;
  }
  shellOperation(operation).catch(() => {});
}

function showProgramStopped() {
  if (document.getElementById("program-stopped")) return;
  const notice = document.createElement("main");
  notice.id = "program-stopped";
  notice.className = "program-stopped";
  const text = document.createElement("p");
  text.textContent = T.programStopped;
  notice.append(text);
  document.body.classList.add("program-ended");
  document.body.append(notice);
  document.title = T.programStoppedTitle;
}

// A host without native dialogs answers {page_prompt: {kind, options}}; the page then asks for the
// path itself through the prompt registered here (none yet: the answer is "no path").
let pagePrompt = null;

export function setPagePrompt(prompt) {
  pagePrompt = prompt;
}

async function pathDialog(operation, { title, directory, filters, defaultName, defaultFolder } = {}) {
  if (!inShell) return null;
  const reply = await shellOperation(operation, { title, directory, filters, defaultName, defaultFolder });
  if (reply !== null && typeof reply === "object" && reply.page_prompt) {
    return pagePrompt ? pagePrompt(reply.page_prompt, { check: checkSavePath }) : null;
  }
  return typeof reply === "string" && reply !== "" ? reply : null;
}

// Whether saving to the path the page's prompt chose would replace a file there, and whether that
// file is a disk image or volume the program reads, which is never replaced.
async function checkSavePath(path) {
  const answer = await shellOperation("check_save_path", { path });
  return { exists: answer?.exists === true, inUse: answer?.in_use === true };
}

// Resolve to the chosen path, or null when the user cancels.
export function openDialog(options) {
  return pathDialog("open_dialog", options);
}

export function saveDialog(options) {
  return pathDialog("save_dialog", options);
}

// Back-end events: the HTTP host streams them, the window host calls window.__bcxEvent; both hold
// them back until the page says it is ready.
let eventsStarted = false;

export function listenToBackEnd(name, handler) {
  if (!inShell) return () => {};
  if (!eventsStarted) {
    eventsStarted = true;
    if (hostInfo.kind === "window") {
      window.__bcxEvent = deliverEvent;
      shellOperation("ready").catch(() => {});
    } else {
      connectEvents();
    }
  }
  return listen(name, handler);
}
