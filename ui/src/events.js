// How the page's areas reach each other without importing each other: an area announces a change
// or asks for something by name (`emit`), and the areas that answer it say so in their init()
// (`on`). main.js loads the areas the first paint does not draw after it and calls their init();
// until then every emit, and every call handed to `whenAreasIn`, waits, and such calls run in the
// order they were made, once the areas are in.
//
// A handler that waits runs after its event's dispatch, when the event has no currentTarget and
// its propagation is over. So a waiting call gets a copy of the event as it was at the call, and a
// stopPropagation on that copy drops the waiting calls that the same dispatch made further along
// its path (a document-level "close the menus" after the tile that opened one). While calls wait
// the page shows a progress cursor.
const handlers = new Map();
let done = false;
let start;
let waiting = 0;
const loaded = new Promise((resolve) => (start = resolve))
  .then((load) => load())
  .then(() => {
    done = true;
  });

export function on(name, handler) {
  if (!handlers.has(name)) handlers.set(name, []);
  handlers.get(name).push(handler);
}

// Every handler of `name`, in the order they were added; the last one's result.
function dispatch(name, args) {
  let result;
  for (const handler of handlers.get(name) ?? []) result = handler(...args);
  return result;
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

function callWhenIn(call, args) {
  const dispatch = dispatchOf(args);
  // The page's own menu answers a right click, never the browser's, even one made this early.
  if (dispatch?.event.type === "contextmenu" && dispatch.event.cancelable) dispatch.event.preventDefault();
  const held = dispatch ? args.map((arg) => (arg === dispatch.event ? heldEvent(arg, dispatch) : arg)) : args;
  showWaiting(1);
  return loaded.then(() => (stoppedBefore(dispatch) ? undefined : call(...held))).finally(() => showWaiting(-1));
}

// Announces a change or asks for something: a plain call of every handler once the areas are in;
// before, it waits for them and resolves to what the last handler returns.
export function emit(name, ...args) {
  return done ? dispatch(name, args) : callWhenIn((...held) => dispatch(name, held), args);
}

// `call(...args)` now once the areas are in; before, it waits for them in the same line as the
// waiting emits.
export function whenAreasIn(call, ...args) {
  return done ? call(...args) : callWhenIn(call, args);
}

// Starts `load` (once: the first caller's): it brings the waiting areas in and lets them add their
// handlers. Resolves when it is done; the calls that waited run then.
export function openAreas(load) {
  start(load);
  return loaded;
}

// Resolves when the areas are in and the calls that waited for them have run; starts nothing.
export function areasLoaded() {
  return loaded;
}
