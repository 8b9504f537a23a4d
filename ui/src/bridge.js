// The page's one road to its host: back-end commands, shell operations and back-end events.
// Both hosts serve the same paths, so this file is the same in a browser tab and in the window.
import { askWorker } from "./offthread.js";

const JSON_HEADERS = { "Content-Type": "application/json" };

// A command error travels as a 200 reply {"error": text}, so the console stays clean.
function isErrorReply(value) {
  return (
    value !== null &&
    typeof value === "object" &&
    !Array.isArray(value) &&
    Object.keys(value).length === 1 &&
    typeof value.error === "string"
  );
}

// A preview's bytes come as the body itself, `truncated` in a header: as a JSON array of numbers a
// 32 MiB image would take seconds to parse. An error still comes as JSON.
const RAW_BYTES_TYPE = "application/octet-stream";
const RAW_REPLY_COMMANDS = new Set(["preview_file_content"]);
// Replies of a megabyte and more.
const LONG_REPLY_COMMANDS = new Set(["list_scan_results_page"]);
const RAW_HEADERS = { ...JSON_HEADERS, Accept: `${RAW_BYTES_TYPE}, application/json` };

// Collects a body's chunks into one buffer of the announced length (grown when more come, cut to
// what came): no chunk list to join at the end.
export function byteCollector(announced) {
  let buffer = new Uint8Array(Number.isSafeInteger(announced) && announced > 0 ? announced : 0);
  let length = 0;
  return {
    add(chunk) {
      if (length + chunk.length > buffer.length) {
        const grown = new Uint8Array(Math.max(length + chunk.length, buffer.length * 2));
        grown.set(buffer.subarray(0, length));
        buffer = grown;
      }
      buffer.set(chunk, length);
      length += chunk.length;
    },
    bytes() {
      return length === buffer.length ? buffer : buffer.subarray(0, length);
    },
  };
}

// Read as a stream, each chunk in its own turn: `arrayBuffer()` drains and joins 32 MiB in two
// tasks of the page's thread, hundreds of milliseconds each.
async function bodyBytes(response) {
  const reader = response.body?.getReader?.();
  if (!reader) return new Uint8Array(await response.arrayBuffer());
  const collector = byteCollector(Number(response.headers.get("Content-Length")));
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return collector.bytes();
    collector.add(value);
  }
}

async function rawPreview(response, args) {
  return {
    file_id: String(args?.fileId ?? ""),
    bytes: await bodyBytes(response),
    truncated: response.headers.get("X-Preview-Truncated") === "true",
  };
}

function requestInit(args, raw) {
  return {
    method: "POST",
    headers: raw ? RAW_HEADERS : JSON_HEADERS,
    body: JSON.stringify(args ?? {}),
    credentials: "same-origin",
    cache: "no-store",
  };
}

function refused(status) {
  return `The back end refused the request (HTTP ${status})`;
}

function commandReply(reply) {
  if (isErrorReply(reply)) {
    throw reply.error;
  }
  return reply;
}

// Set once the host has been told to end the program: from then on nothing is asked of it, and a
// request made after that never settles instead of failing with "cannot be reached".
let hostEnded = false;
let eventSource = null;
// Requests still awaiting their answer, each with the controller that abandons it.
const inFlight = new Set();

function never() {
  return new Promise(() => {});
}

// Ends the page's talk with its host and sends `operation`, the one that ends the program; resolves
// as shellOperation does. The event stream stops (no reconnecting to a host that is gone), later
// requests never settle, and those still awaiting an answer are abandoned first: the ending host
// would cut them off, which the browser logs as an error, while an abandoned one it does not.
export function endTalkingToHost(operation) {
  hostEnded = true;
  eventSource?.close();
  eventSource = null;
  for (const controller of inFlight) controller.abort();
  inFlight.clear();
  return exchange(`/shell/${encodeURIComponent(operation)}`, {}, false);
}

