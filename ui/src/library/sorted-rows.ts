// The library's rows in the sort's order (the rules of sortPhotos in
// filters.ts: missing values last in both directions, ties by id ascending
// whatever the direction), kept between changes of the photo list that
// leave every sort value as it was (a grade changes the order only when
// sorting by grade; a label never does).
//
// A sort is made of two steps. Each row first gets its value's rank among
// the key's distinct values (equal values share one, a missing value has
// none): that column is worked out once per key and kept while the values
// it reads are unchanged. An order is then a counting sort of the ranks,
// one pass over the rows in id order, ascending or descending alike, with
// no comparison of rows at all. At half a million photographs a comparison
// sort over the rows took 250 to 400 ms of the page's thread at every
// choice in the sort menu; now only the first choice of a key pays for its
// ranks (capture times none: the table's own order ranks them).

import { CH_CAPTURED, CH_GRADE, CH_KEY, CH_SCORE, JOURNAL_FIELDS, gradeCodes, type PhotoTable } from "../lib/photo-table";
import type { PhotoRow } from "../lib/types";
import { naturalOrderOf, sortValue, type Sort, type SortKey } from "./filters";

// Per row, the rank of its value (0 the least; -1: no value), and how many
// distinct ranks there are.
export interface Ranks {
  of: Int32Array;
  count: number;
}

// The rows ordered by rank, ascending or descending; rows of one rank and
// the rows without one (last) in row order, which is id order.
export function orderOf(r: Ranks, desc: boolean): Int32Array {
  const { of, count } = r;
  const n = of.length;
  // starts[k + 1]: rows whose place (the rank, or its mirror descending) is k.
  const starts = new Int32Array(count + 2);
  let missing = 0;
  for (let i = 0; i < n; i++) {
    const k = of[i];
    if (k < 0) missing++;
    else starts[(desc ? count - 1 - k : k) + 1]++;
  }
  for (let k = 1; k <= count; k++) starts[k] += starts[k - 1];
  let u = n - missing;
  const out = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    const k = of[i];
    if (k < 0) out[u++] = i;
    else out[starts[desc ? count - 1 - k : k]++] = i;
  }
  return out;
}

// Ranks of numbers (NaN: none): the values present sorted as one typed
// array, repeats dropped, each row's value found among them by halving.
// (A map from value to rank held the page's thread for half a second at
// half a million photographs.)
export function numberRanks(values: Float64Array): Ranks {
  const n = values.length;
  const distinct = values.filter((v) => !Number.isNaN(v)).sort();
  let count = 0;
  for (let k = 0; k < distinct.length; k++) if (k === 0 || distinct[k] !== distinct[k - 1]) distinct[count++] = distinct[k];
  const of = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    const v = values[i];
    if (Number.isNaN(v)) {
      of[i] = -1;
      continue;
    }
    let lo = 0;
    let hi = count - 1;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (distinct[mid] < v) lo = mid + 1;
      else hi = mid;
    }
    of[i] = lo;
  }
  return { of, count };
}

// Rows by their values (NaN last, by row), ties by row.
export function byNumbers(values: Float64Array, desc: boolean): Int32Array {
  return orderOf(numberRanks(values), desc);
}

// Capture times ranked by the table's own order, which is already theirs
// (dated by time, ties by id, then undated): no sort at all.
function takenRanks(t: PhotoTable): Ranks {
  const cap = t.columns.captured;
  const of = new Int32Array(t.size).fill(-1);
  let count = 0;
  let last = NaN;
  for (const i of t.order) {
    const v = cap[i];
    if (Number.isNaN(v)) continue;
    if (count === 0 || v !== last) count++;
    last = v;
    of[i] = count - 1;
  }
  return { of, count };
}

// The grade's sort value is the grade's step plus the quality score held
// under a ceiling (sortValue), so the values a row can take, whatever grade
// it is given, are known from its score alone. The scores are ranked once;
// each grade's values, over the distinct scores in order, are then a run
// already sorted. When the runs do not overlap (no score below zero) and
// stay distinct, the rank of a grade and a score is the grade's place times
// the number of scores plus the score's rank; else the runs are merged into
// a table of ranks. Either way every row is ranked in one pass with no
// second sort, and a grade given re-ranks its own row alone. (The ranks
// need not be dense: the order is a counting sort over them.)
export class GradeRanks {
  readonly ranks: Ranks;
  #score: Int32Array; // per row, its score's rank among the distinct scores (-1: none)
  #table: Int32Array | null; // by grade code (less one) and score rank, the rank; null: the runs apart
  #scores: number;

