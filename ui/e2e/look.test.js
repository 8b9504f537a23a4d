// The page's look in Chromium: breakpoints, view visibility, the hidden attribute, the Recovered page's
// single column, reduced motion and the theme tokens, measured from computed styles on the shell-less
// page; then screenshots of every view in both themes and a gallery of the icon sprite, written as
// review artefacts (never compared pixel by pixel: fonts differ between machines).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { openShellLessPage } from "./look-harness.js";
import { fillLookSamples, openLookMessageDialog } from "./look-samples.js";

const here = dirname(fileURLToPath(import.meta.url));
const reviewDir = process.env.BCX_PAGE_REVIEW_DIR || join(here, "..", "..", "build", "page-review");

let session;
let page;
const consoleErrors = [];

before(async () => {
  session = await openShellLessPage();
  page = session.page;
  page.on("console", (msg) => {
    if (msg.type() === "error") consoleErrors.push(`${msg.text()} (${msg.location().url})`);
  });
  page.on("pageerror", (error) => consoleErrors.push(String(error)));
  await session.load();
  await page.evaluate(async () => {
    window.__lookIcons = await import("/src/icons.js");
  });
  await page.evaluate(fillLookSamples);
});

after(async () => {
  await session?.close();
});

const setBody = (classes) => page.evaluate((c) => (document.body.className = c), classes);
// Lets running transitions (the pane's width change) reach their end before a measurement.
const settle = () =>
  page.evaluate(async () => {
    const transitions = document.getAnimations().filter((a) => a instanceof CSSTransition);
    await Promise.all(transitions.map((a) => a.finished.catch(() => {})));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  });
const width = (selector) =>
  page.evaluate((s) => {
    const el = document.querySelector(s);
    return el ? Math.round(el.getBoundingClientRect().width * 100) / 100 : null;
  }, selector);
const shown = (selector) =>
  page.evaluate((s) => {
    const el = document.querySelector(s);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return getComputedStyle(el).display !== "none" && r.width > 0 && r.height > 0;
  }, selector);

test("rail and details pane follow the window width; a collapsed pane is 46 px at every width", async () => {
  const cases = [
    { w: 1021, sel: ".rail", body: "", want: 206 },
    { w: 1020, sel: ".rail", body: "", want: 60 },
    { w: 1500, sel: ".rail", body: "", want: 206 },
    { w: 1181, sel: ".details-pane", body: "", want: 312 },
    { w: 1180, sel: ".details-pane", body: "", want: 280 },
    { w: 1021, sel: ".details-pane", body: "", want: 280 },
    { w: 1020, sel: ".details-pane", body: "", want: 240 },
    { w: 1499, sel: ".details-pane", body: "", want: 312 },
    { w: 1500, sel: ".details-pane", body: "", want: 348 },
    ...[1020, 1021, 1180, 1181, 1500].map((w) => ({ w, sel: ".details-pane", body: "details-collapsed", want: 46 })),
    // Start-up applies the pane width of 210 px over the style sheet's fallback.
    { w: 1181, sel: ".category-nav", body: "", want: 210 },
  ];
  // The pane's width transition would otherwise be caught midway.
  await page.emulateMedia({ reducedMotion: "reduce" });
  for (const { w, sel, body, want } of cases) {
    await page.setViewportSize({ width: w, height: 680 });
    await setBody(body);
    await settle();
    assert.equal(await width(sel), want, `${sel} at ${w} px with "${body}"`);
  }
  await page.emulateMedia({ reducedMotion: "no-preference" });
  // The rail keeps icons only when narrow; the collapsed pane's toggle stays reachable.
  await page.setViewportSize({ width: 1020, height: 680 });
  assert.equal(await shown("#rail-home span"), false);
  await setBody("details-collapsed");
  assert.equal(await shown("#toggle-details"), true);
  assert.equal(await shown("#details-rail"), true);
  await setBody("");
  assert.equal(await shown("#details-rail"), false);
});

