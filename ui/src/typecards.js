// The home view's type cards.
// Stand-ins until this area is built: each does nothing.

export function renderTypeCards() {}

export function selectedTypeSummaryText() {
  return "All Types";
}

export function applyTypeCardCategory() {}
