// The rules that narrow and order the library grid: the grade filter, label
// matching and the label filter's own changes, the sort with its natural
// text comparison, and the narrowing (edits, files, people, cameras,
// lenses) with the stored forms of sort and narrowing.

import { collator, textCompare } from "../lib/locale";
import type { PhotoLabel, PhotoRow } from "../lib/types";
import type { Grade } from "../lib/vocab";

// ---- grade filter ----

export type GradeFilter = "all" | "keepers" | "perfect" | "good" | "poor" | "reject" | "ungraded";
export const gradeFilters: readonly GradeFilter[] = ["all", "keepers", "perfect", "good", "poor", "reject", "ungraded"];

export function passesGrade(grade: Grade | null, f: GradeFilter): boolean {
  switch (f) {
    case "all": return true;
    case "keepers": return grade !== null && grade !== "reject";
    case "ungraded": return grade === null;
    default: return grade === f;
  }
}

// ---- labels ----

export interface LabelFilter {
  include: number[];
  unlabelled: boolean;
  exclude: number[];
  excludeUnlabelled: boolean;
}

export const emptyLabelFilter = (): LabelFilter => ({ include: [], unlabelled: false, exclude: [], excludeUnlabelled: false });

export function labelMatch(labels: readonly number[], f: LabelFilter): boolean {
  if (f.excludeUnlabelled && labels.length === 0) return false;
  if (f.exclude.length && labels.some((l) => f.exclude.includes(l))) return false;
  if (!f.include.length && !f.unlabelled) return true;
  return (f.unlabelled && labels.length === 0) || labels.some((l) => f.include.includes(l));
}

export const labelFilterIsEmpty = (f: LabelFilter) => activeLabelEntries(f) === 0;

// Included and excluded labels, and one for each flag that is on.
export function activeLabelEntries(f: LabelFilter): number {
  return f.include.length + f.exclude.length + (f.unlabelled ? 1 : 0) + (f.excludeUnlabelled ? 1 : 0);
}

export type LabelState = "in" | "out" | null;

export function labelState(f: LabelFilter, id: number | null): LabelState {
  if (id === null) return f.unlabelled ? "in" : f.excludeUnlabelled ? "out" : null;
  return f.include.includes(id) ? "in" : f.exclude.includes(id) ? "out" : null;
}

// Choosing an entry that is not in the filter includes it ("No label":
// shows the unlabelled).
export function includeLabel(f: LabelFilter, id: number | null): LabelFilter {
  if (id === null) return { ...f, unlabelled: true, excludeUnlabelled: false };
  return { ...f, include: [...f.include.filter((x) => x !== id), id], exclude: f.exclude.filter((x) => x !== id) };
}

// The tick of an entry in the filter: in becomes out and out becomes in.
export function flipLabel(f: LabelFilter, id: number | null): LabelFilter {
  const state = labelState(f, id);
  if (id === null) {
    if (state === null) return f;
    return { ...f, unlabelled: state === "out", excludeUnlabelled: state === "in" };
  }
  if (state === "in") return { ...f, include: f.include.filter((x) => x !== id), exclude: [...f.exclude, id] };
  if (state === "out") return { ...f, exclude: f.exclude.filter((x) => x !== id), include: [...f.include, id] };
  return f;
}

// The rest of an entry in the filter takes it out of the filter.
export function dropLabel(f: LabelFilter, id: number | null): LabelFilter {
  if (id === null) return { ...f, unlabelled: false, excludeUnlabelled: false };
  return { ...f, include: f.include.filter((x) => x !== id), exclude: f.exclude.filter((x) => x !== id) };
}

// The trigger's summary: "Labels" when nothing is active; else the names of
// the entries (two or fewer), or their number followed by "labels".
export function labelSummary(f: LabelFilter, library: readonly PhotoLabel[]): string {
  const names: string[] = [];
  for (const l of library) if (f.include.includes(l.id)) names.push(l.name);
  if (f.unlabelled) names.push("unlabelled");
  for (const l of library) if (f.exclude.includes(l.id)) names.push(`not ${l.name}`);
  if (f.excludeUnlabelled) names.push("labelled only");
  if (!names.length) return "Labels";
  return names.length <= 2 ? names.join(", ") : `${names.length} labels`;
}

// ---- sort ----

export type SortKey = "taken" | "name" | "grade";
export type SortDir = "asc" | "desc";
export interface Sort {
  key: SortKey;
  dir: SortDir;
}

export const defaultSort = (): Sort => ({ key: "taken", dir: "asc" });
export const sortKeys: readonly { key: SortKey; label: string }[] = [
  { key: "taken", label: "Date taken" },
  { key: "name", label: "File name" },
  { key: "grade", label: "Grade" },
];
const dirLabels: Record<SortKey, Record<SortDir, string>> = {
  taken: { asc: "Oldest first", desc: "Newest first" },
  name: { asc: "A to Z", desc: "Z to A" },
  grade: { asc: "Worst first", desc: "Best first" },
};
export const sortKeyLabel = (key: SortKey) => sortKeys.find((k) => k.key === key)!.label;
export const sortDirLabel = (key: SortKey, dir: SortDir) => dirLabels[key][dir];

