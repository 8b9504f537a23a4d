// The page's one icon sprite. Every drawing is 24 x 24 and made of a few shapes whose class picks a
// tone of the current text colour (l1, l2, l3, none = solid), a white highlight (hl) or the accent
// (ac, the colour in --ic-ac); the style sheet turns the classes into opacities, so one drawing serves
// every colour context and both themes.

// --- Geometry helpers: the sprite below is written with them once, at module start. ---------------

const num = (v) => String(Math.round(v * 100) / 100);
const shape = (tag, cls, attrs) =>
  `<${tag}${cls ? ` class="${cls}"` : ""} ${Object.entries(attrs)
    .map(([k, v]) => `${k}="${typeof v === "number" ? num(v) : v}"`)
    .join(" ")}/>`;

const path = (d, cls, extra = {}) => shape("path", cls, { d, ...extra });
const rect = (x, y, w, h, r, cls) => shape("rect", cls, r ? { x, y, width: w, height: h, rx: r } : { x, y, width: w, height: h });
const circle = (cx, cy, r, cls) => shape("circle", cls, { cx, cy, r });
const ellipse = (cx, cy, rx, ry, cls) => shape("ellipse", cls, { cx, cy, rx, ry });

// A point on a circle; angles in degrees, 0 at twelve o'clock, growing clockwise.
function polar(cx, cy, r, deg) {
  const a = ((deg - 90) * Math.PI) / 180;
  return [cx + r * Math.cos(a), cy + r * Math.sin(a)];
}
const xy = ([x, y]) => `${num(x)} ${num(y)}`;

// A band of width w centred on radius r, from angle a0 clockwise to a1.
function arcBand(cx, cy, r, w, a0, a1, cls) {
  const ro = r + w / 2;
  const ri = r - w / 2;
  const large = a1 - a0 > 180 ? 1 : 0;
  return path(
    `M${xy(polar(cx, cy, ro, a0))}A${num(ro)} ${num(ro)} 0 ${large} 1 ${xy(polar(cx, cy, ro, a1))}` +
      `L${xy(polar(cx, cy, ri, a1))}A${num(ri)} ${num(ri)} 0 ${large} 0 ${xy(polar(cx, cy, ri, a0))}Z`,
    cls,
  );
}

// The arrowhead closing an arc band at angle a, pointing clockwise (dir 1) or counter-clockwise (-1).
function arcHead(cx, cy, r, w, a, dir, cls) {
  const spread = w / 2 + 2;
  return path(
    `M${xy(polar(cx, cy, r + spread, a))}L${xy(polar(cx, cy, r, a + dir * (w * 11 + 4)))}` +
      `L${xy(polar(cx, cy, r - spread, a))}Z`,
    cls,
  );
}

// A pie slice from a0 clockwise to a1.
function wedge(cx, cy, r, a0, a1, cls) {
  return path(`M${num(cx)} ${num(cy)}L${xy(polar(cx, cy, r, a0))}A${num(r)} ${num(r)} 0 0 1 ${xy(polar(cx, cy, r, a1))}Z`, cls);
}

// A stroke with round ends from (x1, y1) to (x2, y2): a rounded rectangle turned about its middle.
function stroke(x1, y1, x2, y2, w, cls) {
  const len = Math.hypot(x2 - x1, y2 - y1);
  const mx = (x1 + x2) / 2;
  const my = (y1 + y2) / 2;
  const deg = (Math.atan2(y2 - y1, x2 - x1) * 180) / Math.PI;
  return shape("rect", cls, {
    x: mx - len / 2 - w / 2,
    y: my - w / 2,
    width: len + w,
    height: w,
    rx: w / 2,
    transform: `rotate(${num(deg)} ${num(mx)} ${num(my)})`,
  });
}

