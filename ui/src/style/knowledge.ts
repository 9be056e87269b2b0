// The learned style as the style panel shows it: the folders taught, the
// pairs found, and what the knowledge view works out in the page - keyword
// coverage, the habits per keyword (means, spreads, a median of the fit)
// and the signed numbers they are written with. Comparisons of keyword
// text take the locale as an input.

import { fixed, roundHalfAway } from "../lib/numbers";
import { collator } from "../lib/locale";
import { inSlices, pauseForPage, type SliceOptions } from "../lib/slices";

export interface PairCandidate {
  source: string;
  finished: string;
  has_sibling: boolean;
  source_is_raw: boolean;
}

export interface StyleSession {
  id: number;
  name: string;
  source_dir: string;
  learned_at: number;
  pairs: number;
  reliable: number;
  median_rmse: number;
  tags: string[];
  elements: boolean;
  enabled: boolean;
  library: boolean;
  stale: number;
}

export type FittedEdit = Record<string, number | unknown>;

export interface StylePair {
  id: number;
  session_id: number;
  source: string;
  finished: string;
  reliable: boolean;
  rmse: number;
  tags: string[];
  crop_pct: number | null;
  angle_deg: number | null;
  peak_correlation: number;
  fitted_edit: FittedEdit | null;
}

export interface StyleKnowledge {
  summary: {
    pairs_total: number;
    pairs_used: number;
    median_rmse: number;
    cropped: number;
    stale: number;
    rejected: { finished: string; reason: string }[];
  };
  sessions: StyleSession[];
  pairs: StylePair[];
}

// "3 pairs", "1 pair".
export const counted = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

// A path's last ordinary component, split at "/" or "\".
export function lastComponent(path: string): string {
  const parts = path.split(/[\\/]+/).filter((p) => p !== "" && p !== ".");
  return parts.at(-1) ?? path;
}

// The folders worth reading again: stale, with a folder to read, not the
// library's own.
export const staleSessions = (k: StyleKnowledge | null) =>
  (k?.sessions ?? []).filter((s) => s.stale > 0 && s.source_dir !== "" && !s.library);

export interface CandidateLine {
  found: string;
  notes: string[];
  shown: string[];
  more: number;
}

export const candidatesShown = 12;

export function candidateLine(list: readonly PairCandidate[]): CandidateLine {
  const fromJpeg = list.filter((c) => !c.source_is_raw).length;
  const lonely = list.filter((c) => !c.has_sibling).length;
  const notes: string[] = [];
  if (fromJpeg > 0) notes.push(`${fromJpeg} start from a JPEG because there is no RAW for that frame`);
  if (lonely > 0) notes.push(`${lonely} have no camera JPEG beside them`);
  return {
    found: `Found ${counted(list.length, "pair")}`,
    notes,
    shown: list.slice(0, candidatesShown).map((c) => `${lastComponent(c.source)} → ${lastComponent(c.finished)}`),
    more: Math.max(0, list.length - candidatesShown),
  };
}

// ---- numbers ----

// |v| at `digits` decimals, with "+" above 0, "−" (U+2212) below, and no
// sign when it reads as zero.
export function signed(v: number, digits: number): string {
  const text = fixed(Math.abs(v), digits);
  if (Number(text) === 0) return text;
  return `${v > 0 ? "+" : "\u2212"}${text}`;
}

