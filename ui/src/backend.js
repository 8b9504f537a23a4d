// The one road to the back end: the host's bridge inside a host, the sample back end outside. The
// sample back end is loaded only when it is used, so a host's page does not fetch it.
import { invokeCommand as bridgeInvoke } from "./bridge.js";
import { inShell } from "./state.js";

// Resolves with the command's reply; rejects with the back end's error text.
export function invokeCommand(command, args) {
  if (inShell) return bridgeInvoke(command, args ?? {});
  return import("./mock.js").then(({ mockInvoke }) => mockInvoke(command, args));
}

export function byId(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`missing #${id}`);
  return element;
}
