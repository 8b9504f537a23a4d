// Stand-in for the page while its interface is built: shows one command's answer and
// refreshes it when a disk comes or goes.
import { connectEvents, invokeCommand, listen } from "./bridge.js";

const volumes = document.getElementById("volumes");
const events = document.getElementById("events");

async function showVolumes() {
  try {
    const list = await invokeCommand("list_recovery_volumes");
    volumes.textContent = JSON.stringify(list, null, 2);
  } catch (error) {
    volumes.textContent = `Failed to list volumes: ${error}`;
  }
}

listen("disk-devices-changed", () => {
  events.hidden = false;
  events.textContent = `Disk devices changed at ${new Date().toLocaleTimeString()}`;
  showVolumes();
});
connectEvents();
showVolumes();
