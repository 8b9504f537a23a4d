// The window's fixed frame: title bar, rail, stepper, the three views, hint bar, context-menu host
// and dialog shells. Written once into #app and never rebuilt; other areas fill its containers and
// the style sheet picks the visible view from classes on <body>.
import { byId } from "./backend.js";
import { emit, on } from "./events.js";
import { escapeHtml as e } from "./format.js";
import { iconHtml, icons, renderIcon } from "./icons.js";
import { APP_VERSION, SERVICE_SITE_URL, inShell, state } from "./state.js";
import { COMPANY_NAME, PRODUCT_NAME, frame as T, qualityFilterOptions, sortOptions } from "./texts.js";
import { windowOperation } from "./shell.js";

// Marks an element as a drag region of the frameless window.
const DRAG = "data-drag-region";

function windowButton(id, label, glyph) {
  return `<i id="${id}" role="button" tabindex="0" title="${e(label)}" aria-label="${e(label)}"><svg viewBox="0 0 24 24" width="11" height="11" fill="none" stroke="currentColor" stroke-width="1.5" aria-hidden="true">${glyph}</svg></i>`;
}

function railItem(id, icon, label, extraClass = "") {
  return `<button id="${id}" class="rail-item${extraClass}" type="button">${iconHtml(icon, 18)}<span>${e(label)}</span></button>`;
}

function helpItem(id, icon, label) {
  return `<button id="${id}" type="button" role="menuitem">${iconHtml(icon, 16)}<span>${e(label)}</span></button>`;
}

function options(list, firstSelected) {
  return list
    .map(([value, label], i) => `<option value="${e(value)}"${firstSelected && i === 0 ? " selected" : ""}>${e(label)}</option>`)
    .join("");
}

// Colours come from the theme's tokens; they are applied through element.style once the markup is
// in place (the content security policy refuses style attributes).
const HERO_ART = `<svg class="hero-art" viewBox="0 0 150 86" width="150" height="86" aria-hidden="true" focusable="false">
<defs>
<linearGradient id="hero-acc" x1="0" y1="0" x2="1" y2="1"><stop offset="0" data-stop="--acc"/><stop offset="1" data-stop="--acc-2"/></linearGradient>
<linearGradient id="hero-gold" x1="0" y1="0" x2="1" y2="1"><stop offset="0" data-stop="--gold"/><stop offset="1" data-stop="--gold-2"/></linearGradient>
</defs>
<rect x="4" y="14" width="58" height="62" rx="12" data-fill="--surface2" data-stroke="--line-strong" stroke-width="1.5"/>
<circle cx="33" cy="45" r="18" fill="none" data-stroke="--surface3" stroke-width="5"/>
<path d="M33 27 A18 18 0 0 1 51 45" fill="none" stroke="url(#hero-acc)" stroke-width="5" stroke-linecap="round"/>
<circle cx="33" cy="45" r="4" data-fill="--ink3"/>
<rect x="70" y="10" width="34" height="44" rx="5" data-fill="--surface3"/>
<path d="M77 22h20M77 30h20M77 38h13" data-stroke="--ink3" stroke-width="2.5" stroke-linecap="round"/>
<rect x="96" y="28" width="34" height="44" rx="5" data-fill="--surface" stroke="url(#hero-gold)" stroke-width="2"/>
<path d="M103 40h20M103 48h20M103 56h12" stroke="url(#hero-gold)" stroke-width="2.5" stroke-linecap="round"/>
<circle cx="124" cy="62" r="11" data-fill="--surface" data-stroke="--acc" stroke-width="3.5"/>
<path d="M132 70l10 10" data-stroke="--acc" stroke-width="5" stroke-linecap="round"/>
</svg>`;

