// The crop rectangle's geometry, with the same rule as the program's own
// crop fitting: a crop whose straightened corners lie within the frame to
// half a pixel is rendered as it is, anything else is shrunk about its
// centre. A crop the page accepts is therefore one the render cuts exactly
// as drawn. The shared case table (crop-cases.json) holds both sides to it.

export interface Crop {
  x: number;
  y: number;
  w: number;
  h: number;
  angle_deg: number;
}

export type Corner = "nw" | "ne" | "sw" | "se";

export const DEFAULT_CROP: Crop = { x: 0.05, y: 0.05, w: 0.9, h: 0.9, angle_deg: 0 };
export const MIN_CROP_SIDE = 0.05;
export const FIT_SLACK_PX = 0.5;

export interface CropRatio {
  key: string;
  sides: [number, number] | null;
}

export const CROP_RATIOS: readonly CropRatio[] = [
  { key: "free", sides: null }, { key: "1:1", sides: [1, 1] }, { key: "3:2", sides: [3, 2] }, { key: "4:3", sides: [4, 3] },
  { key: "16:9", sides: [16, 9] },
];

export const ratioLabel = (r: CropRatio, portrait: boolean) =>
  r.sides === null ? "Free" : portrait ? `${r.sides[1]}:${r.sides[0]}` : `${r.sides[0]}:${r.sides[1]}`;

// The ratio's width over height in pixels, or null for free.
export const ratioValue = (r: CropRatio, portrait: boolean) =>
  r.sides === null ? null : portrait ? r.sides[1] / r.sides[0] : r.sides[0] / r.sides[1];

// Whether every corner of the crop, turned by its angle about the frame's
// centre, lies in the W × H frame with half a pixel to spare.
export function cropFits(c: Crop, W: number, H: number): boolean {
  const s = (c.angle_deg * Math.PI) / 180;
  const sin = Math.sin(s);
  const cos = Math.cos(s);
  const cx = W / 2;
  const cy = H / 2;
  const xs = [c.x * W, (c.x + c.w) * W];
  const ys = [c.y * H, (c.y + c.h) * H];
  for (const px of xs) {
    for (const py of ys) {
      const P = px - cx;
      const D = py - cy;
      const mx = cx + P * cos + D * sin;
      const my = cy - P * sin + D * cos;
      // Written so that a NaN fails.
      if (!(mx >= -FIT_SLACK_PX && mx <= W + FIT_SLACK_PX && my >= -FIT_SLACK_PX && my <= H + FIT_SLACK_PX)) return false;
    }
  }
  return true;
}

const tol = 1e-9;

// Fits, and the rectangle itself lies within the frame.
export const cropInside = (c: Crop, W: number, H: number) =>
  cropFits(c, W, H) && c.x >= -tol && c.y >= -tol && c.x + c.w <= 1 + tol && c.y + c.h <= 1 + tol;

// The largest value in [lo, hi] that passes, `lo` passing.
export function bisectLargest(test: (v: number) => boolean, lo: number, hi: number): number {
  if (test(hi)) return hi;
  for (let i = 0; i < 24; i++) {
    const mid = (lo + hi) / 2;
    if (test(mid)) lo = mid;
    else hi = mid;
  }
  return lo;
}

const centred = (cx: number, cy: number, w: number, h: number, angle: number): Crop =>
  ({ x: cx - w / 2, y: cy - h / 2, w, h, angle_deg: angle });

// The crop shrunk about its centre until it fits (kept when it does).
export function fitCrop(c: Crop, W: number, H: number): Crop {
  if (cropFits(c, W, H)) return c;
  let cx = c.x + c.w / 2;
  let cy = c.y + c.h / 2;
  const scaled = (k: number) => centred(cx, cy, c.w * k, c.h * k, c.angle_deg);
  if (!cropFits(scaled(0.001), W, H)) {
    cx = (cx - 0.5) / 2 + 0.5;
    cy = (cy - 0.5) / 2 + 0.5;
    if (!cropFits(scaled(0.001), W, H)) cx = cy = 0.5;
  }
  return scaled(bisectLargest((k) => cropFits(scaled(k), W, H), 0, 1));
}

const moved = (c: Crop, dx: number, dy: number): Crop => ({ ...c, x: c.x + dx, y: c.y + dy });