test("the help menu opens whole beside the narrow rail, above the main column", async () => {
  for (const w of [1020, 1300]) {
    await page.setViewportSize({ width: w, height: 680 });
    await setBody("home-view help-menu-open");
    const box = await page.evaluate(() => {
      const menu = document.getElementById("help-menu");
      const r = menu.getBoundingClientRect();
      const hit = document.elementFromPoint(r.right - 4, r.top + r.height / 2);
      return { width: r.width, onTop: menu.contains(hit), z: getComputedStyle(menu).zIndex };
    });
    assert.ok(box.width >= 168, `menu width ${box.width} at ${w} px`);
    assert.deepEqual([box.onTop, box.z], [true, "90"], `menu reachable at ${w} px`);
  }
  await setBody("home-view");
  assert.equal(await shown("#help-menu"), false);
});

test("the nav column takes --result-nav-width from the results pane", async () => {
  await page.setViewportSize({ width: 1300, height: 680 });
  await setBody("");
  await page.evaluate(() => document.querySelector(".results-pane").style.setProperty("--result-nav-width", "260px"));
  assert.equal(await width(".category-nav"), 260);
  await page.evaluate(() => document.querySelector(".results-pane").style.removeProperty("--result-nav-width"));
  assert.equal(await width(".category-nav"), 218);
});

test("exactly one view is visible for every combination of the view classes", async () => {
  await page.setViewportSize({ width: 1030, height: 680 });
  for (const home of [false, true]) {
    for (const scanning of [false, true]) {
      for (const hasResults of [false, true]) {
        const classes = [home && "home-view", scanning && "scanning", hasResults && "scan-has-results"].filter(Boolean);
        await setBody(classes.join(" "));
        const want = home ? "#drive-home" : scanning && !hasResults ? "#scan-view" : ".result-layout";
        const visible = [];
        for (const sel of ["#drive-home", "#scan-view", ".result-layout"]) if (await shown(sel)) visible.push(sel);
        assert.deepEqual(visible, [want], `body "${classes.join(" ")}"`);
        assert.equal(await shown("#scan-strip"), !home && scanning && hasResults, `strip with "${classes.join(" ")}"`);
        const stepperButtons = !home && !scanning;
        assert.equal(await shown("#back-to-home"), stepperButtons, `back-to-home with "${classes.join(" ")}"`);
        assert.equal(await shown("#rescan-current"), stepperButtons, `rescan-current with "${classes.join(" ")}"`);
      }
    }
  }
});

test("the hidden attribute wins over the view rules", async () => {
  const cases = [
    { sel: "#deep-scan", body: "" },
    // The sample list selects an SSD with TRIM, which shows the warning: hide it first.
    { sel: "#trim-warning", body: "home-view", hide: true },
  ];
  for (const { sel, body, hide } of cases) {
    await setBody(body);
    if (hide) await page.evaluate((s) => (document.querySelector(s).hidden = true), sel);
    assert.equal(await page.evaluate((s) => document.querySelector(s).hidden, sel), true, `${sel} starts hidden`);
    assert.equal(await shown(sel), false, `${sel} while hidden`);
    await page.evaluate((s) => (document.querySelector(s).hidden = false), sel);
    assert.equal(await shown(sel), true, `${sel} once shown`);
    await page.evaluate((s) => (document.querySelector(s).hidden = true), sel);
    assert.equal(await shown(sel), false, `${sel} hidden again`);
  }
});

test("on the Recovered page the table takes the whole result body", async () => {
  await page.setViewportSize({ width: 1300, height: 680 });
  await setBody("recovered-view");
  for (const sel of [".category-nav", ".result-splitter", ".details-pane"]) {
    assert.equal(await width(sel), 0, sel);
  }
  assert.equal(await width(".table-wrap"), await width(".rbody"));
  await setBody("");
  assert.ok((await width(".table-wrap")) < (await width(".rbody")));
});

