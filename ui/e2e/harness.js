// Browser tests of the page: files ui/e2e/*.e2e.js, run by node --test (one CTest test each, in
// the release build only), driving Debian's Chromium with playwright-core.
//
//   pageTest("name", { mode: "SL" | "STUB" | "REAL", stub, clock, colorScheme, fixtures }, async ({ page, stub, host }) => {...})
//
// SL   the page from a plain static server of ui/: shell-less mode on its sample back end.
// STUB the real host's page (inShell), with /invoke/* answered by `stub` (see installStub) and every
//      /shell/* operation recorded and answered null (only "ready" reaches the host). The host's
//      "disk-devices-changed" events are dropped: a test sends that event itself.
// REAL the real host as the user runs it: `brindlecrest --serve --port 0` with HOME and XDG_* in a
//      temporary folder; `fixtures` (paths below tests/fixtures/, gzip copies) are inflated there
//      and their paths handed to the test as `fixtures`.
// `clock` installs page.clock before the page loads (true, or its options); time keeps flowing
// until the test calls page.clock.pauseAt. Any console error or
// page error fails the test. Screenshots are written only when asked for: into REVIEW_DIR
// (BCX_PAGE_REVIEW_DIR), when it is set; a screenshot saved anywhere else fails the test.
// BCX_PROGRAM names the program (default: build/release/program/brindlecrest),
// BCX_CHROMIUM the browser (default: /usr/bin/chromium).
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createReadStream, createWriteStream } from "node:fs";
import { mkdtemp, readFile, rm, mkdir, stat } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { pipeline } from "node:stream/promises";
import zlib from "node:zlib";

import { chromium } from "playwright-core";

export const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const REPO_DIR = path.resolve(UI_DIR, "..");
const PROGRAM = process.env.BCX_PROGRAM ?? path.join(REPO_DIR, "build/release/program/brindlecrest");
const CHROMIUM = process.env.BCX_CHROMIUM ?? "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--no-first-run",
  "--disable-sync",
];
// The host's policy, so shell-less runs refuse what the host refuses (inline styles, above all).
const PAGE_POLICY =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
export const VIEWPORT = { width: 1030, height: 680 };
export const REVIEW_DIR = process.env.BCX_PAGE_REVIEW_DIR || null;

// A saved screenshot lands in REVIEW_DIR or nowhere: a run nobody asked pictures of leaves no files.
function keepShotsInReview(page) {
  const shoot = page.screenshot.bind(page);
  page.screenshot = (options = {}) => {
    const inReview = REVIEW_DIR && path.resolve(String(options.path)).startsWith(path.resolve(REVIEW_DIR) + path.sep);
    if (options.path !== undefined && !inReview) throw new Error(`a screenshot saved outside BCX_PAGE_REVIEW_DIR: ${options.path}`);
    return shoot(options);
  };
}

let browserPromise = null;
let staticServerPromise = null;

function browser() {
  browserPromise ??= chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  return browserPromise;
}

