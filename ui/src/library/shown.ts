// What the library grid shows, and the counts beside its controls, worked
// out from the page's photo table (lib/photo-table.ts). Each count applies
// only some of the filters (the shown list alone applies them all).
//
// The rules themselves are those of filters.ts, written for one photograph;
// here each is asked once per distinct value of what it reads (each grade,
// each label list, each folder, each ingest state), and a pass over the
// library is a loop over typed columns that looks the answers up, so a
// whole library of 500,000 photographs is counted in a few milliseconds.
// Lists are row indices of the table (Int32Array), in their order.

import type { PhotoTable } from "../lib/photo-table";
import { CH_FOLDER, CH_GRADE, CH_LABELS, CH_NAMES, CH_OTHER, gradeCodes, JOURNAL_FIELDS } from "../lib/photo-table";
import type { PhotoRow } from "../lib/types";
import { previewsBuilt } from "../lib/vocab";
import {
  gradeFilters, labelFilterIsEmpty, labelMatch, passesGrade, passesNarrowing,
  type Facet, type GradeFilter, type LabelFilter, type Narrowing, type Sort,
} from "./filters";
import { buildTreeOf, liesIn, normalise, steps, type FolderNode } from "./folders";
import { userLocale } from "../lib/locale";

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

export function folderPasses(folder: string, f: FolderFilter): boolean {
  if (f.path === null) return true;
  return f.withSubfolders ? liesIn(folder, f.path) : normalise(folder) === normalise(f.path);
}

export const inFolder = (p: Pick<PhotoRow, "folder">, f: FolderFilter) => folderPasses(p.folder, f);

export const passesKeyword = (id: number, k: KeywordFilter | null) => !k || !k.ids || k.ids.has(id);

// ---- one row as a record, without making one ----

// A record-shaped view of one row, moved from row to row, for the rules
// that read several fields of a photograph (the narrowing).
export class RowCursor implements Pick<PhotoRow, "has_edit" | "has_raw" | "faces" | "camera" | "lens"> {
  i = 0;
  constructor(private t: PhotoTable) {}
  at(i: number): this {
    this.i = i;
    return this;
  }
  get has_edit() {
    return (this.t.columns.flags[this.i] & 4) !== 0;
  }
  get has_raw() {
    return (this.t.columns.flags[this.i] & 2) !== 0;
  }
  get faces() {
    return this.t.columns.faces[this.i];
  }
  get camera() {
    return this.t.text(this.t.columns.camera[this.i]);
  }
  get lens() {
    return this.t.text(this.t.columns.lens[this.i]);
  }
}

// ---- answers per distinct value ----

function byGrade(f: GradeFilter): Uint8Array {
  return Uint8Array.from(gradeCodes, (g) => (passesGrade(g, f) ? 1 : 0));
}

function byLabels(t: PhotoTable, f: LabelFilter): Uint8Array {
  const out = new Uint8Array(t.listCount());
  for (let k = 0; k < out.length; k++) out[k] = labelMatch(t.list<number>(k), f) ? 1 : 0;
  return out;
}

function byFolder(t: PhotoTable, f: FolderFilter): Uint8Array {
  const out = new Uint8Array(t.textCount());
  if (f.path === null) return out.fill(1);
  for (let k = 1; k < out.length; k++) out[k] = folderPasses(t.text(k) ?? "", f) ? 1 : 0;
  // Index 0 stands for no text: a folder of "" never lies in a picked folder.
  out[0] = folderPasses("", f) ? 1 : 0;
  return out;
}

// While an ingest is in its first stages (`early`, from the job table),
// only photos whose previews exist.
const inScope = (state: number, early: boolean) => !early || previewsBuilt(state);

