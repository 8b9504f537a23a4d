import { test } from "node:test";
import assert from "node:assert/strict";

import {
  categoryForFile,
  categoryIcon,
  categoryRank,
  contentKindLabel,
  fileKindClass,
  fileKindIcon,
  fileKindLabel,
  isDirectoryCandidate,
  normalizedExtension,
  normalizedIconExtension,
} from "./kinds.js";

function file(name, extension = null, content_kind = null, extra = {}) {
  return { id: `mft-${name}`, name, extension, content_kind, quality: "Excellent", size: 10, ...extra };
}

const fatDir = (extension) => file("DCIM", extension, null, { id: "fat-dir-7", quality: "Unsupported", size: 0 });

test("kind, category, icon, class and system-icon key of a result", () => {
  // [file, label, category, icon, class, icon key]
  const cases = [
    [file("README"), "No extension", "Other", "d-files", "generic", null],
    [file("IMG_0001.JPG"), "Image", "Image", "d-photo", "image", ".jpg"],
    [file("report.docx", "docx", "Archive"), "Document", "Document", "d-doc", "doc", ".docx"],
    [file("budget.xlsx", "xlsx", "Archive"), "Spreadsheet", "Spreadsheet", "d-grid", "sheet", ".xlsx"],
    [file("setup.exe", "exe", "Archive"), "Archive", "Archive", "d-zip", "archive", ".exe"],
    [file("notes.md", "md", "Document"), "Code", "Code", "d-cpu", "code", ".md"],
    [file("notes.txt", "txt", "Document"), "Document", "Document", "d-doc", "doc", ".txt"],
    [file("clip.jpg", "jpg", "Video"), "Video", "Video", "d-video", "video", ".jpg"],
    [file("data.bin", "bin", "Image"), "Image", "Image", "d-photo", "image", ".bin"],
    [file("photo.jpg", "jpg", "Code"), "Code", "Code", "d-cpu", "code", ".jpg"],
    [file("tool.bin", "bin", "Executable"), "Executable", "Executable", "d-grid", "app", ".bin"],
    [file("slides.pptx", ".PPTX"), "Presentation", "Presentation", "d-chart", "presentation", ".pptx"],
    [file("song.flac"), "Audio", "Audio", "d-audio", "audio", ".flac"],
    [file(".profile"), ".PROFILE File", "Other", "d-files", "generic", null],
    [file("notes."), "No extension", "Other", "d-files", "generic", null],
    [file("x.dat", "dat"), ".DAT File", "Other", "d-files", "generic", ".dat"],
    [file("a.abcdefghijklmnopqrstuvwxy"), ".ABCDEFGHIJKLMNOPQRSTUVWXY File", "Other", "d-files", "generic", null],
    [file("a.abcdefghijklmnopqrstuvwx"), ".ABCDEFGHIJKLMNOPQRSTUVWX File", "Other", "d-files", "generic", ".abcdefghijklmnopqrstuvwx"],
    [file("a.tar-gz"), ".TAR-GZ File", "Other", "d-files", "generic", null],
    [file("x", " PDF "), ". PDF  File", "Other", "d-files", "generic", ".pdf"],
    [fatDir(null), "Directory", "Directory", "d-folder", "directory", null],
    [fatDir(""), "No extension", "Other", "d-files", "generic", null],
  ];
  for (const [f, label, category, icon, cls, key] of cases) {
    assert.equal(fileKindLabel(f), label, f.name);
    assert.equal(categoryForFile(f), category, f.name);
    assert.equal(fileKindIcon(f), icon, f.name);
    assert.equal(fileKindClass(f), cls, f.name);
    assert.equal(normalizedIconExtension(f), key, f.name);
  }
});

test("directory candidates need all four marks", () => {
  assert.equal(isDirectoryCandidate(fatDir(null)), true);
  for (const id of ["exfat-dir-1", "ext-dir-2"]) assert.equal(isDirectoryCandidate({ ...fatDir(null), id }), true);
  const misses = [fatDir(""), { ...fatDir(null), id: "fat-7" }, { ...fatDir(null), size: 1 }, { ...fatDir(null), quality: "Partial" }, { ...fatDir(null), extension: undefined }];
  for (const f of misses) assert.equal(isDirectoryCandidate(f), false, JSON.stringify(f));
});

test("extension for kind tests: the field when present, else the name's last piece", () => {
  const cases = [
    [file("A.JPG"), "jpg"],
    [file("A.JPG", ""), ""],
    [file("archive.tar.gz"), "gz"],
    [file("x", ".Doc"), "doc"],
    [file("x", "..doc"), ".doc"],
    [file("plain"), "plain"],
  ];
  for (const [f, ext] of cases) assert.equal(normalizedExtension(f), ext, JSON.stringify(f));
});

test("ranks, category icons and content labels", () => {
  const ranks = ["Directory", "Image", "Video", "Audio", "Document", "Spreadsheet", "Presentation", "Archive", "Code", "Executable", "No extension", ".DAT File"];
  assert.deepEqual(ranks.map(categoryRank), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100]);
  const icons = ["All", "Directory", "Image", "Video", "Document", "Executable", "Archive", "Audio", "Spreadsheet", "Presentation", "Code", "Other"].map(categoryIcon);
  assert.deepEqual(icons, ["d-scan", "d-folder", "d-photo", "d-video", "d-doc", "d-grid", "d-zip", "d-audio", "d-grid", "d-chart", "d-cpu", "d-files"]);
  for (const kind of ["Image", "Video", "Audio", "Document", "Spreadsheet", "Presentation", "Archive", "Code", "Executable"]) {
    assert.equal(contentKindLabel(kind), kind);
  }
});
