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
  // The browser streams the body into the file object; the bytes are read from it once.
  const blob = await response.blob();
  const buffer = await blob.arrayBuffer();
  return { buffer, blob, truncated: response.headers.get("X-Preview-Truncated") === "true" };
}

// As the image element judges the bytes: it shows an image whose header reads, however little of
// the data follows (a cut-off photo shows what arrived; `createImageBitmap` refuses it). Without
// either decoder the answer is yes: the image element then decides.
async function decodes(blob, type) {
  if (typeof ImageDecoder === "function" && (await ImageDecoder.isTypeSupported(type).catch(() => false))) {
    let decoder = null;
    try {
      decoder = new ImageDecoder({ data: blob.stream(), type });
      await decoder.tracks.ready;
      return true;
    } catch {
      return false;
    } finally {
      decoder?.close();
    }
  }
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
    else if (op === "decode") answer = { decoded: await decodes(event.data.blob, event.data.blob?.type ?? "") };
    else answer = { failed: `unknown operation ${op}` };
  } catch (error) {
    answer = { failed: String(error?.message ?? error) };
  }
  self.postMessage({ ...answer, id }, answer.buffer ? [answer.buffer] : []);
});