// Rounded-rectangle outline as path data (for frames cut out with the even-odd rule).
function rrPath(x, y, w, h, r) {
  return (
    `M${num(x + r)} ${num(y)}H${num(x + w - r)}A${num(r)} ${num(r)} 0 0 1 ${num(x + w)} ${num(y + r)}` +
    `V${num(y + h - r)}A${num(r)} ${num(r)} 0 0 1 ${num(x + w - r)} ${num(y + h)}H${num(x + r)}` +
    `A${num(r)} ${num(r)} 0 0 1 ${num(x)} ${num(y + h - r)}V${num(y + r)}A${num(r)} ${num(r)} 0 0 1 ${num(x + r)} ${num(y)}Z`
  );
}
const frame = (x, y, w, h, r, t, cls) =>
  path(rrPath(x, y, w, h, r) + rrPath(x + t, y + t, w - 2 * t, h - 2 * t, Math.max(r - t, 0.5)), cls, { "fill-rule": "evenodd" });

// A drawing: its id and the markup of its shapes.
const symbol = (id, ...shapes) => [id, shapes.join("")];

// A page with a folded top-right corner.
const pagePath = (x, y, w, h, fold) =>
  `M${num(x + 2)} ${num(y)}H${num(x + w - fold)}L${num(x + w)} ${num(y + fold)}V${num(y + h - 2)}` +
  `A2 2 0 0 1 ${num(x + w - 2)} ${num(y + h)}H${num(x + 2)}A2 2 0 0 1 ${num(x)} ${num(y + h - 2)}` +
  `V${num(y + 2)}A2 2 0 0 1 ${num(x + 2)} ${num(y)}Z`;
const foldPath = (x, y, w, fold) =>
  `M${num(x + w - fold)} ${num(y)}V${num(y + fold - 1.5)}A1.5 1.5 0 0 0 ${num(x + w - 1.5)} ${num(y + fold)}H${num(x + w)}Z`;

// --- The sprite ------------------------------------------------------------------------------------