test("reduced motion stops the radar sweep and shows dialogs at once", async () => {
  const running = () =>
    page.evaluate(() => ({
      sweep: document.querySelector("#scan-view .sweep").getAnimations().filter((a) => a.playState === "running").length,
      dialog: document.querySelector("#about-modal .about-dialog").getAnimations().length,
    }));
  await setBody("scanning about-modal-open");
  await page.emulateMedia({ reducedMotion: "no-preference" });
  const moving = await running();
  assert.equal(moving.sweep, 1, "the sweep turns without reduced motion");
  await page.emulateMedia({ reducedMotion: "reduce" });
  await setBody("scanning");
  await setBody("scanning about-modal-open");
  assert.deepEqual(await running(), { sweep: 0, dialog: 0 });
  const transition = await page.evaluate(() => getComputedStyle(document.querySelector(".details-pane")).transitionDuration);
  assert.equal(transition, "1e-05s");
  await page.emulateMedia({ reducedMotion: "no-preference" });
  await setBody("");
});

test("tokens take their light values under data-theme light and their dark values without it", async () => {
  const read = () =>
    page.evaluate(() => {
      const css = getComputedStyle(document.documentElement);
      return {
        surface: css.getPropertyValue("--surface").trim(),
        acc: css.getPropertyValue("--acc").trim(),
        scheme: css.colorScheme,
        bodyColor: getComputedStyle(document.body).color,
      };
    });
  const saved = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  await page.evaluate(() => document.documentElement.removeAttribute("data-theme"));
  assert.deepEqual(await read(), { surface: "#111828", acc: "#6ea8ff", scheme: "dark", bodyColor: "rgb(232, 237, 246)" });
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
  assert.deepEqual(await read(), { surface: "#ffffff", acc: "#1f5bd0", scheme: "light", bodyColor: "rgb(13, 19, 32)" });
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
  assert.equal((await read()).surface, "#111828");
  await page.evaluate((t) => (t === null ? document.documentElement.removeAttribute("data-theme") : document.documentElement.setAttribute("data-theme", t)), saved);
});

test("icons keep the size of their attributes; quality bars fill by class", async () => {
  await page.setViewportSize({ width: 1300, height: 680 });
  await setBody("");
  const sizes = await page.evaluate(() => {
    const { iconHtml } = window.__lookIcons;
    const probe = document.createElement("div");
    probe.className = "rail-item";
    probe.innerHTML = iconHtml("d-chev-r flip-h", 12) + iconHtml("d-warn", 24);
    document.querySelector(".rail").append(probe);
    const [a, b] = [...probe.querySelectorAll(".ic")].map((el) => el.getBoundingClientRect().width);
    probe.remove();
    const pills = ["good", "partial", "risk", "blocked"].map((q) => {
      const pill = document.createElement("span");
      pill.className = `pill ${q}`;
      pill.innerHTML = '<i class="probbar"><i></i></i>x';
      document.querySelector(".selbar").append(pill);
      const fill = pill.querySelector(".probbar i").getBoundingClientRect().width;
      const bar = pill.querySelector(".probbar").getBoundingClientRect().width;
      pill.remove();
      return Math.round((fill / bar) * 100);
    });
    return { a, b, pills };
  });
  assert.deepEqual(sizes, { a: 12, b: 24, pills: [100, 62, 28, 10] });
});

