// The merge dialog's rules: the kinds of merge and the settings each shows,
// the suggestion worked out from the frames' exposures, times and spread,
// the frame order, the odd-sized frames, which anchor is marked and sent,
// and the preview's fit.

export type MergeMode = "hdr" | "panorama" | "focus" | "noise" | "mosaic" | "mean" | "median" | "lighten" | "darken";

export interface MergeKind {
  mode: MergeMode;
  label: string;
  common: boolean;
  description: string;
}

export const mergeKinds: readonly MergeKind[] = [
  { mode: "hdr", label: "Exposure bracket", common: true, description: "Detail in the shadows and in the sky, from one frame." },
  { mode: "panorama", label: "Panorama", common: true, description: "Turned on the spot: the frames side by side as one wide view." },
  { mode: "focus", label: "Focus bracket", common: true, description: "Sharp from the nearest thing to the farthest." },
  { mode: "noise", label: "Less noise", common: true, description: "The same shot several times over, with a fraction of the grain." },
  { mode: "mosaic", label: "Flat mosaic", common: false, description: "Moved across a wall, a map or a page: the pieces put back together." },
  { mode: "mean", label: "Long exposure", common: false, description: "Water and clouds smoothed, as if the shutter had stayed open." },
  { mode: "median", label: "Remove passers-by", common: false, description: "Keeps what stayed put; whatever walked through goes." },
  { mode: "lighten", label: "Light trails", common: false, description: "The brightest of every frame: car lights, stars, fireworks." },
  { mode: "darken", label: "Darkest of each", common: false, description: "Every spot at its darkest: passing lights and glints drop out." },
];

export const kindOf = (mode: MergeMode) => mergeKinds.find((k) => k.mode === mode)!;
export const isStitched = (mode: MergeMode) => mode === "panorama" || mode === "mosaic";

export interface MergeSettings {
  align: boolean;
  hold_movement: boolean;
  transitions: number;
  projection: "auto" | "flat" | "cylinder" | "sphere";
  crop: boolean;
  even_exposure: boolean;
}

export const defaultMergeSettings = (): MergeSettings =>
  ({ align: true, hold_movement: true, transitions: 2, projection: "auto", crop: true, even_exposure: true });

export type SettingName = keyof MergeSettings;

export function settingsShown(mode: MergeMode): SettingName[] {
  switch (mode) {
    case "hdr": case "noise": return ["align", "hold_movement"];
    case "focus": return ["align", "transitions"];
    case "panorama": return ["projection", "even_exposure", "crop"];
    case "mosaic": return ["even_exposure", "crop"];
    default: return ["align"];
  }
}

export const transitionsWord = (v: number) => (v <= 2 ? "Crisp" : v >= 6 ? "Soft" : "Medium");

export interface FrameMeta {
  id: number;
  captured_at: number | null;
  pair_key: string;
  shutter_s: number | null;
  aperture: number | null;
  iso: number | null;
  exposure_bias: number | null;
  orientation: number | null;
  width: number;
  height: number;
  // The light the frame let in, in stops, as the back end reads it from the
  // shutter, aperture and ISO (else the exposure bias): the one measure the
  // organiser finds brackets by too.
  exposure: number | null;
}

export interface Suggestion {
  mode: MergeMode;
  reason: string | null;
}

export const exposureOf = (m: FrameMeta): number | null => (typeof m.exposure === "number" && Number.isFinite(m.exposure) ? m.exposure : null);

// Worked out once the metadata arrived and the spread call ended (`spread`
// null when it failed).
export function suggest(metas: readonly FrameMeta[], spread: number | null): Suggestion | null {
  if (!metas.length) return null;
  if (spread !== null && spread >= 0.15) return { mode: "panorama", reason: "Each one a step along from the last" };
  const ev = metas.map(exposureOf);
  if (ev.every((e): e is number => e !== null)) {
    const range = Math.max(...ev) - Math.min(...ev);
    if (range >= 1) {
      const c = Math.round(range);
      return { mode: "hdr", reason: `${c} ${c === 1 ? "stop" : "stops"} from darkest to brightest` };
    }
  }
  const times = metas.map((m) => m.captured_at);
  if (times.every((t): t is number => t !== null)) {
    const span = Math.max(...times) - Math.min(...times);
    if (span <= 30) return { mode: "noise", reason: span < 1 ? "Taken in the same second" : `Taken within ${Math.ceil(span)} seconds` };
  }
  return { mode: "noise", reason: null };
}

// By capture time (missing as 0), then pair key, once every frame's
// metadata arrived; else the order received.
// A selection may hold a whole archive: the checks look ids up, never walk
// the list for each frame.
export function frameOrder(ids: readonly number[], metas: readonly FrameMeta[]): number[] {
  if (metas.length !== ids.length) return [...ids];
  const have = new Set(metas.map((m) => m.id));
  if (!ids.every((id) => have.has(id))) return [...ids];
  return [...metas]
    .sort((a, b) => (a.captured_at ?? 0) - (b.captured_at ?? 0) || (a.pair_key < b.pair_key ? -1 : a.pair_key > b.pair_key ? 1 : 0))
    .map((m) => m.id);
}

// How many included frames differ in size from the most common size
// (portrait by orientation 5 to 8).
export function mismatchCount(included: readonly number[], metas: readonly FrameMeta[]): number {
  const byId = new Map(metas.map((m) => [m.id, m]));
  const sizes = included.map((id) => {
    const m = byId.get(id);
    if (!m) return null;
    return (m.orientation ?? 1) >= 5 ? `${m.height}x${m.width}` : `${m.width}x${m.height}`;
  }).filter((s): s is string => s !== null);
  const counts = new Map<string, number>();
  for (const s of sizes) counts.set(s, (counts.get(s) ?? 0) + 1);
  let common = 0;
  for (const n of counts.values()) common = Math.max(common, n);
  return sizes.length - common;
}

export function mismatchNote(count: number, mode: MergeMode): string | null {
  if (count <= 0 || isStitched(mode)) return null;
  return `${count === 1 ? "One photo is" : `${count} photos are`} a different size from the rest and will be left out.`;
}

// The anchor asked for in a preview: the user's, when it is included.
export function previewAnchor(mode: MergeMode, userAnchor: number | null, included: readonly number[]): number | null {
  if (isStitched(mode)) return null;
  return userAnchor !== null && included.includes(userAnchor) ? userAnchor : null;
}

// The anchor marked in the strip: the preview's reference, else the user's.
export function markedAnchor(mode: MergeMode, userAnchor: number | null, previewReference: number | null): number | null {
  if (isStitched(mode)) return null;
  return previewReference ?? userAnchor;
}

// The anchor sent with "Merge": the user's when included, else the preview's.
export function mergeAnchor(mode: MergeMode, userAnchor: number | null, included: readonly number[], previewReference: number | null): number | null {
  if (isStitched(mode)) return null;
  if (userAnchor !== null && included.includes(userAnchor)) return userAnchor;
  return previewReference;
}

export function fitPreview(width: number, height: number, stageW: number, stageH: number): { width: number; height: number } {
  if (width <= 0 || height <= 0) return { width: 0, height: 0 };
  const scale = Math.min(stageW / width, stageH / height);
  return { width: Math.floor(width * scale), height: Math.floor(height * scale) };
}
