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