// Every filter but the narrowing and the sort, over `rows` in their order.
function passing(t: PhotoTable, rows: ArrayLike<number>, f: Filters, early: boolean): Int32Array {
  const c = t.columns;
  const g = byGrade(f.grade);
  const l = byLabels(t, f.labels);
  const d = byFolder(t, f.folder);
  const kw = f.keyword?.ids ?? null;
  const out = new Int32Array(rows.length);
  let n = 0;
  for (let k = 0; k < rows.length; k++) {
    const i = rows[k];
    if (!g[c.grade[i]] || !l[c.labels[i]] || !d[c.folder[i]]) continue;
    if (early && !previewsBuilt(c.state[i])) continue;
    if (kw && !kw.has(c.id[i])) continue;
    out[n++] = i;
  }
  return out.slice(0, n);
}

// Every filter but the narrowing: what the sort menu's counts start from.
export function beforeNarrowing(t: PhotoTable, f: Filters, early = false): Int32Array {
  return passing(t, t.order, f, early);
}

function narrowed(t: PhotoTable, rows: Int32Array, n: Narrowing): Int32Array {
  if (!n.cameras.length && !n.lenses.length && n.edits === "any" && n.files === "any" && !n.people) return rows;
  const cur = new RowCursor(t);
  return rows.filter((i) => passesNarrowing(cur.at(i), n));
}

// The shown list: every filter over the rows in the sort's order.
export function shownRows(t: PhotoTable, sorted: ArrayLike<number>, f: Filters, early: boolean): Int32Array {
  return narrowed(t, passing(t, sorted, f, early), f.narrowing);
}

// The kinds of value (CH_ bits) the shown list reads under these filters,
// besides the sort's order: a filter that lets every value through reads
// nothing of its column.
export function shownReads(f: Filters, early: boolean): number {
  let kinds = 0;
  if (f.grade !== "all") kinds |= CH_GRADE;
  if (!labelFilterIsEmpty(f.labels)) kinds |= CH_LABELS;
  if (f.folder.path !== null) kinds |= CH_FOLDER;
  if (early) kinds |= CH_OTHER;
  const n = f.narrowing;
  if (n.cameras.length || n.lenses.length) kinds |= CH_NAMES;
  if (n.edits !== "any" || n.files !== "any" || n.people) kinds |= CH_OTHER;
  return kinds;
}

// The shown list, kept while nothing it reads changed: a grade key with
// no grade filter leaves the list as it was without a pass over the
// library. A list worked out anew that holds the same rows is handed back
// as the last one (keepSame).
export class ShownRows {
  #table: PhotoTable | null = null;
  #structure = -1;
  #serial = -1;
  #sorted: ArrayLike<number> | null = null;
  #filters: Filters | null = null;
  #early = false;
  #same = keepSame();
  #rows: Int32Array = new Int32Array(0);

  of(t: PhotoTable, sorted: ArrayLike<number>, f: Filters, early: boolean): Int32Array {
    const same = t === this.#table && t.structure === this.#structure && sorted === this.#sorted && f === this.#filters &&
      early === this.#early && !t.changedSince(this.#serial, shownReads(f, early));
    if (!same) {
      this.#rows = this.#same(shownRows(t, sorted, f, early), t);
      this.#table = t;
      this.#structure = t.structure;
      this.#sorted = sorted;
      this.#filters = f;
      this.#early = early;
    }
    this.#serial = t.serial;
    return this.#rows;
  }
}

// The one count of a narrowing over the photos that pass every other filter.
export function narrowedCount(t: PhotoTable, base: Int32Array, n: Narrowing): number {
  const cur = new RowCursor(t);
  let count = 0;
  for (let k = 0; k < base.length; k++) if (passesNarrowing(cur.at(base[k]), n)) count++;
  return count;
}

