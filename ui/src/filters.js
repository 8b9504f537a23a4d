// Result filters, categories and the directory tree.
// Stand-ins until this area is built: each does nothing.

export function refreshResults() {}

export function populateSourceFilter() {}

export function updateSortDirControl() {}

export function renderResultTabs() {}
