import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

globalThis.window = globalThis;

const { byteCollector, invokeCommand, shellOperation, listen, connectEvents } = await import("./bridge.js");

let calls;

function replyWith(status, body) {
  globalThis.fetch = async (path, init) => {
    calls.push({ path, init });
    return { ok: status >= 200 && status < 300, status, json: async () => body };
  };
}

beforeEach(() => {
  calls = [];
  delete globalThis.__bcxEvent;
});

test("a command posts its arguments as JSON and resolves with the result", async () => {
  replyWith(200, [{ id: "/dev/sdb1" }]);
  assert.deepEqual(await invokeCommand("list_recovery_volumes"), [{ id: "/dev/sdb1" }]);
  assert.equal(calls[0].path, "/invoke/list_recovery_volumes");
  assert.equal(calls[0].init.method, "POST");
  assert.equal(calls[0].init.headers["Content-Type"], "application/json");
  assert.equal(calls[0].init.body, "{}");

  await invokeCommand("get_scan_progress", { scanId: "scan-1" });
  assert.equal(calls[1].init.body, '{"scanId":"scan-1"}');
});

test("replies that settle the promise", async (t) => {
  const cases = [
    { name: "error reply rejects with its text", status: 200, body: { error: "Scan result not found: scan-1" }, rejects: "Scan result not found: scan-1" },
    { name: "null result", status: 200, body: null, resolves: null },
    { name: "a result that merely has an error field", status: 200, body: { error: "x", path: "/a" }, resolves: { error: "x", path: "/a" } },
    { name: "a non-text error field is a result", status: 200, body: { error: 3 }, resolves: { error: 3 } },
    { name: "refused by the host", status: 401, body: null, rejects: "The back end refused the request (HTTP 401)" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      replyWith(c.status, c.body);
      if ("rejects" in c) {
        await assert.rejects(invokeCommand("x"), (reason) => reason === c.rejects);
      } else {
        assert.deepEqual(await invokeCommand("x"), c.resolves);
      }
    });
  }
});

test("a preview asks for raw bytes and hands them over as a Uint8Array; JSON still works", async () => {
  const body = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0, 255]);
  const headers = (type, truncated) => ({
    get: (name) => ({ "content-type": type, "x-preview-truncated": truncated })[name.toLowerCase()] ?? null,
  });
  const cases = [
    { name: "raw, truncated", type: "application/octet-stream", truncated: "true", expect: { bytes: body, truncated: true } },
    { name: "raw, whole", type: "application/octet-stream", truncated: "false", expect: { bytes: body, truncated: false } },
    { name: "an error stays JSON", type: "application/json", json: { error: "Scan result not found: f" }, rejects: "Scan result not found: f" },
    { name: "the array form", type: "application/json", json: { file_id: "f", bytes: [1, 2], truncated: false }, expect: { bytes: [1, 2], truncated: false } },
  ];
  for (const c of cases) {
    calls = [];
    globalThis.fetch = async (path, init) => {
      calls.push({ path, init });
      return {
        ok: true,
        status: 200,
        headers: headers(c.type, c.truncated),
        json: async () => c.json,
        arrayBuffer: async () => body.slice().buffer,
      };
    };
    const call = invokeCommand("preview_file_content", { scanId: "s", fileId: "f", maxBytes: 6 });
    if (c.rejects) {
      await assert.rejects(call, (reason) => reason === c.rejects, c.name);
    } else {
      const reply = await call;
      assert.equal(reply.file_id, "f", c.name);
      assert.equal(reply.truncated, c.expect.truncated, c.name);
      if (c.expect.bytes instanceof Uint8Array) assert.ok(reply.bytes instanceof Uint8Array, c.name);
      assert.deepEqual(Array.from(reply.bytes), Array.from(c.expect.bytes), c.name);
    }
    assert.match(calls[0].init.headers.Accept, /^application\/octet-stream/, c.name);
  }
  replyWith(200, null);
  await invokeCommand("get_scan_progress", { scanId: "s" });
  assert.equal(calls.at(-1).init.headers.Accept, undefined, "other commands ask for JSON only");
});

test("byteCollector: chunks land in one buffer, grown past the announced length and cut to what came", () => {
  const cases = [
    { name: "as announced", announced: 6, chunks: [[1, 2], [3, 4, 5, 6]] },
    { name: "fewer than announced", announced: 10, chunks: [[1, 2, 3]] },
    { name: "more than announced", announced: 2, chunks: [[1, 2], [3], [4, 5, 6, 7, 8]] },
    { name: "nothing announced", announced: Number.NaN, chunks: [[9], [8, 7]] },
    { name: "no chunks", announced: 4, chunks: [] },
  ];
  for (const c of cases) {
    const collector = byteCollector(c.announced);
    for (const chunk of c.chunks) collector.add(Uint8Array.from(chunk));
    const bytes = collector.bytes();
    assert.ok(bytes instanceof Uint8Array, c.name);
    assert.deepEqual(Array.from(bytes), c.chunks.flat(), c.name);
  }
});

