// The frame in shell-less mode: every element, its words as written, the start-up view and the theme.
import assert from "node:assert/strict";

import { frameReady, pageTest } from "./harness.js";

const FRAME_IDS = [
  "win-min", "win-max", "win-close",
  "rail-home", "rail-recovered", "open-sessions", "open-physical-disk", "open-image",
  "help-button", "help-menu", "help-guide", "help-terms", "help-privacy", "help-about",
  "flow-stepper", "back-to-home", "rescan-current", "deep-scan",
  "drive-home", "type-filter", "refresh-volumes", "drive-grid", "scan-summary", "trim-warning", "start-scan",
  "scan-view", "scan-motes", "scan-ticks", "ring-prog", "scan-pct", "scan-phase", "scan-path",
  "scan-elapsed", "scan-found", "stop-scan", "scan-steps", "live-count", "live-list",
  "scan-strip", "strip-ring", "strip-pct-num", "strip-phase", "strip-path", "strip-found", "strip-elapsed", "stop-scan-inline",
  "results-tab", "recovered-tab", "group-by-type", "group-by-directory", "query", "quality-filter", "source-filter",
  "sort-by", "sort-dir", "export-report", "result-count", "result-pager", "result-prev-page", "result-page-range",
  "result-next-page", "category-nav", "result-splitter", "results-table", "results-head", "results-body",
  "toggle-details", "details-toggle-icon", "details-rail", "details", "selected-count", "recovery-log", "recover",
  "status", "context-menu",
  "about-modal", "about-title", "about-close", "about-open-site", "about-open-help", "about-support",
  "about-open-terms", "about-open-privacy",
  "disk-modal", "disk-title", "disk-desc", "disk-refresh", "disk-close", "disk-content",
  "session-modal", "session-title", "session-clear-all", "session-close", "session-content",
];

