// The Masks tab's rules that need no component: the page's copy of a
// label map and the region under a point, what the detection block says,
// presets and regions ticked as groups, the selection's automatic name and
// whether it is still the edited layer's, the distance range's ends, the
// luminance bands, the overlay the canvas tints and its URL, and the
// records a pointer drag on the canvas turns into.

import { fixed } from "../lib/numbers";
import { garmentUrl, layerMaskUrl, maskUrl, type DepthBand } from "../lib/photo-url";
import { touchUpMaskIds, type PaintedMask } from "../lib/vocab";
import type { Segmentation } from "./groups";
import { selectionName, type Gradient, type LumaBand, type MaskLayer } from "./mutators";

// ---- the label map the canvas hovers over ----

// No region under this pixel.
export const NO_REGION = 255;

export interface LabelMap {
  w: number;
  h: number;
  data: ArrayLike<number>;
}

// The page's copy of a "labels" picture: the first channel of each RGBA pixel.
export function labelMapFromRgba(rgba: ArrayLike<number>, w: number, h: number): LabelMap {
  const data = new Uint8Array(w * h);
  for (let i = 0; i < data.length; i++) data[i] = rgba[i * 4];
  return { w, h, data };
}

// The byte under a point given in fractions of the frame; NO_REGION off it.
export function regionLabelAt(map: LabelMap, x: number, y: number): number {
  if (!(x >= 0 && x < 1 && y >= 0 && y < 1) || map.w <= 0 || map.h <= 0) return NO_REGION;
  const col = Math.min(map.w - 1, Math.floor(x * map.w));
  const row = Math.min(map.h - 1, Math.floor(y * map.h));
  return map.data[row * map.w + col];
}

// The 4-connected area of equal bytes holding the point, 1 on it and 0
// elsewhere; null when the point has no region. An explicit stack, so a
// region of the whole map does not deepen any call chain.
export function regionFill(map: LabelMap, x: number, y: number): Uint8Array | null {
  const label = regionLabelAt(map, x, y);
  if (label === NO_REGION) return null;
  const { w, h, data } = map;
  const out = new Uint8Array(w * h);
  const start = Math.min(h - 1, Math.floor(y * h)) * w + Math.min(w - 1, Math.floor(x * w));
  out[start] = 1;
  const stack = [start];
  while (stack.length) {
    const i = stack.pop()!;
    const c = i % w;
    const near = [c > 0 ? i - 1 : -1, c < w - 1 ? i + 1 : -1, i - w, i + w];
    for (const j of near) {
      if (j < 0 || j >= out.length || out[j] || data[j] !== label) continue;
      out[j] = 1;
      stack.push(j);
    }
  }
  return out;
}

// ---- detection ----

export interface SegmentationStatus {
  available: boolean;
  engine: "model" | "sky_only";
  reason: string | null;
}

export interface SegmentationDto extends Segmentation {
  status: SegmentationStatus;
  map_size: [number, number] | null;
}

export type Preset = SegmentationDto["presets"][number];
export type RegionRow = SegmentationDto["regions"][number];

// A share of the frame as the tab shows it: one decimal under 10 %.
export const coverageText = (f: number) => `${fixed(f * 100, f < 0.1 ? 1 : 0)}%`;

export function notFoundYetText(engine: SegmentationStatus["engine"]): string {
  return "Nothing found yet for this photograph. Detection is remembered, so it only runs when you ask - "
    + `${engine === "sky_only" ? "the sky pass takes a moment" : "a second or two"}.`;
}

export const skyPassHint = "This was found by the sky pass, before the model was available. Detect again to find everything else.";

// The hint over a sky-only map once the model is there.
export const showSkyPassHint = (seg: SegmentationDto) => seg.analysed && seg.map_engine === "sky_only" && seg.status.engine === "model";

// The ids of `group` found among the regions, in the group's order.
export const foundIn = (group: readonly number[], regions: readonly RegionRow[]) =>
  group.filter((id) => regions.some((r) => r.class_id === id));

export function presetTitle(p: Preset, regions: readonly RegionRow[]): string {
  const n = foundIn(p.class_ids, regions).length;
  return `${p.label}: ${n} region${n === 1 ? "" : "s"} in this photograph, covering ${coverageText(p.coverage)} of the frame`;
}

// On when some of its classes were found and all of those are selected.
export function presetOn(p: Preset, regions: readonly RegionRow[], selected: readonly number[]): boolean {
  const found = foundIn(p.class_ids, regions);
  return found.length > 0 && found.every((id) => selected.includes(id));
}

// Ticking a group of classes: all of its found classes selected takes them
// out; otherwise the missing ones join after those already selected.
export function toggleClasses(group: readonly number[], regions: readonly RegionRow[], selected: readonly number[]): number[] {
  const found = foundIn(group, regions);
  if (found.length > 0 && found.every((id) => selected.includes(id))) return selected.filter((id) => !found.includes(id));
  return [...selected, ...found.filter((id) => !selected.includes(id))];
}

