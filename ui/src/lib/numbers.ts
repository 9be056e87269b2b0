// Numbers as the page shows them. Every shown number is rounded through
// roundHalfAway: Math.round sends -2.5 to -2 but 2.5 to 3, which would show
// a value and its negative with different magnitudes.

import { userLocale } from "./locale";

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

const formats = new Map<string, Intl.NumberFormat>();

// Numbers with `decimals` digits after the point, grouped, in `locale`.
// Built once per locale and number of decimals.
export function numberIn(locale: string, decimals: number): Intl.NumberFormat {
  const key = `${locale}\u0000${decimals}`;
  let f = formats.get(key);
  if (!f) formats.set(key, (f = new Intl.NumberFormat(locale, { minimumFractionDigits: decimals, maximumFractionDigits: decimals, useGrouping: true })));
  return f;
}

// A count grouped in the user's locale ("12,480" in English, "12.480" in
// German), with the fallback's grouping where the system names no locale.
export function grouped(n: number, locale = userLocale()): string {
  return numberIn(locale, 0).format(n);
}

// The noun of a count, right for one and for many ("photo", "photos").
export const plural = (n: number, one: string, many = `${one}s`) => (n === 1 ? one : many);

// A count with its noun, the count grouped: "1 photo", "12,480 photos".
// Every count the page shows in words goes through here.
export function counted(n: number, one: string, many = `${one}s`, locale = userLocale()): string {
  return `${grouped(n, locale)} ${plural(n, one, many)}`;
}

// A value's text without the minus of a negative zero ("-0", "-0.00"):
// a slider at -0.04 with one decimal shows 0.0.
export function withoutNegativeZero(text: string): string {
  return /^-0(\.0*)?$/.test(text) ? text.slice(1) : text;
}