  constructor(private t: PhotoTable) {
    const c = t.columns;
    // One record, filled anew for each value, asked its sort value.
    const p = { grade: null, quality_score: 0 } as Pick<PhotoRow, "grade" | "quality_score">;
    const valueOf = (g: number, score: number) => {
      p.grade = gradeCodes[g];
      p.quality_score = score;
      return sortValue(p as PhotoRow, "grade") as number;
    };
    // The scores ranked as one grade's values rank them (two scores held
    // equal there are equal under every grade), one score kept per rank.
    const first = new Float64Array(t.size);
    for (let i = 0; i < t.size; i++) first[i] = valueOf(1, c.score[i]);
    const scores = numberRanks(first);
    this.#score = scores.of;
    const d = (this.#scores = scores.count);
    const kept = new Float64Array(d);
    for (let i = 0; i < t.size; i++) if (scores.of[i] >= 0) kept[scores.of[i]] = c.score[i];
    const grades = gradeCodes.length - 1;
    // Whether the runs, one after the other, rise strictly throughout.
    let apart = true;
    let last = -Infinity;
    for (let g = 1; g <= grades && apart; g++) {
      for (let k = 0; k < d; k++) {
        const v = valueOf(g, kept[k]);
        if (!(v > last)) {
          apart = false;
          break;
        }
        last = v;
      }
    }
    let count = grades * d;
    this.#table = null;
    if (!apart) {
      const runs = Array.from({ length: grades }, () => new Float64Array(d));
      for (let g = 0; g < grades; g++) for (let k = 0; k < d; k++) runs[g][k] = valueOf(g + 1, kept[k]);
      const table = (this.#table = new Int32Array(grades * d));
      // The runs merged: at each step the least head taken, equal values one rank.
      const at = new Int32Array(grades);
      count = 0;
      for (let taken = 0; taken < grades * d; taken++) {
        let g = -1;
        for (let h = 0; h < grades; h++) if (at[h] < d && (g < 0 || runs[h][at[h]] < runs[g][at[g]])) g = h;
        const v = runs[g][at[g]];
        if (taken === 0 || v !== last) count++;
        last = v;
        table[g * d + at[g]++] = count - 1;
      }
    }
    const of = new Int32Array(t.size);
    this.ranks = { of, count };
    for (let i = 0; i < t.size; i++) of[i] = this.#rankOf(i);
  }

  #rankOf(i: number): number {
    const g = this.t.columns.grade[i];
    const k = this.#score[i];
    if (g === 0 || k < 0) return -1;
    const at = (g - 1) * this.#scores + k;
    return this.#table ? this.#table[at] : at;
  }

  // The ranks after grades changed since `serial`: the rows the table's
  // journal names, or every row when it does not reach back that far.
  regraded(serial: number): void {
    const j = this.t.journalSince(serial);
    const of = this.ranks.of;
    if (j === null) for (let i = 0; i < of.length; i++) of[i] = this.#rankOf(i);
    else for (let k = 0; k < j.length; k += JOURNAL_FIELDS) of[j[k + 1]] = this.#rankOf(j[k + 1]);
  }
}

// File names by the natural order: the rows sorted once by the order's
// comparison (each name split into its runs once, naturalOrderOf), their
// ranks read off the sorted rows; names the order holds equal ("IMG_2",
// "img_002") share a rank. (Finding the distinct names first, through a
// map or a table of hashes, cost more than it saved at half a million
// names that are all different.)
function nameRanks(t: PhotoTable, locale: string): Ranks {
  const n = t.size;
  const names = Array.from({ length: n }, (_, i) => t.name(i));
  const order = naturalOrderOf(names, locale);
  const rows = Array.from(names.keys()).sort(order);
  const of = new Int32Array(n);
  let count = 0;
  for (let k = 0; k < n; k++) {
    if (k === 0 || order(rows[k - 1], rows[k]) !== 0) count++;
    of[rows[k]] = count - 1;
  }
  return { of, count };
}

export function ranksOf(t: PhotoTable, key: SortKey, locale: string): Ranks {
  switch (key) {
    case "taken": return takenRanks(t);
    case "grade": return new GradeRanks(t).ranks;
    case "name": return nameRanks(t, locale);
  }
}

// Every row in the sort's order.
export function sortedRows(t: PhotoTable, s: Sort, locale: string): Int32Array {
  if (s.key === "taken" && s.dir === "asc") return t.order;
  return orderOf(ranksOf(t, s.key, locale), s.dir === "desc");
}

const readBy: Record<SortKey, number> = { taken: CH_CAPTURED, name: CH_KEY, grade: CH_GRADE | CH_SCORE };

// The sorted rows of one table, with each key's ranks kept while what they
// read is unchanged: choosing a key again, or the other direction, is one
// counting pass.
export class SortedRows {
  #table: PhotoTable | null = null;
  #structure = -1;
  #locale = "";
  #ranks = new Map<SortKey, { serial: number; ranks: Ranks; grades?: GradeRanks }>();
  #serial = -1;
  #sort: Sort | null = null;
  #rows: Int32Array = new Int32Array(0);

  of(t: PhotoTable, sort: Sort, locale: string): Int32Array {
    if (t !== this.#table || t.structure !== this.#structure || locale !== this.#locale) {
      this.#ranks.clear();
      this.#sort = null;
      this.#table = t;
      this.#structure = t.structure;
      this.#locale = locale;
    }
    const stale = t.changedSince(this.#serial, readBy[sort.key]);
    const ascending = sort.key === "taken" && sort.dir === "asc";
    if (stale || this.#sort?.key !== sort.key || this.#sort.dir !== sort.dir || (ascending && this.#rows !== t.order)) {
      this.#rows = ascending ? t.order : orderOf(this.#ranksOf(t, sort.key, locale), sort.dir === "desc");
      this.#sort = sort;
    }
    this.#serial = t.serial;
    return this.#rows;
  }

  #ranksOf(t: PhotoTable, key: SortKey, locale: string): Ranks {
    const held = this.#ranks.get(key);
    if (held && !t.changedSince(held.serial, readBy[key])) return held.ranks;
    // Grades given, the scores as they were: only those rows re-ranked.
    if (held?.grades && !t.changedSince(held.serial, CH_SCORE)) {
      held.grades.regraded(held.serial);
      held.serial = t.serial;
      return held.ranks;
    }
    const grades = key === "grade" ? new GradeRanks(t) : undefined;
    const ranks = grades?.ranks ?? ranksOf(t, key, locale);
    this.#ranks.set(key, { serial: t.serial, ranks, grades });
    return ranks;
  }
}
