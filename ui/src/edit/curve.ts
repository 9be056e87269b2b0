// The tone curve editor's drawing and hit testing. Points are [x, y] in
// 0..1, kept in the order they were added; the ends [0, 0] and [1, 1] are
// implicit. The curve through them is a monotone cubic Hermite spline.

export type CurvePoint = [number, number];

export const curveChannels = [
  { id: "rgb", label: "RGB", title: "All three channels together: lightness and contrast, no colour shift", field: "curve" },
  { id: "r", label: "R", title: "Red channel only - applied after the RGB curve", field: "curve_r" },
  { id: "g", label: "G", title: "Green channel only - applied after the RGB curve", field: "curve_g" },
  { id: "b", label: "B", title: "Blue channel only - applied after the RGB curve", field: "curve_b" },
] as const;

export type CurveChannel = (typeof curveChannels)[number]["id"];

// The view: 220 units square with an 8-unit margin, y drawn upward.
export const VIEW = 220;
const MARGIN = 8;
const SPAN = VIEW - 2 * MARGIN;
export const toView = (v: number) => MARGIN + v * SPAN;
export const toViewY = (v: number) => VIEW - toView(v);
export const fromView = (u: number) => Math.min(1, Math.max(0, (u - MARGIN) / SPAN));
export const fromViewY = (u: number) => fromView(VIEW - u);

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

// The points drawn: the implicit ends and the stored points in x order.
export const drawnPoints = (points: readonly CurvePoint[]): CurvePoint[] =>
  [[0, 0], ...[...points].sort((a, b) => a[0] - b[0]), [1, 1]];

// The curve as a function of x.
export function curveFunction(points: readonly CurvePoint[]): (x: number) => number {
  const p = drawnPoints(points);
  const n = p.length;
  const slope: number[] = [];
  for (let i = 0; i < n - 1; i++) slope.push((p[i + 1][1] - p[i][1]) / Math.max(1e-6, p[i + 1][0] - p[i][0]));
  const m: number[] = p.map((_, i) => {
    if (i === 0) return slope[0];
    if (i === n - 1) return slope[n - 2];
    const a = slope[i - 1];
    const b = slope[i];
    return a === 0 || b === 0 || a * b < 0 ? 0 : (2 * a * b) / (a + b);
  });
  return (x) => {
    let i = 0;
    for (let k = 0; k < n - 1; k++) if (p[k][0] <= x) i = k;
    const [x0, y0] = p[i];
    const [x1, y1] = p[i + 1];
    const K = x1 - x0;
    const t = clamp01((x - x0) / Math.max(1e-6, K));
    const t2 = t * t;
    const t3 = t2 * t;
    const y = (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * K * m[i] + (-2 * t3 + 3 * t2) * y1 + (t3 - t2) * K * m[i + 1];
    return clamp01(y);
  };
}

// The SVG path of the curve: 65 samples, one decimal.
export function curvePath(points: readonly CurvePoint[]): string {
  const f = curveFunction(points);
  const parts: string[] = [];
  for (let i = 0; i <= 64; i++) {
    const x = i / 64;
    parts.push(`${i ? "L" : "M"}${toView(x).toFixed(1)} ${toViewY(f(x)).toFixed(1)}`);
  }
  return parts.join(" ");
}

// The index of the nearest point within `reach` (0.06 for a mouse, 0.1 for
// a finger), ties to the first; -1 when none is that near.
export function hitPoint(points: readonly CurvePoint[], x: number, y: number, reach: number): number {
  let best = -1;
  let bestD = Infinity;
  points.forEach(([px, py], i) => {
    const d = Math.hypot(px - x, py - y);
    if (d <= reach && d < bestD) {
      best = i;
      bestD = d;
    }
  });
  return best;
}

export const doubleClickMs = 400;
export const touchMoveSlopPx = 10;

export function curveHint(channel: CurveChannel, touch: boolean): string {
  if (channel === "rgb") return touch ? "tap adds · drag shapes · double-tap removes" : "click adds · drag shapes · double-click removes";
  return `after the RGB curve · ${touch ? "tap adds · double-tap removes" : "click adds · double-click removes"}`;
}

// The Tone curve group's summary: "linear", or the letters of the curves set.
export function curveSummary(lists: Record<CurveChannel, readonly unknown[]>): string {
  const set = curveChannels.filter((c) => lists[c.id].length > 0).map((c) => c.label);
  return set.length ? set.join(", ") : "linear";
}
