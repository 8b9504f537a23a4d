// Context menu.
// Stand-ins until this area is built: each does nothing.

export function handleContextMenu() {}

export function hideContextMenu() {}