function ringSvg(svgClass, size, gradientId, progressId, width) {
  return `<svg class="${svgClass}" viewBox="0 0 246 246" width="${size}" height="${size}" aria-hidden="true" focusable="false">
<defs><linearGradient id="${gradientId}" x1="0" y1="0" x2="1" y2="1"><stop offset="0" data-stop="--acc"/><stop offset="1" data-stop="--acc-2"/></linearGradient></defs>
${progressId === "ring-prog" ? '<g id="scan-ticks"></g>' : ""}
<circle cx="123" cy="123" r="97" fill="none" data-stroke="--surface3" stroke-width="${width}"/>
<circle id="${progressId}" cx="123" cy="123" r="97" fill="none" stroke="url(#${gradientId})" stroke-width="${width}" stroke-linecap="round" stroke-dasharray="609.5" stroke-dashoffset="609.5" transform="rotate(-90 123 123)"/>
</svg>`;
}

function dialogShell(id, titleId, title, descHtml, actionsHtml, contentHtml) {
  return `<div id="${id}" class="about-modal" aria-hidden="true">
<div class="about-dialog" role="dialog" aria-modal="true" aria-labelledby="${titleId}">
<div class="about-dialog-head"><div><h2 id="${titleId}">${e(title)}</h2>${descHtml}</div>${actionsHtml}</div>
${contentHtml}
</div>
</div>`;
}

function closeButton(id) {
  return `<button id="${id}" class="icon-btn" type="button" title="${e(T.close)}" aria-label="${e(T.close)}">${e(T.closeGlyph)}</button>`;
}

