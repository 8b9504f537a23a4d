// Result table, paging, selection, splitter and column widths.
// Stand-ins until this area is built: each does nothing.

export function renderResults() {}

export function switchResultPage() {}

export function switchResultViewMode() {}

export function pageResults() {}

export function handleResultsBodyClick() {}

export function handleResultsBodyChange() {}

export function handleResultsHeadChange() {}

export function startColumnResize() {}

export function handleResultsHeadClick() {}

export function startResultSplitterDrag() {}

export function dragResultSplitter() {}

export function stopResultSplitterDrag() {}

export function dragColumnResize() {}

export function stopColumnResize() {}

export function applyResultNavWidth() {}
