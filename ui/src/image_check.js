// Whether a file object decodes as an image, as the image element judges the bytes: it shows an
// image whose header reads, however little of the data follows (a cut-off photo shows what
// arrived; `createImageBitmap` refuses it). Without either decoder the answer is yes: the image
// element then decides. Damaged data is searched for an image's markers to its end, so the page
// asks its worker (preview_worker.js) first and runs this itself only when no worker runs.
export async function decodesAsImage(blob, type) {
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