const SYMBOLS = [
  symbol(
    "d-restore",
    circle(12, 12, 6.6, "l1"),
    arcBand(12, 12, 8.4, 2.2, 32, 300),
    arcHead(12, 12, 8.4, 2.2, 300, 1, "ac"),
    rect(11, 6.5, 2, 6.5, 1),
    path("M7.9 11.6H16.1L12 16.4Z"),
  ),
  symbol(
    "d-photo",
    rect(3, 4.5, 18, 15, 2.5, "l1"),
    path("M4.6 18.2L9.5 12.2L13.2 16.4L15.6 13.8L19.4 18.2Z"),
    circle(15.8, 8.8, 1.9),
    frame(3, 4.5, 18, 15, 2.5, 1.7, "l3"),
  ),
  symbol(
    "d-video",
    rect(2.5, 5.5, 13.5, 13, 2.5, "l2"),
    rect(4, 6.8, 10.5, 1.1, 0.55, "hl"),
    path("M7.3 9.2L12.6 12L7.3 14.8Z"),
    path("M17 10.2L21.5 7.4V16.6L17 13.8Z", "l3"),
  ),
  symbol(
    "d-doc",
    path(pagePath(4.5, 2.5, 15, 19, 5), "l2"),
    path(foldPath(4.5, 2.5, 15, 5), "l3"),
    rect(7.5, 10.5, 9, 1.6, 0.8),
    rect(7.5, 13.7, 9, 1.6, 0.8),
    rect(7.5, 16.9, 5.5, 1.6, 0.8),
  ),
  symbol(
    "d-audio",
    arcBand(16.2, 12.5, 5.2, 1.5, 35, 145, "l3"),
    path("M6.3 6.6L15.9 4.2V7.2L6.3 9.6Z"),
    rect(6.3, 6.6, 1.7, 11.2),
    rect(14.2, 4.6, 1.7, 11.2),
    ellipse(5.2, 17.8, 2.7, 2.1),
    ellipse(13.1, 15.8, 2.7, 2.1),
  ),
  symbol(
    "d-zip",
    rect(4, 2.5, 16, 19, 2.5, "l2"),
    rect(10.5, 2.5, 3, 11, 0, "l3"),
    rect(10.5, 3.8, 1.5, 1.3),
    rect(12, 5.4, 1.5, 1.3),
    rect(10.5, 7, 1.5, 1.3),
    rect(12, 8.6, 1.5, 1.3),
    rect(10.5, 10.2, 1.5, 1.3),
    path(rrPath(9.4, 12.8, 5.2, 6.6, 1.5) + rrPath(10.9, 15.4, 2.2, 2.4, 0.8), null, { "fill-rule": "evenodd" }),
  ),
  symbol(
    "d-files",
    path(pagePath(8, 2, 12.5, 15.5, 4), "l1"),
    path(pagePath(3.5, 6.5, 12.5, 15.5, 4), "l2"),
    path(foldPath(3.5, 6.5, 12.5, 4), "l3"),
    rect(6, 13, 7.5, 1.5, 0.75),
    rect(6, 16.2, 5, 1.5, 0.75),
  ),
  symbol(
    "d-disk",
    rect(3, 3, 18, 18, 3.2, "l2"),
    circle(12, 10.8, 5.6, "l3"),
    circle(12, 10.8, 1.6, "hl"),
    stroke(17.4, 5.4, 13.4, 12.4, 1.7),
    rect(5.5, 17, 7, 1.5, 0.75, "l3"),
    circle(17.6, 17.75, 1.25, "ac"),
  ),
  symbol(
    "d-usb",
    rect(8, 2, 8, 7, 1.2, "l2"),
    rect(9.6, 4, 1.7, 1.7),
    rect(12.7, 4, 1.7, 1.7),
    rect(5.8, 8.2, 12.4, 13.8, 3, "l3"),
    rect(7.6, 9.8, 8.8, 1.1, 0.55, "hl"),
    circle(12, 17.6, 1.5, "ac"),
  ),
  symbol(
    "d-sd",
    path("M9.6 2.5H17A2.2 2.2 0 0 1 19.2 4.7V19.3A2.2 2.2 0 0 1 17 21.5H7A2.2 2.2 0 0 1 4.8 19.3V7.7Z", "l2"),
    rect(9.4, 4, 1.5, 4.2, 0.5),
    rect(11.9, 4, 1.5, 4.2, 0.5),
    rect(14.4, 4, 1.5, 4.2, 0.5),
    rect(7, 11.5, 10, 7.5, 1.5, "l3"),
  ),
  symbol(
    "d-folder",
    path("M2.5 6.2A2.2 2.2 0 0 1 4.7 4H9L11.2 6.4H19.3A2.2 2.2 0 0 1 21.5 8.6V10H2.5Z", "l2"),
    rect(2.5, 8.4, 19, 11.6, 2.2, "l3"),
    rect(4.2, 9.9, 15.6, 1.1, 0.55, "hl"),
  ),
  symbol(
    "d-folder-open",
    path("M2.5 6.2A2.2 2.2 0 0 1 4.7 4H9L11.2 6.4H17.3A2.2 2.2 0 0 1 19.5 8.6V10H5.6L2.5 17.6Z", "l2"),
    path("M5.2 10.2H21.2A1.2 1.2 0 0 1 22.3 11.8L19.6 18.8A1.9 1.9 0 0 1 17.8 20H3.4A1.1 1.1 0 0 1 2.4 18.5Z", "l3"),
  ),
  symbol(
    "d-search",
    circle(10.5, 10.5, 5.6, "l1"),
    arcBand(10.5, 10.5, 6.5, 2.2, 0, 359.99),
    arcBand(10.5, 10.5, 3.5, 1.3, 285, 345, "hl"),
    stroke(15.6, 15.6, 20, 20, 3.2),
  ),
  symbol(
    "d-filter",
    path("M3.6 4H20.4A1.1 1.1 0 0 1 21.2 5.8L14.3 13.6V19.6L9.7 21.2V13.6L2.8 5.8A1.1 1.1 0 0 1 3.6 4Z", "l3"),
    path("M3.6 4H20.4A1.1 1.1 0 0 1 21.2 5.8L19.6 7.6H4.4L2.8 5.8A1.1 1.1 0 0 1 3.6 4Z"),
  ),
  symbol(
    "d-grid",
    rect(3, 3, 8, 8, 2.2, "l3"),
    rect(13, 3, 8, 8, 2.2, "l2"),
    rect(3, 13, 8, 8, 2.2, "l2"),
    rect(13, 13, 8, 8, 2.2),
  ),
  symbol("d-check", stroke(5, 12.6, 9.6, 17.2, 2.8), stroke(9.6, 17.2, 19, 6.6, 2.8)),
  symbol(
    "d-check-c",
    circle(12, 12, 9.5, "l2"),
    stroke(7.6, 12.3, 10.6, 15.3, 2.2),
    stroke(10.6, 15.3, 16.4, 9.1, 2.2),
  ),
  symbol(
    "d-home",
    path("M5 11.5L12 5.6L19 11.5V20.3A1.2 1.2 0 0 1 17.8 21.5H6.2A1.2 1.2 0 0 1 5 20.3Z", "l2"),
    path("M12 2.6L22.1 11.4L20.6 13.1L12 5.6L3.4 13.1L1.9 11.4Z"),
    rect(10, 14.5, 4, 7, 1),
  ),
  symbol(
    "d-help",
    circle(12, 12, 9.5, "l2"),
    arcBand(12, 9.6, 2.9, 2.1, 280, 490),
    stroke(13.5, 11.6, 12, 13.2, 2.1),
    circle(12, 16.9, 1.3),
  ),
  symbol(
    "d-shield",
    path("M12 2.5L20 5.6V11.6C20 16.4 16.6 19.9 12 21.5C7.4 19.9 4 16.4 4 11.6V5.6Z", "l2"),
    path("M12 2.5L20 5.6V11.6C20 16.4 16.6 19.9 12 21.5Z", "l1"),
    stroke(8.6, 12, 11, 14.4, 2),
    stroke(11, 14.4, 15.6, 9.6, 2),
  ),
  symbol(
    "d-scan",
    rect(7, 5.5, 10, 13, 1.6, "l2"),
    rect(9, 8, 6, 1.3, 0.65, "l3"),
    rect(9, 14.8, 4.5, 1.3, 0.65, "l3"),
    rect(2.5, 2.5, 5, 2, 1),
    rect(2.5, 2.5, 2, 5, 1),
    rect(16.5, 2.5, 5, 2, 1),
    rect(19.5, 2.5, 2, 5, 1),
    rect(2.5, 19.5, 5, 2, 1),
    rect(2.5, 16.5, 2, 5, 1),
    rect(16.5, 19.5, 5, 2, 1),
    rect(19.5, 16.5, 2, 5, 1),
    rect(3.5, 11.2, 17, 1.7, 0.85),
  ),
  symbol(
    "d-clock",
    circle(12, 12, 9.5, "l2"),
    arcBand(12, 12, 7.6, 1.1, 300, 350, "hl"),
    stroke(12, 12, 12, 6.6, 2),
    stroke(12, 12, 15.6, 14.1, 2),
    circle(12, 12, 1.5),
  ),
  symbol(
    "d-warn",
    path("M10.27 3.6A2 2 0 0 1 13.73 3.6L21.8 17.5A2 2 0 0 1 20.07 20.5H3.93A2 2 0 0 1 2.2 17.5Z", "l2"),
    rect(11, 8.2, 2, 6.6, 1),
    circle(12, 17.2, 1.25),
  ),
  symbol(
    "d-eye",
    path("M1.8 12C4.8 6.6 8.3 4.8 12 4.8S19.2 6.6 22.2 12C19.2 17.4 15.7 19.2 12 19.2S4.8 17.4 1.8 12Z", "l2"),
    circle(12, 12, 4.2),
    circle(13.4, 10.6, 1.2, "hl"),
  ),
  symbol(
    "d-card",
    rect(2.5, 5, 19, 14, 2.5, "l2"),
    rect(2.5, 8.2, 19, 2.8),
    circle(6.6, 15.2, 1.3),
    circle(10, 15.2, 1.3),
    rect(13.5, 14.3, 5, 1.8, 0.9, "l3"),
  ),
  symbol(
    "d-partition",
    rect(2.5, 5.5, 19, 13, 2.5, "l1"),
    rect(4.2, 7.2, 9.6, 9.6, 1.5, "l3"),
    rect(15.3, 7.2, 4.5, 9.6, 1.5, "l2"),
    rect(5.8, 13.8, 4.5, 1.3, 0.65, "hl"),
  ),
  symbol(
    "d-sort",
    rect(6.5, 7.5, 2, 13, 1),
    path("M3 9L7.5 3.5L12 9Z"),
    rect(15.5, 3.5, 2, 13, 1, "l2"),
    path("M12 15L16.5 20.5L21 15Z", "l2"),
  ),
  symbol("d-stop", rect(3, 3, 18, 18, 5, "l2"), rect(8, 8, 8, 8, 1.8)),
  symbol(
    "d-arrow-r",
    stroke(4.5, 12, 18.5, 12, 2.4),
    stroke(13.4, 6.6, 19, 12, 2.4),
    stroke(19, 12, 13.4, 17.4, 2.4),
  ),
  symbol("d-chev-r", stroke(9.2, 5.6, 15.4, 12, 2.6), stroke(15.4, 12, 9.2, 18.4, 2.6)),
  symbol("d-chev-d", stroke(5.6, 9.2, 12, 15.4, 2.6), stroke(12, 15.4, 18.4, 9.2, 2.6)),
  symbol("d-info", circle(12, 12, 9.5, "l2"), rect(11, 10.4, 2, 7.2, 1), circle(12, 7.4, 1.3)),
  symbol(
    "d-download",
    rect(4.8, 15.5, 14.4, 4, 0, "l1"),
    path("M3 14.2A1 1 0 0 1 5 14.2V18H19V14.2A1 1 0 0 1 21 14.2V18.6A1.9 1.9 0 0 1 19.1 20.5H4.9A1.9 1.9 0 0 1 3 18.6Z", "l3"),
    rect(11, 3, 2, 9.5, 1),
    path("M7 10L12 15.4L17 10Z"),
  ),
  symbol(
    "d-external",
    path("M5.4 6H12V8.2H5.4V18.6H15.8V12H18V18.6A2.2 2.2 0 0 1 15.8 20.8H5.4A2.2 2.2 0 0 1 3.2 18.6V8.2A2.2 2.2 0 0 1 5.4 6Z", "l3"),
    rect(5.4, 8.2, 10.4, 10.4, 0, "l1"),
    stroke(10.4, 13.6, 18.8, 5.2, 2.2),
    path("M13.6 3H21V10.4Z"),
  ),
  symbol(
    "d-refresh",
    arcBand(12, 12, 7.6, 2.2, 38, 150),
    arcHead(12, 12, 7.6, 2.2, 150, 1, "ac"),
    arcBand(12, 12, 7.6, 2.2, 218, 330),
    arcHead(12, 12, 7.6, 2.2, 330, 1, "ac"),
  ),
  symbol(
    "d-drive-warn",
    rect(2.5, 6.5, 19, 11.5, 2.5, "l2"),
    rect(4.8, 14.6, 4, 1.3, 0.65, "l3"),
    rect(11, 8.6, 2, 5.2, 1),
    circle(12, 15.6, 1.15),
    circle(18.2, 15.2, 1.25, "ac"),
  ),
  symbol(
    "d-sector",
    wedge(12, 12, 9.5, 3, 87, "l3"),
    wedge(12.5, 12.5, 9.5, 93, 177, "ac"),
    wedge(12, 12, 9.5, 183, 267, "l2"),
    wedge(12, 12, 9.5, 273, 357, "l1"),
    circle(12, 12, 2.2, "hl"),
  ),
  symbol(
    "d-magnet",
    arcBand(12, 11, 6, 4.4, 90, 270, "l3"),
    rect(3.8, 5.6, 4.4, 5.4, 0, "l3"),
    rect(15.8, 5.6, 4.4, 5.4, 0, "l3"),
    rect(3.8, 2.5, 4.4, 3.1, 0.6, "ac"),
    rect(15.8, 2.5, 4.4, 3.1, 0.6),
  ),
  symbol(
    "d-nas",
    rect(4, 2.5, 16, 19, 2.5, "l2"),
    rect(6, 4.6, 12, 4, 1, "l3"),
    rect(6, 10, 12, 4, 1, "l3"),
    rect(6, 15.4, 12, 4, 1, "l3"),
    rect(7.5, 6, 5, 1.2, 0.6),
    rect(7.5, 11.4, 5, 1.2, 0.6),
    rect(7.5, 16.8, 5, 1.2, 0.6),
    circle(15.8, 6.6, 1.1, "ac"),
  ),
  symbol(
    "d-ssd",
    rect(2.5, 4.5, 19, 15, 2, "l2"),
    rect(5.5, 7.2, 7.5, 7.5, 1.2),
    rect(14.6, 7.2, 4, 3.5, 0.8, "l3"),
    rect(14.6, 11.6, 4, 3.1, 0.8, "l3"),
    rect(5.2, 16.5, 1.6, 3, 0.4, "ac"),
    rect(8.2, 16.5, 1.6, 3, 0.4, "ac"),
    rect(11.2, 16.5, 1.6, 3, 0.4, "ac"),
    rect(14.2, 16.5, 1.6, 3, 0.4, "ac"),
    rect(17.2, 16.5, 1.6, 3, 0.4, "ac"),
  ),
  symbol(
    "d-raid",
    rect(3, 3.5, 18, 4.8, 1.5, "l1"),
    rect(3, 9.6, 18, 4.8, 1.5, "l2"),
    rect(3, 15.7, 18, 4.8, 1.5, "l3"),
    rect(5.5, 5.3, 6, 1.2, 0.6, "l3"),
    rect(5.5, 11.4, 6, 1.2, 0.6),
    rect(5.5, 17.5, 6, 1.2, 0.6),
    circle(17.6, 18.1, 1.2, "ac"),
  ),
  symbol(
    "d-chart",
    stroke(12, 17, 7.6, 21.4, 1.7, "l3"),
    stroke(12, 17, 16.4, 21.4, 1.7, "l3"),
    rect(2.5, 4, 19, 13, 2, "l2"),
    rect(6, 10.5, 2.6, 4),
    rect(10.7, 7.8, 2.6, 6.7),
    rect(15.4, 9.3, 2.6, 5.2),
    circle(12, 3.6, 1.7, "ac"),
  ),
  symbol(
    "d-invoice",
    path(
      "M6.5 2.5H17.5A1.5 1.5 0 0 1 19 4V21.5L17.25 20.2L15.5 21.5L13.75 20.2L12 21.5L10.25 20.2L8.5 21.5" +
        "L6.75 20.2L5 21.5V4A1.5 1.5 0 0 1 6.5 2.5Z",
      "l2",
    ),
    rect(7.5, 6.2, 9, 1.6, 0.8),
    rect(7.5, 9.7, 9, 1.6, 0.8),
    rect(7.5, 13.2, 4.6, 1.6, 0.8),
    circle(15.2, 14, 1.7, "ac"),
  ),
  symbol(
    "d-layers",
    path("M3 15.4L5 14.4L12 17.9L19 14.4L21 15.4L12 19.9Z", "l2"),
    path("M3 11.6L5 10.6L12 14.1L19 10.6L21 11.6L12 16.1Z", "l3"),
    path("M12 3.2L21 7.7L12 12.2L3 7.7Z"),
  ),
  symbol("d-plus", circle(12, 12, 9.5, "l2"), rect(11, 6.5, 2, 11, 1), rect(6.5, 11, 11, 2, 1)),
  symbol(
    "d-cpu",
    ...[8.5, 11.25, 14].flatMap((p) => [
      rect(p, 2.5, 1.5, 3.5, 0.5, "l2"),
      rect(p, 18, 1.5, 3.5, 0.5, "l2"),
      rect(2.5, p, 3.5, 1.5, 0.5, "l2"),
      rect(18, p, 3.5, 1.5, 0.5, "l2"),
    ]),
    rect(6, 6, 12, 12, 2, "l3"),
    rect(9, 9, 6, 6, 1),
  ),
];