test("a preview body streamed in chunks arrives whole", async () => {
  const parts = [[0xff, 0xd8], [1, 2, 3], [4]];
  globalThis.fetch = async () => ({
    ok: true,
    status: 200,
    headers: { get: (name) => ({ "content-type": "application/octet-stream", "content-length": "6", "x-preview-truncated": "false" })[name.toLowerCase()] ?? null },
    body: new ReadableStream({
      start(controller) {
        for (const part of parts) controller.enqueue(Uint8Array.from(part));
        controller.close();
      },
    }),
  });
  const reply = await invokeCommand("preview_file_content", { scanId: "s", fileId: "f", maxBytes: 6 });
  assert.ok(reply.bytes instanceof Uint8Array);
  assert.deepEqual(Array.from(reply.bytes), parts.flat());
  assert.equal(reply.truncated, false);
});

test("an unreachable host rejects with a text", async () => {
  globalThis.fetch = async () => {
    throw new TypeError("Failed to fetch");
  };
  await assert.rejects(invokeCommand("x"), (reason) => reason === "The back end cannot be reached: Failed to fetch");
});

test("shell operations use their own path and the same error form", async () => {
  replyWith(200, { error: "Command set_size not allowed by ACL" });
  await assert.rejects(shellOperation("set_size", { width: 1 }), (r) => r === "Command set_size not allowed by ACL");
  assert.equal(calls[0].path, "/shell/set_size");
});

test("the event stream says ready on open and hands events to listeners", async () => {
  replyWith(200, null);
  const sources = [];
  globalThis.EventSource = class {
    constructor(url) {
      this.url = url;
      this.handlers = {};
      sources.push(this);
    }
    addEventListener(type, handler) {
      this.handlers[type] = handler;
    }
  };
  const seen = [];
  const stopFirst = listen("disk-devices-changed", () => {
    throw new Error("a failing listener must not stop the others");
  });
  listen("disk-devices-changed", (payload) => seen.push(payload));

  const originalError = console.error;
  console.error = () => {};
  try {
    connectEvents();
    assert.equal(sources[0].url, "/events");
    assert.equal(typeof window.__bcxEvent, "function");

    sources[0].handlers.open();
    assert.equal(calls[0].path, "/shell/ready");

    sources[0].handlers.message({ data: '{"name":"disk-devices-changed","payload":null}' });
    sources[0].handlers.message({ data: "not json" });
    stopFirst();
    sources[0].handlers.message({ data: '{"name":"disk-devices-changed","payload":{"n":2}}' });
    sources[0].handlers.message({ data: '{"name":"other","payload":1}' });
  } finally {
    console.error = originalError;
  }
  assert.deepEqual(seen, [null, { n: 2 }]);
});

// Ending the program must not leave a request for the ending host to cut off: the browser logs a
// cut-off request as an error, an abandoned one it does not. A module instance of its own, since
// the end is for good.
test("ending the program abandons the requests in flight, sends the ending operation, then asks nothing", async () => {
  const bridge = await import("./bridge.js?ending");
  const sent = [];
  const abortError = () => new DOMException("The operation was aborted.", "AbortError");
  // Like the browser's fetch: an abandoned request rejects, before its answer or while its body arrives.
  globalThis.fetch = (path, init) => {
    sent.push({ path, init });
    if (path === "/shell/close") return Promise.resolve({ ok: true, status: 200, json: async () => null });
    const { signal } = init;
    return new Promise((resolve, reject) => {
      signal?.addEventListener("abort", () => reject(abortError()));
      if (!path.endsWith("/preview_file_content")) return;
      resolve({
        ok: true,
        status: 200,
        headers: { get: (name) => ({ "content-type": "application/octet-stream", "content-length": "4" })[name.toLowerCase()] ?? null },
        body: new ReadableStream({
          start(controller) {
            controller.enqueue(Uint8Array.from([1, 2]));
            signal?.addEventListener("abort", () => controller.error(abortError()));
          },
        }),
      });
    });
  };
  const closedStreams = [];
  globalThis.EventSource = class {
    addEventListener() {}
    close() {
      closedStreams.push(this);
    }
  };
  bridge.connectEvents();

  const pending = [
    { name: "a command awaiting its answer", call: bridge.invokeCommand("list_local_drive_letters") },
    { name: "a preview whose body is arriving", call: bridge.invokeCommand("preview_file_content", { fileId: "f" }) },
    { name: "a shell operation", call: bridge.shellOperation("ready") },
  ];
  for (const p of pending) {
    p.settled = false;
    p.call.then(
      () => (p.settled = true),
      () => (p.settled = true),
    );
  }
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.equal(sent.length, pending.length);

  assert.equal(await bridge.endTalkingToHost("close"), null);
  const late = bridge.invokeCommand("list_local_drive_letters");
  let lateSettled = false;
  late.then(
    () => (lateSettled = true),
    () => (lateSettled = true),
  );
  await new Promise((resolve) => setTimeout(resolve, 10));

  for (const [i, p] of pending.entries()) {
    assert.equal(sent[i].init.signal?.aborted, true, `${p.name}: abandoned`);
    assert.equal(p.settled, false, `${p.name}: no failure reaches its reader`);
  }
  const close = sent.at(-1);
  assert.equal(close.path, "/shell/close");
  assert.notEqual(close.init.signal?.aborted, true, "the ending operation itself is answered");
  assert.equal(sent.length, pending.length + 1, "nothing is asked after the end");
  assert.equal(lateSettled, false);
  assert.equal(closedStreams.length, 1, "the event stream is stopped");
});
