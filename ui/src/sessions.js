// Sessions and report export.
// Stand-ins until this area is built: each does nothing.

export function exportReport() {}

export function openSessionModal() {}

export function deleteAllSessions() {}