// What every entry of the narrowing menu shows at once: for each facet, the
// count narrowedCount gives for the narrowing with that facet in place of
// its kind's choice (overlay), worked out in one pass over the rows rather
// than one pass an entry, which at half a million photographs and a dozen
// cameras and lenses held the menu for most of a second.
export function narrowingCounts(t: PhotoTable, base: Int32Array, n: Narrowing): (f: Facet) => number {
  const { flags, faces, camera, lens } = t.columns;
  // A name's trimmed text (empty for none), once per distinct text.
  const names = new Map<number, string>();
  const nameOf = (code: number) => {
    let v = names.get(code);
    if (v === undefined) names.set(code, (v = (t.text(code) ?? "").trim()));
    return v;
  };
  const passes = (v: string, chosen: readonly string[]) => !chosen.length || (v !== "" && chosen.includes(v));
  const edits = { edited: 0, untouched: 0 };
  const files = { raw: 0, jpeg: 0 };
  let people = 0;
  const cameras = new Map<string, number>();
  const lenses = new Map<string, number>();
  for (let k = 0; k < base.length; k++) {
    const i = base[k];
    const edited = (flags[i] & 4) !== 0;
    const raw = (flags[i] & 2) !== 0;
    const someone = faces[i] !== 0;
    const c = nameOf(camera[i]);
    const l = nameOf(lens[i]);
    const e = n.edits === "any" || (n.edits === "edited") === edited;
    const f = n.files === "any" || (n.files === "raw") === raw;
    const p = !n.people || someone;
    const pc = passes(c, n.cameras);
    const pl = passes(l, n.lenses);
    if (f && p && pc && pl) edits[edited ? "edited" : "untouched"]++;
    if (e && p && pc && pl) files[raw ? "raw" : "jpeg"]++;
    if (e && f && pc && pl && someone) people++;
    if (e && f && p && pl && c !== "") cameras.set(c, (cameras.get(c) ?? 0) + 1);
    if (e && f && p && pc && l !== "") lenses.set(l, (lenses.get(l) ?? 0) + 1);
  }
  return (facet) => {
    switch (facet.kind) {
      case "edits": return edits[facet.value];
      case "files": return files[facet.value];
      case "people": return people;
      case "camera": return cameras.get(facet.name) ?? 0;
      case "lens": return lenses.get(facet.name) ?? 0;
    }
  };
}

// ---- sorting ----

export { byNumbers, sortedRows } from "./sorted-rows";

// ---- counts ----

export interface LabelCounts {
  byLabel: Map<number, number>;
  none: number;
}

// The folder rows: exact (own) and with what lies under it (total).
export interface FolderCounts {
  own: Map<string, number>;
  total: Map<string, number>;
}

export interface Counts {
  // The grade chips: the folder filter, then each grade filter.
  grades: Record<GradeFilter, number>;
  // The label rows: the grade and folder filters, then "has label l" (or no label).
  labels: LabelCounts;
  // The folder rows: the grade and label filters, then the folder.
  folders: FolderCounts;
}

// The folders of the table, worked out while no folder changes: each
// folder text's path (normalised) and the paths it lies in (its steps),
// numbered, so that counts per folder add up to every step with numbers
// alone.
export interface FolderIndex {
  paths: string[]; // the steps, by number
  own: Int32Array; // per text: its path's number, -1 for a text that is no photo's folder
  steps: Int32Array[]; // per text: the numbers of its steps
}

export function folderIndexOf(t: PhotoTable): FolderIndex {
  const used = new Uint8Array(t.textCount());
  const folder = t.columns.folder;
  for (let i = 0; i < t.size; i++) used[folder[i]] = 1;
  const number = new Map<string, number>();
  const paths: string[] = [];
  const numberOf = (p: string) => {
    let n = number.get(p);
    if (n === undefined) {
      number.set(p, (n = paths.length));
      paths.push(p);
    }
    return n;
  };
  const own = new Int32Array(used.length).fill(-1);
  const stepsOf: Int32Array[] = new Array(used.length).fill(new Int32Array(0));
  for (let k = 0; k < used.length; k++) {
    if (!used[k]) continue;
    const p = normalise(t.text(k) ?? "");
    if (!p) continue;
    own[k] = numberOf(p);
    stepsOf[k] = Int32Array.from(steps(p), (s) => numberOf(s.path));
  }
  return { paths, own, steps: stepsOf };
}

