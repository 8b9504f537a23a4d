import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

// Icons draw empty here: the sprite's own tests cover them.
globalThis.document ??= {
  getElementById: () => null,
  createElement: () => ({ innerHTML: "", getElementsByTagName: () => [] }),
};
import { setTimeout as sleep } from "node:timers/promises";

import { defaultFileIconForFile, fileIconHooks, fileIconHtml } from "./fileicons.js";
import { pageRecords as R, state } from "./state.js";

let asked;
let renders;
let answers;

beforeEach(() => {
  R.defaultFileIconCache.clear();
  R.defaultFileIconQueue.length = 0;
  R.queuedDefaultFileIcons.clear();
  R.defaultFileIconQueueActive = false;
  asked = [];
  renders = 0;
  answers = {};
  state.activePage = "results";
  fileIconHooks.invoke = async (command, args) => {
    asked.push([command, args.extension]);
    await sleep(5);
    const answer = answers[args.extension];
    if (answer instanceof Error) throw answer;
    return answer ?? null;
  };
  fileIconHooks.render = () => {
    renders += 1;
  };
});

async function settled() {
  while (R.defaultFileIconQueueActive || R.defaultFileIconRenderTimer !== null) await sleep(10);
}

const pdf = (i) => ({ id: `mft-${i}`, name: `f${i}.pdf`, extension: "pdf", content_kind: null, quality: "Excellent", size: 1 });

test("twenty rows of one extension ask once; answers arriving together redraw once", async () => {
  answers[".pdf"] = "data:image/png;base64,AAAA";
  answers[".doc"] = "data:image/png;base64,BBBB";
  for (let i = 0; i < 20; i += 1) assert.equal(defaultFileIconForFile(pdf(i)), null);
  defaultFileIconForFile({ ...pdf(99), name: "x.doc", extension: "doc" });
  await settled();
  assert.deepEqual(asked, [["get_default_file_icon", ".pdf"], ["get_default_file_icon", ".doc"]]);
  assert.equal(renders, 1);
  assert.equal(defaultFileIconForFile(pdf(1)), "data:image/png;base64,AAAA");
  assert.match(fileIconHtml(pdf(1)), /^<img class="app-file-icon" src="data:image\/png;base64,AAAA" alt="" aria-hidden="true">$/);
  assert.equal(asked.length, 2, "a cached key is not asked again");
});

test("null, a non-image answer and a failure are cached as no icon and never asked again", async () => {
  answers[".aaa"] = null;
  answers[".bbb"] = "https://example.invalid/x.png";
  answers[".ccc"] = new Error("boom");
  answers[".ddd"] = 'data:image/png;base64,"><script>';
  for (const ext of ["aaa", "bbb", "ccc", "ddd"]) defaultFileIconForFile({ ...pdf(1), name: `x.${ext}`, extension: ext });
  await settled();
  for (const ext of ["aaa", "bbb", "ccc", "ddd"]) defaultFileIconForFile({ ...pdf(1), name: `x.${ext}`, extension: ext });
  await settled();
  assert.deepEqual(asked.map(([, key]) => key), [".aaa", ".bbb", ".ccc", ".ddd"]);
  assert.deepEqual([...R.defaultFileIconCache], [[".aaa", null], [".bbb", null], [".ccc", null], [".ddd", 'data:image/png;base64,"><script>']]);
  const html = fileIconHtml({ ...pdf(1), name: "x.ddd", extension: "ddd" });
  assert.ok(!html.includes('"><script>'), "the address is escaped");
  assert.ok(fileIconHtml({ ...pdf(1), name: "x.aaa", extension: "aaa" }).startsWith("<svg"), "no icon: the sprite");
});

test("answers with no icon draw nothing again: the rows already show the sprite", async () => {
  answers[".ccc"] = new Error("boom");
  for (const ext of ["aaa", "bbb", "ccc"]) {
    defaultFileIconForFile({ ...pdf(1), name: `x.${ext}`, extension: ext });
    await settled();
  }
  assert.equal(asked.length, 3);
  assert.equal(renders, 0);
  answers[".ddd"] = "data:image/png;base64,DDDD";
  defaultFileIconForFile({ ...pdf(1), name: "x.ddd", extension: "ddd" });
  await settled();
  assert.equal(renders, 1);
});

test("one request at a time, in the order rows needed them; no key, no request; no redraw off the results page", async () => {
  let outstanding = 0;
  let most = 0;
  fileIconHooks.invoke = async (command, args) => {
    outstanding += 1;
    most = Math.max(most, outstanding);
    asked.push([command, args.extension]);
    await sleep(3);
    outstanding -= 1;
    return null;
  };
  state.activePage = "recovered";
  const names = ["a.zip", "README", ".profile", "b.png", "c.zip", "d.tar-gz", "e.mp3", "dir"];
  for (const name of names) defaultFileIconForFile({ ...pdf(1), name, extension: null });
  fileIconHtml({ id: "fat-dir-1", name: "dir.x", extension: null, content_kind: null, quality: "Unsupported", size: 0 });
  await settled();
  assert.deepEqual(asked.map(([, key]) => key), [".zip", ".png", ".mp3"]);
  assert.equal(most, 1);
  assert.equal(renders, 0);
});
