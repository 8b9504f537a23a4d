// The page's heavy byte work, away from its thread (ui/src/offthread.js asks). "fetch": a request
// whose body is read here (a preview's bytes also wrapped in a file object); the buffer is handed
// to the page, not copied. "decode": whether a file object decodes as an image.
// A module worker: the decode check is the page's own.
import { decodesAsImage } from "./image_check.js";

const RAW_BYTES_TYPE = "application/octet-stream";

async function fetchPreview(path, init) {
  let response;
  try {
    response = await fetch(path, init);
  } catch (error) {
    return { unreachable: String(error?.message ?? error) };
  }
  if (!response.ok) return { status: response.status };
  // A JSON reply goes to the page as its bytes, handed over rather than copied as a string.
  if (!String(response.headers.get("Content-Type") ?? "").startsWith(RAW_BYTES_TYPE)) return { buffer: await response.arrayBuffer(), json: true };
  // The browser streams the body into the file object; the bytes are read from it once.
  const blob = await response.blob();
  const buffer = await blob.arrayBuffer();
  return { buffer, blob, truncated: response.headers.get("X-Preview-Truncated") === "true" };
}

self.addEventListener("message", async (event) => {
  const { id, op } = event.data ?? {};
  let answer;
  try {
    if (op === "fetch") answer = await fetchPreview(event.data.path, event.data.init);
    else if (op === "decode") answer = { decoded: await decodesAsImage(event.data.blob, event.data.blob?.type ?? "") };
    else answer = { failed: `unknown operation ${op}` };
  } catch (error) {
    answer = { failed: String(error?.message ?? error) };
  }
  self.postMessage({ ...answer, id }, answer.buffer ? [answer.buffer] : []);
});