export const regionsShown = 8;
export const shownRegions = (regions: readonly RegionRow[], all: boolean) => (all ? regions : regions.slice(0, regionsShown));
export const moreRegionsText = (regions: readonly RegionRow[], all: boolean) =>
  (regions.length <= regionsShown ? null : all ? "Show fewer" : `View all ${regions.length}`);
export const regionBarWidth = (coverage: number) => `${Math.max(2, coverage * 100)}%`;

// ---- the selection ----

export interface Range {
  near: number;
  far: number;
}

export interface Selection {
  classes: number[];
  masks: number[];
  range: Range | null;
}

export const emptySelection = (): Selection => ({ classes: [], masks: [], range: null });
export const selectionIsEmpty = (s: Selection) => !s.classes.length && !s.masks.length && !s.range;

// "2 mask regions selected · 40% of the frame": a range counts as one.
export function selectionCountText(s: Selection, regions: readonly RegionRow[]): string {
  const n = s.classes.length + s.masks.length + (s.range ? 1 : 0);
  let text = `${n} mask region${n === 1 ? "" : "s"} selected`;
  if (s.classes.length) {
    const share = regions.filter((r) => s.classes.includes(r.class_id)).reduce((sum, r) => sum + r.coverage, 0);
    text += ` · ${coverageText(share)} of the frame`;
  }
  return text;
}

const sameIds = (a: readonly number[], b: readonly number[]) => a.length === b.length && a.every((id) => b.includes(id));

// Whether the selection is still the one the layer was made of.
export const sameAsLayer = (layer: MaskLayer, s: Selection) =>
  sameIds(layer.class_ids ?? [], s.classes) && sameIds(layer.mask_ids ?? [], s.masks) && !!layer.depth === !!s.range;

export const selectionOf = (layer: MaskLayer): Selection =>
  ({ classes: [...(layer.class_ids ?? [])], masks: [...(layer.mask_ids ?? [])], range: layer.depth ? { ...layer.depth } : null });

// The automatic name: "Distance", the painted masks in the edit's order,
// the classes found largest first.
export function autoName(s: Selection, painted: readonly PaintedMask[], regions: readonly RegionRow[]): string {
  const parts: string[] = [];
  if (s.range) parts.push("Distance");
  for (const m of painted) if (s.masks.includes(m.id)) parts.push(maskName(m));
  const classes = regions.filter((r) => s.classes.includes(r.class_id)).sort((a, b) => b.coverage - a.coverage);
  parts.push(...classes.map((r) => r.label));
  return selectionName(parts);
}

export const maskName = (m: PaintedMask) => (typeof m.name === "string" && m.name ? m.name : `Mask ${m.id}`);

// The painted masks the tab lists: not those a garment keeps as its touch-up.
export function listedMasks(edit: { painted?: PaintedMask[]; portrait?: unknown } | null): PaintedMask[] {
  const hidden = touchUpMaskIds(edit?.portrait as Parameters<typeof touchUpMaskIds>[0]);
  return (edit?.painted ?? []).filter((m) => !hidden.has(m.id));
}

// A rename's outcome: the trimmed text, or null to keep the old name.
export function renamed(text: string, old: string): string | null {
  const t = text.trim();
  return t && t !== old ? t : null;
}

// ---- the distance range ----

// A moved end: "from" never passes "to", nor "to" "from".
export function moveRange(r: Range, end: "near" | "far", value: number): Range {
  return end === "near" ? { near: Math.min(value, r.far), far: r.far } : { near: r.near, far: Math.max(value, r.near) };
}

// The range switched on: from the camera to the subject, or to the middle
// when the subject's distance is not known.
export const startRange = (subject: number | null | undefined): Range =>
  ({ near: 0, far: typeof subject === "number" && Number.isFinite(subject) ? subject : 50 });

// ---- luminance bands ----

export const readyBands = [
  { label: "Darks", lo: 0, hi: 0.35 },
  { label: "Midtones", lo: 0.3, hi: 0.7 },
  { label: "Lights", lo: 0.65, hi: 1 },
].map((b) => ({ ...b, band: { lo: b.lo, hi: b.hi, feather: 0.18, erase: false } as LumaBand }));

export const bandText = (b: LumaBand) =>
  `${b.erase ? "removing" : "adding"} ${fixed(b.lo * 100, 0)}-${fixed(b.hi * 100, 0)}%`;

// A band slider's value (0..100, falloff 1..50) as the fields it changes.
export function bandMove(b: LumaBand, slider: "from" | "to" | "falloff", value: number): Partial<LumaBand> {
  if (slider === "from") return { lo: Math.min(value / 100, b.hi) };
  if (slider === "to") return { hi: Math.max(value / 100, b.lo) };
  return { feather: value / 100 };
}

// ---- tools ----

export type ToolId = "brush" | "lasso" | "gradient" | "luma" | "click";