// The crop moved as far as it can go towards (dx, dy); stopped by an edge
// it keeps sliding along it.
export function moveCrop(c: Crop, dx: number, dy: number, W: number, H: number): Crop {
  const ok = (m: Crop) => cropInside(m, W, H);
  if (!ok(c)) return c;
  if (ok(moved(c, dx, dy))) return moved(c, dx, dy);
  const f = bisectLargest((b) => ok(moved(c, dx * b, dy * b)), 0, 1);
  let p = dx * f;
  let q = dy * f;
  p += (dx - p) * bisectLargest((b) => ok(moved(c, p + (dx - p) * b, q)), 0, 1);
  q += (dy - q) * bisectLargest((b) => ok(moved(c, p, q + (dy - q) * b)), 0, 1);
  return moved(c, p, q);
}

// The crop resized by dragging `corner` by (dx, dy), the opposite corner
// held; with a ratio (width over height in pixels) the rectangle keeps it.
export function resizeCrop(c: Crop, corner: Corner, dx: number, dy: number, ratio: number | null, W: number, H: number): Crop {
  const right = corner === "ne" || corner === "se";
  const bottom = corner === "sw" || corner === "se";
  const fixedX = right ? c.x : c.x + c.w;
  const fixedY = bottom ? c.y : c.y + c.h;
  let E = Math.max(MIN_CROP_SIDE, right ? c.w + dx : c.w - dx);
  let P = Math.max(MIN_CROP_SIDE, bottom ? c.h + dy : c.h - dy);
  if (ratio !== null) {
    const r = (ratio * H) / W;
    if (E / P > r) P = E / r;
    else E = P * r;
  }
  const rect = (w: number, h: number): Crop =>
    ({ x: right ? fixedX : fixedX - w, y: bottom ? fixedY : fixedY - h, w, h, angle_deg: c.angle_deg });
  const ok = (w: number, h: number) => cropInside(rect(w, h), W, H);
  if (ok(E, P)) return rect(E, P);
  const L = Math.min(1, MIN_CROP_SIDE / Math.min(E, P));
  if (!ok(E * L, P * L)) return c;
  const O = bisectLargest((g) => ok(E * g, P * g), L, 1);
  if (ratio !== null) return rect(E * O, P * O);
  let w = E * O;
  const h0 = P * O;
  w += (E - w) * bisectLargest((b) => ok(w + (E - w) * b, h0), 0, 1);
  const h = h0 + (P - h0) * bisectLargest((b) => ok(w, h0 + (P - h0) * b), 0, 1);
  return rect(w, h);
}

// The listed ratio a pixel aspect already has (within 2 %), else free.
export function matchRatio(a: number, ratios: readonly CropRatio[] = CROP_RATIOS): { key: string; portrait: boolean } {
  if (!(a > 0) || !Number.isFinite(a)) return { key: "free", portrait: false };
  const portrait = a < 1;
  const s = Math.max(a, 1 / a);
  let best: { key: string; off: number } | null = null;
  for (const r of ratios) {
    if (r.sides === null) continue;
    const off = Math.abs(s / (r.sides[0] / r.sides[1]) - 1);
    if (off <= 0.02 && (best === null || off < best.off)) best = { key: r.key, off };
  }
  if (best === null) return { key: "free", portrait: false };
  return { key: best.key, portrait: best.key === "1:1" ? false : portrait };
}

// The frame's size after its quarter turns.
// A quarter turn or a mirror of the frame: the crop is dropped, since its
// rectangle no longer lies on the same part of the picture.
export type Turn = "cw" | "ccw" | "flip_h" | "flip_v";
export function turned<T extends { crop?: unknown; rotate90?: number; flip_h?: boolean; flip_v?: boolean }>(p: T, kind: Turn): T {
  const next = { ...p, crop: null };
  if (kind === "cw") next.rotate90 = ((p.rotate90 ?? 0) + 1) % 4;
  else if (kind === "ccw") next.rotate90 = ((p.rotate90 ?? 0) + 3) % 4;
  else next[kind] = !p[kind];
  return next;
}

export const turnedSize = (w: number, h: number, rotate90: number) => (rotate90 % 2 ? { W: h, H: w } : { W: w, H: h });

// The crop's aspect in pixels on a W × H frame.
export const cropAspect = (c: Crop, W: number, H: number) => (c.w * W) / Math.max(1e-9, c.h * H);

// The straightening a level line proposes: the line's angle on screen less
// the nearest multiple of 90°, taken off the current angle, within ±45°.
export function levelAngle(angleDeg: number, dx: number, dy: number): number | null {
  if (Math.hypot(dx, dy) < 4) return null;
  const t = (Math.atan2(dy, dx) * 180) / Math.PI;
  const off = t - Math.round(t / 90) * 90;
  return Math.min(45, Math.max(-45, angleDeg - off));
}

// An angle as the hint shows it: one decimal, never "-0.0".
export const angleText = (a: number) => {
  const t = a.toFixed(1);
  return t === "-0.0" ? "0.0" : t;
};
