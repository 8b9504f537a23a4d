// The one road to the back end: the host's bridge inside a host, the sample back end outside.
import { invokeCommand as bridgeInvoke } from "./bridge.js";
import { mockInvoke } from "./mock.js";
import { inShell } from "./state.js";

// Resolves with the command's reply; rejects with the back end's error text.
export function invokeCommand(command, args) {
  return inShell ? bridgeInvoke(command, args ?? {}) : mockInvoke(command, args);
}

export function byId(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`missing #${id}`);
  return element;
}
