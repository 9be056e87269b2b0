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
import { collator } from "../lib/locale";
import { gradeSortValue, naturalOrderOf, type Sort, type SortKey } from "./filters";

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

// The order of keys 0..m-1 made of 32-bit words (`words[0]` the most
// significant; word w of key k is words[w][k]), equal keys in key order: a
// radix sort, sixteen bits at a time from the least significant, passing
// over the digits every key shares. No comparison is called: at half a
// million keys a sort of the values followed by a search for each row's
// place among them held the page's thread three to five times as long.
function radixOrder(words: readonly Uint32Array[], m: number): Int32Array {
  let order = new Int32Array(m);
  for (let k = 0; k < m; k++) order[k] = k;
  if (m < 2) return order;
  let spare = new Int32Array(m);
  const starts = new Int32Array(65537);
  for (let w = words.length - 1; w >= 0; w--) {
    const word = words[w];
    for (let shift = 0; shift < 32; shift += 16) {
      starts.fill(0);
      for (let k = 0; k < m; k++) starts[((word[k] >>> shift) & 0xffff) + 1]++;
      if (starts[((word[0] >>> shift) & 0xffff) + 1] === m) continue;
      for (let b = 1; b <= 65536; b++) starts[b] += starts[b - 1];
      for (let j = 0; j < m; j++) {
        const k = order[j];
        spare[starts[(word[k] >>> shift) & 0xffff]++] = k;
      }
      const was = order;
      order = spare;
      spare = was;
    }
  }
  return order;
}

// A number's two 32-bit words whose order, as unsigned numbers, high first,
// is the numbers' order (-0 taken as 0; NaN is never asked for).
const cell = new Float64Array(1);
const cellWords = new Uint32Array(cell.buffer);
const single = new Float32Array(1);
const singleWord = new Uint32Array(single.buffer);
const HIGH = new Uint32Array(new Float64Array([1]).buffer)[1] === 0x3ff00000 ? 1 : 0;
function orderedWords(v: number, high: Uint32Array, low: Uint32Array, k: number): void {
  cell[0] = v === 0 ? 0 : v;
  const h = cellWords[HIGH];
  const l = cellWords[1 - HIGH];
  // Negative numbers: every bit turned, so the larger magnitude comes first;
  // others above them all.
  if (h >>> 31) {
    high[k] = ~h;
    low[k] = ~l;
  } else {
    high[k] = h | 0x80000000;
    low[k] = l;
  }
}

