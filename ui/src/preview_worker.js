// The page's heavy byte work, away from its thread (ui/src/offthread.js asks). "fetch": a preview
// request whose body, when it comes as bytes, is read here and wrapped in a file object; the
// buffer is handed to the page, not copied. "decode": whether a file object decodes as an image.
const RAW_BYTES_TYPE = "application/octet-stream";

async function fetchPreview(path, init) {
  let response;
  try {
    response = await fetch(path, init);
  } catch (error) {
    return { unreachable: String(error?.message ?? error) };
  }
  if (!response.ok) return { status: response.status };
  if (!String(response.headers.get("Content-Type") ?? "").startsWith(RAW_BYTES_TYPE)) return { text: await response.text() };
  const buffer = await response.arrayBuffer();
  return { buffer, blob: new Blob([buffer]), truncated: response.headers.get("X-Preview-Truncated") === "true" };
}

// Without `createImageBitmap` the answer is yes, as on the page: the image element then decides.
async function decodes(blob) {
  if (typeof createImageBitmap !== "function") return true;
  try {
    const bitmap = await createImageBitmap(blob);
    bitmap.close();
    return true;
  } catch {
    return false;
  }
}

self.addEventListener("message", async (event) => {
  const { id, op } = event.data ?? {};
  let answer;
  try {
    if (op === "fetch") answer = await fetchPreview(event.data.path, event.data.init);
    else if (op === "decode") answer = { decoded: await decodes(event.data.blob) };
    else answer = { failed: `unknown operation ${op}` };
  } catch (error) {
    answer = { failed: String(error?.message ?? error) };
  }
  self.postMessage({ ...answer, id }, answer.buffer ? [answer.buffer] : []);
});
