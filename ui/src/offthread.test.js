import { test } from "node:test";
import assert from "node:assert/strict";

globalThis.window = globalThis;

// A scripted worker: answers each message with `script(message)`, or fails to load when told.
const workers = [];
let script = () => ({});
globalThis.Worker = class {
  constructor(url) {
    this.url = String(url);
    this.listeners = { message: [], error: [] };
    this.posted = [];
    workers.push(this);
  }
  addEventListener(type, handler) {
    this.listeners[type].push(handler);
  }
  postMessage(message, transfer) {
    this.posted.push({ message, transfer });
    setTimeout(async () => {
      const answer = await script(message);
      for (const handler of this.listeners.message) handler({ data: { ...answer, id: message.id } });
    }, 0);
  }
  failToLoad() {
    for (const handler of this.listeners.error) handler({ preventDefault() {} });
  }
  terminate() {
    this.terminated = true;
  }
};

let pageFetches = 0;
globalThis.fetch = async () => {
  pageFetches += 1;
  return {
    ok: true,
    status: 200,
    headers: { get: (name) => ({ "content-type": "application/octet-stream", "x-preview-truncated": "true" })[name.toLowerCase()] ?? null },
    arrayBuffer: async () => Uint8Array.from([7, 7]).buffer,
  };
};

const { invokeCommand } = await import("./bridge.js");
// A JSON reply as the worker hands it over: its bytes.
const jsonAnswer = (text) => ({ buffer: new TextEncoder().encode(text).buffer, json: true });
const ask = () => invokeCommand("preview_file_content", { scanId: "s", fileId: "f", maxBytes: 4 });

test("a preview read by the worker: its answers as the page's own read would give them", async (t) => {
  const blob = new Blob([Uint8Array.from([0xff, 0xd8, 1])]);
  const cases = [
    { name: "bytes", answer: () => ({ buffer: Uint8Array.from([0xff, 0xd8, 1]).buffer, blob, truncated: true }), resolves: { bytes: [0xff, 0xd8, 1], truncated: true, blob } },
    { name: "an error reply", answer: () => jsonAnswer('{"error":"Scan result not found: f"}'), rejects: "Scan result not found: f" },
    { name: "the array form", answer: () => jsonAnswer('{"file_id":"f","bytes":[1,2],"truncated":false}'), resolves: { bytes: [1, 2], truncated: false } },
    { name: "refused by the host", answer: () => ({ status: 401 }), rejects: "The back end refused the request (HTTP 401)" },
    { name: "a body that broke off", answer: () => ({ failed: "network error" }), rejects: "network error" },
    { name: "the host out of the worker's reach: read on the page", answer: () => ({ unreachable: "unsupported scheme" }), resolves: { bytes: [7, 7], truncated: true }, pageFetches: 1 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      script = c.answer;
      pageFetches = 0;
      const call = ask();
      if (c.rejects) {
        await assert.rejects(call, (reason) => reason === c.rejects);
      } else {
        const reply = await call;
        assert.equal(reply.file_id, "f");
        assert.ok(reply.bytes instanceof Uint8Array || Array.isArray(reply.bytes));
        assert.deepEqual(Array.from(reply.bytes), c.resolves.bytes);
        assert.equal(reply.truncated, c.resolves.truncated);
        if (c.resolves.blob) assert.equal(reply.blob, c.resolves.blob);
      }
      assert.equal(pageFetches, c.pageFetches ?? 0);
    });
  }
  assert.equal(workers.length, 1, "one worker serves every request");
  const { message } = workers[0].posted[0];
  assert.equal(message.op, "fetch");
  assert.equal(message.path, "/invoke/preview_file_content");
  assert.match(message.init.headers.Accept, /^application\/octet-stream/);
  assert.equal(message.init.body, '{"scanId":"s","fileId":"f","maxBytes":4}');
});

test("a page of results is read by the worker and parsed on the page, names beyond ASCII intact", async (t) => {
  const listing = () => invokeCommand("list_scan_results_page", { scanId: "s", offset: 800, limit: 800 });
  const cases = [
    { name: "a page", answer: () => jsonAnswer('{"total":1,"results":[{"id":"mft-7","name":"été 文.txt"}]}'), resolves: { total: 1, results: [{ id: "mft-7", name: "été 文.txt" }] } },
    { name: "an error reply", answer: () => jsonAnswer('{"error":"Scan result not found: s"}'), rejects: "Scan result not found: s" },
    { name: "refused by the host", answer: () => ({ status: 403 }), rejects: "The back end refused the request (HTTP 403)" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      script = c.answer;
      const before = workers[0].posted.length;
      const call = listing();
      if (c.rejects) await assert.rejects(call, (reason) => reason === c.rejects);
      else assert.deepEqual(await call, c.resolves);
      const { message } = workers[0].posted[before];
      assert.equal(message.path, "/invoke/list_scan_results_page");
      assert.equal(message.init.headers.Accept, undefined, "a JSON reply is asked for");
      assert.equal(message.init.body, '{"scanId":"s","offset":800,"limit":800}');
    });
  }
});

test("a worker that stops: the waiting request and every later one are read on the page", async () => {
  script = () => new Promise(() => {});
  pageFetches = 0;
  const waiting = ask();
  await new Promise((resolve) => setTimeout(resolve, 5));
  workers[0].failToLoad();
  assert.ok(workers[0].terminated);
  assert.deepEqual(Array.from((await waiting).bytes), [7, 7]);
  assert.deepEqual(Array.from((await ask()).bytes), [7, 7]);
  assert.equal(pageFetches, 2);
  assert.equal(workers.length, 1, "no new worker once one failed");
});