// What the counts are made from: photos per grade code inside the folder
// filter, per label list inside the grade and folder filters, per folder
// text inside the grade and label filters; and the filters' answers per
// distinct value that decided it.
interface Tally {
  g: Uint8Array;
  l: Uint8Array;
  d: Uint8Array;
  perGrade: Float64Array;
  perList: Float64Array;
  perFolder: Float64Array;
}

function tally(t: PhotoTable, f: Filters): Tally {
  const c = t.columns;
  const gradeCol = c.grade;
  const folderCol = c.folder;
  const labelCol = c.labels;
  const g = byGrade(f.grade);
  const l = byLabels(t, f.labels);
  const d = byFolder(t, f.folder);
  const perGrade = new Float64Array(gradeCodes.length);
  const perList = new Float64Array(t.listCount());
  const perFolder = new Float64Array(t.textCount());
  const n = t.size;
  for (let i = 0; i < n; i++) {
    const gr = gradeCol[i];
    const fo = folderCol[i];
    const inFolderNow = d[fo];
    if (inFolderNow) perGrade[gr]++;
    if (g[gr]) {
      const la = labelCol[i];
      if (inFolderNow) perList[la]++;
      if (l[la]) perFolder[fo]++;
    }
  }
  return { g, l, d, perGrade, perList, perFolder };
}

// Adds (sign 1) or takes away (-1) one photo's share of the tally; false
// when its values are newer than the tally's answers.
function share(x: Tally, grade: number, labels: number, folder: number, sign: number): boolean {
  if (labels >= x.l.length || folder >= x.d.length) return false;
  const inFolderNow = x.d[folder];
  if (inFolderNow) x.perGrade[grade] += sign;
  if (x.g[grade]) {
    if (inFolderNow) x.perList[labels] += sign;
    if (x.l[labels]) x.perFolder[folder] += sign;
  }
  return true;
}

function gradeCountsOf(perGrade: Float64Array): Record<GradeFilter, number> {
  const grades = Object.fromEntries(gradeFilters.map((x) => [x, 0])) as Record<GradeFilter, number>;
  for (let code = 0; code < gradeCodes.length; code++) {
    const n = perGrade[code];
    grades.all += n;
    const grade = gradeCodes[code];
    if (grade === null) grades.ungraded += n;
    else {
      grades[grade] += n;
      if (grade !== "reject") grades.keepers += n;
    }
  }
  return grades;
}

export function labelCountsOf(t: PhotoTable, perList: Float64Array): LabelCounts {
  const byLabel = new Map<number, number>();
  let none = 0;
  for (let k = 0; k < perList.length; k++) {
    const n = perList[k];
    if (!n) continue;
    const list = t.list<number>(k);
    if (!list.length) none += n;
    for (const id of new Set(list)) byLabel.set(id, (byLabel.get(id) ?? 0) + n);
  }
  return { byLabel, none };
}

function countsOf(t: PhotoTable, x: Tally, folders: FolderIndex): Counts {
  return { grades: gradeCountsOf(x.perGrade), labels: labelCountsOf(t, x.perList), folders: folderSums(folders, x.perFolder) };
}

// Every count of the toolbar and the side panel, in one pass.
export function libraryCounts(t: PhotoTable, f: Filters, folders: FolderIndex = folderIndexOf(t)): Counts {
  return countsOf(t, tally(t, f), folders);
}

// The same counts, kept in step with a few changes of grades, labels or
// folders from the table's journal instead of a pass over the library (a
// grade key at half a million photographs); anything else (other filters,
// rows added or removed, a journal that no longer reaches back) counts
// anew.
export class LibraryCounter {
  #table: PhotoTable | null = null;
  #structure = -1;
  #serial = -1;
  #filters: Filters | null = null;
  #folders: FolderIndex | null = null;
  #tally: Tally | null = null;
  #counts: Counts | null = null;

