// The merge dialog's rules: the kinds of merge and the settings each shows,
// the frames' facts read in chunks, the suggestion worked out from their
// exposures, times and spread, the frame order, the odd-sized frames,
// which anchor is marked and sent, and the preview's fit.

import type { FrameFacts } from "../lib/types";
import { byNumbers, numberRanks, orderOf } from "./sorted-rows";

export type { FrameFacts };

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

// The most ids one `frame_facts` call takes.
export const frameFactsChunk = 20_000;

const factKeys = ["id", "captured_at", "pair_key", "orientation", "width", "height", "exposure"] as const;

// Every frame's facts, asked a chunk at a time, one call after another so
// that no reply, and no pile of replies, grows with the selection. None
// when a call fails or its answer is not exactly the frames asked, in
// their order (a photograph no longer there): then the dialog goes on
// without them, as when any frame's metadata could not be read. None too,
// and nothing more asked, once they are no longer `wanted` (the dialog
// closed).
export async function readFrameFacts(
  ids: readonly number[], ask: (chunk: number[]) => Promise<FrameFacts>, wanted: () => boolean = () => true,
  chunk = frameFactsChunk,
): Promise<FrameFacts | null> {
  const all: FrameFacts = { id: [], captured_at: [], pair_key: [], orientation: [], width: [], height: [], exposure: [] };
  for (let first = 0; first < ids.length; first += chunk) {
    if (!wanted()) return null;
    const asked = ids.slice(first, first + chunk);
    let got: FrameFacts;
    try {
      got = await ask(asked);
    } catch {
      return null;
    }
    if (!factKeys.every((k) => Array.isArray(got?.[k]) && got[k].length === asked.length)) return null;
    if (!asked.every((id, k) => got.id[k] === id)) return null;
    for (const k of factKeys) {
      const column = all[k] as unknown[];
      for (const v of got[k]) column.push(v);
    }
  }
  return wanted() ? all : null;
}

export interface Suggestion {
  mode: MergeMode;
  reason: string | null;
}

const finite = (x: number | null): x is number => typeof x === "number" && Number.isFinite(x);