// Lists and tables inline icons by the hundred: each lookup is one map access, and the sprite is
// never parsed into elements (a parse of the whole sprite cost the page's start a visible share).
const DRAWINGS = new Map(SYMBOLS);

export const ICON_DEFS = `<svg xmlns="http://www.w3.org/2000/svg">${SYMBOLS.map(
  ([id, inner]) => `<symbol id="${id}" viewBox="0 0 24 24">${inner}</symbol>`,
).join("")}</svg>`;

// --- Icon names ------------------------------------------------------------------------------------

export const AlertTriangle = "d-warn";
export const AppWindow = "d-grid";
export const BookOpen = "d-doc";
export const CheckCircle2 = "d-check-c";
export const ChevronDown = "d-chev-d";
export const ChevronLeft = "d-chev-r flip-h";
export const ChevronRight = "d-chev-r";
export const ChevronUp = "d-chev-d flip-v";
export const CircleHelp = "d-help";
export const ExternalLink = "d-external";
export const FileIcon = "d-files";
export const FileArchive = "d-zip";
export const FileAudio = "d-audio";
export const FileCode2 = "d-cpu";
export const FileImage = "d-photo";
export const FileSearch = "d-scan";
export const FileVideo = "d-video";
export const Filter = "d-filter";
export const Folder = "d-folder";
export const FolderOpen = "d-folder-open";
export const FolderOutput = "d-restore";
export const HardDrive = "d-disk";
export const Info = "d-info";
export const Presentation = "d-chart";
export const QrCode = "d-card";
export const RefreshCcw = "d-refresh";
export const ScrollText = "d-invoice";
export const Search = "d-search";
export const ShieldCheck = "d-shield";
export const Square = "d-stop";
export const Table2 = "d-grid";
export const FileText = "d-doc";

