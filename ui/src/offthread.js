// One worker for the page's heavy byte work: a preview's body and an image's decode check. Where
// no worker starts or it stops working, `askWorker` rejects with NO_WORKER and the caller does the
// work on the page instead.
export const NO_WORKER = Symbol("no worker");

let worker = null;
let broken = false;
let number = 0;
const waiting = new Map();

function startWorker() {
  if (worker || broken) return worker;
  try {
    worker = new Worker(new URL("./preview_worker.js", import.meta.url), { type: "module" });
  } catch {
    broken = true;
    return null;
  }
  worker.addEventListener("message", (event) => {
    const entry = waiting.get(event.data?.id);
    if (!entry) return;
    waiting.delete(event.data.id);
    entry.resolve(event.data);
  });
  // The worker catches its own failures: an error here means it could not load or run at all.
  worker.addEventListener("error", (event) => {
    event.preventDefault();
    broken = true;
    worker?.terminate();
    worker = null;
    const entries = [...waiting.values()];
    waiting.clear();
    for (const entry of entries) entry.reject(NO_WORKER);
  });
  return worker;
}

// Starts the worker ahead of its first request, so that request (the first page of results of a
// scan) does not wait for the worker's files.
export function prepareWorker() {
  if (typeof Worker === "function") startWorker();
}

// Resolves with the worker's answer to `message`; `transfer` lists buffers handed over, not copied.
export function askWorker(message, transfer = []) {
  const running = typeof Worker === "function" ? startWorker() : null;
  if (!running) return Promise.reject(NO_WORKER);
  return new Promise((resolve, reject) => {
    number += 1;
    waiting.set(number, { resolve, reject });
    running.postMessage({ ...message, id: number }, transfer);
  });
}