// [selector, property, expected]: the words of the frame, copied from its description.
const TEXTS = [
  [".tb-app > span:nth-child(2)", "text", "Brindlecrest"],
  [".tb-ver", "text", "V0.1.12 · Multi-file-system deleted file recovery"],
  ["#win-min", "title", "Minimize"],
  ["#win-min", "aria-label", "Minimize"],
  ["#win-max", "title", "Maximize"],
  ["#win-max", "aria-label", "Maximize"],
  ["#win-close", "title", "Close"],
  ["#win-close", "aria-label", "Close"],
  ["#rail-home", "text", "Start Recovery"],
  ["#rail-recovered", "text", "Recovered Files"],
  ["#open-sessions", "text", "Scan History"],
  ["#open-physical-disk", "text", "Physical Disk"],
  ["#open-image", "text", "Disk Image"],
  ["#help-button", "text", "Help Center"],
  ["#help-button", "aria-haspopup", "menu"],
  ["#help-button", "aria-expanded", "false"],
  ["#help-menu", "role", "menu"],
  ["#help-menu", "aria-hidden", "true"],
  ["#help-guide", "text", "User Guide"],
  ["#help-terms", "text", "Terms of Service"],
  ["#help-privacy", "text", "Privacy Policy"],
  ["#help-about", "text", "About"],
  [".rail-foot .safety", "text", "Fully read-only — nothing is written to the source disk"],
  ["#flow-stepper", "aria-label", "Recovery flow"],
  ['.step[data-step="1"]', "text", "1Select Location"],
  ['.step[data-step="2"]', "text", "2Scan Files"],
  ['.step[data-step="3"]', "text", "3Preview & Recover"],
  ["#back-to-home", "text", "Back to Disk List"],
  ["#rescan-current", "text", "Rescan"],
  ["#rescan-current", "title", "Rescan the current volume (quick)"],
  ["#deep-scan", "text", "Full Scan"],
  ["#deep-scan", "title", "More thorough, takes longer"],
  [".hero h1", "text", "Deleted something? Stop saving new files there."],
  [
    ".hero p",
    "text",
    "Select the partition or device the files were lost from. A quick scan usually finishes in 1–3 minutes, and you can browse results as they come in.",
  ],
  [".home-pane > :nth-child(2) h3", "text", "What kind of files do you want to recover?"],
  [".home-pane > :nth-child(2) .hint", "text", "Multiple selection, all by default"],
  [".home-pane > :nth-child(4) h3", "text", "Where to look"],
  [".home-pane > :nth-child(4) .hint", "text", "Single selection"],
  ["#refresh-volumes", "text", "Refresh Devices"],
  ["#trim-warning", "text", "TRIM is enabled on this SSD; deleted data has likely been zeroed, so the recovery success rate is low."],
  ["#trim-warning", "title", "TRIM is enabled on this SSD; deleted data has likely been zeroed, so the recovery success rate is low."],
  ["#start-scan .scan-button-label", "text", "Start Scan"],
  ["#scan-pct", "text", "0"],
  [".ringcore .pct", "text", "0%"],
  ["#scan-phase", "text", "Scanning"],
  ["#scan-path", "text", ""],
  ["#scan-elapsed", "text", "00:00"],
  ["#scan-found", "text", "0"],
  [".times", "text", "00:00Elapsed0Files Found"],
  ["#stop-scan", "text", "Stop and View What's Found"],
  [".livehead", "text", "Just Found"],
  [".tipbar b", "text", "Don't write new files to this partition while scanning."],
  [
    ".tipbar",
    "text",
    "Don't write new files to this partition while scanning. New data can overwrite content that hasn't been recovered yet — save recovered files to a different disk too.",
  ],
  [".mini-pct", "text", "0%"],
  ["#strip-phase", "text", "Scanning"],
  [".strip-stats", "text", "0Found00:00Elapsed"],
  ["#stop-scan-inline", "text", "Stop Scan"],
  [".seg[role=tablist]", "aria-label", "Result views"],
  ["#results-tab", "text", "Scan Results"],
  ["#results-tab", "aria-selected", "true"],
  ["#recovered-tab", "text", "Recovered Files"],
  ["#recovered-tab", "aria-selected", "false"],
  [".seg[role=group]", "aria-label", "Result grouping"],
  ["#group-by-type", "text", "By Type"],
  ["#group-by-directory", "text", "By Directory"],
  ["#query", "placeholder", "Filter by name, path, or extension"],
  ["label:has(#quality-filter)", "title", "Filter by quality"],
  ["label:has(#source-filter)", "title", "Filter by source"],
  ["label:has(#sort-by)", "title", "Sort by"],
  ["#source-filter option", "text", "All sources"],
  ["#source-filter option", "value", "All"],
  // Start-up brings the sort direction's words in line with the descending sort.
  ["#sort-dir", "title", "Currently descending; click to sort ascending"],
  ["#sort-dir", "aria-label", "Descending"],
  ["#export-report", "title", "Export scan report"],
  ["#export-report", "aria-label", "Export scan report"],
  ["#result-count", "text", "0 deleted candidates"],
  ["#result-pager", "aria-label", "Result pagination"],
  ["#result-prev-page", "title", "Previous page"],
  ["#result-prev-page", "aria-label", "Previous page"],
  ["#result-page-range", "text", "0-0"],
  ["#result-next-page", "title", "Next page"],
  ["#result-next-page", "aria-label", "Next page"],
  ["#category-nav", "aria-label", "File categories"],
  ["#result-splitter", "role", "separator"],
  ["#result-splitter", "aria-orientation", "vertical"],
  ["#result-splitter", "aria-label", "Resize directory pane"],
  ["#results-head", "text", "NamePathSizeCreatedModifiedQualitySource"],
  ["#results-body", "text", ""],
  [".details-header h2", "text", "File Details and Preview"],
  // The pane starts folded: no result is active.
  ["#toggle-details", "title", "Expand file details and preview"],
  ["#toggle-details", "aria-label", "Expand file details and preview"],
  ["#details-rail", "title", "Expand preview"],
  ["#details-rail", "aria-label", "Expand preview"],
  ["#details-rail", "text", "Preview"],
  ["#details", "text", "Select a result"],
  ["#selected-count", "text", "0 selected"],
  ["#recover", "text", "Recover Selected Files"],
  [".hintbar .sp", "text", "ESC Close dialog or menu"],
  [".hintbar .sp kbd", "text", "ESC"],
  ["#context-menu", "role", "menu"],
  ["#context-menu", "text", ""],
  ["#about-title", "text", "About Brindlecrest"],
  ["#about-modal [role=dialog]", "aria-labelledby", "about-title"],
  ["#about-modal .about-dialog-head p", "text", "Multi-file-system deleted file recovery tool"],
  ["#about-close", "text", "×"],
  ["#about-close", "title", "Close"],
  ["#about-close", "aria-label", "Close"],
  [".about-info", "text", "BrindlecrestVersion 0.1.12qorvi"],
  ["#about-open-help", "text", "Open User Guide"],
  ["#about-open-terms", "text", "Terms of Service"],
  ["#about-open-privacy", "text", "Privacy Policy"],
  ["#about-support", "text", "WeCom Customer SupportWeCom QR code has not been configured yetsupport@brindlecrest.app"],
  ["#disk-title", "text", "Scan Physical Disk / Lost Partitions"],
  ["#disk-modal [role=dialog]", "aria-labelledby", "disk-title"],
  [
    "#disk-desc",
    "text",
    "Select a physical disk to list its partitions, including unmounted lost partitions. The list updates automatically when devices are plugged in or removed.",
  ],
  ["#disk-refresh", "title", "Refresh disk list"],
  ["#disk-refresh", "aria-label", "Refresh disk list"],
  ["#disk-close", "text", "×"],
  ["#disk-close", "title", "Close"],
  ["#session-title", "text", "Scan History"],
  ["#session-modal [role=dialog]", "aria-labelledby", "session-title"],
  ["#session-modal .about-dialog-head p", "text", "Completed scans are saved automatically; you can reload them to browse or delete them."],
  ["#session-clear-all", "text", "Clear All"],
  ["#session-close", "text", "×"],
  ["#session-close", "aria-label", "Close"],
];

