// Remote configuration, help, about and usage events.
// Stand-ins until this area is built: each does nothing.

export function renderAppConfigUi() {}

export function loadAppConfig() {}

export function trackEvent() {}

export function openExternalUrl() {}

export function toggleHelpMenu() {}

export function closeHelpMenu() {}

export function openHelpPage() {}

export function openLegalPage() {}

export function openAboutModal() {}

export function closeAboutModal() {}

export function selectedVolumeTelemetry() {
  return {};
}
