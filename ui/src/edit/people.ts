// The rules of the edit panel's People group that need no component: its
// modes, dials and summary, which garments it lists, the touch-up mask a
// garment's paint button draws into, and the colours of a garment's Hue
// track. Every function reads the portrait record alone.

import { sliderOf, type SliderRange } from "../lib/dials";
import { fixed, signedWhole } from "../lib/numbers";
import { oklabToSrgb } from "../lib/colour";
import { analysed, emptyClothesEntry, garmentKinds, type ClothesEntry, type EditParams, type PaintedMask, type Portrait } from "../lib/vocab";
import { newMaskId } from "./mutators";

export type PeopleMode = "skin" | "faces" | "clothes";

export const peopleModes: readonly { id: PeopleMode; label: string }[] = [
  { id: "skin", label: "All skin" },
  { id: "faces", label: "Faces only" },
  { id: "clothes", label: "Clothes" },
];

export const noFacesTitle = "No faces were detected in this photograph";

// The mode on show: Faces only needs faces, Clothes the clothing add-on;
// without them the group falls back to All skin.
export function shownMode(mode: PeopleMode, faces: number | null, clothingAddon: boolean): PeopleMode {
  if (mode === "faces" && faces === 0) return "skin";
  if (mode === "clothes" && !clothingAddon) return "skin";
  return mode;
}

type NumberKey = Exclude<keyof Portrait, "clothes">;

export interface PortraitDial {
  label: string;
  control: string;
  field: NumberKey;
  range: SliderRange;
  signed: boolean;
}

const d = (label: string, control: string, field: NumberKey): PortraitDial => {
  const range = sliderOf(`portrait.${field}`);
  return { label, control, field, range, signed: range.min < 0 };
};

// The dials of each mode, in the order drawn, with their layout control ids.
export const portraitDials: Record<"skin" | "faces", readonly PortraitDial[]> = {
  skin: [d("Skin softening", "skin_softening", "skin_smooth"), d("Even skin tone", "even_skin", "skin_even"),
    d("Light", "light", "skin_light"), d("Features", "features", "feature_detail")],
  faces: [d("Skin softening", "skin_softening", "faces_smooth"), d("Even skin tone", "even_skin", "faces_even"),
    d("Light", "light", "faces_light"), d("Features", "features", "faces_detail"),
    d("Eye detail", "eye_detail", "faces_eyes"), d("Blemishes", "blemishes", "faces_blemish")],
};

const n = (v: number) => fixed(v, 0);
const set = (v: number | undefined) => Math.round(v ?? 0) !== 0;

// Whether a mode carries a dot: any of its dials (any garment, for Clothes) set.
export function modeSet(p: Partial<Portrait>, mode: PeopleMode): boolean {
  if (mode === "clothes") return Object.values(p.clothes ?? {}).some((c) => set(c?.hue) || set(c?.brightness) || set(c?.creases));
  return portraitDials[mode].some((x) => set(p[x.field]));
}

const summaryWords: Record<NumberKey, string> = {
  skin_smooth: "smooth", skin_even: "even", skin_light: "light", feature_detail: "features",
  faces_smooth: "face smooth", faces_even: "face even", faces_light: "face light", faces_detail: "face features",
  faces_eyes: "eyes", faces_blemish: "blemishes",
};

export function peopleSummary(p: Partial<Portrait>): string {
  const parts: string[] = [];
  for (const dial of [...portraitDials.skin, ...portraitDials.faces]) {
    const v = p[dial.field];
    if (set(v)) parts.push(`${summaryWords[dial.field]} ${dial.signed ? signedWhole(v!) : n(v!)}`);
  }
  for (const k of garmentKinds) {
    const c = p.clothes?.[k.id];
    if (!c || !(set(c.hue) || set(c.brightness) || set(c.creases))) continue;
    const bits: string[] = [];
    if (set(c.hue)) bits.push(`hue ${signedWhole(c.hue)}°`);
    if (set(c.brightness)) bits.push(`brightness ${signedWhole(c.brightness)}`);
    if (set(c.creases)) bits.push(`creases ${n(c.creases)}`);
    parts.push(`${k.label.toLowerCase()} ${bits.join(" ")}`);
  }
  return parts.length ? parts.join(" · ") : "none";
}

// ---- faces ----

export type FaceState = { kind: "looking" } | { kind: "not-analysed" } | { kind: "no-detector" } | { kind: "count"; faces: number };

// The sentence under the skin and face dials.
export function facesNote(s: FaceState): string {
  if (s.kind === "looking") return "Looking for faces…";
  if (s.kind === "not-analysed") return "Faces are looked for once this photograph has been analysed.";
  if (s.kind === "no-detector") return "The face finder is not installed, so faces cannot be told apart from other skin here.";
  if (s.faces === 0) return "No faces were found in this photograph: All skin still works on every bit of skin.";
  return `${s.faces === 1 ? "1 face" : `${s.faces} faces`} found. The dials of All skin and Faces only add up on the faces.`;
}

