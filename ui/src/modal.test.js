import { test } from "node:test";
import assert from "node:assert/strict";

import { offeredSavePath } from "./modal.js";

test("a file to save is offered under a full path the prompt accepts", () => {
  const cases = [
    ["in the home folder", { home: "/home/ann", options: { defaultName: "report.json" } }, "/home/ann/report.json"],
    ["in the folder the page asks for", { home: "/home/ann", options: { defaultName: "report.json", defaultFolder: "/media/usb/out" } }, "/media/usb/out/report.json"],
    ["a folder with a trailing slash", { home: "/home/ann/", options: { defaultName: "r.csv" } }, "/home/ann/r.csv"],
    ["in the root folder", { home: "/", options: { defaultName: "r.csv" } }, "/r.csv"],
    ["a relative folder is no folder", { home: "/home/ann", options: { defaultName: "r.csv", defaultFolder: "out" } }, "/home/ann/r.csv"],
    ["a full default path stays", { home: "/home/ann", options: { defaultPath: "/srv/r.json" } }, "/srv/r.json"],
    ["no folder known: the name", { options: { defaultName: "r.json" } }, "r.json"],
    ["no name: the folder", { home: "/home/ann", options: {} }, "/home/ann/"],
  ];
  for (const [name, prompt, expected] of cases) assert.equal(offeredSavePath(prompt), expected, name);
});