const QUALITY_OPTIONS = [
  ["Recoverable", "Recoverable"],
  ["All", "All quality levels"],
  ["Excellent", "Excellent"],
  ["Partial", "Partial"],
  ["OverwrittenRisk", "Overwrite risk"],
  ["Unsupported", "Unsupported"],
];

const SORT_OPTIONS = [
  ["name", "By name"],
  ["path", "By path"],
  ["size", "By size"],
  ["created", "By created time"],
  ["modified", "By modified time"],
  ["quality", "By quality"],
  ["source", "By source"],
];

pageTest("every frame element is present once", { mode: "SL" }, async ({ page }) => {
  await frameReady(page);
  const counts = await page.evaluate((ids) => ids.map((id) => document.querySelectorAll(`[id="${id}"]`).length), FRAME_IDS);
  const missing = FRAME_IDS.filter((id, i) => counts[i] !== 1);
  assert.deepEqual(missing, []);
  const app = await page.evaluate(() => [...document.getElementById("app").children].map((e) => e.tagName + "." + e.className));
  assert.deepEqual(app, ["MAIN.win", "DIV.context-menu", "DIV.about-modal", "DIV.about-modal", "DIV.about-modal"]);
  const dialogs = await page.evaluate(() =>
    ["about-modal", "disk-modal", "session-modal"].map((id) => {
      const overlay = document.getElementById(id);
      const box = overlay.querySelector("[role=dialog]");
      return [overlay.getAttribute("aria-hidden"), box.className, box.getAttribute("aria-modal")];
    }),
  );
  assert.deepEqual(dialogs, Array(3).fill(["true", "about-dialog", "true"]));
});