  of(t: PhotoTable, f: Filters, folders: FolderIndex): Counts {
    const kept = t === this.#table && t.structure === this.#structure && folders === this.#folders && this.#filters !== null &&
      sameCountFilters(f, this.#filters) && this.#tally !== null && this.#counts !== null;
    const entries = kept ? t.journalSince(this.#serial) : null;
    const moved = kept && entries ? this.#follow(entries) : -1;
    if (moved >= 0) {
      // Only the counts whose tallies moved are worked out again: a grade
      // key with no grade filter moves no folder's count, and the folder
      // sums (thousands of folders in an archive) are most of the work.
      if (moved) {
        const c = this.#counts!;
        const x = this.#tally!;
        this.#counts = {
          grades: moved & MOVED_GRADES ? gradeCountsOf(x.perGrade) : c.grades,
          labels: moved & MOVED_LABELS ? labelCountsOf(t, x.perList) : c.labels,
          folders: moved & MOVED_FOLDERS ? folderSums(folders, x.perFolder) : c.folders,
        };
      }
    } else {
      this.#tally = tally(t, f);
      this.#counts = countsOf(t, this.#tally, folders);
    }
    this.#table = t;
    this.#structure = t.structure;
    this.#serial = t.serial;
    this.#filters = f;
    this.#folders = folders;
    return this.#counts!;
  }

  // Applies the entries to the tally; answers which tallies moved (MOVED_
  // bits), or -1 when an entry cannot be applied (it is then counted anew).
  #follow(entries: readonly number[]): number {
    const x = this.#tally!;
    let moved = 0;
    for (let k = 0; k < entries.length; k += JOURNAL_FIELDS) {
      const [gb, lb, fb, ga, la, fa] = [entries[k + 2], entries[k + 3], entries[k + 4], entries[k + 5], entries[k + 6], entries[k + 7]];
      if (!share(x, gb, lb, fb, -1)) return -1;
      if (!share(x, ga, la, fa, 1)) return -1;
      moved |= sharesMoved(x, gb, lb, fb, ga, la, fa);
    }
    return moved;
  }
}

const MOVED_GRADES = 1;
const MOVED_LABELS = 2;
const MOVED_FOLDERS = 4;

// Which tallies a photo's change from (gb, lb, fb) to (ga, la, fa) moved:
// each tally it counts in before and after, and where.
function sharesMoved(x: Tally, gb: number, lb: number, fb: number, ga: number, la: number, fa: number): number {
  const gradeAt = (g: number, f: number) => (x.d[f] ? g : -1);
  const listAt = (g: number, l: number, f: number) => (x.d[f] && x.g[g] ? l : -1);
  const folderAt = (g: number, l: number, f: number) => (x.g[g] && x.l[l] ? f : -1);
  return (gradeAt(gb, fb) !== gradeAt(ga, fa) ? MOVED_GRADES : 0) |
    (listAt(gb, lb, fb) !== listAt(ga, la, fa) ? MOVED_LABELS : 0) |
    (folderAt(gb, lb, fb) !== folderAt(ga, la, fa) ? MOVED_FOLDERS : 0);
}

// The counts read the grade, label and folder filters alone.
const sameCountFilters = (a: Filters, b: Filters) =>
  a.grade === b.grade && a.labels === b.labels && a.folder.path === b.folder.path && a.folder.withSubfolders === b.folder.withSubfolders;

// The counts per folder text as counts per folder, exact and with what
// lies under each.
function folderSums(x: FolderIndex, perFolder: Float64Array): FolderCounts {
  const own = new Float64Array(x.paths.length);
  const total = new Float64Array(x.paths.length);
  for (let k = 0; k < perFolder.length; k++) {
    const n = perFolder[k];
    if (!n || x.own[k] < 0) continue;
    own[x.own[k]] += n;
    const s = x.steps[k];
    for (let j = 0; j < s.length; j++) total[s[j]] += n;
  }
  const ownMap = new Map<string, number>();
  const totalMap = new Map<string, number>();
  for (let p = 0; p < x.paths.length; p++) {
    if (own[p]) ownMap.set(x.paths[p], own[p]);
    if (total[p]) totalMap.set(x.paths[p], total[p]);
  }
  return { own: ownMap, total: totalMap };
}

