// The page's one road to its host: back-end commands, shell operations and back-end events.
// Both hosts serve the same paths, so this file is the same in a browser tab and in the window.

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
const RAW_HEADERS = { ...JSON_HEADERS, Accept: `${RAW_BYTES_TYPE}, application/json` };

async function rawPreview(response, args) {
  return {
    file_id: String(args?.fileId ?? ""),
    bytes: new Uint8Array(await response.arrayBuffer()),
    truncated: response.headers.get("X-Preview-Truncated") === "true",
  };
}

async function post(path, args, raw = false) {
  let response;
  try {
    response = await fetch(path, {
      method: "POST",
      headers: raw ? RAW_HEADERS : JSON_HEADERS,
      body: JSON.stringify(args ?? {}),
      credentials: "same-origin",
      cache: "no-store",
    });
  } catch (error) {
    throw `The back end cannot be reached: ${error?.message ?? error}`;
  }
  if (!response.ok) {
    throw `The back end refused the request (HTTP ${response.status})`;
  }
  if (raw && String(response.headers?.get?.("Content-Type") ?? "").startsWith(RAW_BYTES_TYPE)) {
    return rawPreview(response, args);
  }
  const reply = await response.json();
  if (isErrorReply(reply)) {
    throw reply.error;
  }
  return reply;
}

// Resolves with the command's JSON result; rejects with the error text (a plain string).
// A preview resolves with `bytes` as a Uint8Array (or an array when a host answers JSON).
export function invokeCommand(name, args) {
  return post(`/invoke/${encodeURIComponent(name)}`, args, RAW_REPLY_COMMANDS.has(name));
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
  const source = new EventSource("/events");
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
