// Pictures of the "photo" scheme read on the page itself: the colour
// sampler of the pickers and the histogram of the unedited original. A
// picture whose pixels may not be read (its route sends no
// Access-Control-Allow-Origin) gives none.

import { countPixels, histogramScale, sampleBlock, type HistogramData } from "./histogram";

async function load(url: string): Promise<CanvasImageSource & { width: number; height: number }> {
  try {
    const r = await fetch(url);
    if (!r.ok) throw new Error(String(r.status));
    return await createImageBitmap(await r.blob());
  } catch {
    const img = new Image();
    img.crossOrigin = "anonymous";
    img.src = url;
    await img.decode();
    return img;
  }
}

function pixels(source: CanvasImageSource, w: number, h: number): ImageData | null {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  const g = c.getContext("2d", { willReadFrequently: true });
  if (!g) return null;
  g.drawImage(source, 0, 0, w, h);
  try {
    return g.getImageData(0, 0, w, h);
  } catch {
    return null; // a tainted canvas
  }
}

export interface Sampler {
  width: number;
  height: number;
  at(x: number, y: number): { r: number; g: number; b: number } | null;
}

export async function openSampler(url: string): Promise<Sampler | null> {
  try {
    const src = await load(url);
    const k = Math.min(1, 2048 / Math.max(src.width, src.height));
    const w = Math.max(1, Math.round(src.width * k));
    const h = Math.max(1, Math.round(src.height * k));
    const data = pixels(src, w, h);
    if (!data) return null;
    return { width: w, height: h, at: (x, y) => sampleBlock(data.data, w, h, x, y) };
  } catch {
    return null;
  }
}

const kept = new Map<string, Promise<HistogramData | null>>();

// The histogram of a picture, the last 8 kept by URL.
export function imageHistogram(url: string): Promise<HistogramData | null> {
  const hit = kept.get(url);
  if (hit) return hit;
  const made = (async () => {
    try {
      const src = await load(url);
      const k = histogramScale(src.width, src.height);
      const data = pixels(src, Math.max(1, Math.round(src.width * k)), Math.max(1, Math.round(src.height * k)));
      return data ? countPixels(data.data) : null;
    } catch {
      return null;
    }
  })();
  kept.set(url, made);
  if (kept.size > 8) kept.delete(kept.keys().next().value!);
  return made;
}
