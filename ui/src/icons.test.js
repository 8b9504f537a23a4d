import { test, before } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

// Lookups must not parse markup into elements (the sprite parse was a visible share of the page's
// start, and lists draw icons by the hundred): every element the module makes is counted.
let elementsMade = 0;

let mod;
before(async () => {
  globalThis.document = {
    createElement: () => {
      elementsMade += 1;
      return {};
    },
  };
  mod = await import("./icons.js");
});

const here = dirname(fileURLToPath(import.meta.url));
const ICON_NAMES = [
  "AlertTriangle", "AppWindow", "BookOpen", "CheckCircle2", "ChevronDown", "ChevronLeft", "ChevronRight",
  "ChevronUp", "CircleHelp", "ExternalLink", "FileIcon", "FileArchive", "FileAudio", "FileCode2", "FileImage",
  "FileSearch", "FileVideo", "Filter", "Folder", "FolderOpen", "FolderOutput", "HardDrive", "Info",
  "Presentation", "QrCode", "RefreshCcw", "ScrollText", "Search", "ShieldCheck", "Square", "Table2", "FileText",
];
const WITH_ACCENT = new Set([
  "d-restore", "d-disk", "d-usb", "d-refresh", "d-drive-warn", "d-sector", "d-magnet", "d-nas", "d-ssd",
  "d-raid", "d-chart", "d-invoice",
]);

function symbolsOf(defs) {
  return new Map([...defs.matchAll(/<symbol id="([^"]*)" viewBox="0 0 24 24">([\s\S]*?)<\/symbol>/g)].map((m) => [m[1], m[2]]));
}

test("the sprite holds 46 distinct drawings, accent only where one is named", () => {
  const symbols = symbolsOf(mod.ICON_DEFS);
  assert.equal(symbols.size, 46);
  assert.equal(new Set(symbols.values()).size, 46, "two symbols share one drawing");
  for (const [id, inner] of symbols) {
    assert.match(id, /^d-[a-z]+(-[a-z]+)?$/);
    assert.match(inner, /<(path|rect|circle|ellipse) /, `${id} has no shape`);
    for (const cls of inner.matchAll(/class="([^"]*)"/g)) assert.match(cls[1], /^(l1|l2|l3|hl|ac)$/, `${id}: ${cls[1]}`);
    assert.equal(/class="ac"/.test(inner), WITH_ACCENT.has(id), `${id} accent`);
    assert.doesNotMatch(inner, /NaN|undefined/, id);
  }
});

test("every icon name and every icons map entry resolves to a drawing", () => {
  for (const name of ICON_NAMES) {
    const icon = mod[name];
    assert.equal(typeof icon, "string", name);
    assert.notEqual(mod.iconMarkup(icon.split(" ")[0]), "", name);
  }
  assert.equal(Object.keys(mod.icons).length, 19);
  for (const [name, icon] of Object.entries(mod.icons)) {
    assert.equal(icon, mod[name], name);
    assert.notEqual(mod.iconMarkup(icon.split(" ")[0]), "", name);
  }
  assert.equal(mod.ChevronLeft, "d-chev-r flip-h");
  assert.equal(mod.ChevronUp, "d-chev-d flip-v");
});

test("every icon the page's modules name exists in the sprite", () => {
  const sources = readdirSync(here).filter((f) => f.endsWith(".js") && !/[._]test\.m?js$/.test(f) && f !== "icons.js");
  const html = join(here, "..", "index.html");
  const texts = sources.map((f) => [f, readFileSync(join(here, f), "utf8")]);
  texts.push(["index.html", readFileSync(html, "utf8")]);
  const symbols = symbolsOf(mod.ICON_DEFS);
  for (const [file, text] of texts) {
    for (const [id] of text.matchAll(/(?<![\w-])d-[a-z0-9]+(?:-[a-z0-9]+)*/g)) {
      assert.ok(symbols.has(id), `${file} names the missing icon ${id}`);
      assert.notEqual(mod.iconMarkup(id), "", `${file}: ${id} is empty`);
    }
    for (const [, name] of text.matchAll(/data-icon=\\?["']([^"'\\]+)/g)) {
      const icon = name.startsWith("d-") ? name : mod.icons[name];
      assert.ok(icon, `${file}: data-icon ${name} is not in the icons map`);
      assert.notEqual(mod.iconMarkup(icon.split(" ")[0]), "", `${file}: ${name}`);
    }
    for (const [, list] of text.matchAll(/import\s*\{([^}]*)\}\s*from\s*["']\.\/icons\.js["']/g)) {
      for (const name of list.split(",").map((s) => s.trim().split(/\s+as\s+/)[0]).filter(Boolean)) {
        assert.ok(name in mod, `${file} imports ${name}, which icons.js lacks`);
        if (/^[A-Z][a-z]/.test(name)) assert.notEqual(mod.iconMarkup(mod[name].split(" ")[0]), "", `${file}: ${name}`);
      }
    }
  }
});

test("iconHtml sizes by attributes and carries the extra classes", () => {
  const html = mod.iconHtml("d-chev-r flip-h", 12);
  assert.match(html, /^<svg class="ic flip-h" viewBox="0 0 24 24" width="12" height="12" aria-hidden="true"/);
  assert.ok(html.includes(mod.iconMarkup("d-chev-r")));
  assert.doesNotMatch(html, /style=/);
  assert.match(mod.iconHtml("d-restore dual", 13), /class="ic dual"[^>]* width="13" height="13"/);
  assert.match(mod.iconHtml("d-plus   rot-45", 16), /class="ic rot-45"/);
});

test("an unknown id renders empty at its size, and no lookup parses markup", () => {
  const html = mod.iconHtml("d-no-such-icon", 20);
  assert.match(html, /width="20" height="20"[^>]*><\/svg>$/);
  assert.equal(mod.iconMarkup("d-no-such-icon"), "");
  assert.equal(mod.iconMarkup("__proto__"), "");
  mod.iconHtml("d-no-such-icon", 14);
  for (let i = 0; i < 3; i++) mod.iconHtml("d-warn", 16);
  assert.equal(mod.iconMarkup("d-warn"), symbolsOf(mod.ICON_DEFS).get("d-warn"));
  assert.equal(elementsMade, 0, "the module or a lookup made elements");
});