// The names a markup placeholder (data-icon) may use.
export const icons = Object.freeze({
  AlertTriangle,
  BookOpen,
  CheckCircle2,
  ChevronDown,
  ChevronLeft,
  ChevronRight,
  CircleHelp,
  ExternalLink,
  FileSearch,
  Filter,
  FolderOutput,
  HardDrive,
  Info,
  QrCode,
  RefreshCcw,
  ScrollText,
  Search,
  ShieldCheck,
  Square,
});

// --- Lookup and rendering --------------------------------------------------------------------------

// A missing id draws nothing.
export function iconMarkup(id) {
  return DRAWINGS.get(id) ?? "";
}

export function iconHtml(icon, size) {
  const [id, ...extra] = String(icon).trim().split(/\s+/);
  const classes = ["ic", ...extra].join(" ");
  const px = Number(size) || 18;
  return (
    `<svg class="${classes}" viewBox="0 0 24 24" width="${px}" height="${px}" aria-hidden="true" focusable="false">` +
    `${iconMarkup(id)}</svg>`
  );
}

export function renderIcon(icon, size) {
  const holder = document.createElement("div");
  holder.innerHTML = iconHtml(icon, size);
  return holder.firstElementChild;
}

// Fills every element carrying data-icon (a symbol id, or a name of the icons map) with its icon at
// 18 px; a value that names nothing keeps the element's own content.
export function fillIconPlaceholders(root = document) {
  for (const el of root.querySelectorAll("[data-icon]")) {
    const value = el.getAttribute("data-icon") || "";
    const icon = value.startsWith("d-") ? value : Object.hasOwn(icons, value) ? icons[value] : "";
    if (!icon || !iconMarkup(icon.split(/\s+/)[0])) continue;
    el.replaceChildren(renderIcon(icon, 18));
  }
}