after(async () => {
  if (browserPromise) await (await browserPromise).close();
  if (staticServerPromise) (await staticServerPromise).close();
});

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// Serves the page files of ui/ as they are, and nothing else.
function staticServer() {
  staticServerPromise ??= new Promise((resolve, reject) => {
    const server = http.createServer(async (req, res) => {
      const url = new URL(req.url, "http://127.0.0.1");
      const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname).replace(/^\/+/, "");
      const file = path.resolve(UI_DIR, rel);
      const servable = rel === "index.html" || rel === "style.css" || rel.startsWith("src/");
      if (url.pathname === "/favicon.ico") {
        res.writeHead(204).end();
        return;
      }
      if (!servable || !file.startsWith(UI_DIR + path.sep)) {
        res.writeHead(404).end();
        return;
      }
      try {
        const body = await readFile(file);
        res.writeHead(200, {
          "Content-Type": CONTENT_TYPES[path.extname(file)] ?? "application/octet-stream",
          "Content-Security-Policy": PAGE_POLICY,
          "Cache-Control": "no-store",
        });
        res.end(body);
      } catch {
        res.writeHead(404).end();
      }
    });
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
  return staticServerPromise;
}

// Inflates tests/fixtures/<rel>.gz (or <rel> when it already names the .gz) into `dir`.
export async function inflateFixture(rel, dir) {
  const source = path.join(REPO_DIR, "tests/fixtures", rel.endsWith(".gz") ? rel : `${rel}.gz`);
  const target = path.join(dir, path.basename(source, ".gz"));
  await pipeline(createReadStream(source), zlib.createGunzip(), createWriteStream(target));
  return target;
}

// The real program on a free port, its user folders in `home`. Resolves once it printed its address.
export async function startHost(home) {
  await stat(PROGRAM).catch(() => {
    throw new Error(`no program at ${PROGRAM}: build it, or set BCX_PROGRAM`);
  });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_STATE_HOME: path.join(home, "state"),
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(PROGRAM, ["--serve", "--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const url = await Promise.race([
    new Promise((resolve) => readline.createInterface({ input: child.stdout }).once("line", resolve)),
    exited.then(({ code, signal }) => {
      throw new Error(`the program ended before serving (code ${code}, signal ${signal}): ${stderr}`);
    }),
  ]);
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/);
  return {
    url,
    origin: new URL(url).origin,
    pid: child.pid,
    stderr: () => stderr,
    // Resolves with {code, signal} once the program has ended, by itself or by stop().
    exited,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      return exited;
    },
  };
}

function errorReply(text) {
  return { error: text };
}

// Answers the page's commands from `script`: name -> reply value, or {reply, delay}, or
// {error, delay}, or {raw, truncated, delay} (bytes as the body), or a function (args, n) returning one of those (n counts that name's calls from 0).
// A name the script lacks answers as the back end does for an unknown command. `delay` (ms, real
// time) lets replies overtake each other. Calls are recorded in order in `calls` and `shellCalls`.
export async function installStub(page, script = {}, shellScript = {}) {
  const stub = { calls: [], shellCalls: [] };
  const counts = new Map();
  // The host's own disk events come from this machine, where other tests attach and detach loop
  // disks: they would refresh lists the test counts. A test sends the event itself when it wants one.
  await page.addInitScript(() => {
    const HostEvents = window.EventSource;
    window.EventSource = class extends HostEvents {
      addEventListener(type, listener, options) {
        if (type !== "message") return super.addEventListener(type, listener, options);
        const kept = (message) => {
          let name = null;
          try {
            name = JSON.parse(message.data)?.name;
          } catch {
            // Not an event the host framed: the page's own listener judges it.
          }
          if (name !== "disk-devices-changed") listener.call(this, message);
        };
        return super.addEventListener(type, kept, options);
      }
    };
  });
  await page.route("**/invoke/*", async (route) => {
    const request = route.request();
    const name = decodeURIComponent(new URL(request.url()).pathname.slice("/invoke/".length));
    const args = JSON.parse(request.postData() || "{}");
    const n = counts.get(name) ?? 0;
    counts.set(name, n + 1);
    stub.calls.push({ name, args });
    let answer = Object.hasOwn(script, name) ? script[name] : { error: `Command ${name} not found` };
    if (typeof answer === "function") answer = await answer(args, n);
    const shaped =
      answer !== null && typeof answer === "object" && ("reply" in answer || "error" in answer || "delay" in answer || "raw" in answer);
    const delay = shaped ? answer.delay ?? 0 : 0;
    if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
    // {raw: bytes, truncated}: a preview answered as the hosts answer one asked for as bytes.
    if (shaped && "raw" in answer) {
      await route.fulfill({
        status: 200,
        contentType: "application/octet-stream",
        headers: { "X-Preview-Truncated": answer.truncated ? "true" : "false" },
        body: Buffer.from(answer.raw),
      });
      return;
    }
    const body = shaped && "error" in answer ? errorReply(answer.error) : shaped ? answer.reply ?? null : answer;
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body ?? null) });
  });
  await page.route("**/shell/*", async (route) => {
    const request = route.request();
    const op = decodeURIComponent(new URL(request.url()).pathname.slice("/shell/".length));
    stub.shellCalls.push({ op, args: JSON.parse(request.postData() || "{}") });
    if (op === "ready") {
      await route.continue();
      return;
    }
    const answer = Object.hasOwn(shellScript, op) ? shellScript[op] : null;
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
  });
  return stub;
}

