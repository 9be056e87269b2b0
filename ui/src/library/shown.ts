// What the library grid shows, and the counts beside its controls. Each
// count applies only some of the filters (the shown list alone applies them
// all); every count is one pass over the photos, whatever the number of
// labels or folders. The derivation is memoised on the photo list and the
// filters, so a change of anything else (the tile size, the selection)
// recomputes nothing and hands the grid the same list.

import type { PhotoRow } from "../lib/types";
import { previewsBuilt } from "../lib/vocab";
import {
  gradeFilters, labelMatch, passesGrade, passesNarrowing, sortPhotos,
  type GradeFilter, type LabelFilter, type Narrowing, type Sort,
} from "./filters";
import { folderTally, liesIn, normalise, subtreeTally } from "./folders";

export interface FolderFilter {
  path: string | null;
  withSubfolders: boolean;
}

// The keyword filter: none, or a keyword whose ids are null until the
// photos_by_tag reply arrives (meanwhile every photo passes).
export interface KeywordFilter {
  tag: string;
  ids: ReadonlySet<number> | null;
}

export interface Filters {
  grade: GradeFilter;
  labels: LabelFilter;
  folder: FolderFilter;
  keyword: KeywordFilter | null;
  narrowing: Narrowing;
  sort: Sort;
}

export function inFolder(p: PhotoRow, f: FolderFilter): boolean {
  if (f.path === null) return true;
  return f.withSubfolders ? liesIn(p.folder, f.path) : normalise(p.folder) === normalise(f.path);
}

export const passesKeyword = (p: PhotoRow, k: KeywordFilter | null) => !k || !k.ids || k.ids.has(p.id);

// While an ingest is in its first stages (`early`, from the job table),
// only photos whose previews exist; otherwise the list itself.
export function ingestScope(photos: readonly PhotoRow[], early: boolean): readonly PhotoRow[] {
  return early ? photos.filter((p) => previewsBuilt(p.ingest_state)) : photos;
}

// Every filter but the narrowing and the sort: what the sort menu's counts
// start from.
export function beforeNarrowing(scoped: readonly PhotoRow[], f: Filters): PhotoRow[] {
  return scoped.filter((p) => passesGrade(p.grade, f.grade) && labelMatch(p.labels, f.labels) && inFolder(p, f.folder) &&
    passesKeyword(p, f.keyword));
}

export function shownList(scoped: readonly PhotoRow[], f: Filters, locale: string): PhotoRow[] {
  return sortPhotos(beforeNarrowing(scoped, f).filter((p) => passesNarrowing(p, f.narrowing)), f.sort, locale);
}

// The grade chips: the folder filter, then each grade filter.
export function gradeCounts(photos: readonly PhotoRow[], folder: FolderFilter): Record<GradeFilter, number> {
  const c = Object.fromEntries(gradeFilters.map((g) => [g, 0])) as Record<GradeFilter, number>;
  for (const p of photos) {
    if (!inFolder(p, folder)) continue;
    c.all++;
    if (p.grade === null) c.ungraded++;
    else {
      c[p.grade]++;
      if (p.grade !== "reject") c.keepers++;
    }
  }
  return c;
}

// The label rows: the grade and folder filters, then "has label l" (or no label).
export interface LabelCounts {
  byLabel: Map<number, number>;
  none: number;
}

export function labelCounts(photos: readonly PhotoRow[], grade: GradeFilter, folder: FolderFilter): LabelCounts {
  const byLabel = new Map<number, number>();
  let none = 0;
  for (const p of photos) {
    if (!passesGrade(p.grade, grade) || !inFolder(p, folder)) continue;
    if (!p.labels.length) none++;
    for (const l of new Set(p.labels)) byLabel.set(l, (byLabel.get(l) ?? 0) + 1);
  }
  return { byLabel, none };
}

// The folder rows: the grade and label filters, then the folder exactly
// (own) or with what lies under it (total).
export interface FolderCounts {
  own: Map<string, number>;
  total: Map<string, number>;
}

export function folderCounts(photos: readonly PhotoRow[], grade: GradeFilter, labels: LabelFilter): FolderCounts {
  const own = folderTally(photos.filter((p) => passesGrade(p.grade, grade) && labelMatch(p.labels, labels)).map((p) => p.folder));
  return { own, total: subtreeTally(own) };
}

export function folderCount(c: FolderCounts, path: string, withSubfolders: boolean): number {
  const p = normalise(path);
  return (withSubfolders ? c.total.get(p) : c.own.get(p)) ?? 0;
}

// The one count of a narrowing over the photos that pass every other filter.
export function narrowedCount(base: readonly PhotoRow[], n: Narrowing): number {
  let c = 0;
  for (const p of base) if (passesNarrowing(p, n)) c++;
  return c;
}

// Whether any photo lies in or under the folder.
export function folderHolds(photos: readonly PhotoRow[], path: string): boolean {
  return photos.some((p) => liesIn(p.folder, path));
}

// ---- memoising ----

// A function remembered for its last arguments, compared one by one with
// Object.is: the same photo list and the same filter objects give back the
// same result without computing it again.
export function memo<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  let last: A | null = null;
  let result!: R;
  return (...args: A) => {
    if (last && last.length === args.length && last.every((x, i) => Object.is(x, args[i]))) return result;
    result = fn(...args);
    last = args;
    return result;
  };
}
