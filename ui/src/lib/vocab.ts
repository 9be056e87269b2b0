// The page's shared vocabulary: grade names, the photo's ingest-state bits,
// export formats, the empty naming, score maxima, and the values the page
// fills in when it builds or resets any part of an edit. Every constructor
// returns a fresh record, so callers may change what they get.

import { atRest, neutral } from "./dials";
import { roundHalfAway } from "./numbers";

// ---- grades ----

export type Grade = "reject" | "poor" | "good" | "perfect";
export const grades: readonly Grade[] = ["reject", "poor", "good", "perfect"];
const gradeLabels: Record<Grade, string> = { reject: "Reject", poor: "Poor", good: "Good", perfect: "Perfect" };

export function gradeLabel(grade: Grade | null | undefined): string {
  return grade ? gradeLabels[grade] : "Ungraded";
}

export function isKeeper(grade: Grade | null | undefined): boolean {
  return grade != null && grade !== "reject";
}

// ---- ingest state ----

export const PREVIEWS_BUILT = 2;
export const ANALYSED = 4;
export const previewsBuilt = (ingestState: number) => (ingestState & PREVIEWS_BUILT) !== 0;
export const analysed = (ingestState: number) => (ingestState & ANALYSED) !== 0;

// ---- export ----

export type ExportFormat = "jpeg" | "png" | "tiff" | "webp";
export interface ExportFormatInfo {
  value: ExportFormat;
  label: string;
  note: string;
  lossless: boolean;
  carriesExif: boolean;
}
export const exportFormats: readonly ExportFormatInfo[] = [
  { value: "jpeg", label: "JPEG", note: "for delivery", lossless: false, carriesExif: true },
  { value: "png", label: "PNG", note: "lossless, large", lossless: true, carriesExif: true },
  { value: "tiff", label: "TIFF", note: "lossless, for print", lossless: true, carriesExif: false },
  { value: "webp", label: "WebP", note: "lossless, small", lossless: true, carriesExif: true },
];

export function formatExtension(format: string): string {
  return format === "jpeg" ? "jpg" : format === "tiff" ? "tif" : format;
}

export interface FileNaming {
  pattern: string;
  prefix: string;
  suffix: string;
  date: string;
  date_format: string;
  date_wrap: string;
  find: string;
  replace: string;
}

export function emptyNaming(): FileNaming {
  return { pattern: "", prefix: "", suffix: "", date: "none", date_format: "iso", date_wrap: "none", find: "", replace: "" };
}

// Whether the naming keeps each file's own name.
export function isPlainNaming(n: FileNaming): boolean {
  const pattern = n.pattern.trim();
  return (pattern === "" || pattern === "{name}") && n.prefix.trim() === "" && n.suffix.trim() === "" &&
    n.date === "none" && n.find === "";
}

// ---- quality score ----

export const scoreMaxima = { exposure: 25, focus: 20, level: 8, framing: 8, tonality: 12 } as const;

// A keyword's confidence as a whole percentage: 5 or more is 100 %.
export function confidencePercent(confidence: number): number {
  return roundHalfAway(Math.min(Math.max(confidence, 0) / 5, 1) * 100);
}

// ---- garments, denoise, masks, retouch ----

export interface GarmentKind {
  id: string;
  label: string;
  creases: boolean;
}
export const garmentKinds: readonly GarmentKind[] = [
  { id: "tops", label: "Tops", creases: true },
  { id: "jackets", label: "Jackets & coats", creases: true },
  { id: "bottoms", label: "Trousers & skirts", creases: true },
  { id: "dresses", label: "Dresses", creases: true },
  { id: "scarves", label: "Scarves & ties", creases: true },
  { id: "shoes", label: "Shoes", creases: false },
  { id: "bags", label: "Bags", creases: false },
  { id: "hats", label: "Hats & belts", creases: false },
  { id: "robes", label: "Kimono & robes", creases: true },
];

export const denoiseMethods = [
  { id: "wavelet", label: "Standard", hint: "Takes grain out while leaving edges alone, and goes harder on colour speckle than on brightness. Fast, and always there." },
  { id: "ai", label: "AI Based", hint: "A trained model does the cleaning. Better than Standard on the blotchy colour noise of very high ISO, and slower." },
  { id: "yond", label: "Advanced", hint: "Reads the raw file and measures this photo's own grain first, so it takes only what the photo needs. Slower to adjust." },
] as const;

export const lumaPresets = [
  { label: "Darks", low: 0, high: 0.35, feather: 0.18 },
  { label: "Midtones", low: 0.3, high: 0.7, feather: 0.18 },
  { label: "Lights", low: 0.65, high: 1, feather: 0.18 },
] as const;

export const retouchTools = [
  { id: "remove", label: "Remove", needsSource: false },
  { id: "heal", label: "Heal", needsSource: true },
  { id: "clone", label: "Clone", needsSource: true },
] as const;

export const skinKeys = ["skin_smooth", "skin_even", "skin_light", "feature_detail"] as const;
export const facesKeys = ["faces_smooth", "faces_even", "faces_light", "faces_detail"] as const;

// ---- empty records ----
//
// Copies of the back end's default records (the dials' schema); their
// types are the schema's, but for what a default cannot show: the items of
// a list that is empty and the type of a member that is null.

type NeutralEdit = typeof neutral.edit;
type NeutralLayer = typeof neutral.layer;