export function frameHtml() {
  const stepper = `<div class="stepper" ${DRAG}>
<div id="flow-stepper" class="steps" role="list" aria-label="${e(T.stepperName)}">
<div class="step on" data-step="1" role="listitem"><b>1</b><span>${e(T.step1)}</span></div>
<div class="step-line" aria-hidden="true"></div>
<div class="step" data-step="2" role="listitem"><b>2</b><span>${e(T.step2)}</span></div>
<div class="step-line" aria-hidden="true"></div>
<div class="step" data-step="3" role="listitem"><b>3</b><span>${e(T.step3)}</span></div>
</div>
<div class="right">
<button id="back-to-home" class="btn ghost sm" type="button">${iconHtml("d-chev-r flip-h", 13)}<span>${e(T.backToHome)}</span></button>
<button id="rescan-current" class="btn sm" type="button" title="${e(T.rescanTitle)}">${iconHtml("d-refresh", 13)}<span>${e(T.rescan)}</span></button>
<button id="deep-scan" class="btn sm" type="button" title="${e(T.deepScanTitle)}" hidden>${iconHtml("d-magnet", 13)}<span>${e(T.deepScan)}</span></button>
</div>
</div>`;

  const home = `<section id="drive-home" ${DRAG}>
<div class="pane home-pane" ${DRAG}>
<div class="hero">
<div class="hero-text"><h1>${e(T.heroTitle)}</h1><p>${e(T.heroText)}</p></div>
${HERO_ART}
</div>
<div class="sec-label"><h3>${iconHtml("d-filter", 16)}<span>${e(T.typesTitle)}</span></h3><span class="hint">${e(T.typesHint)}</span></div>
<div id="type-filter" class="types"></div>
<div class="sec-label"><h3>${iconHtml("d-disk", 16)}<span>${e(T.drivesTitle)}</span></h3><span class="hint">${e(T.drivesHint)}</span><button id="refresh-volumes" class="more" type="button"><span>${e(T.refreshDevices)}</span>${iconHtml("d-refresh", 13)}</button></div>
<div id="drive-grid" class="drives"></div>
</div>
<div class="actionbar">
<div id="scan-summary" class="sum">${e(T.scanSummaryEmpty)}</div>
<div class="right">
<div id="trim-warning" class="trim-warning" title="${e(T.trimWarning)}" hidden>${iconHtml("d-warn", 15)}<span>${e(T.trimWarning)}</span></div>
<button id="start-scan" class="btn lg primary" type="button"><span class="scan-button-icon">${iconHtml("d-search", 16)}</span><span class="scan-button-label">${e(T.startScan)}</span>${iconHtml("d-arrow-r", 16)}</button>
</div>
</div>
</section>`;

  const scan = `<section id="scan-view" ${DRAG}>
<div class="pane" ${DRAG}>
<div class="scanwrap" ${DRAG}>
<div class="radar">
<div class="ringwrap">
<div class="sweep"></div>
<div id="scan-motes" class="motes"></div>
${ringSvg("ring", 246, "ringg", "ring-prog", 10)}
<div class="ringcore">
<div class="pct"><span id="scan-pct">${e(T.percentZero)}</span><sup>${e(T.percentSign)}</sup></div>
<div class="phase-now">${iconHtml("d-scan", 14)}<span id="scan-phase">${e(T.phaseScanning)}</span></div>
<div id="scan-path" class="scanpath"></div>
</div>
</div>
<div class="times">
<div><b id="scan-elapsed" class="num">${e(T.elapsedZero)}</b><span>${e(T.elapsed)}</span></div>
<div><b id="scan-found" class="num">${e(T.countZero)}</b><span>${e(T.filesFound)}</span></div>
</div>
<div class="scanbtns"><button id="stop-scan" class="btn primary" type="button" disabled>${iconHtml("d-stop", 16)}<span>${e(T.stopAndView)}</span></button></div>
</div>
<div class="scanside">
<div id="scan-steps" class="scan-steps"></div>
<div class="livebox">
<div class="livehead"><i class="pulse"></i><span>${e(T.justFound)}</span><span id="live-count" class="lspd"></span></div>
<div id="live-list" class="livelist"></div>
</div>
<div class="tipbar">${iconHtml("d-warn", 17)}<span><b>${e(T.tipBold)}</b>${e(T.tipRest)}</span></div>
</div>
</div>
</div>
</section>`;

  const strip = `<div id="scan-strip" class="scan-strip">
<div class="mini-ring">
<div class="sweep"></div>
${ringSvg("ring", 62, "ringg2", "strip-ring", 18)}
<div class="mini-pct"><span id="strip-pct-num">${e(T.percentZero)}</span><sup>${e(T.percentSign)}</sup></div>
</div>
<div class="strip-info"><div id="strip-phase">${e(T.phaseScanning)}</div><div id="strip-path"></div></div>
<div class="strip-stats">
<div><b id="strip-found" class="num">${e(T.countZero)}</b><span>${e(T.found)}</span></div>
<div><b id="strip-elapsed" class="num">${e(T.elapsedZero)}</b><span>${e(T.elapsed)}</span></div>
</div>
<button id="stop-scan-inline" class="btn sm" type="button">${iconHtml("d-stop", 13)}<span>${e(T.stopScan)}</span></button>
</div>`;

  const columns = [
    ["name", T.columnName],
    ["path", T.columnPath],
    ["size", T.columnSize],
    ["created", T.columnCreated],
    ["modified", T.columnModified],
    ["quality", T.columnQuality],
    ["source", T.columnSource],
  ];
  const toolbar = `<div class="rtool">
<div class="seg" role="tablist" aria-label="${e(T.resultViews)}">
<button id="results-tab" class="active" type="button" role="tab" aria-selected="true">${iconHtml("d-files", 15)}<span>${e(T.scanResultsTab)}</span></button>
<button id="recovered-tab" type="button" role="tab" aria-selected="false">${iconHtml("d-check-c", 15)}<span>${e(T.recoveredTab)}</span></button>
</div>
<div class="seg" role="group" aria-label="${e(T.resultGrouping)}">
<button id="group-by-type" class="active" type="button">${iconHtml("d-grid", 15)}<span>${e(T.byType)}</span></button>
<button id="group-by-directory" type="button">${iconHtml("d-folder", 15)}<span>${e(T.byDirectory)}</span></button>
</div>
<label class="sinput">${iconHtml("d-search", 15)}<input id="query" type="search" autocomplete="off" spellcheck="false" placeholder="${e(T.queryPlaceholder)}"></label>
<label class="select-pill" title="${e(T.qualityFilterTitle)}">${iconHtml("d-filter", 14)}<select id="quality-filter">${options(qualityFilterOptions, true)}</select></label>
<label class="select-pill" title="${e(T.sourceFilterTitle)}">${iconHtml("d-sector", 14)}<select id="source-filter"><option value="All">${e(T.allSources)}</option></select></label>
<label class="select-pill" title="${e(T.sortByTitle)}">${iconHtml("d-sort", 14)}<select id="sort-by">${options(sortOptions, false)}</select></label>
<button id="sort-dir" class="iconbtn" type="button" title="${e(T.sortDirTitle)}" aria-label="${e(T.sortDirName)}">${iconHtml("d-chev-d", 15)}</button>
<button id="export-report" class="iconbtn" type="button" title="${e(T.exportReport)}" aria-label="${e(T.exportReport)}">${iconHtml("d-download", 15)}</button>
<div class="rt-right">
<span id="result-count">${e(T.resultCountZero)}</span>
<div id="result-pager" class="result-pager hidden" aria-label="${e(T.resultPagination)}">
<button id="result-prev-page" class="pager-btn" type="button" title="${e(T.previousPage)}" aria-label="${e(T.previousPage)}">${iconHtml("d-chev-r flip-h", 12)}</button>
<span id="result-page-range">${e(T.pageRangeZero)}</span>
<button id="result-next-page" class="pager-btn" type="button" title="${e(T.nextPage)}" aria-label="${e(T.nextPage)}">${iconHtml("d-chev-r", 12)}</button>
</div>
</div>
</div>`;

  const resultBody = `<div class="rbody">
<nav id="category-nav" class="category-nav" aria-label="${e(T.fileCategories)}"></nav>
<div id="result-splitter" class="result-splitter" role="separator" aria-orientation="vertical" aria-label="${e(T.resizeNav)}"></div>
<div class="table-wrap">
<table id="results-table">
<thead id="results-head"><tr><th class="check-col"></th>${columns.map(([key, label]) => `<th data-col="${key}">${e(label)}</th>`).join("")}</tr></thead>
<tbody id="results-body"></tbody>
</table>
</div>
<aside class="details-pane">
<div class="section-title compact details-header"><span data-icon="d-eye">${iconHtml("d-eye", 18)}</span><h2>${e(T.detailsTitle)}</h2><button id="toggle-details" class="icon-btn details-toggle" type="button" title="${e(T.collapseDetails)}" aria-label="${e(T.collapseDetails)}"><span id="details-toggle-icon"></span></button></div>
<button id="details-rail" class="details-rail" type="button" title="${e(T.expandPreview)}" aria-label="${e(T.expandPreview)}"><span data-icon="d-eye">${iconHtml("d-eye", 18)}</span><span>${e(T.previewLabel)}</span></button>
<div id="details" class="details-empty">${e(T.selectResult)}</div>
</aside>
</div>`;

  const selbar = `<div class="selbar">
<span id="selected-count" class="sel-count">${e(T.selectedZero)}</span>
<div id="recovery-log" class="recovery-log"></div>
<div class="right"><button id="recover" class="btn lg gold" type="button">${iconHtml("d-restore", 16)}<span>${e(T.recoverSelected)}</span></button></div>
</div>`;

  const about = dialogShell(
    "about-modal",
    "about-title",
    T.aboutTitle,
    `<p>${e(T.aboutSubtitle)}</p>`,
    closeButton("about-close"),
    `<div class="about-content">
<div class="about-logo">${e(PRODUCT_NAME.charAt(0))}</div>
<div class="about-info"><b>${e(PRODUCT_NAME)}</b><span>${e(T.aboutVersionPrefix + APP_VERSION)}</span><span>${e(COMPANY_NAME)}</span></div>
<div class="about-links">
<button id="about-open-site" class="secondary-btn" type="button"><span data-icon="ExternalLink">${iconHtml(icons.ExternalLink, 18)}</span><span>${e(T.aboutWebsitePrefix + SERVICE_SITE_URL)}</span></button>
<button id="about-open-help" class="secondary-btn" type="button"><span data-icon="BookOpen">${iconHtml(icons.BookOpen, 18)}</span><span>${e(T.aboutOpenGuide)}</span></button>
</div>
<div id="about-support" class="about-support"></div>
<div class="about-legal">
<button id="about-open-terms" class="secondary-btn" type="button"><span data-icon="ScrollText">${iconHtml(icons.ScrollText, 18)}</span><span>${e(T.aboutTerms)}</span></button>
<button id="about-open-privacy" class="secondary-btn" type="button"><span data-icon="ShieldCheck">${iconHtml(icons.ShieldCheck, 18)}</span><span>${e(T.aboutPrivacy)}</span></button>
</div>
</div>`,
  );
  const disk = dialogShell(
    "disk-modal",
    "disk-title",
    T.diskTitle,
    `<p id="disk-desc">${e(T.diskDesc)}</p>`,
    `<div class="dialog-head-actions"><button id="disk-refresh" class="icon-btn" type="button" title="${e(T.diskRefresh)}" aria-label="${e(T.diskRefresh)}">${iconHtml("d-refresh", 15)}</button>${closeButton("disk-close")}</div>`,
    `<div id="disk-content" class="disk-content"></div>`,
  );
  const sessions = dialogShell(
    "session-modal",
    "session-title",
    T.sessionTitle,
    `<p>${e(T.sessionDesc)}</p>`,
    `<div class="dialog-head-actions"><button id="session-clear-all" class="secondary-btn compact-btn danger-btn" type="button">${e(T.sessionClearAll)}</button>${closeButton("session-close")}</div>`,
    `<div id="session-content" class="session-content"></div>`,
  );

  return `<main class="win">
<div class="titlebar" ${DRAG}>
<div class="tb-app" ${DRAG}><span class="tb-logo">${iconHtml("d-restore dual", 13)}</span><span ${DRAG}>${e(PRODUCT_NAME)}</span><span class="tb-ver" ${DRAG}>${e(T.versionPrefix + APP_VERSION + T.versionSuffix)}</span></div>
<div class="wbtns">
${windowButton("win-min", T.minimize, '<path d="M5 12h14"/>')}
${windowButton("win-max", T.maximize, '<rect x="5" y="5" width="14" height="14" rx="2"/>')}
${windowButton("win-close", T.close, '<path d="M6 6l12 12M18 6L6 18"/>')}
</div>
</div>
<div class="body" ${DRAG}>
<nav class="rail" ${DRAG}>
${railItem("rail-home", "d-home", T.railHome, " on")}
${railItem("rail-recovered", "d-check-c", T.railRecovered)}
${railItem("open-sessions", "d-clock", T.railSessions)}
${railItem("open-physical-disk", "d-partition", T.railPhysicalDisk)}
${railItem("open-image", "d-layers", T.railImage)}
<div class="rail-sep"></div>
<div class="help-menu-wrap">
<button id="help-button" class="rail-item" type="button" aria-haspopup="menu" aria-expanded="false">${iconHtml("d-help", 18)}<span>${e(T.railHelp)}</span>${iconHtml("d-chev-r", 12)}</button>
<div id="help-menu" class="help-menu" role="menu" aria-hidden="true">
${helpItem("help-guide", "d-doc", T.helpGuide)}
${helpItem("help-terms", "d-invoice", T.helpTerms)}
${helpItem("help-privacy", "d-shield", T.helpPrivacy)}
${helpItem("help-about", "d-info", T.helpAbout)}
</div>
</div>
<div class="rail-foot"><div class="safety">${iconHtml("d-shield", 14)}<span>${e(T.safety)}</span></div></div>
</nav>
<div class="main" ${DRAG}>
${stepper}
${home}
${scan}
<div class="result-layout">
<section class="results-pane">
${strip}
${toolbar}
${resultBody}
${selbar}
</section>
</div>
<div class="hintbar">${iconHtml("d-info", 14)}<div id="status" class="status">${e(T.statusReady)}</div><span class="sp"><kbd>${e(T.keyEsc)}</kbd>${e(T.keyHint)}</span></div>
</div>
</div>
</main>
<div id="context-menu" class="context-menu" role="menu"></div>
${about}
${disk}
${sessions}`;
}

