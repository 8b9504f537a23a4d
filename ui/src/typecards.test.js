import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

// Icons draw empty here: the sprite's own tests cover them.
globalThis.document ??= {
  getElementById: () => null,
  createElement: () => ({ innerHTML: "", getElementsByTagName: () => [] }),
};

import { state } from "./state.js";
import { TYPE_CARDS, applyTypeCardCategory, chooseTypeCard, selectedTypeCards, selectedTypeSummaryText, typeCardsHtml } from "./typecards.js";

beforeEach(() => {
  selectedTypeCards.clear();
  selectedTypeCards.add("All");
  state.category = "All";
  state.resultViewMode = "directory";
});

test("the six cards", () => {
  assert.deepEqual(
    TYPE_CARDS.map((c) => [c.id, c.label, c.desc, c.icon, c.tint]),
    [
      ["All", "All Files", "Any format", "d-files", "tint-acc"],
      ["Image", "Photo", "JPG PNG RAW", "d-photo", "tint-coral"],
      ["Video", "Video", "MP4 MOV AVI", "d-video", "tint-iris"],
      ["Document", "Document", "Word, PDF, spreadsheets", "d-doc", "tint-teal"],
      ["Audio", "Audio", "MP3 WAV FLAC", "d-audio", "tint-lime"],
      ["Archive", "Archive", "ZIP RAR 7Z", "d-zip", "tint-steel"],
    ],
  );
});

test("choosing cards: summary text, the All rule and the category a completed scan opens on", () => {
  // [clicks, summary, category and view after completion]
  const cases = [
    [[], "All Types", ["All", "directory"]],
    [["Image"], "Photo", ["Image", "type"]],
    [["Image", "Archive"], "Photo, Archive", ["All", "directory"]],
    [["Archive", "Image"], "Photo, Archive", ["All", "directory"]],
    [["Image", "Image"], "All Types", ["All", "directory"]],
    [["Image", "Video", "All"], "All Types", ["All", "directory"]],
    [["All", "Audio"], "Audio", ["Audio", "type"]],
    [["Image", "Video", "Video"], "Photo", ["Image", "type"]],
    [["Nope"], "All Types", ["All", "directory"]],
  ];
  for (const [clicks, summary, [category, view]] of cases) {
    selectedTypeCards.clear();
    selectedTypeCards.add("All");
    state.category = "All";
    state.resultViewMode = "directory";
    for (const id of clicks) chooseTypeCard(id);
    assert.equal(selectedTypeSummaryText(), summary, clicks.join(","));
    assert.ok(selectedTypeCards.size > 0);
    assert.ok(!(selectedTypeCards.has("All") && selectedTypeCards.size > 1));
    applyTypeCardCategory();
    assert.deepEqual([state.category, state.resultViewMode], [category, view], clicks.join(","));
  }
});

test("card markup marks the chosen ones", () => {
  chooseTypeCard("Video");
  const html = typeCardsHtml();
  assert.equal((html.match(/<button /g) ?? []).length, 6);
  assert.match(html, /<button class="type on" type="button" data-type="Video" aria-pressed="true">/);
  assert.match(html, /<button class="type" type="button" data-type="All" aria-pressed="false">/);
  assert.match(html, /<span class="tico tint-iris">/);
  assert.match(html, /<b>Video<\/b><span>MP4 MOV AVI<\/span>/);
});
