// The areas that the first paint does not draw (results, preview, recovery, sessions, dialogs,
// help ...) load after it. `later(load)` stands for such a module's exports: once every later
// area is in, a call is a plain call; a call made before then waits for them, and such calls run
// in the order they were made.
const entries = [];
let done = false;
let start;
const loaded = new Promise((resolve) => (start = resolve))
  .then(() => Promise.all(entries.map(fill)))
  .then(() => {
    done = true;
  });

async function fill(entry) {
  entry.exports ??= await entry.load();
}

export function later(load) {
  const entry = { load, exports: null };
  entries.push(entry);
  return new Proxy(
    {},
    {
      get: (_, name) =>
        (...args) =>
          done && entry.exports
            ? entry.exports[name](...args)
            : loaded.then(() => fill(entry)).then(() => entry.exports[name](...args)),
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