export const paintTools: { id: ToolId; label: string; title: string }[] = [
  { id: "brush", label: "brush", title: "Draw the mask freehand" },
  { id: "lasso", label: "lasso", title: "Draw round an area and everything inside joins the mask. Quicker than colouring a subject in with the brush, and it fills evenly" },
  { id: "gradient", label: "gradient", title: "Drag across the photo: full strength where you started, fading to nothing where you stopped - for holding back a sky, or keeping a foreground" },
  { id: "luma", label: "brightness", title: "Picks every pixel in a range of brightness, wherever it is. Adds to what the mask already has" },
  { id: "click", label: "select", title: "Click the photo to take the whole region under the cursor" },
];

type ListKey = "strokes" | "lassos" | "regions" | "gradients" | "luma";

// Under the tools: the hint, the list its links work on, and the links.
export const toolHelp: Record<ToolId, { hint: string; list: ListKey; undo: boolean; clear: string }> = {
  click: { hint: "Left button takes a region, right button removes one.", list: "regions", undo: true, clear: "remove all" },
  gradient: { hint: "Drag with the left button; with the right, it cuts away instead.", list: "gradients", undo: true, clear: "remove all" },
  lasso: { hint: "Draw round it and let go - the outline closes itself. Right button cuts the area out.", list: "lassos", undo: true, clear: "remove all" },
  luma: { hint: "Ranges add to whatever the other tools selected.", list: "luma", undo: false, clear: "remove all" },
  brush: { hint: "Left button draws, right erases.", list: "strokes", undo: true, clear: "erase all" },
};

export const nothingThere = "Nothing detected there - run Detect objects, or use the brush for regions the model has no name for.";

// ---- pointer to record ----

// A gradient drag as its record; a drag shorter than 0.01 of the frame adds nothing.
export function gradientRecord(from: [number, number], to: [number, number], erase: boolean): Gradient | null {
  return Math.hypot(to[0] - from[0], to[1] - from[1]) < 0.01 ? null : { from, to, erase };
}

// The gradient's ink: lines across it through both ends (as long as the
// frame's diagonal, so they cross the whole picture) and the line between
// them, in pixels of the picture.
export function gradientInk(g: { from: [number, number]; to: [number, number] }, w: number, h: number) {
  const a = { x: g.from[0] * w, y: g.from[1] * h };
  const b = { x: g.to[0] * w, y: g.to[1] * h };
  const len = Math.hypot(b.x - a.x, b.y - a.y) || 1;
  const reach = Math.hypot(w, h);
  const n = { x: (-(b.y - a.y) / len) * reach, y: ((b.x - a.x) / len) * reach };
  const across = (p: { x: number; y: number }) => [p.x - n.x, p.y - n.y, p.x + n.x, p.y + n.y] as const;
  return { start: across(a), end: across(b), along: [a.x, a.y, b.x, b.y] as const };
}

// ---- the overlay ----

export interface Overlay {
  maskOverlay: number[] | null;
  maskOverlayPainted: number[] | null;
  maskOverlayDepth: Range | null;
  maskOverlayLayer: number | null;
  maskOverlayLayerDepth: Range | null;
}

export const noOverlay = (): Overlay =>
  ({ maskOverlay: null, maskOverlayPainted: null, maskOverlayDepth: null, maskOverlayLayer: null, maskOverlayLayerDepth: null });

// What the canvas tints for the selection, the armed mask and the edited
// layer; the range preview stands for the range while a slider moves.
export function overlayFor(s: Selection, preview: Range | null, armed: number | null, layer: MaskLayer | null): Overlay {
  if (armed !== null) return { ...noOverlay(), maskOverlay: [], maskOverlayPainted: [armed] };
  const range = preview ?? s.range;
  const same = layer !== null && sameAsLayer(layer, s);
  return {
    maskOverlay: s.classes.length ? [...s.classes] : null,
    maskOverlayPainted: s.masks.length ? [...s.masks] : null,
    maskOverlayDepth: range,
    maskOverlayLayer: same ? layer!.id : null,
    maskOverlayLayerDepth: same && layer!.depth ? range : null,
  };
}

// The picture tinting the canvas, or null for none: a garment first, then
// the edited layer, then the selection.
export function overlayUrl(photoId: number, o: Overlay & { maskOverlayGarment?: unknown }, version: number): string | null {
  if (typeof o.maskOverlayGarment === "string" && o.maskOverlayGarment) return garmentUrl(photoId, o.maskOverlayGarment, version);
  if (o.maskOverlayLayer !== null && o.maskOverlayLayer !== undefined) {
    return layerMaskUrl(photoId, o.maskOverlayLayer, version, o.maskOverlayLayerDepth as DepthBand | null);
  }
  const classes = o.maskOverlay ?? [];
  const painted = o.maskOverlayPainted ?? [];
  if (!classes.length && !painted.length && !o.maskOverlayDepth) return null;
  return maskUrl(photoId, classes, painted, version, o.maskOverlayDepth);
}
