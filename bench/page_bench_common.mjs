// What the host and page benchmarks share: the real host started on an ephemeral port, Debian's
// Chromium, and the page's long-task record. BCX_PROGRAM and BCX_CHROMIUM override the paths.
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const program = process.env.BCX_PROGRAM ?? path.join(repo, "build/release/program/brindlecrest");

// The host serving the page; resolves once it prints its address. With `home`, it runs with that
// folder as its home and data, config and cache folders and without a display, so that a run
// neither reads nor leaves the user's sessions; without, in this script's environment.
export async function startHost({ file = program, home } = {}) {
  let env = process.env;
  if (home) {
    env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config"), XDG_CACHE_HOME: path.join(home, "cache") };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
  }
  const host = spawn(file, ["--serve", "--port", "0"], { env, stdio: ["ignore", "pipe", "inherit"] });
  // The host ends with this script, however it ends.
  process.on("exit", () => host.kill("SIGTERM"));
  const url = await new Promise((resolve) => readline.createInterface({ input: host.stdout }).once("line", resolve));
  return { host, url };
}

export async function launchChromium() {
  const { chromium } = await import(path.join(repo, "ui/node_modules/playwright-core/index.mjs"));
  return chromium.launch({
    executablePath: process.env.BCX_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-sync"],
  });
}

// Runs in the page (`page.addInitScript(recordLongTasks)` or `page.evaluate(recordLongTasks)`):
// the durations of its tasks over 50 ms from then on, in window.__longTasks.
export function recordLongTasks() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
  }).observe({ type: "longtask" });
}

// The middle value; a missing one (a step that did not finish) sorts last.
export function median(list) {
  const sorted = [...list].sort((a, b) => (a ?? Infinity) - (b ?? Infinity));
  return sorted[Math.floor(sorted.length / 2)];
}