// Whether the panel asks for the photograph's faces: its record does not
// know them yet, and the photograph has been analysed.
export const wantsFaces = (photo: { faces_known: boolean; ingest_state: number } | undefined) =>
  !!photo && !photo.faces_known && analysed(photo.ingest_state);

// ---- clothes ----

export interface FoundGarment {
  kind: string;
  share: number;
  colour: [number, number, number] | null;
}

// The large garments need a larger share of the frame before they count.
const largeKinds = new Set(["tops", "jackets", "bottoms", "dresses", "robes"]);
export const garmentThreshold = (kind: string) => (largeKinds.has(kind) ? 0.005 : 0.002);

// The garments listed: those detected with enough of the frame, in the
// detector's order, then the other kinds that already carry an edit, in
// catalogue order.
export function garmentsShown(found: readonly FoundGarment[], clothes: Record<string, Partial<ClothesEntry>> | undefined): string[] {
  const known = new Set(garmentKinds.map((k) => k.id));
  const out = found.filter((g) => known.has(g.kind) && g.share >= garmentThreshold(g.kind)).map((g) => g.kind);
  const seen = new Set(out);
  for (const k of garmentKinds) {
    const c = clothes?.[k.id];
    if (!seen.has(k.id) && c && (set(c.hue) || set(c.brightness) || set(c.creases))) out.push(k.id);
  }
  return [...new Set(out)];
}

// The clothes record with an entry for every garment kind (a missing one empty).
export function withEveryGarment(clothes: Record<string, Partial<ClothesEntry>> | undefined): Record<string, ClothesEntry> {
  return Object.fromEntries(garmentKinds.map((k) => [k.id, { ...emptyClothesEntry(), ...(clothes?.[k.id] ?? {}) }]));
}

// Whether `withEveryGarment` would change anything.
export const missingGarment = (clothes: Record<string, Partial<ClothesEntry>> | undefined) =>
  garmentKinds.some((k) => !clothes?.[k.id]);

export const garmentLabel = (kind: string) => garmentKinds.find((k) => k.id === kind)?.label ?? kind;
export const garmentCreases = (kind: string) => garmentKinds.find((k) => k.id === kind)?.creases ?? false;

export type PaintDirection = "into" | "out";

// What a paint button does: stop when that garment is already painted in
// that direction; else paint it, into its touch-up mask, made first when it
// has none (or the one it names is gone).
export function paintPress(painting: { kind: string; dir: PaintDirection } | null, kind: string, dir: PaintDirection): "stop" | "paint" {
  return painting && painting.kind === kind && painting.dir === dir ? "stop" : "paint";
}

type Edit = EditParams & Record<string, any>;

// The edit with garment `kind`'s touch-up mask in place and its id; the
// edit is null when the mask already exists (nothing to store). A new
// mask takes an id no painted mask, animal or garment names.
export function withTouchUp(edit: Edit, kind: string): { edit: Edit | null; maskId: number } {
  const clothes = withEveryGarment(edit.portrait?.clothes);
  const named = clothes[kind]?.touch_up;
  const painted = (edit.painted ?? []) as PaintedMask[];
  if (typeof named === "number" && painted.some((m) => m.id === named)) return { edit: null, maskId: named };
  const id = newMaskId({ ...edit, portrait: { ...edit.portrait, clothes: { ...clothes, [kind]: { ...clothes[kind], touch_up: null } } } });
  const mask: PaintedMask = { id, name: `${garmentLabel(kind)} touch-up`, regions: [], gradients: [], strokes: [], luma: [], lassos: [] };
  return {
    edit: { ...edit, painted: [...painted, mask], portrait: { ...edit.portrait, clothes: { ...clothes, [kind]: { ...clothes[kind], touch_up: id } } } },
    maskId: id,
  };
}

// The Hue slider's track: the garment's colour turned in 30-degree steps
// from -180 to +180 degrees, lightness held to 0.45..0.8 and chroma to at
// least 0.1, so the track shows what each turn does even to a grey coat.
export function garmentHueTrack(colour: readonly [number, number, number] | null): string[] {
  const [l0, a0, b0] = colour ?? [0.65, 0.1, 0];
  const L = Math.min(0.8, Math.max(0.45, l0));
  const c = Math.max(0.1, Math.hypot(a0, b0));
  const h = Math.atan2(b0, a0);
  const out: string[] = [];
  for (let k = -6; k <= 6; k++) {
    const t = h + (k * 30 * Math.PI) / 180;
    const [r, g, b] = oklabToSrgb(L, c * Math.cos(t), c * Math.sin(t));
    out.push(`rgb(${r}, ${g}, ${b})`);
  }
  return out;
}

export const trackGradient = (stops: readonly string[]) => `linear-gradient(to right, ${stops.join(", ")})`;
