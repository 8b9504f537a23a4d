// Sample content for the look checks: the markup that the drive, scan, result and details code renders
// into the frame, so the screenshots show every component with something in it. Runs inside the page
// (passed to page.evaluate); widths and custom properties go through element.style, as the page does.
export function fillLookSamples() {
  const icons = window.__lookIcons;
  const I = (icon, size) => icons.iconHtml(icon, size);
  const byId = (id) => document.getElementById(id);
  const set = (id, html) => {
    const el = byId(id);
    if (el) el.innerHTML = html;
    return el;
  };

  const cards = [
    ["All", "All Files", "Everything", "tint-acc", "d-files", true],
    ["Photo", "Photo", "JPG, PNG, RAW", "tint-coral", "d-photo", false],
    ["Video", "Video", "MP4, MOV, AVI", "tint-iris", "d-video", false],
    ["Document", "Document", "DOCX, PDF, XLSX", "tint-teal", "d-doc", false],
    ["Audio", "Audio", "MP3, WAV, FLAC", "tint-lime", "d-audio", false],
    ["Archive", "Archive", "ZIP, RAR, 7Z", "tint-steel", "d-zip", false],
  ];
  set(
    "type-filter",
    cards
      .map(
        ([id, label, sub, tint, icon, on]) =>
          `<button type="button" class="type${on ? " on" : ""}" data-type="${id}" aria-pressed="${on}">` +
          `<span class="tickmark">${I("d-check", 10)}</span><span class="tico ${tint}">${I(icon, 22)}</span>` +
          `<b>${label}</b><span>${sub}</span></button>`,
      )
      .join(""),
  );

  const drive = (name, tags, tint, icon, used, sub, extra = "") =>
    `<button type="button" class="drive${extra}" title="${name}"><span class="dico ${tint}">${I(icon, 22)}</span>` +
    `<span class="dmeta"><span class="dtop"><b title="${name}">${name}</b>${tags}</span>` +
    (used === null ? "" : `<span class="bar"><i data-w="${used}"${used > 85 ? ' class="warn"' : ""}></i></span>`) +
    `<span class="dsub">${sub}</span></span><span class="radio"></span></button>`;
  const grid = set(
    "drive-grid",
    drive("Local Disk (C:)", '<span class="tag">System Disk</span><span class="tag">SSD</span>', "tint-teal", "d-ssd", 64,
      "<span>NTFS</span><span>Used 305.2 GB / 476.9 GB</span>", " on") +
      drive("Photos (E:)", '<span class="tag">USB</span>', "tint-acc", "d-usb", 91,
        "<span>exFAT</span><span>Used 58.1 GB / 63.9 GB</span>") +
      drive("Partition 3 of Disk 1", '<span class="tag hot">Lost Partition</span>', "tint-rose", "d-drive-warn", null,
        "<span>NTFS</span><span>Capacity unknown</span>") +
      `<button type="button" class="drive drive-add" title="Add from a physical disk or a disk image file">` +
      `<span class="dico">${I("d-plus", 22)}</span><span class="dmeta"><span class="dtop"><b>Add</b></span>` +
      `<span class="dsub">Add from a physical disk or a disk image file</span></span></button>`,
  );
  for (const fill of grid.querySelectorAll(".bar i")) fill.style.width = `${fill.dataset.w}%`;
  grid.classList.add("settled");
  const summary = byId("scan-summary");
  if (summary) summary.innerHTML = "Scan <b>Local Disk (C:)</b> for All Types";

  const steps = [
    ["Reading file table", "completed", "Completed · 48,213 records", 100],
    ["Residual records", "running", "Running · 1.2 GB of 3.0 GB", 41],
    ["File signatures", "pending", "Pending", null],
  ];
  const stepList = set(
    "scan-steps",
    steps
      .map(
        ([name, status, meta, pct]) =>
          `<div class="scan-step ${status}"><div class="step-head"><span class="step-name">${name}</span>` +
          `<span class="step-meta">${meta}</span>${pct === null ? "" : `<span class="step-percent">${pct}%</span>`}</div>` +
          `<div class="step-track" aria-hidden="true"><div class="step-fill" data-w="${pct ?? 0}"></div></div></div>`,
      )
      .join(""),
  );
  if (stepList) {
    stepList.classList.add("visible");
    for (const fill of stepList.querySelectorAll(".step-fill")) fill.style.width = `${fill.dataset.w}%`;
  }

  const ticks = byId("scan-ticks");
  if (ticks && !ticks.childElementCount) {
    const ns = "http://www.w3.org/2000/svg";
    for (let i = 0; i < 84; i += 1) {
      const a = (i / 84) * 2 * Math.PI - Math.PI / 2;
      const line = document.createElementNS(ns, "line");
      line.setAttribute("x1", String(123 + 112 * Math.cos(a)));
      line.setAttribute("y1", String(123 + 112 * Math.sin(a)));
      line.setAttribute("x2", String(123 + 118 * Math.cos(a)));
      line.setAttribute("y2", String(123 + 118 * Math.sin(a)));
      if (i < 31) line.setAttribute("class", "lit");
      ticks.append(line);
    }
  }
  const motes = byId("scan-motes");
  if (motes && !motes.childElementCount) {
    for (let i = 0; i < 14; i += 1) {
      const a = (i / 14) * 2 * Math.PI;
      const r = 58 + ((i * 37) % 52);
      const mote = document.createElement("i");
      mote.style.left = `${(50 + 42 * Math.cos(a)).toFixed(1)}%`;
      mote.style.top = `${(50 + 42 * Math.sin(a)).toFixed(1)}%`;
      mote.style.setProperty("--mx", `${Math.round(-r * Math.cos(a))}px`);
      mote.style.setProperty("--my", `${Math.round(-r * Math.sin(a))}px`);
      mote.style.animationDelay = `${((i / 14) * 3.6).toFixed(2)}s`;
      motes.append(mote);
    }
  }
  const files = [
    ["IMG_2041.JPG", "image", "d-photo", "\\DCIM\\Camera", "4.2 MB", "good", "Excellent", "File table"],
    ["Quarterly report.docx", "doc", "d-doc", "\\Users\\ana\\Documents", "312 KB", "good", "Excellent", "File table"],
    ["holiday.mp4", "video", "d-video", "\\Users\\ana\\Videos", "1.1 GB", "partial", "Partial", "Residual record"],
    ["budget.xlsx", "sheet", "d-grid", "\\Path Lost", "88 KB", "risk", "Overwrite risk", "Signature"],
    ["backup.zip", "archive", "d-zip", "\\Backups", "2.4 GB", "partial", "Partial", "File table"],
    ["song.flac", "audio", "d-audio", "\\Music", "31 MB", "blocked", "Name clue only", "Record slack"],
    ["main.cpp", "code", "d-cpu", "\\src", "12 KB", "good", "Excellent", "File table"],
    ["slides.pptx", "presentation", "d-chart", "\\Talks", "6.8 MB", "good", "Excellent", "Journal"],
  ];
  const pill = (cls, label) => `<span class="pill ${cls}"><i class="probbar"><i></i></i>${label}</span>`;
  const live = set(
    "live-list",
    files
      .slice(0, 7)
      .map(
        ([name, kind, icon, , , , , source]) =>
          `<div class="liverow"><span class="fi file-icon ${kind}">${I(icon, 14)}</span>` +
          `<span class="lname">${name}</span><span class="fp">${source}</span></div>`,
      )
      .join(""),
  );
  if (live) for (const row of live.children) row.style.animation = "none";

  const cats = [
    ["All", "d-scan", 1284, true], ["Image", "d-photo", 402], ["Video", "d-video", 37], ["Document", "d-doc", 211],
    ["Spreadsheet", "d-grid", 44], ["Presentation", "d-chart", 9], ["Audio", "d-audio", 120], ["Archive", "d-zip", 18],
    ["Code", "d-cpu", 301], ["Executable", "d-grid", 12], ["Directory", "d-folder", 96], ["Other", "d-files", 34],
  ];
  set(
    "category-nav",
    cats
      .map(
        ([label, icon, count, active]) =>
          `<button type="button" class="category-item${active ? " active" : ""}" data-category="${label}">` +
          `<span class="category-icon">${I(icon, 16)}</span><span class="category-label">${label}</span>` +
          `<span class="category-count">${count}</span></button>`,
      )
      .join(""),
  );
  const row = ([name, kind, icon, path, size, q, label, source], i) =>
    `<tr class="${i === 1 ? "active" : ""}"><td class="check-col"><input type="checkbox"${i < 3 ? " checked" : ""}></td>` +
    `<td><span class="file-cell" title="${kind}"><span class="file-icon ${kind}">${I(icon, 16)}</span>` +
    `<span class="file-name">${name}</span></span></td><td class="path-cell" title="${path}">${path}</td>` +
    `<td class="col-size">${size}</td><td>2024-05-02 14:21</td><td>2024-06-11 09:03</td><td>${pill(q, label)}</td>` +
    `<td>${source}</td></tr>`;
  set(
    "results-body",
    `<tr class="group-row"><td colspan="8"><span class="group-title">IMAGES</span><span class="group-count">402</span></td></tr>` +
      files.map(row).join(""),
  );
  const head = byId("results-head");
  if (head) {
    const cells = head.querySelectorAll("th");
    cells.forEach((th, i) => {
      if (i === 0) return;
      th.classList.add("sortable");
      if (i === 1) th.classList.add("sorted-asc");
      if (!th.querySelector(".col-resizer")) th.insertAdjacentHTML("beforeend", '<span class="col-resizer"></span>');
    });
  }
  const details = byId("details");
  if (details) {
    details.className = "details";
    details.innerHTML =
      `<div class="file-info"><div class="detail-head"><b>Quarterly report.docx</b>${pill("good", "Excellent")}</div>` +
      `<dl><dt>Path</dt><dd>\\Users\\ana\\Documents</dd><dt>Size</dt><dd>312 KB</dd><dt>Modified</dt>` +
      `<dd>2024-06-11 09:03</dd><dt>Source</dt><dd>File table</dd><dt>State</dt><dd>Deleted</dd></dl>` +
      `<div class="notes"><span>Some clusters may have been reused</span></div></div>` +
      `<div class="preview-section"><div class="preview-title">Preview</div><div class="preview-box text-preview" id="preview-content">` +
      `<pre>Quarterly report\n\nRevenue grew by 12 % over the same quarter last year; the details follow below.</pre></div></div>`;
  }
  set(
    "recovery-log",
    `<span class="log-row pending"><span class="pending-icon">${I("d-restore", 16)}</span><span>holiday.mp4</span><code>Pending</code></span>` +
      `<span class="log-row failed" title="Read error"><span class="status-icon">${I("d-warn", 16)}</span><span>budget.xlsx</span><code>Failed</code></span>` +
      `<button type="button" class="log-row summary" id="recovery-log-summary"><span class="ok-icon">${I("d-check-c", 16)}</span>` +
      `<span>Recovered 2 file(s) — click to view "Recovered Files"</span><code>2</code></button>`,
  );
  const count = byId("result-count");
  if (count) count.textContent = "1,284 deleted candidates";
  const selected = byId("selected-count");
  if (selected) selected.textContent = "3 selected";

  set(
    "disk-content",
    `<div class="modal-hint">Choose a disk to list its partitions.</div><div class="disk-list">` +
      `<button type="button" class="disk-item has-ico on" title="\\\\.\\PhysicalDrive0"><span class="disk-ico tint-teal">${I("d-ssd", 20)}</span>` +
      `<span class="disk-text"><span class="disk-name">Samsung SSD 980 (\\\\.\\PhysicalDrive0)</span><span class="disk-meta">NVMe · 476.9 GB · GPT · <span class="mount-text">3 partitions mounted</span></span></span></button>` +
      `<button type="button" class="disk-item has-ico" title="\\\\.\\PhysicalDrive1"><span class="disk-ico tint-acc">${I("d-usb", 20)}</span>` +
      `<span class="disk-text"><span class="disk-name">SanDisk Ultra (\\\\.\\PhysicalDrive1)</span><span class="disk-meta">USB · 63.9 GB · MBR · <span class="risk-text">1 lost partition</span></span></span></button>` +
      `</div><div class="disk-partitions"><button type="button" class="disk-item"><span class="disk-name">Partition 1 (E:)</span>` +
      `<span class="disk-meta">exFAT · 63.9 GB · Mounted</span></button><button type="button" class="disk-item" disabled>` +
      `<span class="disk-name">Partition 2</span><span class="disk-meta">Unknown · 16 MB · Not scannable</span></button></div>`,
  );
  set(
    "session-content",
    `<div class="session-list">` +
      [1, 2]
        .map(
          (n) =>
            `<div class="session-item"><div class="session-info"><span class="session-title-text">Local Disk (C:) · Full scan ${n}</span>` +
            `<span class="session-meta">2024-06-1${n} 10:2${n} · 1,284 results</span></div><div class="session-actions">` +
            `<button type="button" class="secondary-btn compact-btn">Load</button>` +
            `<button type="button" class="secondary-btn compact-btn danger-btn">Delete</button></div></div>`,
        )
        .join("") +
      `</div>`,
  );
  const menu = byId("context-menu");
  if (menu) {
    menu.innerHTML =
      `<button type="button" role="menuitem">${I("d-restore", 16)}<span>Recover Selected Files</span></button>` +
      `<button type="button" role="menuitem">${I("d-search", 16)}<span>Scan This Partition</span></button>` +
      `<button type="button" role="menuitem" disabled>${I("d-plus rot-45", 16)}<span>Remove from list</span></button>`;
    menu.style.left = "560px";
    menu.style.top = "330px";
  }
}

// A message dialog as the dialog code builds it, on its own layer above everything.
export function openLookMessageDialog() {
  const { iconHtml } = window.__lookIcons;
  const layer = document.createElement("div");
  layer.className = "app-dialog-layer";
  layer.id = "look-message";
  layer.innerHTML =
    `<div class="app-dialog kind-warning" role="alertdialog" aria-modal="true"><div class="app-dialog-main"><span class="app-dialog-icon tint-gold">${iconHtml("d-warn", 22)}</span>` +
    `<div class="app-dialog-text"><h2 id="app-dialog-title">Recover to the scanned disk?</h2><p id="app-dialog-message">The destination lies on the disk being recovered.\nWriting there can overwrite the very files you want back.</p></div></div>` +
    `<div class="app-dialog-actions"><button type="button" class="btn">Cancel</button><button type="button" class="btn danger">Recover Anyway</button></div></div>`;
  document.body.append(layer);
}