test("placeholders take their icons; the title-bar logo's accent is gold", async () => {
  const result = await page.evaluate(() => {
    const { fillIconPlaceholders } = window.__lookIcons;
    const box = document.createElement("div");
    box.innerHTML = ["d-eye", "BookOpen", "ChevronLeft", "d-no-such-icon", "NoSuchName"]
      .map((name) => `<span data-icon="${name}">kept</span>`)
      .join("");
    fillIconPlaceholders(box);
    const filled = [...box.children].map((el) => {
      const svg = el.querySelector("svg");
      return svg ? `${svg.getAttribute("class")} ${svg.getAttribute("width")}` : el.textContent;
    });
    const logo = document.querySelector(".tb-logo .ic");
    const css = getComputedStyle(document.documentElement);
    const gold = document.createElement("i");
    gold.style.color = css.getPropertyValue("--gold");
    const onAcc = document.createElement("i");
    onAcc.style.color = css.getPropertyValue("--on-acc");
    document.body.append(gold, onAcc);
    const colours = {
      accent: getComputedStyle(logo.querySelector(".ac")).fill,
      solid: getComputedStyle(logo.querySelector("path:not([class]), rect:not([class])")).fill,
      gold: getComputedStyle(gold).color,
      onAcc: getComputedStyle(onAcc).color,
    };
    gold.remove();
    onAcc.remove();
    return { filled, logoClass: logo.getAttribute("class"), colours };
  });
  assert.deepEqual(result.filled, ["ic 18", "ic 18", "ic flip-h 18", "kept", "kept"]);
  assert.equal(result.logoClass, "ic dual");
  assert.equal(result.colours.accent, result.colours.gold);
  assert.equal(result.colours.solid, result.colours.onAcc);
  assert.notEqual(result.colours.gold, result.colours.onAcc);
});

test("screenshots of every view in both themes and the icon gallery", async () => {
  mkdirSync(reviewDir, { recursive: true });
  await page.setViewportSize({ width: 1030, height: 680 });
  const views = [
    ["home", "home-view"],
    ["scan", "scanning"],
    ["results", ""],
    ["results-strip", "scanning scan-has-results"],
    ["about", "about-modal-open"],
    ["disk", "disk-modal-open"],
    ["history", "session-modal-open"],
    ["menus", "help-menu-open"],
  ];
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    for (const [name, body] of views) {
      await setBody(body);
      const menu = name === "menus";
      await page.evaluate((on) => document.getElementById("context-menu").classList.toggle("visible", on), menu);
      await page.screenshot({ path: join(reviewDir, `${name}-${theme}.png`), animations: "disabled" });
    }
    await page.evaluate(() => document.getElementById("context-menu").classList.remove("visible"));
    await setBody("");
    await page.evaluate(openLookMessageDialog);
    await page.screenshot({ path: join(reviewDir, `message-${theme}.png`), animations: "disabled" });
    await page.evaluate(() => document.getElementById("look-message").remove());
    await setBody("");
    await page.evaluate(() => {
      const { ICON_DEFS, iconHtml } = window.__lookIcons;
      const ids = [...ICON_DEFS.matchAll(/<symbol id="([^"]+)"/g)].map((m) => m[1]);
      const sheet = document.createElement("div");
      sheet.id = "look-gallery";
      Object.assign(sheet.style, {
        position: "fixed", inset: "0", zIndex: "1000", padding: "14px", display: "grid",
        gridTemplateColumns: "repeat(6, 1fr)", gap: "6px 10px", alignContent: "start",
        background: "var(--surface)", color: "var(--ink)", fontSize: "12px",
      });
      for (const id of ids) {
        const cell = document.createElement("div");
        Object.assign(cell.style, { display: "flex", alignItems: "center", gap: "8px" });
        cell.innerHTML = `${iconHtml(id, 18)}${iconHtml(`${id} dual`, 24)}<span>${id}</span>`;
        sheet.append(cell);
      }
      document.body.append(sheet);
    });
    await page.screenshot({ path: join(reviewDir, `icons-${theme}.png`), animations: "disabled" });
    await page.evaluate(() => document.getElementById("look-gallery").remove());
  }
  // The narrow layout: icon-only rail, stacked drive tiles, six equal type cards.
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
  await page.setViewportSize({ width: 1000, height: 680 });
  for (const [name, body] of [["home", "home-view help-menu-open"], ["results", ""], ["collapsed", "details-collapsed"]]) {
    await setBody(body);
    await page.screenshot({ path: join(reviewDir, `narrow-${name}.png`), animations: "disabled" });
  }
  await page.setViewportSize({ width: 1030, height: 680 });
});

test("no console errors while the views switch", () => {
  assert.deepEqual(consoleErrors, []);
});