// One request and its answer; rejects with the error text.
async function exchange(path, args, raw, signal) {
  let response;
  try {
    response = await fetch(path, { ...requestInit(args, raw), signal });
  } catch (error) {
    throw `The back end cannot be reached: ${error?.message ?? error}`;
  }
  if (!response.ok) {
    throw refused(response.status);
  }
  if (raw && String(response.headers?.get?.("Content-Type") ?? "").startsWith(RAW_BYTES_TYPE)) {
    return rawPreview(response, args);
  }
  return commandReply(await response.json());
}

async function post(path, args, raw = false) {
  if (hostEnded) return never();
  const controller = new AbortController();
  inFlight.add(controller);
  try {
    return await exchange(path, args, raw, controller.signal);
  } catch (error) {
    // Abandoned because the program is ending: no one waits for it any more.
    if (controller.signal.aborted) return never();
    throw error;
  } finally {
    inFlight.delete(controller);
  }
}

// A preview's body and a page of results are read by the worker: even read in chunks, a body of
// megabytes arriving on the page's thread holds it for tens of milliseconds. The worker also wraps
// a preview's bytes in a file object, which rides along as `blob` for the image preview. Without a
// worker, or with one that cannot reach the host (a custom scheme), the page reads the body itself.
async function postOffThread(path, args, raw) {
  let answer;
  try {
    answer = await askWorker({ op: "fetch", path, init: requestInit(args, raw) });
  } catch {
    return post(path, args, raw);
  }
  // The worker's request cannot be abandoned from here: what it brings after the end is dropped.
  if (hostEnded) return never();
  if ("unreachable" in answer) return post(path, args, raw);
  if ("status" in answer) throw refused(answer.status);
  if ("failed" in answer) throw answer.failed;
  if (answer.json) return commandReply(JSON.parse(new TextDecoder().decode(answer.buffer)));
  return {
    file_id: String(args?.fileId ?? ""),
    bytes: new Uint8Array(answer.buffer),
    truncated: answer.truncated === true,
    blob: answer.blob,
  };
}

// Resolves with the command's JSON result; rejects with the error text (a plain string).
// A preview resolves with `bytes` as a Uint8Array (or an array when a host answers JSON), and
// `blob`, the same bytes as a file object, when a worker read them.
export function invokeCommand(name, args) {
  if (hostEnded) return never();
  const path = `/invoke/${encodeURIComponent(name)}`;
  if (RAW_REPLY_COMMANDS.has(name)) return postOffThread(path, args, true);
  return LONG_REPLY_COMMANDS.has(name) ? postOffThread(path, args, false) : post(path, args);
}

// Window and dialog operations. Dialogs answer {"page_prompt": {"kind": "open"|"save", "options": {...}}}
// when the host has no native dialog: the page then asks for the path itself.
export function shellOperation(name, args) {
  return post(`/shell/${encodeURIComponent(name)}`, args);
}

const listeners = new Map();

// Calls `handler(payload)` for every event of that name; returns the function that stops it.
export function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(handler);
  return () => listeners.get(name)?.delete(handler);
}

// The hosts deliver every back-end event here.
export function deliverEvent(name, payload) {
  for (const handler of [...(listeners.get(name) ?? [])]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(error);
    }
  }
}

// Opens the event stream and tells the host the page is ready; the host holds events back until
// then. The browser reconnects by itself, and each new connection says "ready" again.
export function connectEvents() {
  if (typeof window.__bcxEvent !== "function") {
    window.__bcxEvent = deliverEvent;
  }
  if (hostEnded) return null;
  const source = new EventSource("/events");
  eventSource = source;
  source.addEventListener("open", () => {
    shellOperation("ready").catch(() => {});
  });
  source.addEventListener("message", (message) => {
    let event;
    try {
      event = JSON.parse(message.data);
    } catch {
      return;
    }
    window.__bcxEvent(event.name, event.payload);
  });
  return source;
}