// Runs `body` against a fresh page in the chosen mode; fails on any console or page error.
export function pageTest(name, options, body) {
  const { mode = "SL", stub: script, shell, clock, colorScheme = "dark", fixtures = [], viewport = VIEWPORT } = options;
  return test(name, async () => {
    const context = await (await browser()).newContext({ viewport, colorScheme });
    const page = await context.newPage();
    keepShotsInReview(page);
    const errors = [];
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(`console error: ${message.text()}`);
    });
    page.on("pageerror", (error) => errors.push(`page error: ${error.message}`));
    let home = null;
    let host = null;
    try {
      const ctx = { page, context, errors, stub: null, host: null, fixtures: [] };
      if (clock) await page.clock.install(clock === true ? {} : clock);
      if (mode === "SL") {
        const server = await staticServer();
        ctx.origin = `http://127.0.0.1:${server.address().port}`;
        await page.goto(`${ctx.origin}/`);
      } else if (mode === "STUB" || mode === "REAL") {
        home = await mkdtemp(path.join(os.tmpdir(), "bcx-page-"));
        for (const rel of fixtures) {
          await mkdir(path.join(home, "fixtures"), { recursive: true });
          ctx.fixtures.push(await inflateFixture(rel, path.join(home, "fixtures")));
        }
        host = await startHost(home);
        ctx.host = host;
        ctx.origin = host.origin;
        if (mode === "STUB") ctx.stub = await installStub(page, script, shell);
        await page.goto(host.url);
      } else {
        throw new Error(`unknown mode ${mode}`);
      }
      try {
        await body(ctx);
      } catch (error) {
        if (errors.length) error.message += `\n${errors.join("\n")}`;
        throw error;
      }
      assert.deepEqual(errors, [], "the page logged errors");
    } finally {
      await context.close();
      if (host) await host.stop();
      if (home) await rm(home, { recursive: true, force: true });
    }
  });
}

// The frame is in place and the deferred start-up has bound the handlers (it ends by showing the
// home view), and the areas loaded after the first paint are in, with what waited for them done.
export async function frameReady(page) {
  await page.waitForFunction(() => document.body.classList.contains("home-view"));
  await page.evaluate(() => import("/src/events.js").then((events) => events.areasLoaded()));
}

// What the status line says once the drive list is drawn: the first list's count, or, when a disk
// came or went meanwhile (other tests here attach and detach loop disks at any time), the
// refreshed list's notice. Either is written only after the first list is drawn.
const DRIVE_LIST_NOTICES = [/^Detected \d+ volume\(s\)/, /^Disk devices changed; disk list refreshed$/, /^The selected disk was removed; disk list refreshed$/];

// The frame is ready and the first drive list is drawn, so nothing it writes later replaces what
// the test does next.
export async function driveListDrawn(page) {
  await frameReady(page);
  await until(
    "the first drive list",
    async () => {
      const status = await page.textContent("#status");
      return DRIVE_LIST_NOTICES.some((notice) => notice.test(status)) ? status : null;
    },
    30000,
  );
}

