// Preview and details pane.
// Stand-ins until this area is built: each does nothing.

export function renderDetailsShellState() {}

export function toggleDetailsPane() {}

export function expandDetailsPane() {}

export function renderDetails() {}

export function loadPreview() {}

export function clearPreviewObjectUrl() {}
