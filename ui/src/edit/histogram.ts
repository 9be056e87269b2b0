// The histogram strip's drawing, and the page's own histogram of a picture
// (the unedited original's, which the program is not asked for) with the
// colour sampler's block read. The counting mirrors the program's
// histogram, except that every pixel of the scaled picture counts.

export interface HistogramData {
  r: number[];
  g: number[];
  b: number[];
  p01: number;
  p99: number;
}

export const STRIP_W = 256;
export const STRIP_H = 96;

// A channel's filled path; the square root lifts small counts.
export function channelPath(bins: readonly number[]): string {
  const n = bins.length;
  const pts = bins.map((v, i) => `L${(((i + 0.5) / n) * STRIP_W).toFixed(2)} ${(STRIP_H - Math.sqrt(Math.max(0, v)) * STRIP_H).toFixed(2)}`);
  return `M0 ${STRIP_H} ${pts.join(" ")} L${STRIP_W} ${STRIP_H} Z`;
}

// The scale a picture of w × h pixels is read at: about 300,000 pixels at most.
export const histogramScale = (w: number, h: number) => Math.min(1, Math.sqrt(300000 / Math.max(1, w * h)));

// The histogram of RGBA pixels.
export function countPixels(data: ArrayLike<number>): HistogramData {
  const r = new Array(64).fill(0);
  const g = new Array(64).fill(0);
  const b = new Array(64).fill(0);
  const lum = new Array(256).fill(0);
  const n = Math.floor(data.length / 4);
  for (let p = 0; p < n * 4; p += 4) {
    const R = data[p];
    const G = data[p + 1];
    const B = data[p + 2];
    r[Math.floor((R * 64) / 256)]++;
    g[Math.floor((G * 64) / 256)]++;
    b[Math.floor((B * 64) / 256)]++;
    lum[Math.min(255, Math.floor(0.2126 * R + 0.7152 * G + 0.0722 * B))]++;
  }
  const percentile = (q: number) => {
    const target = Math.floor(n * q);
    let sum = 0;
    for (let k = 0; k < 256; k++) {
      sum += lum[k];
      if (sum >= target) return k / 255;
    }
    return 1;
  };
  const top = Math.max(1, ...r, ...g, ...b);
  return { r: r.map((v) => v / top), g: g.map((v) => v / top), b: b.map((v) => v / top), p01: percentile(0.01), p99: percentile(0.99) };
}

// The mean colour of the 4 × 4 block about (x, y) (fractions of the
// picture), or null outside it.
export function sampleBlock(data: ArrayLike<number>, w: number, h: number, x: number, y: number): { r: number; g: number; b: number } | null {
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1) || w <= 0 || h <= 0) return null;
  const clampTo = (v: number, hi: number) => Math.min(Math.max(0, hi), Math.max(0, v));
  const left = clampTo(Math.round(x * w - 2), w - 4);
  const top = clampTo(Math.round(y * h - 2), h - 4);
  let r = 0;
  let g = 0;
  let b = 0;
  let n = 0;
  for (let j = top; j < Math.min(h, top + 4); j++) {
    for (let i = left; i < Math.min(w, left + 4); i++) {
      const p = (j * w + i) * 4;
      r += data[p];
      g += data[p + 1];
      b += data[p + 2];
      n++;
    }
  }
  return { r: r / n, g: g / n, b: b / n };
}

export const sampleCss = (s: { r: number; g: number; b: number }) => `rgb(${Math.round(s.r)}, ${Math.round(s.g)}, ${Math.round(s.b)})`;
export const sampleLuminance = (s: { r: number; g: number; b: number }) => ((0.2126 * s.r + 0.7152 * s.g + 0.0722 * s.b) / 255) * 100;
