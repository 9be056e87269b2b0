// The small changes of a photograph's stored edit made from the canvas and
// the masks tab: each reads the stored edit, changes one list in it and
// writes it back through the editing screen's one writer, which keeps
// quick successive changes from overwriting each other.

import type { EditParams, PaintedMask } from "../lib/vocab";

type Edit = EditParams & Record<string, any>;

// The largest id of the list plus one; 1 for an empty list.
export const nextItemId = (list: readonly { id: number }[] | undefined) =>
  (list ?? []).reduce((m, x) => Math.max(m, x.id), 0) + 1;

// The id of a new painted mask: past every painted mask and every id the
// animal or garment tools still name, so a mask drawn after one was deleted
// is never silently handed to those tools.
export function newMaskId(edit: Edit): number {
  const named = [edit.animals?.mask_id, ...Object.values(edit.portrait?.clothes ?? {}).map((c: any) => c?.touch_up)]
    .filter((v): v is number => typeof v === "number");
  return Math.max(nextItemId(edit.painted) - 1, ...named, 0) + 1;
}

export const newPaintedMask = (edit: Edit): PaintedMask => ({
  id: newMaskId(edit), name: `Mask ${(edit.painted?.length ?? 0) + 1}`, regions: [], gradients: [], strokes: [], luma: [], lassos: [],
});

type ListKey = "strokes" | "lassos" | "regions" | "gradients" | "luma";

// The edit with one list of one painted mask changed; null when the mask is gone.
export function changeMaskList(edit: Edit, maskId: number, key: ListKey, change: (list: unknown[]) => unknown[]): Edit | null {
  const painted = edit.painted ?? [];
  const i = painted.findIndex((m) => m.id === maskId);
  if (i < 0) return null;
  const next = painted.slice();
  next[i] = { ...painted[i], [key]: change((painted[i][key] as unknown[] | undefined) ?? []) };
  return { ...edit, painted: next };
}

export interface Stroke {
  points: [number, number][];
  radius: number;
  feather: number;
  erase: boolean;
}
export interface Gradient {
  from: [number, number];
  to: [number, number];
  erase: boolean;
}
export interface LumaBand {
  lo: number;
  hi: number;
  feather: number;
  erase: boolean;
}
export interface Lasso {
  points: [number, number][];
  feather: number;
  erase: boolean;
}

// The writer the mutators go through (the editing screen's one writer).
export interface Mutate {
  mutate(photoId: number, change: (params: any) => unknown | null): Promise<boolean>;
}

const onMask = (w: Mutate, photoId: number, maskId: number, key: ListKey, change: (l: unknown[]) => unknown[]) =>
  w.mutate(photoId, (e: Edit) => changeMaskList(e, maskId, key, change));

export const addStroke = (w: Mutate, photoId: number, maskId: number, s: Stroke) => onMask(w, photoId, maskId, "strokes", (l) => [...l, s]);
export const undoStroke = (w: Mutate, photoId: number, maskId: number) => onMask(w, photoId, maskId, "strokes", (l) => l.slice(0, -1));
export const clearStrokes = (w: Mutate, photoId: number, maskId: number) => onMask(w, photoId, maskId, "strokes", () => []);
export const addLasso = (w: Mutate, photoId: number, maskId: number, s: Lasso) => onMask(w, photoId, maskId, "lassos", (l) => [...l, s]);
export const undoLasso = (w: Mutate, photoId: number, maskId: number) => onMask(w, photoId, maskId, "lassos", (l) => l.slice(0, -1));
export const clearLassos = (w: Mutate, photoId: number, maskId: number) => onMask(w, photoId, maskId, "lassos", () => []);

export const undoRegion = (w: Mutate, photoId: number, maskId: number) => onMask(w, photoId, maskId, "regions", (l) => l.slice(0, -1));
export const clearRegions = (w: Mutate, photoId: number, maskId: number) => onMask(w, photoId, maskId, "regions", () => []);
export const addGradient = (w: Mutate, photoId: number, maskId: number, g: Gradient) => onMask(w, photoId, maskId, "gradients", (l) => [...l, g]);
export const undoGradient = (w: Mutate, photoId: number, maskId: number) => onMask(w, photoId, maskId, "gradients", (l) => l.slice(0, -1));
export const clearGradients = (w: Mutate, photoId: number, maskId: number) => onMask(w, photoId, maskId, "gradients", () => []);
export const addLumaBand = (w: Mutate, photoId: number, maskId: number, b: LumaBand) => onMask(w, photoId, maskId, "luma", (l) => [...l, b]);
export const updateLumaBand = (w: Mutate, photoId: number, maskId: number, at: number, fields: Partial<LumaBand>) =>
  onMask(w, photoId, maskId, "luma", (l) => l.map((b, i) => (i === at ? { ...(b as LumaBand), ...fields } : b)));
export const removeLumaBand = (w: Mutate, photoId: number, maskId: number, at: number) =>
  onMask(w, photoId, maskId, "luma", (l) => l.filter((_, i) => i !== at));
