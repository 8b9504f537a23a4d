import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";

// The page's shape: an area is a module with an init(); main.js alone imports areas, and every
// other module (area or leaf) imports leaves only, so no area can reach into another's draws.
const dir = new URL("./", import.meta.url);
const modules = readdirSync(dir).filter((name) => name.endsWith(".js") && !name.endsWith(".test.js"));
const source = new Map(modules.map((name) => [name, readFileSync(new URL(name, dir), "utf8")]));

function importsOf(text) {
  const found = [...text.matchAll(/(?:\bfrom\s*|\bimport\s*\(\s*|^import\s+)"\.\/([\w-]+\.js)"/gm)].map((m) => m[1]);
  return [...new Set(found)];
}

const areas = modules.filter((name) => /^export (?:async )?function init\(/m.test(source.get(name)));

test("the areas are found: each exports init()", () => {
  for (const name of ["drives.js", "filters.js", "frame.js", "recovered.js", "results.js", "scan.js", "typecards.js"]) {
    assert.ok(areas.includes(name), name);
  }
  assert.ok(!areas.includes("tree.js"), "the directory tree is a leaf");
});

test("no module but main.js imports an area", () => {
  const reaches = [];
  for (const name of modules) {
    if (name === "main.js") continue;
    for (const target of importsOf(source.get(name))) {
      if (areas.includes(target)) reaches.push(`${name} -> ${target}`);
    }
  }
  assert.deepEqual(reaches, []);
});

test("main.js imports every area", () => {
  const imported = importsOf(source.get("main.js"));
  assert.deepEqual(areas.filter((name) => !imported.includes(name)), []);
});
