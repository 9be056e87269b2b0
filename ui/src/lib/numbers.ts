// Numbers as the page shows them. Every shown number is rounded through
// roundHalfAway: Math.round sends -2.5 to -2 but 2.5 to 3, which would show
// a value and its negative with different magnitudes.

export function roundHalfAway(x: number): number {
  if (!Number.isFinite(x)) return x;
  const r = Math.floor(Math.abs(x) + 0.5);
  return x < 0 ? -r : r;
}

// The value with `decimals` digits after the point, halves away from zero.
// The scaled value is nudged by a relative epsilon first, so 1.005 with two
// decimals gives 1.01 as written, not 1.00 from its binary neighbour.
export function fixed(x: number, decimals = 0): string {
  if (!Number.isFinite(x)) return String(x);
  const scale = 10 ** decimals;
  const scaled = x * scale;
  const nudged = scaled + Math.sign(scaled) * Math.abs(scaled) * Number.EPSILON * 4;
  return (roundHalfAway(nudged) / scale).toFixed(decimals);
}

// A whole value with "+" above 0, as the signed dials show it.
export function signedWhole(v: number): string {
  return Math.round(v) > 0 ? `+${fixed(v, 0)}` : fixed(v, 0);
}

// A count grouped by the user's locale ("12,480" in English).
export function grouped(n: number): string {
  return new Intl.NumberFormat().format(n);
}

// A value's text without the minus of a negative zero ("-0", "-0.00"):
// a slider at -0.04 with one decimal shows 0.0.
export function withoutNegativeZero(text: string): string {
  return /^-0(\.0*)?$/.test(text) ? text.slice(1) : text;
}