// With BCX_PAGE_REVIEW_DIR, shoots the page as it is in the light and the dark theme, at the
// smallest window and a wide one, as `name`-<theme>-<width>.png; then puts the dark theme and the
// usual size back. Without it, does nothing.
export async function reviewShots(page, name) {
  if (!REVIEW_DIR) return;
  for (const colorScheme of ["light", "dark"]) {
    for (const size of [{ width: 900, height: 620 }, { width: 1440, height: 900 }]) {
      await page.emulateMedia({ colorScheme });
      await page.setViewportSize(size);
      await page.waitForTimeout(400);
      await page.screenshot({ path: path.join(REVIEW_DIR, `${name}-${colorScheme}-${size.width}.png`), animations: "disabled" });
    }
  }
  await page.emulateMedia({ colorScheme: "dark" });
  await page.setViewportSize(VIEWPORT);
}

// Resolves after the page has drawn two more frames: what a scroll or a redraw set off has landed.
export function nextFrames(page) {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// Right-clicks `selector` once it is in view: a scroll's own event, a frame after the press, would
// close the menu the click opened.
export async function rightClickInView(page, selector) {
  await page.$eval(selector, (element) => element.scrollIntoView({ block: "nearest" }));
  await nextFrames(page);
  await page.click(selector, { button: "right" });
}

// Right-clicks `selector` and clicks `label` in the menu it opens; `check` (optional) looks at the
// open menu first. Other tests here attach and mount disks: the refreshed drive list may scroll
// the pane, and a scroll closes an open menu, so the menu is opened again, as a person would.
export async function chooseFromMenu(page, selector, label, check = async () => {}) {
  await until(`"${label}" from the menu of ${selector}`, async () => {
    await rightClickInView(page, selector);
    await check();
    await page.click(`#context-menu.visible button >> text=${label}`, { timeout: 2000 });
    return true;
  }, 60000);
}

// Calls the page's own invokeCommand; resolves to {ok, value} or {ok: false, error} (the rejection
// as text, or an Error's message).
export async function invokeInPage(page, command, args) {
  return page.evaluate(
    async ([name, values]) => {
      const { invokeCommand } = await import("/src/backend.js");
      try {
        return { ok: true, value: await invokeCommand(name, values) };
      } catch (error) {
        return { ok: false, error: typeof error === "string" ? error : error?.message, type: typeof error };
      }
    },
    [command, args],
  );
}

// A point of the element's own background (no child over it), or null when children cover it all.
export async function bareSpot(page, selector) {
  return page.$eval(selector, (element) => {
    const box = element.getBoundingClientRect();
    for (let y = box.top + 1; y < box.bottom - 1; y += 3) {
      for (let x = box.left + 1; x < box.right - 1; x += 3) {
        if (document.elementFromPoint(x, y) === element) return { x, y };
      }
    }
    return null;
  });
}

// Stops the page's clock a little ahead of its own time. On a loaded machine the page's time can
// pass the chosen moment before the call arrives; then it is tried again from the new time, so the
// jump stays short and fires no timer the test counts.
export async function pause(page) {
  for (let attempt = 0; ; attempt++) {
    const pageNow = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(pageNow + 200);
      return;
    } catch (error) {
      if (attempt >= 20 || !String(error).includes("past")) throw error;
    }
  }
}

// A reply held until the test has seen what the page shows while it waits: a timed delay can run
// out on a busy machine before the test looks.
export function gate() {
  const held = { isOpen: false };
  held.opened = new Promise((resolve) => {
    held.open = () => {
      held.isOpen = true;
      resolve();
    };
  });
  return held;
}