export function sortTitle(s: Sort): string {
  return `Sorted by ${sortKeyLabel(s.key).toLowerCase()}, ${sortDirLabel(s.key, s.dir).toLowerCase()}. ` +
    "Click to change the order, or to show only part of the grid";
}

// Choosing the current key flips the direction; another key keeps it.
export function chooseSortKey(s: Sort, key: SortKey): Sort {
  return key === s.key ? { key, dir: s.dir === "asc" ? "desc" : "asc" } : { key, dir: s.dir };
}

const gradeRank: Record<Grade, number> = { reject: 0, poor: 1, good: 2, perfect: 3 };

// The grade's sort value: the grade decides first, the score within a grade.
export const gradeSortValue = (grade: Grade, score: number): number => gradeRank[grade] * 200 + Math.min(score, 199);

export function sortValue(p: PhotoRow, key: SortKey): number | string | null {
  switch (key) {
    case "taken": return p.captured_at;
    case "name": return p.name;
    case "grade": return p.grade === null ? null : gradeSortValue(p.grade, p.quality_score);
  }
}

const digits = /\d+|\D+/g;

// Compares two runs of digits by their values, exactly, however long.
function compareDigits(a: string, b: string): number {
  const x = a.replace(/^0+(?=\d)/, "");
  const y = b.replace(/^0+(?=\d)/, "");
  if (x.length !== y.length) return x.length - y.length;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Natural order of two texts: runs of digits by their numbers, anything
// else ignoring case and accents; equal runs throughout, fewer runs first.
export function naturalCompare(a: string, b: string, locale: string): number {
  const ra = a.match(digits) ?? [];
  const rb = b.match(digits) ?? [];
  const c = collator(locale);
  const n = Math.min(ra.length, rb.length);
  for (let i = 0; i < n; i++) {
    const x = ra[i];
    const y = rb[i];
    const d = /^\d/.test(x) && /^\d/.test(y) ? compareDigits(x, y) : c.compare(x, y);
    if (d !== 0) return d;
  }
  return ra.length - rb.length;
}

const isDigitRun = (run: string) => run.charCodeAt(0) >= 48 && run.charCodeAt(0) <= 57;

// The natural order over many texts, for a sort of half a million names:
// each text is split into its runs once, its runs of digits stripped of
// leading zeros once and its other runs ranked once by the collator (equal
// runs share a rank), so a comparison walks numbers and short strings
// instead of splitting both texts and asking the collator at every step.
// Compares the texts at two indices as naturalCompare does.
export function naturalOrderOf(texts: readonly string[], locale: string): (a: number, b: number) => number {
  const c = collator(locale).compare;
  const runs = texts.map((t) => t.match(digits) ?? []);
  const distinct = new Set<string>();
  for (const r of runs) for (const x of r) if (!isDigitRun(x)) distinct.add(x);
  const ordered = [...distinct].sort(c);
  const rank = new Map<string, number>();
  let at = 0;
  ordered.forEach((x, k) => {
    if (k > 0 && c(ordered[k - 1], x) !== 0) at++;
    rank.set(x, at);
  });
  // A run of digits as its value's text, any other run as its rank.
  const keys = runs.map((r) => r.map((x) => (isDigitRun(x) ? x.replace(/^0+(?=\d)/, "") : rank.get(x)!)));
  return (a, b) => {
    const ka = keys[a];
    const kb = keys[b];
    const n = Math.min(ka.length, kb.length);
    for (let i = 0; i < n; i++) {
      const x = ka[i];
      const y = kb[i];
      let d: number;
      if (typeof x === "string" && typeof y === "string") d = x.length - y.length || (x < y ? -1 : x > y ? 1 : 0);
      else if (typeof x === "number" && typeof y === "number") d = x - y;
      else d = c(runs[a][i], runs[b][i]);
      if (d !== 0) return d;
    }
    return ka.length - kb.length;
  };
}

// A stable sorted copy: missing values last in both directions (among
// themselves by id), ties by id ascending whatever the direction.
export function sortPhotos(list: readonly PhotoRow[], s: Sort, locale: string): PhotoRow[] {
  const sign = s.dir === "desc" ? -1 : 1;
  const keyed = list.map((p) => ({ p, v: sortValue(p, s.key) }));
  keyed.sort((a, b) => {
    if (a.v === null || b.v === null) {
      if (a.v === null && b.v === null) return a.p.id - b.p.id;
      return a.v === null ? 1 : -1;
    }
    const d = typeof a.v === "string" ? naturalCompare(a.v, b.v as string, locale) : a.v - (b.v as number);
    return d !== 0 ? Math.sign(d) * sign : a.p.id - b.p.id;
  });
  return keyed.map((k) => k.p);
}

// ---- narrowing ----

export type Edits = "any" | "edited" | "untouched";
export type Files = "any" | "raw" | "jpeg";
export interface Narrowing {
  edits: Edits;
  files: Files;
  people: boolean;
  cameras: string[];
  lenses: string[];
}

export const defaultNarrowing = (): Narrowing => ({ edits: "any", files: "any", people: false, cameras: [], lenses: [] });

const trimmed = (v: string | null) => (v ?? "").trim();

export function passesNarrowing(p: Pick<PhotoRow, "has_edit" | "has_raw" | "faces" | "camera" | "lens">, n: Narrowing): boolean {
  if (n.edits === "edited" && !p.has_edit) return false;
  if (n.edits === "untouched" && p.has_edit) return false;
  if (n.files === "raw" && !p.has_raw) return false;
  if (n.files === "jpeg" && p.has_raw) return false;
  if (n.people && p.faces === 0) return false;
  if (n.cameras.length) {
    const c = trimmed(p.camera);
    if (!c || !n.cameras.includes(c)) return false;
  }
  if (n.lenses.length) {
    const l = trimmed(p.lens);
    if (!l || !n.lenses.includes(l)) return false;
  }
  return true;
}

export function activeFacets(n: Narrowing): number {
  return (n.edits !== "any" ? 1 : 0) + (n.files !== "any" ? 1 : 0) + (n.people ? 1 : 0) +
    (n.cameras.length ? 1 : 0) + (n.lenses.length ? 1 : 0);
}

// One entry of the "Show only" menu.
export type Facet =
  | { kind: "edits"; value: Exclude<Edits, "any"> }
  | { kind: "files"; value: Exclude<Files, "any"> }
  | { kind: "people" }
  | { kind: "camera"; name: string }
  | { kind: "lens"; name: string };

export function facetActive(n: Narrowing, f: Facet): boolean {
  switch (f.kind) {
    case "edits": return n.edits === f.value;
    case "files": return n.files === f.value;
    case "people": return n.people;
    case "camera": return n.cameras.includes(f.name);
    case "lens": return n.lenses.includes(f.name);
  }
}

// Choosing an entry: an active value returns its facet to "any" (people
// toggles; a name leaves its list), another sets it.
export function toggleFacet(n: Narrowing, f: Facet): Narrowing {
  const on = facetActive(n, f);
  switch (f.kind) {
    case "edits": return { ...n, edits: on ? "any" : f.value };
    case "files": return { ...n, files: on ? "any" : f.value };
    case "people": return { ...n, people: !n.people };
    case "camera": return { ...n, cameras: on ? n.cameras.filter((c) => c !== f.name) : [...n.cameras, f.name] };
    case "lens": return { ...n, lenses: on ? n.lenses.filter((c) => c !== f.name) : [...n.lenses, f.name] };
  }
}

// The narrowing a count of the menu entry stands for: the current one with
// the entry's own value laid over it (a name: that name alone).
export function overlay(n: Narrowing, f: Facet): Narrowing {
  switch (f.kind) {
    case "edits": return { ...n, edits: f.value };
    case "files": return { ...n, files: f.value };
    case "people": return { ...n, people: true };
    case "camera": return { ...n, cameras: [f.name] };
    case "lens": return { ...n, lenses: [f.name] };
  }
}

// The distinct trimmed, non-empty camera (or lens) names, in the locale's order.
export function distinctNames(photos: readonly PhotoRow[], field: "camera" | "lens", locale: string): string[] {
  const seen = new Set<string>();
  for (const p of photos) {
    const v = trimmed(p[field]);
    if (v) seen.add(v);
  }
  return [...seen].sort(textCompare(locale));
}

// ---- stored forms ----

const isText = (v: unknown): v is string => typeof v === "string";

function parsed(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

export function normaliseSort(text: string | null): Sort {
  const v = parsed(text) ?? {};
  const key = sortKeys.some((k) => k.key === v.key) ? (v.key as SortKey) : "taken";
  const dir = v.dir === "asc" || v.dir === "desc" ? v.dir : "asc";
  return { key, dir };
}

export function normaliseNarrowing(text: string | null): Narrowing {
  const v = parsed(text) ?? {};
  return {
    edits: v.edits === "edited" || v.edits === "untouched" ? v.edits : "any",
    files: v.files === "raw" || v.files === "jpeg" ? v.files : "any",
    people: v.people === true,
    cameras: Array.isArray(v.cameras) ? v.cameras.filter(isText) : [],
    lenses: Array.isArray(v.lenses) ? v.lenses.filter(isText) : [],
  };
}

export const storedSort = (s: Sort) => JSON.stringify({ key: s.key, dir: s.dir });
export const storedNarrowing = (n: Narrowing) =>
  JSON.stringify({ edits: n.edits, files: n.files, people: n.people, cameras: n.cameras, lenses: n.lenses });
