// The colour theme follows the system's preference, at start and whenever it changes.
const LIGHT_QUERY = "(prefers-color-scheme: light)";

export function applySystemTheme() {
  const light = window.matchMedia?.(LIGHT_QUERY).matches === true;
  document.documentElement.setAttribute("data-theme", light ? "light" : "dark");
}

export function followSystemTheme() {
  applySystemTheme();
  window.matchMedia?.(LIGHT_QUERY).addEventListener("change", applySystemTheme);
}