pageTest("the frame's words are as written", { mode: "SL" }, async ({ page }) => {
  await frameReady(page);
  const seen = await page.evaluate(
    (rows) =>
      rows.map(([selector, property]) => {
        const element = document.querySelector(selector);
        if (!element) return `missing ${selector}`;
        if (property === "text") return element.textContent.replace(/\n/g, "");
        if (property === "value" || property === "placeholder") return element[property];
        return element.getAttribute(property);
      }),
    TEXTS,
  );
  TEXTS.forEach(([selector, property, expected], i) => assert.equal(seen[i], expected, `${selector} ${property}`));

  const select = (id) => page.$$eval(`#${id} option`, (options) => options.map((o) => [o.value, o.textContent]));
  assert.deepEqual(await select("quality-filter"), QUALITY_OPTIONS);
  assert.equal(await page.$eval("#quality-filter", (s) => s.value), "Recoverable");
  assert.deepEqual(await select("sort-by"), SORT_OPTIONS);
  assert.deepEqual(await page.$$eval("#sort-by option[selected]", (o) => o.length), 0);
  assert.match(await page.textContent("#about-open-site"), /^Website: https:\/\//);
});

pageTest("start-up shows the home view on step 1", { mode: "SL" }, async ({ page }) => {
  await frameReady(page);
  const view = await page.evaluate(() => ({
    body: [...document.body.classList],
    steps: [...document.querySelectorAll("#flow-stepper .step")].map((s) => [s.dataset.step, s.className]),
    connectors: [...document.querySelectorAll("#flow-stepper .step-line")].map((l) => l.style.background),
    deepScanHidden: document.getElementById("deep-scan").hidden,
    stopDisabled: document.getElementById("stop-scan").disabled,
    backDisabled: document.getElementById("back-to-home").disabled,
    rail: [...document.querySelectorAll(".rail-item.on")].map((b) => b.id),
    status: document.getElementById("status").textContent,
  }));
  // The drive list may still be loading ("busy").
  assert.deepEqual(view.body.filter((c) => c !== "busy").sort(), ["details-collapsed", "home-view"]);
  assert.deepEqual(view.steps, [
    ["1", "step on"],
    ["2", "step"],
    ["3", "step"],
  ]);
  assert.deepEqual(view.connectors, ["", ""]);
  assert.equal(view.deepScanHidden, true);
  assert.equal(view.stopDisabled, true);
  assert.equal(view.backDisabled, false);
  assert.deepEqual(view.rail, ["rail-home"]);
  // The drive list loads at once; its own checks follow the statuses after this one.
  assert.match(view.status, /^(Ready|Loading volumes|Detected 3 volume\(s\))$/);
});

pageTest("the thirteen drag regions", { mode: "SL" }, async ({ page }) => {
  await frameReady(page);
  const regions = await page.$$eval("[data-drag-region]", (list) =>
    list.map((e) => e.id || (e.className ? `.${String(e.className.baseVal ?? e.className).split(" ").join(".")}` : e.textContent)),
  );
  assert.deepEqual(regions, [
    ".titlebar",
    ".tb-app",
    "Brindlecrest",
    ".tb-ver",
    ".body",
    ".rail",
    ".main",
    ".stepper",
    "drive-home",
    ".pane.home-pane",
    "scan-view",
    ".pane",
    ".scanwrap",
  ]);
});

for (const [start, live] of [
  ["light", "dark"],
  ["dark", "light"],
]) {
  pageTest(`theme follows the system: ${start} at start, ${live} live`, { mode: "SL", colorScheme: start }, async ({ page }) => {
    await frameReady(page);
    assert.equal(await page.getAttribute("html", "data-theme"), start);
    await page.emulateMedia({ colorScheme: live });
    await page.waitForFunction((want) => document.documentElement.dataset.theme === want, live);
    await page.emulateMedia({ colorScheme: start });
    await page.waitForFunction((want) => document.documentElement.dataset.theme === want, start);
  });
}

pageTest("shell-less: window buttons do nothing, commands answer from samples after 250 ms", { mode: "SL", clock: true }, async ({ page }) => {
  await frameReady(page);
  const hostCalls = [];
  page.on("request", (request) => {
    if (/\/(shell|invoke|events)/.test(new URL(request.url()).pathname)) hostCalls.push(request.url());
  });
  for (const id of ["win-min", "win-max", "win-close"]) await page.click(`#${id}`);
  await page.mouse.dblclick(5, 5);
  assert.equal(await page.evaluate(() => window.__bcxHost), undefined);

  await page.clock.pauseAt(Date.now() + 60_000);
  await page.evaluate(async () => {
    const { invokeCommand } = await import("/src/backend.js");
    const settle = (promise) =>
      promise.then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error: error.message }),
      );
    await import("/src/mock.js");
    window.__calls = [settle(invokeCommand("list_recovery_volumes")), settle(invokeCommand("list_local_drive_letters"))];
    window.__settled = 0;
    window.__calls.forEach((call) => call.then(() => (window.__settled += 1)));
    // The sample back end is loaded on first use; once this import settles, both calls wait on
    // their timers.
    await import("/src/mock.js");
  });
  await page.clock.runFor(249);
  assert.equal(await page.evaluate(() => window.__settled), 0);
  await page.clock.runFor(1);
  const [volumes, refused] = await page.evaluate(() => Promise.all(window.__calls));
  assert.deepEqual(volumes.value.map((v) => v.id), ["\\\\.\\C:", "\\\\.\\E:", "\\\\.\\F:"]);
  assert.deepEqual(refused, { ok: false, error: "No mock for list_local_drive_letters" });
  assert.deepEqual(hostCalls, []);
});