// How many photos lie exactly in each folder (normalised), from counts per
// folder text.
function tallyByFolder(t: PhotoTable, perFolder: Float64Array): Map<string, number> {
  const own = new Map<string, number>();
  for (let k = 0; k < perFolder.length; k++) {
    const n = perFolder[k];
    if (!n) continue;
    const p = normalise(t.text(k) ?? "");
    if (p) own.set(p, (own.get(p) ?? 0) + n);
  }
  return own;
}

// Every photo's folder, tallied: what the folder tree is built from.
export function folderTallyOf(t: PhotoTable, rows?: ArrayLike<number>): Map<string, number> {
  const per = new Float64Array(t.textCount());
  const folder = t.columns.folder;
  if (rows) for (let k = 0; k < rows.length; k++) per[folder[rows[k]]]++;
  else for (let i = 0; i < t.size; i++) per[folder[i]]++;
  return tallyByFolder(t, per);
}

export function folderCount(c: FolderCounts, path: string, withSubfolders: boolean): number {
  const p = normalise(path);
  return (withSubfolders ? c.total.get(p) : c.own.get(p)) ?? 0;
}

// Whether any photo lies in or under the folder, from the tally of all.
export function folderHolds(own: ReadonlyMap<string, number>, path: string): boolean {
  for (const f of own.keys()) if (liesIn(f, path)) return true;
  return false;
}

// The rows inside the folder filter, in the list's order.
export function rowsInFolder(t: PhotoTable, f: FolderFilter): Int32Array {
  if (f.path === null) return t.order;
  const d = byFolder(t, f);
  const folder = t.columns.folder;
  return t.order.filter((i) => d[folder[i]] === 1);
}

// The same, kept while neither the list's order nor a folder changed.
export class FolderRows {
  #table: PhotoTable | null = null;
  #order: Int32Array | null = null;
  #serial = -1;
  #filter: FolderFilter | null = null;
  #same = keepSame();
  #rows: Int32Array = new Int32Array(0);

  of(t: PhotoTable, f: FolderFilter): Int32Array {
    const same = t === this.#table && t.order === this.#order && this.#filter?.path === f.path &&
      this.#filter.withSubfolders === f.withSubfolders && !(f.path !== null && t.changedSince(this.#serial, CH_FOLDER));
    if (!same) {
      this.#rows = this.#same(rowsInFolder(t, f), t);
      this.#table = t;
      this.#order = t.order;
      this.#filter = f;
    }
    this.#serial = t.serial;
    return this.#rows;
  }
}

// The rows of the selected photographs, one byte per row of the table (1
// selected), for the grid's tiles to look up by row: a set of the ids took
// some 10 to 20 MB of the web process after select-all at 500,000
// photographs, a byte per row takes 0.5 MB. Kept while the selection and
// the table's rows stay the same (a grade moves no row).
export class SelectedRows {
  #table: PhotoTable | null = null;
  #structure = -1;
  #ids: readonly number[] | null = null;
  #rows: Uint8Array = new Uint8Array(0);

  // `shown`: the grid's rows and their ids; a selection that is that very
  // list (select-all) is marked from its rows, without a search per id.
  of(t: PhotoTable, ids: readonly number[], shown?: { ids: readonly number[]; rows: ArrayLike<number> }): Uint8Array {
    if (t !== this.#table || t.structure !== this.#structure || ids !== this.#ids) {
      const rows = new Uint8Array(ids.length ? t.size : 0);
      if (shown && ids === shown.ids && shown.rows.length === ids.length) {
        for (let k = 0; k < shown.rows.length; k++) rows[shown.rows[k]] = 1;
      } else {
        for (const id of ids) {
          const i = t.indexOf(id);
          if (i >= 0) rows[i] = 1;
        }
      }
      this.#rows = rows;
      this.#table = t;
      this.#structure = t.structure;
      this.#ids = ids;
    }
    return this.#rows;
  }
}

