// The areas that the first paint does not draw (results, preview, recovery, sessions, dialogs,
// help ...) load after it. `later(load)` stands for such a module's exports: once every later
// area is in, a call is a plain call; a call made before then waits for them, and such calls run
// in the order they were made.
//
// A handler that waits runs after its event's dispatch, when the event has no currentTarget and
// its propagation is over. So a waiting call gets a copy of the event as it was at the call, and a
// stopPropagation on that copy drops the waiting calls that the same dispatch made further along
// its path (a document-level "close the menus" after the tile that opened one). While calls wait
// the page shows a progress cursor.
const entries = [];
let done = false;
let start;
let waiting = 0;
const loaded = new Promise((resolve) => (start = resolve))
  .then(() => Promise.all(entries.map(fill)))
  .then(() => {
    done = true;
  });

async function fill(entry) {
  entry.exports ??= await entry.load();
}

const EVENT_FIELDS = [
  "type",
  "target",
  "timeStamp",
  "detail",
  "clientX",
  "clientY",
  "pageX",
  "pageY",
  "screenX",
  "screenY",
  "offsetX",
  "offsetY",
  "button",
  "buttons",
  "pointerId",
  "pointerType",
  "key",
  "code",
  "repeat",
  "shiftKey",
  "ctrlKey",
  "altKey",
  "metaKey",
  "deltaX",
  "deltaY",
];

// One record per dispatched event: where a waiting handler stopped its propagation.
const dispatches = new WeakMap();

function isEvent(value) {
  return typeof Event === "function" && value instanceof Event;
}

// The event being dispatched now, when a call comes from a handler.
function dispatchOf(args) {
  const event = args.find(isEvent) ?? globalThis.event;
  if (!isEvent(event)) return null;
  if (!dispatches.has(event)) dispatches.set(event, { stoppedAt: null });
  return { event, record: dispatches.get(event), at: event.currentTarget };
}

function heldEvent(event, dispatch) {
  const copy = {};
  for (const field of EVENT_FIELDS) {
    if (field in event) copy[field] = event[field];
  }
  copy.currentTarget = dispatch.at;
  copy.defaultPrevented = event.defaultPrevented;
  copy.preventDefault = () => {
    copy.defaultPrevented = true;
  };
  copy.stopPropagation = () => {
    dispatch.record.stoppedAt ??= dispatch.at;
  };
  copy.stopImmediatePropagation = copy.stopPropagation;
  return copy;
}

// Later in the same dispatch than a handler that stopped it: the browser would not have called it.
function stoppedBefore(dispatch) {
  const stop = dispatch?.record.stoppedAt;
  return stop !== null && stop !== undefined && stop !== dispatch.at;
}

function showWaiting(delta) {
  waiting += delta;
  globalThis.document?.documentElement?.classList.toggle("areas-loading", waiting > 0);
}

function callWhenIn(entry, name, args) {
  const dispatch = dispatchOf(args);
  // The page's own menu answers a right click, never the browser's, even one made this early.
  if (dispatch?.event.type === "contextmenu" && dispatch.event.cancelable) dispatch.event.preventDefault();
  const held = dispatch ? args.map((arg) => (arg === dispatch.event ? heldEvent(arg, dispatch) : arg)) : args;
  showWaiting(1);
  return loaded
    .then(() => fill(entry))
    .then(() => (stoppedBefore(dispatch) ? undefined : entry.exports[name](...held)))
    .finally(() => showWaiting(-1));
}

export function later(load) {
  const entry = { load, exports: null };
  entries.push(entry);
  return new Proxy(
    {},
    {
      get: (_, name) =>
        (...args) =>
          done && entry.exports ? entry.exports[name](...args) : callWhenIn(entry, name, args),
    },
  );
}

// Starts loading every later area (once); resolves when they are in.
export function loadLaterAreas() {
  start();
  return loaded;
}

// Resolves when every later area is in and the calls that waited for them have run; starts nothing.
export function laterAreasLoaded() {
  return loaded;
}