export const clearLumaBands = (w: Mutate, photoId: number, maskId: number) => onMask(w, photoId, maskId, "luma", () => []);

export interface RegionHit {
  seed: [number, number];
  class_id: number;
  label: string;
  coverage: number;
}

// The region under (x, y) of the edited frame joins the mask (or is cut
// from it): answers whether one was found and stored. The pick keeps the
// point in the uncropped frame, as the back end answered it, so it keeps
// its region when the crop or a turn changes later.
export async function addRegionAt(w: Mutate, ask: (photoId: number, x: number, y: number) => Promise<unknown>, fail: (e: unknown) => void,
  photoId: number, maskId: number, x: number, y: number, erase: boolean): Promise<boolean> {
  let hit: RegionHit | null;
  try {
    hit = (await ask(photoId, x, y)) as RegionHit | null;
  } catch (e) {
    fail(e);
    return false;
  }
  if (!hit) return false;
  const pick = { seed: hit.seed, class_id: hit.class_id, erase };
  return onMask(w, photoId, maskId, "regions", (l) => [...l, pick]);
}

// A new painted mask, stored at once; answers its id (null when not stored).
export async function addPaintedMask(w: Mutate, photoId: number): Promise<number | null> {
  let id: number | null = null;
  const ok = await w.mutate(photoId, (e: Edit) => {
    const mask = newPaintedMask(e);
    id = mask.id;
    return { ...e, painted: [...(e.painted ?? []), mask] };
  });
  return ok ? id : null;
}

// Deleting a painted mask takes it out of every layer too, in the same write.
export const removePaintedMask = (w: Mutate, photoId: number, maskId: number) =>
  w.mutate(photoId, (e: Edit) => ((e.painted ?? []).some((m) => m.id === maskId)
    ? {
      ...e, painted: (e.painted ?? []).filter((m) => m.id !== maskId),
      layers: ((e.layers ?? []) as MaskLayer[]).map((l) => (l.mask_ids?.includes(maskId) ? { ...l, mask_ids: l.mask_ids.filter((id) => id !== maskId) } : l)),
    } : null));

// ---- retouch spots ----

type SpotLike = { id: number; off?: boolean };
const onSpots = (w: Mutate, photoId: number, change: (l: SpotLike[]) => SpotLike[] | null) =>
  w.mutate(photoId, (e: Edit) => {
    const next = change(((e.retouch ?? []) as SpotLike[]).slice());
    return next === null ? null : { ...e, retouch: next };
  });

export const changeSpots = (w: Mutate, photoId: number, change: (l: SpotLike[]) => SpotLike[]) => onSpots(w, photoId, change);
// A new spot takes the next id of the list (a deleted largest id is given again).
export const addSpot = (w: Mutate, photoId: number, spot: Record<string, unknown>) =>
  onSpots(w, photoId, (l) => [...l, { ...spot, id: nextItemId(l) }]);
export const removeSpot = (w: Mutate, photoId: number, id: number) =>
  onSpots(w, photoId, (l) => (l.some((s) => s.id === id) ? l.filter((s) => s.id !== id) : null));
export const setSpotOff = (w: Mutate, photoId: number, id: number, off: boolean) =>
  onSpots(w, photoId, (l) => (l.some((s) => s.id === id) ? l.map((s) => (s.id === id ? { ...s, off } : s)) : null));
export const clearSpots = (w: Mutate, photoId: number) => onSpots(w, photoId, (l) => (l.length ? [] : null));

// ---- points drawn on the canvas ----

// A new point joins a stroke or lasso once it is this far from the last
// (fractions of the frame).
export const pointSpacing = 0.003;

export function withPoint(points: [number, number][], p: [number, number]): [number, number][] {
  const last = points[points.length - 1];
  if (last && Math.hypot(p[0] - last[0], p[1] - last[1]) < pointSpacing) return points;
  return [...points, p];
}

// ---- mask layers ----

export interface MaskLayer {
  id: number;
  name: string;
  class_ids: number[];
  mask_ids: number[];
  depth?: { near: number; far: number };
  enabled: boolean;
  invert: boolean;
  opacity: number;
  params: Record<string, unknown>;
}

// A selection's automatic name: "Distance" with a range, the painted
// masks' names, the classes' labels; "Layer" for none; more than two
// parts read as the first and the count of the others.
export function selectionName(parts: readonly string[]): string {
  if (!parts.length) return "Layer";
  if (parts.length <= 2) return parts.join(" + ");
  return `${parts[0]} +${parts.length - 1}`;
}

// A new layer over a selection of classes, painted masks and a distance
// range; the range is kept only when there is one.
export function newLayer(edit: Edit, s: { classes: readonly number[]; masks: readonly number[]; range: { near: number; far: number } | null },
  name: string, dials: Record<string, unknown>): MaskLayer {
  return {
    id: nextItemId(edit.layers as { id: number }[]), name, class_ids: [...s.classes], mask_ids: [...s.masks],
    ...(s.range ? { depth: { ...s.range } } : {}), enabled: true, invert: false, opacity: 1, params: dials,
  };
}
