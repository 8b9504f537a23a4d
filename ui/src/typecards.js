// The home view's type cards: what the user is looking for. The choice never reaches the scan; a
// single chosen card only decides the category the result browser opens on once the scan completes.
// The scan card's summary line (the selected volume and the chosen kinds) is drawn here too.
import { escapeHtml as e } from "./format.js";
import { iconHtml } from "./icons.js";
import { byId } from "./backend.js";
import { emit, on } from "./events.js";
import { state } from "./state.js";
import { scan as S, typeCards as T } from "./texts.js";
import { selectedVolume, volumeDisplayName } from "./volumes.js";

const card = (id, [label, desc], icon, tint) => ({ id, label, desc, icon, tint });

export const TYPE_CARDS = [
  card("All", T.all, "d-files", "tint-acc"),
  card("Image", T.image, "d-photo", "tint-coral"),
  card("Video", T.video, "d-video", "tint-iris"),
  card("Document", T.document, "d-doc", "tint-teal"),
  card("Audio", T.audio, "d-audio", "tint-lime"),
  card("Archive", T.archive, "d-zip", "tint-steel"),
];

// Never empty, and All never beside another card.
export const selectedTypeCards = new Set(["All"]);

export function typeCardsHtml() {
  return TYPE_CARDS.map((c) => {
    const on = selectedTypeCards.has(c.id);
    return (
      `<button class="type${on ? " on" : ""}" type="button" data-type="${e(c.id)}" aria-pressed="${on}">` +
      `<span class="tickmark">${iconHtml("d-check", 10)}</span>` +
      `<span class="tico ${c.tint}">${iconHtml(c.icon, 22)}</span>` +
      `<b>${e(c.label)}</b><span>${e(c.desc)}</span></button>`
    );
  }).join("");
}

export function renderTypeCards() {
  const host = globalThis.document?.getElementById("type-filter");
  if (host) host.innerHTML = typeCardsHtml();
}

// Changes the choice only; the caller redraws.
export function chooseTypeCard(id) {
  if (!TYPE_CARDS.some((c) => c.id === id)) return;
  if (id === "All") {
    selectedTypeCards.clear();
  } else {
    selectedTypeCards.delete("All");
    if (selectedTypeCards.has(id)) selectedTypeCards.delete(id);
    else selectedTypeCards.add(id);
  }
  if (selectedTypeCards.size === 0) selectedTypeCards.add("All");
}

export function toggleTypeCard(id) {
  chooseTypeCard(id);
  renderTypeCards();
  emit("type-cards-changed");
}

// A click anywhere on a card (bound once on the card list).
export function handleTypeCardClick(event) {
  const button = event.target?.closest?.("[data-type]");
  if (button) toggleTypeCard(button.getAttribute("data-type"));
}

export function selectedTypeSummaryText() {
  if (selectedTypeCards.has("All")) return T.allTypes;
  return TYPE_CARDS.filter((c) => selectedTypeCards.has(c.id))
    .map((c) => c.label)
    .join(", ");
}

export function applyTypeCardCategory() {
  if (selectedTypeCards.size !== 1 || selectedTypeCards.has("All")) return;
  const [id] = selectedTypeCards;
  state.category = id;
  state.resultViewMode = "type";
}

// The scan card's line: the selected volume and the kinds of file the scan looks for.
export function updateScanSummary() {
  const summary = document.getElementById("scan-summary");
  if (!summary) return;
  const volume = selectedVolume();
  if (!volume) {
    summary.textContent = S.summaryEmpty;
    return;
  }
  summary.innerHTML = `${e(S.summarySelected)}<b>${e(volumeDisplayName(volume))}</b>${e(S.metaSeparator + selectedTypeSummaryText())}`;
}

export function init() {
  on("volumes-drawn", () => updateScanSummary());
  on("type-cards-changed", () => updateScanSummary());
  on("scan-completed", () => applyTypeCardCategory());
  byId("type-filter").addEventListener("click", (event) => handleTypeCardClick(event));
  emit("type-cards-changed");
}
