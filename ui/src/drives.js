// Drive selection: the drive grid, its refresh and the device watch.
// Stand-ins until this area is built: each does nothing.

export function loadVolumes() {}

export function startVolumeWatch() {}

export function onStorageDevicesChanged() {}