// Polls `probe` every 25 ms until it gives a truthy value, and returns that value; fails after
// `timeoutMs` naming `what` and the last value seen. A probe that throws (its element is not drawn
// yet) counts as not yet. The default is generous: CI runs many page tests at once on two cores,
// where a reply can take seconds.
export async function until(what, probe, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    let threw = false;
    try {
      last = await probe();
    } catch (error) {
      threw = true;
      last = `threw: ${String(error?.message ?? error).split("\n")[0]}`;
    }
    if (last && !threw) return last;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

// Scrolls the result table from the top, a drawn window at a time, as a reader does, and gives the
// rows met in order (by `aria-rowindex`). With `fileId`, it stops once that file's row is drawn and
// brings it to the middle of the view (clear of the head); without, it puts the scroll position back.
function walkResultTable(page, fileId = null) {
  return page.evaluate(async (id) => {
    const table = document.getElementById("results-table");
    const wrap = table.closest(".table-wrap");
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const count = Number(table.getAttribute("aria-rowcount")) - 1;
    const drawn = () => [...document.querySelectorAll("#results-body tr[aria-rowindex]")];
    const target = () => (id === null ? null : drawn().find((row) => row.dataset.fileId === id));
    // The last row of the drawn run that holds the view: a row kept for the focus may lie beyond it.
    const lastOfWindow = () => {
      const rows = drawn();
      const top = wrap.getBoundingClientRect().top;
      let at = Math.max(0, rows.findIndex((row) => row.getBoundingClientRect().bottom > top));
      while (at + 1 < rows.length && Number(rows[at + 1].getAttribute("aria-rowindex")) === Number(rows[at].getAttribute("aria-rowindex")) + 1) at += 1;
      return rows[at];
    };
    const entryOf = (row) => {
      if (row.dataset.fileId !== undefined) {
        const box = row.querySelector("input");
        return {
          kind: "file",
          key: row.dataset.fileId,
          name: row.querySelector(".file-name")?.textContent,
          tickable: !!box && !box.disabled,
          ticked: !!box && box.checked,
        };
      }
      if (row.dataset.directoryPath !== undefined) return { kind: "folder", key: row.dataset.directoryPath };
      if (row.classList.contains("group-row")) return { kind: "group", key: row.querySelector(".group-title")?.textContent ?? "" };
      return { kind: "other", key: row.textContent };
    };
    const rows = new Map();
    const collect = () => {
      for (const row of drawn()) rows.set(Number(row.getAttribute("aria-rowindex")), entryOf(row));
    };
    const done = () => (id === null ? rows.size >= count : Boolean(target()));
    const place = wrap.scrollTop;
    if (!target()) {
      wrap.scrollTop = 0;
      await frame();
      collect();
      // Each step puts the last row of the window near the top of the view: the next window starts above it.
      for (let guard = 0; !done() && guard < 10000; guard += 1) {
        const before = wrap.scrollTop;
        const last = lastOfWindow();
        const ahead = last ? last.getBoundingClientRect().top - wrap.getBoundingClientRect().top - 60 : 0;
        wrap.scrollTop = before + Math.max(40, ahead);
        await frame();
        collect();
        if (wrap.scrollTop === before) break;
      }
    }
    if (id === null) wrap.scrollTop = place;
    else target()?.scrollIntoView({ block: "center" });
    await frame();
    return { found: Boolean(target()), rows: [...rows.entries()].sort((a, b) => a[0] - b[0]).map((entry) => entry[1]) };
  }, fileId === null ? null : String(fileId));
}

// Every row of the result table, in order, as a reader scrolling through it meets them: the table
// draws only the rows near the view. Each is { kind, key }: a file row ("file") gives its id (and
// `name`, `tickable`: its box is enabled, and `ticked`: its box is drawn ticked), a folder row
// ("folder") its path, a group row ("group") its title, any other ("other") its text.
// The scroll position is put back after.
export async function tableRowEntries(page) {
  return (await walkResultTable(page)).rows;
}

export async function tableRows(page) {
  return (await tableRowEntries(page)).map((entry) => entry.key);
}

export async function tableFileIds(page) {
  return (await tableRowEntries(page)).filter((entry) => entry.kind === "file").map((entry) => entry.key);
}

// Scrolls the result table as a reader looking for a row does until the file row `fileId` is drawn,
// then brings it to the middle of the view. Returns the row's selector; fails when no row of the
// table has that id.
export async function scrollToFileRow(page, fileId) {
  const { found } = await walkResultTable(page, fileId);
  assert.ok(found, `a row of the table has file id ${fileId}`);
  return `#results-body tr[data-file-id="${fileId}"]`;
}