// The smallest and largest of a column, none when any entry is missing.
// A loop, not Math.min(...column): a column of a whole archive is more
// arguments than a call can take.
function rangeOf(column: readonly (number | null)[]): number | null {
  let lo = Infinity;
  let hi = -Infinity;
  for (const x of column) {
    if (!finite(x)) return null;
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  return column.length ? hi - lo : null;
}

// Worked out once the facts arrived and the spread call ended (`spread`
// null when it failed).
export function suggest(facts: FrameFacts | null, spread: number | null): Suggestion | null {
  if (!facts?.id.length) return null;
  if (spread !== null && spread >= 0.15) return { mode: "panorama", reason: "Each one a step along from the last" };
  const range = rangeOf(facts.exposure);
  if (range !== null && range >= 1) {
    const c = Math.round(range);
    return { mode: "hdr", reason: `${c} ${c === 1 ? "stop" : "stops"} from darkest to brightest` };
  }
  const span = rangeOf(facts.captured_at);
  if (span !== null && span <= 30) return { mode: "noise", reason: span < 1 ? "Taken in the same second" : `Taken within ${Math.ceil(span)} seconds` };
  return { mode: "noise", reason: null };
}

// By capture time (missing as 0), then pair key (as strings compare, unit
// by unit), once every frame's facts arrived; else the order received. Ties
// keep the order received. No comparison of frames: the times are ranked by
// their bits, the keys of frames sharing a time by the native sort of the
// distinct keys alone, and the frames then put in order by the two ranks
// together (sorted-rows' counting sort, ties by place). A comparison sort of
// a year's 48,200 frames held the page's thread some 67 ms.
export function frameOrder(ids: readonly number[], facts: FrameFacts | null): number[] {
  if (!facts || facts.id.length !== ids.length) return [...ids];
  const n = facts.id.length;
  const t = facts.captured_at;
  const key = facts.pair_key;
  const times = new Float64Array(n);
  // The back end's times are whole seconds or null, its keys texts.
  for (let k = 0; k < n; k++) times[k] = t[k] ?? 0;
  const byTime = numberRanks(times);
  if (byTime.count < n) {
    // Frames sharing a time ranked by key among themselves; the rest keep 0.
    const share = new Int32Array(byTime.count);
    for (let k = 0; k < n; k++) share[byTime.of[k]]++;
    const tied = new Set<string>();
    for (let k = 0; k < n; k++) if (share[byTime.of[k]] > 1) tied.add(key[k]);
    const keyRank = new Map<string, number>();
    [...tied].sort().forEach((s, r) => keyRank.set(s, r));
    const span = keyRank.size;
    // Exact while there are fewer than 2^26 frames.
    for (let k = 0; k < n; k++) times[k] = byTime.of[k] * span + (share[byTime.of[k]] > 1 ? keyRank.get(key[k])! : 0);
    return Array.from(byNumbers(times, false), (k) => facts.id[k]);
  }
  return Array.from(orderOf(byTime, false), (k) => facts.id[k]);
}

// A size as one key: a number while the sides allow it exactly (a side
// below 2^21 pixels, which every photograph has), else a text.
const sizeKey = (w: number, h: number): number | string => (w < 2 ** 21 ? w * 2 ** 32 + h : `${w}x${h}`);

// The frames' sizes (portrait by orientation 5 to 8), tallied once when
// their facts arrive: how many differ from the most common size then costs
// the frames left out, not a walk of the whole set at Next and at every
// frame left out or put back (48,200 frames of a year were two lookups each).
export class FrameSizes {
  readonly #sizeOf = new Map<number, number | string>();
  readonly #counts = new Map<number | string, number>();

  constructor(facts: FrameFacts) {
    for (let k = 0; k < facts.id.length; k++) {
      const w = facts.width[k];
      const h = facts.height[k];
      const size = (facts.orientation[k] ?? 1) >= 5 ? sizeKey(h, w) : sizeKey(w, h);
      this.#sizeOf.set(facts.id[k], size);
      this.#counts.set(size, (this.#counts.get(size) ?? 0) + 1);
    }
  }

  // How many included frames (those with facts, less the ones left out)
  // differ in size from the most common size.
  mismatch(leftOut: ReadonlySet<number>): number {
    const counts = leftOut.size ? new Map(this.#counts) : this.#counts;
    let sized = this.#sizeOf.size;
    for (const id of leftOut) {
      const size = this.#sizeOf.get(id);
      if (size === undefined) continue;
      counts.set(size, counts.get(size)! - 1);
      sized--;
    }
    let common = 0;
    for (const n of counts.values()) common = Math.max(common, n);
    return sized - common;
  }
}

export const frameSizes = (facts: FrameFacts | null): FrameSizes | null => (facts ? new FrameSizes(facts) : null);

export const mismatchCount = (sizes: FrameSizes | null, leftOut: ReadonlySet<number>): number => sizes?.mismatch(leftOut) ?? 0;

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

// A preview's question: the frames, the kind, the settings and the anchor.
export interface PreviewQuestion {
  frames: readonly number[];
  mode: MergeMode;
  s: MergeSettings;
  anchor: number | null;
}

// Whether two preview questions have one answer: the back end puts the
// frames in merge order itself, so the same frames in another order (the
// order received, then the one sorted once their facts arrived) ask the
// same; a preview on its way or shown is then kept, not asked again.
export function samePreview(a: PreviewQuestion, b: PreviewQuestion): boolean {
  if (a.mode !== b.mode || a.anchor !== b.anchor || a.frames.length !== b.frames.length) return false;
  for (const k of Object.keys(a.s) as SettingName[]) if (a.s[k] !== b.s[k]) return false;
  if (a.frames === b.frames) return true;
  const count = new Map<number, number>();
  for (const id of a.frames) count.set(id, (count.get(id) ?? 0) + 1);
  for (const id of b.frames) {
    const n = count.get(id);
    if (!n) return false;
    count.set(id, n - 1);
  }
  return true;
}