// The distinct trimmed, non-empty values of a text column, in the locale's order.
export function distinctTexts(t: PhotoTable, column: "camera" | "lens", compare: (a: string, b: string) => number): string[] {
  const used = new Uint8Array(t.textCount());
  const col = t.columns[column];
  for (let i = 0; i < t.size; i++) used[col[i]] = 1;
  const seen = new Set<string>();
  for (let k = 1; k < used.length; k++) {
    if (!used[k]) continue;
    const v = (t.text(k) ?? "").trim();
    if (v) seen.add(v);
  }
  return [...seen].sort(compare);
}

// The photo ids of rows.
export function idsOf(t: PhotoTable, rows: ArrayLike<number>): number[] {
  const out: number[] = new Array(rows.length);
  for (let k = 0; k < rows.length; k++) out[k] = t.id(rows[k]);
  return out;
}

// ---- memoising ----

// Hands back the last list while a new one holds the same rows, so what
// depends on the list is not worked out again (a grade that moves no
// photograph in or out of the grid leaves the grid's list as it was).
export function keepSame(): (next: Int32Array, t: PhotoTable) => Int32Array {
  let last: Int32Array | null = null;
  let of: PhotoTable | null = null;
  let structure = -1;
  return (next, t) => {
    // Rows that were added or left move every index: the same indices are
    // other photographs then.
    const same = t === of && t.structure === structure;
    of = t;
    structure = t.structure;
    if (same && last && last.length === next.length) {
      let k = 0;
      while (k < next.length && last[k] === next[k]) k++;
      if (k === next.length) return last;
    }
    return (last = next);
  };
}

// A value of the table (and of some arguments) worked out again only when
// the kinds of value it reads (CH_ bits) changed, the table was replaced or
// an argument is another object.
export class OnChange<T, A extends unknown[] = []> {
  #table: PhotoTable | null = null;
  #serial = -1;
  #args: unknown[] | null = null;
  #value!: T;
  constructor(private kinds: number, private compute: (t: PhotoTable, ...args: A) => T) {}
  of(t: PhotoTable, ...args: A): T {
    const same = t === this.#table && this.#args !== null && args.length === this.#args.length &&
      args.every((x, k) => Object.is(x, this.#args![k]));
    if (!same || t.changedSince(this.#serial, this.kinds)) {
      this.#value = this.compute(t, ...args);
      this.#table = t;
      this.#args = args;
    }
    this.#serial = t.serial;
    return this.#value;
  }
}

// A plain record (a filter, a layout) handed back as the one given last
// time when the two write the same JSON text and `alike` holds of them
// (for what the text does not show, such as a set compared by identity),
// so that what is kept per record, compared by identity, is kept when an
// equal record is made anew (a screen's next visit starts from fresh
// records).
export class SameRecord<T> {
  #last: T | undefined;
  #text: string | undefined;

  constructor(private readonly alike: (a: T, b: T) => boolean = () => true) {}

  of(record: T): T {
    const text = JSON.stringify(record);
    if (text !== this.#text || !this.alike(record, this.#last!)) {
      this.#last = record;
      this.#text = text;
    }
    return this.#last!;
  }
}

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

// The library's folders, kept while no folder changes: how many photos lie
// exactly in each, and their tree (thousands of folders in an archive).
// One of each, for every screen that shows them (the grid's folder panel,
// the export screen's folder chooser): a screen shown again, or the other
// one, finds them made rather than making and dropping its own.
const folderTallyKept = new OnChange<Map<string, number>>(CH_FOLDER, (t) => folderTallyOf(t));
export const libraryFolders = {
  tally: folderTallyKept,
  tree: new OnChange<FolderNode[]>(CH_FOLDER, (t) => buildTreeOf(folderTallyKept.of(t), userLocale())),
};
