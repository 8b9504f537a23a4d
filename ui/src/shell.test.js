import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

// A host's page: /host.js has run before the modules.
globalThis.window = globalThis;
globalThis.__bcxHost = { kind: "http", nativeDialogs: false, serviceApiBase: "" };

const { openDialog, saveDialog, setPagePrompt, windowOperation } = await import("./shell.js");
const { inShell, SERVICE_API_BASE } = await import("./state.js");

let calls;
let replies;

beforeEach(() => {
  calls = [];
  replies = [];
  setPagePrompt(null);
  globalThis.fetch = async (path, init) => {
    calls.push({ path, body: JSON.parse(init.body) });
    const reply = replies.shift();
    if (reply instanceof Error) throw reply;
    return { ok: true, status: 200, json: async () => reply };
  };
});

test("the host script decides shell mode", () => {
  assert.equal(inShell, true);
  assert.equal(SERVICE_API_BASE, "");
});

test("path dialogs send their options and resolve to a path or null", async () => {
  const options = { title: "Choose", directory: true, filters: [{ name: "Images", extensions: ["img"] }], defaultName: "a.json" };
  const cases = [
    ["a chosen path", "/home/u/out", "/home/u/out"],
    ["cancelled", null, null],
    ["an empty answer", "", null],
  ];
  for (const [name, reply, expected] of cases) {
    replies.push(reply);
    assert.equal(await openDialog(options), expected, name);
  }
  assert.deepEqual(calls[0], { path: "/shell/open_dialog", body: options });
  replies.push("/tmp/report.json");
  assert.equal(await saveDialog({ title: "Save" }), "/tmp/report.json");
  assert.equal(calls.at(-1).path, "/shell/save_dialog");
});

test("a page prompt answer goes to the prompt the page draws", async () => {
  const prompt = { kind: "save", options: { title: "Save report", defaultName: "r.json" } };
  replies.push({ page_prompt: prompt });
  assert.equal(await saveDialog({ title: "Save report" }), null, "no prompt yet: no path");
  const seen = [];
  setPagePrompt(async (p) => {
    seen.push(p);
    return "/home/u/r.json";
  });
  replies.push({ page_prompt: prompt });
  assert.equal(await saveDialog({ title: "Save report" }), "/home/u/r.json");
  assert.deepEqual(seen, [prompt]);
});

test("window operations are fired and forgotten", async () => {
  replies.push({ error: "Command minimize not allowed by ACL" }, new TypeError("Failed to fetch"));
  assert.equal(windowOperation("minimize"), undefined);
  assert.equal(windowOperation("start_dragging"), undefined);
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.deepEqual(calls.map((c) => c.path), ["/shell/minimize", "/shell/start_dragging"]);
});