// Ranks of numbers (NaN: none): the values present ordered by their bits.
export function numberRanks(values: Float64Array): Ranks {
  const n = values.length;
  const rows = new Int32Array(n);
  let m = 0;
  for (let i = 0; i < n; i++) if (!Number.isNaN(values[i])) rows[m++] = i;
  const high = new Uint32Array(m);
  const low = new Uint32Array(m);
  for (let k = 0; k < m; k++) orderedWords(values[rows[k]], high, low, k);
  const order = radixOrder([high, low], m);
  const of = new Int32Array(n).fill(-1);
  let count = 0;
  for (let j = 0; j < m; j++) {
    const k = order[j];
    if (j === 0 || high[k] !== high[order[j - 1]] || low[k] !== low[order[j - 1]]) count++;
    of[rows[k]] = count - 1;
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
// under a ceiling (gradeSortValue), so the values a row can take, whatever
// grade it is given, are known from its score alone, and they never fall
// as the score rises. The scores are ranked once, by their bits (a radix
// sort: no comparison, no search for each row's place among them);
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
    const n = t.size;
    // Each grade's values as a function of the score alone.
    const valuesOf = gradeCodes.map((g) => (g === null ? null : (score: number) => gradeSortValue(g, score)));
    // The scores in the order of their bits (a 32-bit float's, turned so
    // that their order as unsigned numbers is the scores'), ranked as one
    // grade's values rank them (two scores held equal there, under the
    // ceiling, are equal under every grade), one score kept per rank.
    const rows = new Int32Array(n);
    const bits = new Uint32Array(n);
    let m = 0;
    for (let i = 0; i < n; i++) {
      const s = c.score[i];
      if (Number.isNaN(s)) continue;
      single[0] = s === 0 ? 0 : s;
      const u = singleWord[0];
      bits[m] = u >>> 31 ? ~u : u | 0x80000000;
      rows[m++] = i;
    }
    const order = radixOrder([bits], m);
    const score = (this.#score = new Int32Array(n).fill(-1));
    const first = valuesOf[1]!;
    const kept = new Float64Array(m);
    let d = 0;
    let last = NaN;
    // (With every score there, as there always is, the k-th is row k's,
    // and a read at a random place of the library is saved per row.)
    const whole = m === n;
    for (let j = 0; j < m; j++) {
      const i = whole ? order[j] : rows[order[j]];
      const v = first(c.score[i]);
      if (d === 0 || v !== last) kept[d++] = c.score[i];
      last = v;
      score[i] = d - 1;
    }
    this.#scores = d;
    const grades = gradeCodes.length - 1;
    // Whether the runs, one after the other, rise strictly throughout.
    let apart = true;
    last = -Infinity;
    for (let g = 1; g <= grades && apart; g++) {
      const valueIn = valuesOf[g]!;
      for (let k = 0; k < d; k++) {
        const v = valueIn(kept[k]);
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
      for (let g = 0; g < grades; g++) {
        const valueIn = valuesOf[g + 1]!;
        for (let k = 0; k < d; k++) runs[g][k] = valueIn(kept[k]);
      }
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

// File names by the natural order (naturalCompare in filters.ts), with no
// comparison of names: each name is read once as its runs, every run made
// one number whose order is the order the comparison gives runs (below),
// and the rows are then ordered run by run, a radix sort at each place
// among the rows still tied, so a place costs only the rows whose names
// agree up to it. At half a million names a sort by the comparison held
// the page's thread for some 450 ms at the first choice of the key.
//
// A run's number: a run of digits is its value (leading zeros dropped;
// values of sixteen digits or more above all the shorter ones, ranked among
// themselves by length and then by their digits); any other run is its
// rank among the distinct other runs in the collator's order (equal ones
// share it), placed below every run of digits or above them all by the
// collator's own comparison of the run with the least and the greatest run
// of digits there can be: "0" and nines as long as the longest run read.
// (The comparison sets a run of digits against another run with the
// collator, so these numbers keep its order only when every other run
// falls wholly on one side of the runs of digits; when one does not, a run
// starting with another script's digit, the names are sorted by the
// comparison instead.) The place after a name's last run is below every
// run, so a name that ends first comes first.
const LONG = 1e15; // the least value of sixteen digits
const ABOVE = 2 ** 50; // above every run of digits, and exact up to 2 ** 53
const OTHER_ID = -(2 ** 40); // provisional codes: -1 - id an other run, OTHER_ID - id a long run of digits

const isDigit = (c: number) => c >= 48 && c <= 57;

// Every name's runs as numbers (codes[starts[i]] to codes[starts[i + 1]]),
// or null when they cannot keep the comparison's order.
export function nameRuns(t: PhotoTable, locale: string): { codes: Float64Array; starts: Int32Array } | null {
  const n = t.size;
  const c = t.columns;
  const starts = new Int32Array(n + 1);
  let codes = new Float64Array(Math.max(16, 2 * n));
  let at = 0;
  const others = new Map<string, number>();
  const otherTexts: string[] = [];
  const longs = new Map<string, number>();
  const longTexts: string[] = [];
  let widest = 0;
  // The other run at each place of the name before, and its code: the
  // names of a shoot share them.
  const lastRun: string[] = [];
  const lastCode: number[] = [];
  let chunk = -1;
  let text = "";
  for (let i = 0; i < n; i++) {
    starts[i] = at;
    if (c.nameChunk[i] !== chunk) {
      chunk = c.nameChunk[i];
      text = t.nameText(i);
    }
    let p = c.nameStart[i];
    const end = p + c.nameLength[i];
    for (let place = 0; p < end; place++) {
      let ch = text.charCodeAt(p);
      let q = p;
      let code: number;
      if (isDigit(ch)) {
        // The value, and how many digits it has after any leading zeros.
        let v = 0;
        let significant = 0;
        do {
          if (v !== 0 || ch !== 48) significant++;
          v = v * 10 + ch - 48;
          if (++q === end) break;
          ch = text.charCodeAt(q);
        } while (isDigit(ch));
        if (q - p > widest) widest = q - p;
        if (significant < 16) code = v;
        else {
          const run = text.substring(q - significant, q);
          let id = longs.get(run);
          if (id === undefined) longs.set(run, (id = longTexts.push(run) - 1));
          code = OTHER_ID - id;
        }
      } else {
        do {
          if (++q === end) break;
          ch = text.charCodeAt(q);
        } while (!isDigit(ch));
        const last = lastRun[place];
        if (last !== undefined && last.length === q - p && text.startsWith(last, p)) code = lastCode[place];
        else {
          const run = text.substring(p, q);
          let id = others.get(run);
          if (id === undefined) others.set(run, (id = otherTexts.push(run) - 1));
          code = -1 - id;
          lastRun[place] = run;
          lastCode[place] = code;
        }
      }
      if (at === codes.length) {
        const grown = new Float64Array(codes.length * 2);
        grown.set(codes);
        codes = grown;
      }
      codes[at++] = code;
      p = q;
    }
  }
  starts[n] = at;

  const compare = collator(locale).compare;
  const byCollator = Array.from(otherTexts.keys()).sort((a, b) => compare(otherTexts[a], otherTexts[b]));
  const nines = "9".repeat(widest);
  const otherCode = new Float64Array(otherTexts.length);
  let rank = -1;
  let below = 0; // ranks below the runs of digits
  for (let k = 0; k < byCollator.length; k++) {
    const run = otherTexts[byCollator[k]];
    if (k === 0 || compare(otherTexts[byCollator[k - 1]], run) !== 0) rank++;
    let under: boolean;
    if (widest === 0 || compare("0", run) > 0) under = true;
    else if (compare(nines, run) < 0) under = false;
    else return null;
    if (under) below = rank + 1;
    otherCode[byCollator[k]] = rank;
  }
  for (let k = 0; k < otherCode.length; k++) otherCode[k] = otherCode[k] < below ? otherCode[k] - below : ABOVE + otherCode[k] - below;
  const byValue = Array.from(longTexts.keys()).sort((a, b) => {
    const x = longTexts[a];
    const y = longTexts[b];
    return x.length - y.length || (x < y ? -1 : x > y ? 1 : 0);
  });
  const longCode = new Float64Array(longTexts.length);
  byValue.forEach((id, k) => (longCode[id] = LONG + k));
  for (let k = 0; k < at; k++) {
    const v = codes[k];
    if (v < 0) codes[k] = v > OTHER_ID ? otherCode[-1 - v] : longCode[OTHER_ID - v];
  }
  return { codes, starts };
}

function nameRanks(t: PhotoTable, locale: string): Ranks {
  const runs = nameRuns(t, locale);
  if (!runs) return comparedNameRanks(t, locale);
  const { codes, starts } = runs;
  const n = t.size;
  // Each row's place: where its group of names equal so far starts in the
  // order. A group of one is placed for good, and so is a group whose
  // names ended together; the others are ordered by their next run.
  const of = new Int32Array(n);
  let tied = new Int32Array(n);
  for (let i = 0; i < n; i++) tied[i] = i;
  let still = new Int32Array(n);
  let m = n;
  const group = new Uint32Array(n);
  const value = new Float64Array(n);
  const high = new Uint32Array(n);
  const low = new Uint32Array(n);
  const identity = new Int32Array(n);
  for (let k = 0; k < n; k++) identity[k] = k;
  for (let place = 0; m > 0; place++) {
    // The tied rows come in their groups' order; when their runs here come
    // in order too (names given in order, as a camera numbers them), there
    // is nothing to sort.
    let sorted = true;
    for (let k = 0; k < m; k++) {
      const i = tied[k];
      const g = (group[k] = of[i]);
      const p = starts[i] + place;
      const v = (value[k] = p < starts[i + 1] ? codes[p] : -Infinity); // ended: below every run
      if (k > 0 && g === group[k - 1] && v < value[k - 1]) sorted = false;
    }
    if (!sorted) for (let k = 0; k < m; k++) orderedWords(value[k], high, low, k);
    const order = sorted ? identity : radixOrder([group, high, low], m);
    let next = 0;
    for (let j = 0; j < m; ) {
      const g = group[order[j]];
      let e = j;
      while (e < m && group[order[e]] === g) e++;
      for (let r = j; r < e; ) {
        const v = value[order[r]];
        let s = r + 1;
        while (s < e && value[order[s]] === v) s++;
        for (let x = r; x < s; x++) {
          const i = tied[order[x]];
          of[i] = g + r - j;
          if (s - r > 1 && v !== -Infinity) still[next++] = i;
        }
        r = s;
      }
      j = e;
    }
    const was = tied;
    tied = still;
    still = was;
    m = next;
  }
  // The places made dense ranks.
  const used = new Int32Array(n + 1);
  for (let i = 0; i < n; i++) used[of[i] + 1] = 1;
  for (let k = 1; k <= n; k++) used[k] += used[k - 1];
  for (let i = 0; i < n; i++) of[i] = used[of[i]];
  return { of, count: used[n] };
}

// File names by the comparison itself: the rows sorted once by it (each
// name split into its runs once, naturalOrderOf), their ranks read off the
// sorted rows; names the order holds equal ("IMG_2", "img_002") share a rank.
function comparedNameRanks(t: PhotoTable, locale: string): Ranks {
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