pageTest("Escape and clicks outside are harmless with nothing open", { mode: "SL" }, async ({ page }) => {
  await frameReady(page);
  await page.keyboard.press("Escape");
  await page.click("#rail-recovered");
  assert.deepEqual(await page.evaluate(() => [...document.body.classList]), ["details-collapsed", "recovered-view"]);
  await page.click("#rail-home");
  assert.deepEqual(await page.evaluate(() => [...document.body.classList]), ["details-collapsed", "home-view"]);
});

pageTest("the stepper and the views follow scanning and the home flag", { mode: "SL" }, async ({ page }) => {
  await frameReady(page);
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Detected"));
  const look = () =>
    page.evaluate(() => ({
      body: [...document.body.classList],
      steps: [...document.querySelectorAll("#flow-stepper .step")].map((s) => s.className.replace(/^step ?/, "")),
      connectors: [...document.querySelectorAll("#flow-stepper .step-line")].map((l) => l.style.background),
      backDisabled: document.getElementById("back-to-home").disabled,
      status: [document.getElementById("status").textContent, document.getElementById("status").classList.contains("error")],
    }));
  const set = (fields) =>
    page.evaluate(async (values) => {
      const { state } = await import("/src/state.js");
      const { updateViewMode } = await import("/src/frame.js");
      Object.assign(state, values);
      updateViewMode();
    }, fields);

  await set({ homeView: false, scanning: true });
  assert.deepEqual(await look(), {
    body: ["details-collapsed"],
    steps: ["done", "on", ""],
    connectors: ["var(--mint)", ""],
    backDisabled: true,
    status: ["Detected 3 volume(s)", false],
  });
  await page.click("#rail-home");
  const refused = await look();
  assert.deepEqual(refused.steps, ["done", "on", ""]);
  assert.deepEqual(refused.status, ["A scan is in progress; can't return to the disk list", true]);

  await set({ scanning: false });
  assert.deepEqual((await look()).steps, ["done", "done", "on"]);
  assert.deepEqual((await look()).connectors, ["var(--mint)", "var(--mint)"]);
  assert.equal((await look()).backDisabled, false);
  await page.click("#back-to-home");
  assert.deepEqual(await look(), {
    body: ["details-collapsed", "home-view"],
    steps: ["on", "", ""],
    connectors: ["", ""],
    backDisabled: false,
    status: ["A scan is in progress; can't return to the disk list", true],
  });
});

