// The hue of a colour sample taken from the photograph, in degrees; null
// for a spot too grey to have one (the spread of its channels under 4).
export function sampleHue(r: number, g: number, b: number): number | null {
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const span = max - min;
  if (span < 4) return null;
  let h: number;
  if (max === r) h = (((g - b) / span) % 6 + 6) % 6;
  else if (max === g) h = (b - r) / span + 2;
  else h = (r - g) / span + 4;
  h *= 60;
  return h < 0 ? h + 360 : h;
}

// An OKLab colour (L 0..1) as 8-bit sRGB, each channel clipped to the gamut.
export function oklabToSrgb(L: number, a: number, b: number): [number, number, number] {
  const l = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s = (L - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const linear = [
    4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
    -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
    -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s,
  ];
  const encode = (v: number) => {
    const x = Math.min(1, Math.max(0, v));
    const e = x <= 0.0031308 ? 12.92 * x : 1.055 * x ** (1 / 2.4) - 0.055;
    return Math.round(e * 255);
  };
  return [encode(linear[0]), encode(linear[1]), encode(linear[2])];
}
