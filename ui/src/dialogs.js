// Disk and image dialogs, the page's own message dialogs and dialog dragging.
// Stand-ins until this area is built: each does nothing.

export function openDiskImage() {}

export function openDiskModal() {}

export function refreshDiskList() {}

export function openSimpleModal() {}

export function closeSimpleModal() {}

export function enableDialogDrag() {}