// After a quick scan the stepper holds its three steps and three buttons; the smallest window with
// the full rail leaves the least room for them.
for (const viewport of [{ width: 1030, height: 680 }, { width: 1400, height: 900 }]) {
  pageTest(`after a scan the stepper's buttons leave its steps readable at ${viewport.width}x${viewport.height}`, { mode: "SL", viewport }, async ({ page }) => {
    await frameReady(page);
    const layout = (fullScanOffered) =>
      page.evaluate(async (offered) => {
        const { state } = await import("/src/state.js");
        const { updateViewMode } = await import("/src/frame.js");
        const { updateControls } = await import("/src/scan.js");
        Object.assign(state, { scanId: "scan-1", homeView: false, scanning: false });
        state.scanProgress = { stage: "Completed", steps: [] };
        state.currentScanOptions = { metadata_scan: true, raw_mft_scan: !offered, signature_scan: !offered };
        updateControls();
        updateViewMode();
        const buttons = [...document.querySelectorAll(".stepper .right > button")].filter((b) => b.offsetParent !== null);
        const labels = [...document.querySelectorAll("#flow-stepper .step > span")];
        return {
          buttons: buttons.map((b) => b.id),
          buttonsLeft: Math.min(...buttons.map((b) => b.getBoundingClientRect().left)),
          labelsRight: Math.max(...labels.map((l) => l.getBoundingClientRect().right)),
          // An ellipsis shows at any fraction of a pixel: the text's own width against its box.
          labelsCut: labels
            .filter((l) => {
              const text = document.createRange();
              text.selectNodeContents(l);
              return text.getBoundingClientRect().width > l.getBoundingClientRect().width + 0.01;
            })
            .map((l) => l.textContent),
        };
      }, fullScanOffered);
    const plain = await layout(false);
    assert.deepEqual(plain.buttons, ["back-to-home", "rescan-current"]);
    assert.ok(plain.labelsRight <= plain.buttonsLeft, `labels end at ${plain.labelsRight}, buttons start at ${plain.buttonsLeft}`);
    assert.deepEqual(plain.labelsCut, [], "a full scan's stepper shows its labels whole");
    const offered = await layout(true);
    assert.deepEqual(offered.buttons, ["back-to-home", "rescan-current", "deep-scan"]);
    assert.ok(offered.labelsRight <= offered.buttonsLeft, `labels end at ${offered.labelsRight}, buttons start at ${offered.buttonsLeft}`);
  });
}

pageTest("hostile names stay text in markup", { mode: "SL" }, async ({ page }) => {
  await frameReady(page);
  const outcome = await page.evaluate(async () => {
    const { escapeHtml, qualityPillHtml } = await import("/src/format.js");
    const hostile = `<img src=x onerror="window.__ran = 1">"'&`;
    const holder = document.createElement("div");
    holder.innerHTML = `<span title="${escapeHtml(hostile)}">${escapeHtml(hostile)}</span>${qualityPillHtml("Pristine", hostile)}`;
    document.body.append(holder);
    await new Promise((resolve) => setTimeout(resolve, 100));
    const result = {
      images: holder.querySelectorAll("img").length,
      ran: window.__ran ?? null,
      text: holder.querySelector("span").textContent,
      title: holder.querySelector("span").title,
      pill: holder.querySelector(".pill").textContent,
    };
    holder.remove();
    return result;
  });
  const hostile = `<img src=x onerror="window.__ran = 1">"'&`;
  assert.deepEqual(outcome, { images: 0, ran: null, text: hostile, title: hostile, pill: hostile });
});