const PAINT_PROPERTIES = [
  ["data-fill", "fill"],
  ["data-stroke", "stroke"],
  ["data-stop", "stop-color"],
];

// Theme tokens of the drawings, set through the style object (allowed by the policy, unlike a
// style attribute).
export function applyTokenPaint(root) {
  for (const [attribute, property] of PAINT_PROPERTIES) {
    for (const element of root.querySelectorAll(`[${attribute}]`)) {
      element.style.setProperty(property, `var(${element.getAttribute(attribute)})`);
    }
  }
}

// Placeholders name a symbol ("d-eye") or an entry of the icon map ("BookOpen"); a name that
// resolves to nothing keeps the markup's own content.
export function fillIconPlaceholders(root) {
  for (const element of root.querySelectorAll("[data-icon]")) {
    const name = element.getAttribute("data-icon");
    const icon = name.startsWith("d-") ? name : Object.hasOwn(icons, name) ? icons[name] : null;
    if (!icon) continue;
    const rendered = renderIcon(icon, 18);
    if (rendered) element.replaceChildren(rendered);
  }
}

// The frame's own data-icon slots are drawn in its markup already (one parse instead of one more
// per slot).
export function renderFrame(app) {
  app.innerHTML = frameHtml();
  applyTokenPaint(app);
}