// The middle value, or the mean of the two middle values; 0 for none.
export function median(values: readonly number[]): number {
  if (!values.length) return 0;
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

export function mean(values: readonly number[]): number {
  return values.length ? values.reduce((a, b) => a + b, 0) / values.length : 0;
}

// The population standard deviation; 0 for fewer than 2 values.
export function spread(values: readonly number[]): number {
  if (values.length < 2) return 0;
  const m = mean(values);
  return Math.sqrt(mean(values.map((v) => (v - m) ** 2)));
}

// ---- the habits ----

export interface Dial {
  key: string;
  label: string;
  short: string;
  digits: number;
  reanchored: boolean;
}

const dial = (key: string, label: string, short: string, digits = 0, reanchored = false): Dial => ({ key, label, short, digits, reanchored });

export const dials: readonly Dial[] = [
  dial("ev", "Exposure", "EV", 2, true), dial("contrast", "Contrast", "Contr"), dial("highlights", "Highlights", "High"),
  dial("shadows", "Shadows", "Shad"), dial("whites", "Whites", "Wht"), dial("blacks", "Blacks", "Blk"), dial("midtones", "Midtones", "Mid"),
  dial("clarity", "Clarity", "Clar"), dial("dehaze", "Dehaze", "Haze"), dial("saturation", "Saturation", "Sat"),
  dial("vibrance", "Vibrance", "Vib"), dial("wb_tint", "Tint", "Tint"),
];

export const dialTitle = (d: Dial) =>
  d.reanchored ? `${d.label} - re-worked for each photograph rather than copied: what carries over is where you take a photograph's brightness to, not the slider value.` : d.label;

export interface KeywordSummary {
  keyword: string;
  pairs: number;
  dials: Record<string, { mean: number; spread: number }>;
  temperature: number | null;
  typical: number;
}

const valueOf = (e: FittedEdit, key: string) => (typeof e[key] === "number" ? (e[key] as number) : 0);

// Each pair's twelve dial values, read once into one flat table (a pair a
// row): the summaries then add numbers instead of looking up keys, which
// matters with thousands of pairs summarised for hundreds of keywords.
function dialRows(pairs: readonly StylePair[]): Float64Array {
  const rows = new Float64Array(pairs.length * dials.length);
  pairs.forEach((p, i) => dials.forEach((d, j) => (rows[i * dials.length + j] = valueOf(p.fitted_edit!, d.key))));
  return rows;
}

// The summary of the pairs at `at` (indices into `pairs` and its rows): for
// each dial the same sums, in the same order, as mean() and spread().
function summariseRows(keyword: string, pairs: readonly StylePair[], rows: Float64Array, at: readonly number[]): KeywordSummary {
  const n = at.length;
  const width = dials.length;
  const out: KeywordSummary["dials"] = {};
  dials.forEach((d, j) => {
    let sum = 0;
    for (const i of at) sum += rows[i * width + j];
    const m = n ? sum / n : 0;
    let squares = 0;
    if (n >= 2) for (const i of at) squares += (rows[i * width + j] - m) ** 2;
    out[d.key] = { mean: m, spread: n >= 2 ? Math.sqrt(squares / n) : 0 };
  });
  const temps = at.map((i) => pairs[i].fitted_edit!.wb_temp).filter((t): t is number => typeof t === "number" && t > 0);
  return { keyword, pairs: n, dials: out, temperature: temps.length ? mean(temps) : null, typical: median(at.map((i) => pairs[i].rmse)) };
}

// Whether a dial moved at all in a summary.
export const dialMoved = (c: { mean: number; spread: number }) => Math.abs(c.mean) > 0.005 || c.spread > 0.005;

export interface Habits {
  summaries: KeywordSummary[];
  tooFew: string[];
  all: KeywordSummary;
  usable: number;
}

// The usable pairs, their dial table and each keyword's pairs: one pass
// over the pairs, before the keywords are summarised one by one.
function habitWork(pairs: readonly StylePair[]) {
  const usable = pairs.filter((p) => p.reliable && p.fitted_edit);
  const rows = dialRows(usable);
  const groups = new Map<string, number[]>();
  usable.forEach((p, i) => {
    for (const t of new Set(p.tags)) {
      const g = groups.get(t);
      if (g) g.push(i);
      else groups.set(t, [i]);
    }
  });
  const summarised = [...groups].filter(([, g]) => g.length >= 2);
  const tooFew = [...groups].filter(([, g]) => g.length < 2).map(([k]) => k).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const summarise = ([k, g]: [string, number[]]) => summariseRows(k, usable, rows, g);
  const finish = (summaries: KeywordSummary[], locale: string): Habits => {
    const cmp = collator(locale).compare;
    summaries.sort((a, b) => b.pairs - a.pairs || cmp(a.keyword, b.keyword));
    return { summaries, tooFew, all: summariseRows("all pairs", usable, rows, usable.map((_, i) => i)), usable: usable.length };
  };
  return { summarised, summarise, finish };
}

export function keywordSummaries(pairs: readonly StylePair[], locale: string): Habits {
  const w = habitWork(pairs);
  return w.finish(w.summarised.map(w.summarise), locale);
}

// The same, a few keywords at a time with the page running between them:
// thousands of pairs over hundreds of keywords would otherwise hold the
// page for a visible moment. Null when cancelled on the way.
export async function keywordSummariesInSlices(pairs: readonly StylePair[], locale: string, o: SliceOptions = {}): Promise<Habits | null> {
  // Not in the task that brought the pairs: that one has parsed them.
  await (o.pause ?? pauseForPage)();
  if (o.cancelled?.()) return null;
  const w = habitWork(pairs);
  const summaries = await inSlices(w.summarised, w.summarise, o);
  return summaries && w.finish(summaries, locale);
}

// ---- coverage ----

export type Scope = "learned" | "library" | "all";
export type Order = "thick" | "common" | "thin";

export interface CoverageRow {
  keyword: string;
  photos: number;
  pairs: number;
}

export function coverageRows(pairs: readonly StylePair[], counts: readonly { tag: string; photos: number }[], vocabulary: readonly string[],
  scope: Scope, order: Order, locale: string): CoverageRow[] {
  const learned = new Map<string, number>();
  for (const p of pairs) for (const t of new Set(p.tags)) learned.set(t, (learned.get(t) ?? 0) + 1);
  const library = new Map(counts.filter((c) => c.photos > 0).map((c) => [c.tag, c.photos]));
  const keys = scope === "library" ? [...library.keys()] : scope === "learned" ? [...learned.keys()]
    : [...new Set([...vocabulary, ...library.keys(), ...learned.keys()])];
  const rows = keys.map((keyword) => ({ keyword, photos: library.get(keyword) ?? 0, pairs: learned.get(keyword) ?? 0 }));
  const cmp = collator(locale).compare;
  const by: Record<Order, (a: CoverageRow, b: CoverageRow) => number> = {
    thick: (a, b) => b.pairs - a.pairs || b.photos - a.photos || cmp(a.keyword, b.keyword),
    thin: (a, b) => a.pairs - b.pairs || b.photos - a.photos || cmp(a.keyword, b.keyword),
    common: (a, b) => b.photos - a.photos || cmp(a.keyword, b.keyword),
  };
  return rows.sort(by[order]);
}

export const scopeWords: Record<Scope, string> = { learned: "what it has learned", library: "your keywords", all: "every keyword" };

export const emptyCoverage: Record<Scope, string> = {
  library: "Nothing in this library is keyworded yet, so there is no coverage to show. Keywords arrive with the analysis.",
  learned: "It has not been taught a keyword yet - what it knows so far is your style overall. Learn from a folder whose photographs are keyworded and they will appear here.",
  all: "There are no keywords at all yet. The keyword model arrives with the analysis, and everything it can recognise will be listed here.",
};

// "crop 12%, −1.3°", "crop 100%", "full frame".
export function geometryText(cropPct: number | null, angleDeg: number | null): string {
  if (cropPct === null || cropPct === undefined) return "full frame";
  const angle = angleDeg !== null && angleDeg !== undefined && Math.abs(angleDeg) > 0.05 ? `, ${signed(angleDeg, 1)}°` : "";
  return `crop ${fixed(cropPct, 0)}%${angle}`;
}

export const croppedPercent = (cropped: number, total: number) => (total > 0 ? roundHalfAway((cropped / total) * 100) : 0);

// A short local date of a time in seconds.
export const shortDate = (seconds: number, locale: string) =>
  new Intl.DateTimeFormat(locale, { year: "numeric", month: "short", day: "numeric" }).format(new Date(seconds * 1000));
