// The Colour group's bands: their names, the hue a new band takes, grey
// tints that pair warm highlights with cool shadows, the group's summary
// and what a picked colour does to a band.

import { sampleHue } from "../lib/colour";
import { maxColourRanges, newColourRange, type ColourRange } from "../lib/vocab";

export const namedHues: readonly [string, number][] = [
  ["Reds", 0], ["Oranges", 30], ["Yellows", 55], ["Greens", 120], ["Aquas", 180], ["Blues", 220], ["Purples", 275], ["Magentas", 315],
];

const around = (a: number, b: number) => {
  const d = Math.abs((((a - b) % 360) + 360) % 360);
  return Math.min(d, 360 - d);
};

export function hueName(hue: number): string {
  let best = namedHues[0];
  for (const h of namedHues) if (around(hue, h[1]) < around(hue, best[1])) best = h;
  return best[0];
}

export const bandName = (b: ColourRange) => (b.target === "neutrals" ? `Greys → ${hueName(b.hue)}` : hueName(b.hue));

export const canAddBand = (bands: readonly ColourRange[]) => bands.length < maxColourRanges;

// A hue band at the first named hue 15° or more from every hue band.
export function addBand(bands: readonly ColourRange[]): ColourRange[] {
  const hues = bands.filter((b) => b.target !== "neutrals").map((b) => b.hue);
  const free = namedHues.find(([, h]) => hues.every((x) => around(x, h) >= 15));
  return [...bands, newColourRange("hue", free ? free[1] : 0)];
}

// A grey tint: the first warm; a second one cool in the shadows, moving
// every untouched grey tint to the highlights.
export function addGreyTint(bands: readonly ColourRange[]): ColourRange[] {
  const hasTint = bands.some((b) => b.target === "neutrals");
  if (!hasTint) return [...bands, newColourRange("neutrals", 40)];
  const moved = bands.map((b) => (b.target === "neutrals" && b.tone === 50 ? { ...b, tone: 80, tone_range: 45 } : b));
  return [...moved, { ...newColourRange("neutrals", 215), tone: 20, tone_range: 45 }];
}

export function colourSummary(bands: readonly ColourRange[]): string {
  if (!bands.length) return "none";
  const on = bands.filter((b) => b.enabled).length;
  if (on === bands.length) return `${on} ${on === 1 ? "band" : "bands"}`;
  return `${on} of ${bands.length}`;
}

export const colourActive = (bands: readonly ColourRange[]) =>
  bands.some((b) => b.enabled && (b.hue_shift !== 0 || b.saturation !== 0 || b.brightness !== 0));

const greyColour = "That spot is grey - there is no hue in it to read. Pick somewhere with more colour.";
const greyTurn = "That spot is grey - there is no hue in it to turn towards. Pick somewhere with more colour.";

type Sample = { r: number; g: number; b: number };

// A band's colour taken from a sample: its hue, or the sentence why not.
export function pickedHue(s: Sample): { hue: number } | { error: string } {
  const h = sampleHue(s.r, s.g, s.b);
  return h === null ? { error: greyColour } : { hue: Math.round(h) % 360 };
}

// The band turned toward a sample: the shift from its hue, within ±180.
export function pickedShift(band: ColourRange, s: Sample): { shift: number } | { error: string } {
  const h = sampleHue(s.r, s.g, s.b);
  if (h === null) return { error: greyTurn };
  const d = ((((h - band.hue) % 360) + 540) % 360) - 180;
  return { shift: Math.round(d) };
}

export const toneLabel = (v: number) => `${v < 34 ? "shadows" : v > 66 ? "highlights" : "midtones"} ${Math.round(v)}`;

// The Hue shift slider's track: the hue wheel around the band, 13 stops
// 30 degrees apart from 180 below the band's hue to 180 above, in the
// colour of the band's chip.
export function bandHueTrack(hue: number): string[] {
  return Array.from({ length: 13 }, (_, k) => `hsl(${(((hue + (k - 6) * 30) % 360) + 360) % 360} 70% 55%)`);
}