const INTERACTIVE = "button, a, input, select, textarea, label, [role=button], [role=link], [role=menuitem], [role=tab], [role=checkbox], [role=radio], [role=switch], [role=option]";

// A primary press on the bare background of a drag region moves the window; a double press
// toggles maximised size. A press on anything inside that is not itself a region does nothing.
export function handleDragPress(event) {
  if (event.button !== 0) return;
  const target = event.target;
  if (!(target instanceof Element) || !target.hasAttribute(DRAG)) return;
  if (target.closest(INTERACTIVE)) return;
  if (event.detail === 2) {
    windowOperation("toggle_maximize");
  } else if (event.detail === 1) {
    windowOperation("start_dragging");
  }
}

export function updateFlowStepper() {
  const stepper = document.getElementById("flow-stepper");
  if (!stepper) return;
  const current = state.homeView ? 1 : state.scanning ? 2 : 3;
  for (const step of stepper.querySelectorAll(".step")) {
    const number = Number(step.dataset.step);
    step.classList.toggle("on", number === current);
    step.classList.toggle("done", number < current);
  }
  stepper.querySelectorAll(".step-line").forEach((line, index) => {
    line.style.background = index + 1 < current ? "var(--mint)" : "";
  });
}

export function updateViewMode() {
  document.body.classList.toggle("home-view", state.homeView);
  const back = document.getElementById("back-to-home");
  if (back) back.disabled = state.scanning;
  updateFlowStepper();
}