export type Vignette = NeutralEdit["vignette"];
export type Lens = NeutralEdit["lens"];
export type Details = NeutralEdit["details"];
export type Sharpen = NeutralEdit["sharpen"];
export type LensBlur = NeutralEdit["lens_blur"];
export type Elements = NeutralEdit["elements"];
export type Animals = Omit<NeutralEdit["animals"], "mask_id"> & { mask_id: number | null };
export type ClothesEntry = Omit<NeutralEdit["portrait"]["clothes"]["tops"], "touch_up"> & { touch_up: number | null };
export type Portrait = Omit<NeutralEdit["portrait"], "clothes"> & { clothes: Record<string, ClothesEntry> };

export const emptyVignette = (): Vignette => structuredClone(neutral.edit.vignette);
export const emptyLens = (): Lens => structuredClone(neutral.edit.lens);
export const emptyDetails = (): Details => structuredClone(neutral.edit.details);
export const emptySharpen = (): Sharpen => structuredClone(neutral.edit.sharpen);
export const emptyLensBlur = (): LensBlur => structuredClone(neutral.edit.lens_blur);
export const emptyElements = (): Elements => structuredClone(neutral.edit.elements);
export const emptyAnimals = (): Animals => structuredClone(neutral.edit.animals);
export const emptyClothesEntry = (): ClothesEntry => structuredClone(neutral.edit.portrait.clothes.tops);
export const emptyPortrait = (): Portrait => structuredClone(neutral.edit.portrait);

// Members whose default is an empty list or null, with the types they hold.
interface EditLists {
  wb_temp: number | null;
  curve: unknown[];
  curve_r: unknown[];
  curve_g: unknown[];
  curve_b: unknown[];
  colors: ColourRange[];
  retouch: unknown[];
  layers: unknown[];
  painted: PaintedMask[];
  crop: unknown;
  disabled: string[];
}

export type EditParams = Omit<NeutralEdit, keyof EditLists | "portrait" | "animals"> & EditLists &
  { portrait: Portrait; animals: Animals };
export type LayerDials = Omit<NeutralLayer, keyof EditLists> & Omit<EditLists, "retouch" | "layers" | "painted" | "crop">;

// The page's default edit, every member in the record's order.
export const emptyEdit = (): EditParams => structuredClone(neutral.edit) as EditParams;

// The dials of a new mask layer.
export const emptyLayerDials = (): LayerDials => structuredClone(neutral.layer) as LayerDials;

export const maxColourRanges = 8;

export function newColourRange(target = "hue", hue = 0) {
  return {
    target, hue, range: 30, hue_shift: 0, saturation: target === "neutrals" ? 25 : 0, brightness: 0, tone: 50,
    falloff: 0, tone_range: 100, enabled: true, opacity: 100,
  };
}
export type ColourRange = ReturnType<typeof newColourRange>;

// ---- emptiness tests (a missing record counts as empty) ----

export interface PaintedMask {
  id: number;
  regions?: unknown[];
  gradients?: unknown[];
  luma?: unknown[];
  lassos?: unknown[];
  strokes?: unknown[];
  [key: string]: unknown;
}

export function paintedIsEmpty(m: Partial<PaintedMask> | null | undefined): boolean {
  if (!m) return true;
  return ["regions", "gradients", "luma", "lassos", "strokes"].every((k) => !(m[k] as unknown[] | undefined)?.length);
}

export { atRest };

export function sharpenIsOff(s: Partial<Sharpen> | null | undefined): boolean {
  if (!s) return true;
  return atRest(s.amount) || (s.radius ?? 0) <= 0;
}

export function detailsIsEmpty(d: Partial<Details> | null | undefined): boolean {
  if (!d) return true;
  return (["shadows", "midtones", "highlights"] as const).every((b) => !d[b] || (atRest(d[b]!.detail) && atRest(d[b]!.contrast)));
}

export function lensIsEmpty(l: Partial<Lens> | null | undefined): boolean {
  return !l || (atRest(l.distortion) && atRest(l.ca_red) && atRest(l.ca_blue));
}

export function elementsIsEmpty(e: Partial<Elements> | null | undefined): boolean {
  return !e || (atRest(e.water) && atRest(e.earth) && atRest(e.air));
}

export function clothesEntryIsEmpty(c: Partial<ClothesEntry> | null | undefined): boolean {
  return !c || (atRest(c.hue) && atRest(c.brightness) && atRest(c.creases));
}

export function clothesIsEmpty(clothes: Record<string, Partial<ClothesEntry>> | null | undefined): boolean {
  return !clothes || Object.values(clothes).every(clothesEntryIsEmpty);
}

type PortraitLike = Partial<Omit<Portrait, "clothes">> & { clothes?: Record<string, Partial<ClothesEntry>> };

export function skinIsEmpty(p: PortraitLike | null | undefined): boolean {
  return !p || skinKeys.every((k) => atRest(p[k]));
}

export function facesIsEmpty(p: PortraitLike | null | undefined): boolean {
  return !p || (facesKeys.every((k) => atRest(p[k])) && atRest(p.faces_eyes) && atRest(p.faces_blemish));
}

export function portraitIsEmpty(p: PortraitLike | null | undefined): boolean {
  return skinIsEmpty(p) && facesIsEmpty(p) && clothesIsEmpty(p?.clothes);
}

export function animalsIsEmpty(a: Partial<Animals> | null | undefined): boolean {
  return !a || (atRest(a.light) && atRest(a.detail) && atRest(a.texture));
}

// The painted masks that serve as garment touch-ups: the selections panel
// lists only the others.
export function touchUpMaskIds(p: PortraitLike | null | undefined): Set<number> {
  const ids = new Set<number>();
  for (const c of Object.values(p?.clothes ?? {})) if (typeof c?.touch_up === "number") ids.add(c.touch_up);
  return ids;
}