export function showHomeView() {
  if (state.scanning) {
    emit("status-requested", T.scanInProgressNoHome, true);
    return;
  }
  state.homeView = true;
  updateViewMode();
}

export function updateRailActive() {
  const recovered = state.activePage === "recovered";
  document.getElementById("rail-recovered")?.classList.toggle("on", recovered);
  document.getElementById("rail-home")?.classList.toggle("on", !recovered);
}

function onClick(id, handler) {
  document.getElementById(id)?.addEventListener("click", handler);
}

// The frame's own controls: the rail's views, the way home and, in the window, its buttons and
// drag regions.
export function init() {
  on("scan-changed", () => updateViewMode());
  on("view-changed", () => updateViewMode());
  on("page-changed", () => updateRailActive());
  onClick("rail-home", () => {
    if (state.activePage !== "results") emit("result-page-requested", "results");
    showHomeView();
  });
  onClick("rail-recovered", () => {
    state.homeView = false;
    updateViewMode();
    emit("result-page-requested", "recovered");
  });
  onClick("rescan-current", () => emit("scan-requested"));
  onClick("stop-scan-inline", () => emit("scan-stop-requested"));
  byId("back-to-home").addEventListener("click", () => showHomeView());
  if (inShell) {
    onClick("win-min", () => windowOperation("minimize"));
    onClick("win-max", () => windowOperation("toggle_maximize"));
    onClick("win-close", () => windowOperation("close"));
    document.addEventListener("mousedown", handleDragPress);
  }
}
