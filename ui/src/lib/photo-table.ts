// The page's copy of the photo list, held as columns: one typed array per
// field of `PhotoRow`, rows in id order, texts and small lists interned.
//
// Why columns: a library of 500,000 photographs as that many objects took
// some 400 MB of the web process and every pass over it walked the heap;
// as columns it takes about a tenth of that, and a pass over a column is a
// loop over one array. A row object (`row`) is made only when something
// asks for one photograph (a tile on screen, the inspector), and kept in a
// bounded cache by id, so asking again gives the same object until that
// photograph changes.
//
// Invariants:
// - rows are in ascending id order, so a row is found by binary search;
// - `order` holds every row index in the list's own order (dated first by
//   capture time, then undated; ties by id), the order `list_photos` gives;
// - text columns hold indices into `texts` (0 is none), list columns
//   indices into `lists` (0 is the empty list); interned values are frozen
//   and shared, so equal values are one object;
// - `apply` writes every row it is given over the row of the same id (or
//   adds it), every verdict given alone over that of the row it holds, and
//   drops the removed ids; it reports what it changed in `lastChange`,
//   which lets the screens redo only what that touches;
// - rows come as records (the page's own changes, a list handed over whole)
//   or as the columns of `list_photos`'s windowed reply; either is first
//   put in the table's codes (`Coded`) and written by the one `#write`, the
//   columns without a record or a string per row: their text tables are
//   interned once a reply, their joined names become key texts whole.

import { ANALYSED, type Grade } from "./vocab";
import type { PhotoRow } from "./types";

export interface AppGrade {
  id: number;
  grade: Grade | null;
  reason: string | null;
}

// What clearing each hand-set grade of `list_photos`'s windowed reply
// brings back, as columns: entry k of `id`, `grade` and `reason` is one
// photograph, `grade` and `reason` indices into `texts`, whose entry 0 is
// null. After a grade given to a whole library every row has one; as a
// record each, the last sync parsed half a million objects.
export interface AppGradeColumns {
  texts: (string | null)[];
  id: number[];
  grade: number[];
  reason: number[];
}

// The rows of `list_photos`'s windowed reply as columns: one array per
// field of `PhotoRow` (same names), entry k of each being one photograph,
// so parsing a window of 20,000 rows makes a few dozen arrays and two long
// texts rather than 20,000 objects with their strings.
// - `texts` entry 0 is null; the text fields (folder, camera, lens,
//   verdict_reason, grade, edit_source, key_dir) hold indices into it;
//   `formats` and `labels` index `format_lists` and `label_lists`, whose
//   entry 0 is the empty list;
// - a pair key is `key_dir` (its part before the last "/", 0 when it has
//   none), "/", and a span of `key_names`, where every row's rest follows
//   the last, `key_lengths` UTF-16 code units each; the own names are spans
//   of `names` by `name_lengths` likewise;
// - has_raw, graded_by_user, has_edit, exported, faces_known are 0 or 1.
export interface PhotoColumns {
  texts: (string | null)[];
  format_lists: string[][];
  label_lists: number[][];
  id: number[];
  key_dir: number[];
  key_names: string;
  key_lengths: number[];
  names: string;
  name_lengths: number[];
  folder: number[];
  has_raw: number[];
  formats: number[];
  captured_at: (number | null)[];
  camera: number[];
  lens: number[];
  width: number[];
  height: number[];
  sharpness: (number | null)[];
  aesthetic: (number | null)[];
  quality_score: number[];
  ingest_state: number[];
  grade: number[];
  graded_by_user: number[];
  verdict_reason: number[];
  has_edit: number[];
  edit_source: number[];
  exported: number[];
  faces: number[];
  faces_known: number[];
  closed_eyes: number[];
  labels: number[];
}

// The verdicts of a windowed reply's photographs that changed in nothing
// else but their labels since the page last held the whole list: entry k
// of each array is one photograph, `grade` and `verdict_reason` indices
// into `texts`, whose entry 0 is null; `labels`, when the labels of any of
// them changed, an index into `label_lists` (entry 0 the empty list) for
// each, and otherwise empty or absent. After a grade or a label given to a
// whole library, and its undo, every photograph comes this way: as whole
// rows they were some 60 MB of reply the page held already but for their
// verdicts or labels.
export interface VerdictColumns {
  texts: (string | null)[];
  id: number[];
  grade: number[];
  graded_by_user: number[];
  verdict_reason: number[];
  label_lists?: number[][];
  labels?: number[];
}

// The fields of a photograph the page changes on its own copy.
export type PatchFields = Pick<PhotoRow, "grade" | "graded_by_user" | "verdict_reason" | "labels" | "has_edit" | "edit_source">;

// The reply of `list_photos` asked with "since" or "limit".
export interface PhotoChanges {
  version: string;
  reset: boolean;
  more: boolean;
  // On a reply that starts the list again: how many photographs the whole
  // list holds, about (some may come or go before its last window).
  total?: number | null;
  photos: PhotoColumns;
  removed: number[];
  verdicts?: VerdictColumns;
  app_grades: AppGradeColumns;
}

// What `apply` takes: rows and app grades as records (the page's own
// changes, a list handed over whole) or as a reply's columns, and the
// verdicts of rows held already.
export interface Rows {
  photos: readonly PhotoRow[] | PhotoColumns;
  removed: readonly number[];
  verdicts?: VerdictColumns;
  app_grades: readonly AppGrade[] | AppGradeColumns;
}

// A piece of text: `length` code units of `text` from `start`, where
// `text` is either the piece's own or a reply's joined names (`joined`).
interface Span {
  text: string;
  start: number;
  length: number;
  joined: Joined | null;
}

// A reply's joined names: added to the key texts whole, when a row first
// needs them, as key text `chunk` from `at` on (chunk -1: not yet).
interface Joined {
  text: string;
  chunk: number;
  at: number;
}

// One row in the table's own codes, as `#write` stores it. Rows arrive as
// records and as a reply's columns; each is put in this form first, so one
// function writes every row and the two ways cannot disagree.
interface Coded {
  id: number;
  captured: number;
  width: number;
  height: number;
  sharpness: number;
  aesthetic: number;
  score: number;
  state: number;
  grade: number;
  flags: number;
  faces: number;
  closed: number;
  folder: number;
  camera: number;
  lens: number;
  reason: number;
  formats: number;
  labels: number;
  keyDir: number;
  key: Span;
  name: Span;
}

const newSpan = (): Span => ({ text: "", start: 0, length: 0, joined: null });

function setSpan(s: Span, text: string, start: number, length: number, joined: Joined | null = null): void {
  s.text = text;
  s.start = start;
  s.length = length;
  s.joined = joined;
}

// The rows of one `apply`, whichever form they came in.
interface Source {
  count: number;
  id(k: number): number;
  code(k: number, into: Coded): Coded;
}

// ---- codes ----

export const gradeCodes: readonly (Grade | null)[] = [null, "reject", "poor", "good", "perfect"];
const codeOf: Record<Grade, number> = { reject: 1, poor: 2, good: 3, perfect: 4 };
export const gradeCode = (g: Grade | null): number => (g === null ? 0 : codeOf[g]);
const gradeCodeOfText = (t: string | null): number => (t === null ? 0 : (codeOf[t as Grade] ?? 0));

// Flag bits.
export const BY_USER = 1;
export const HAS_RAW = 2;
export const HAS_EDIT = 4;
export const PROPAGATED = 8;
export const EXPORTED = 16;
export const FACES_KNOWN = 32;
export const HAS_APP_GRADE = 64;

// Which kinds of value an `apply` changed, so a screen whose derivation
// reads none of them can keep what it worked out.
export const CH_GRADE = 1; // grade, by-user flag, reason
export const CH_LABELS = 2;
export const CH_CAPTURED = 4;
export const CH_KEY = 8;
export const CH_SCORE = 16;
export const CH_OTHER = 32;
export const CH_FOLDER = 64;
export const CH_NAMES = 128; // camera, lens

export interface TableChange {
  structural: boolean; // rows were added or removed: every index may have moved
  rows: Int32Array; // the rows changed in place (when not structural)
  kinds: number; // CH_ bits of what changed
}

const NUMBER_COLUMNS = {
  id: Float64Array,
  captured: Float64Array, // NaN: none
  width: Uint32Array,
  height: Uint32Array,
  sharpness: Float32Array, // NaN: none
  aesthetic: Float32Array, // NaN: none
  score: Float32Array,
  state: Uint32Array,
  grade: Uint8Array, // gradeCodes index
  appGrade: Uint8Array, // what clearing a hand-set grade brings back
  flags: Uint8Array,
  faces: Uint32Array,
  closed: Uint32Array,
  folder: Uint32Array, // texts
  camera: Uint32Array,
  lens: Uint32Array,
  reason: Uint32Array,
  appReason: Uint32Array,
  formats: Uint32Array, // lists
  labels: Uint32Array, // lists
  // The pair key: its folder part (texts; 0 when it has no "/") and the
  // rest, a span of one of the key texts.
  keyDir: Uint32Array,
  keyChunk: Uint32Array,
  keyStart: Uint32Array,
  keyLength: Uint16Array,
  // The photograph's own name: a span of one of the key texts.
  nameChunk: Uint32Array,
  nameStart: Uint32Array,
  nameLength: Uint16Array,
} as const;
type ColumnName = keyof typeof NUMBER_COLUMNS;
type Columns = { [K in ColumnName]: InstanceType<(typeof NUMBER_COLUMNS)[K]> };
const columnNames = Object.keys(NUMBER_COLUMNS) as ColumnName[];

function allocate(capacity: number): Columns {
  const c = {} as Record<ColumnName, unknown>;
  for (const name of columnNames) c[name] = new NUMBER_COLUMNS[name](capacity);
  return c as Columns;
}

const nanOr = (v: number | null) => (v === null ? NaN : v);
const orNull = (v: number) => (Number.isNaN(v) ? null : v);
const ROW_CACHE = 4096;
const PATCHABLE_LIMIT = 4096;
export const JOURNAL_FIELDS = 8;
const JOURNAL_LIMIT = 4096;
const EMPTY = new Int32Array(0);

export class PhotoTable {
  size = 0;
  #capacity = 0;
  #c: Columns = allocate(0);
  // Pair keys, many to one text: a key per string costs some 50 bytes
  // more than its characters, which at half a million photographs is more
  // than all the other columns together.
  #chunks: string[] = [];
  #pending: string[] = [];
  #pendingLength = 0;
  #deadChars = 0;
  #liveChars = 0;
  // Interned texts (index 0: none) and lists (index 0: empty).
  #texts: (string | null)[] = [null];
  #textIndex = new Map<string, number>();
  #lists: readonly (readonly unknown[])[] = [Object.freeze([])];
  #patchables = new Map<number, Map<number, PatchFields>>(); // by reason text, then labels, flags and grade
  #patchableCount = 0;
  #listIndex = new Map<string, number>();
  #rows = new Map<number, PhotoRow>();
  order: Int32Array = EMPTY;
  #position: Int32Array | null = null; // the inverse of `order`, made when asked for
  lastChange: TableChange = { structural: true, rows: EMPTY, kinds: ~0 };
  // Counts every change; for each CH_ bit, the count at its last change.
  serial = 0;
  // Counts the changes that added or removed rows.
  structure = 0;
  #changedAt = [0, 0, 0, 0, 0, 0, 0, 0];
  // Rows whose grade, labels or folder changed in place, with the values
  // before and after, so counts can follow a few changes without a pass
  // over the library: JOURNAL_FIELDS numbers per entry, the change's serial
  // first. Cleared when rows are added or removed, and when it grows long;
  // it holds every such change numbered `journalFrom` or later.
  #journal: number[] = [];
  #journalOff = false;
  journalFrom = 0;
  // Photos per grade code, and those not analysed: kept as rows change.
  #perGrade = new Float64Array(gradeCodes.length);
  #unanalysed = 0;
  // The row being written (one object, filled anew for each row).
  #coded: Coded = {
    id: 0, captured: NaN, width: 0, height: 0, sharpness: NaN, aesthetic: NaN, score: 0, state: 0, grade: 0, flags: 0,
    faces: 0, closed: 0, folder: 0, camera: 0, lens: 0, reason: 0, formats: 0, labels: 0, keyDir: 0,
    key: newSpan(), name: newSpan(),
  };

  static from(rows: readonly PhotoRow[], appGrades: readonly AppGrade[] = []): PhotoTable {
    const t = new PhotoTable();
    t.apply({ photos: rows, removed: [], app_grades: appGrades });
    return t;
  }

  // ---- reading ----

  get columns(): Readonly<Columns> {
    return this.#c;
  }

  text(index: number): string | null {
    return this.#texts[index];
  }

  textCount(): number {
    return this.#texts.length;
  }

  list<T>(index: number): readonly T[] {
    return this.#lists[index] as readonly T[];
  }

  listCount(): number {
    return this.#lists.length;
  }

  key(i: number): string {
    const start = this.#c.keyStart[i];
    const name = this.#chunk(this.#c.keyChunk[i]).substring(start, start + this.#c.keyLength[i]);
    const dir = this.#c.keyDir[i];
    return dir === 0 ? name : `${this.#texts[dir]}/${name}`;
  }

  // The photograph's own name, as its file spells it: a substring of a
  // key text, made at each read. Kept so on measurement: the cull review
  // wheeled over half a million photographs painted no faster with a fixed
  // name, nor with each name copied out of its text, its script taking
  // 1.2-1.7 ms of each scroll event's 16-29 ms frames either way.
  name(i: number): string {
    const start = this.#c.nameStart[i];
    return this.#chunk(this.#c.nameChunk[i]).substring(start, start + this.#c.nameLength[i]);
  }

  // The key text that holds row i's name, from columns.nameStart[i],
  // columns.nameLength[i] code units long: a pass over every name reads it
  // in place, with no string made per row.
  nameText(i: number): string {
    return this.#chunk(this.#c.nameChunk[i]);
  }

  // The text of one of the table's key texts, sealing the one being made
  // when it is that one.
  #chunk(c: number): string {
    if (c >= this.#chunks.length) this.#seal();
    return this.#chunks[c];
  }

  // Whether key text `c` holds span `s`'s text at `start`, `length` long.
  #holds(c: number, start: number, length: number, s: Span): boolean {
    if (length !== s.length) return false;
    const t = this.#chunk(c);
    for (let k = 0; k < length; k++) if (t.charCodeAt(start + k) !== s.text.charCodeAt(s.start + k)) return false;
    return true;
  }

  // Puts a span in the key texts: in its reply's joined names, or, its own
  // text, at the end of the text being made. Answers the key text it is in; its start goes to
  // `starts[i]`.
  #place(s: Span, starts: Uint32Array, i: number): number {
    this.#liveChars += s.length;
    const j = s.joined;
    if (j) {
      if (j.chunk < 0) {
        j.chunk = this.#chunks.length;
        j.at = this.#pendingLength;
        this.#pending.push(j.text);
        this.#pendingLength += j.text.length;
        // Counted dead until rows point into it.
        this.#deadChars += j.text.length;
      }
      this.#deadChars -= s.length;
      starts[i] = j.at + s.start;
      return j.chunk;
    }
    starts[i] = this.#pendingLength;
    this.#pending.push(s.start === 0 && s.length === s.text.length ? s.text : s.text.substring(s.start, s.start + s.length));
    this.#pendingLength += s.length;
    return this.#chunks.length;
  }

  #seal(): void {
    if (!this.#pending.length) return;
    this.#chunks.push(this.#pending.length === 1 ? this.#pending[0] : this.#pending.join(""));
    this.#pending = [];
    this.#pendingLength = 0;
  }

  // Keys written again leave their old text behind; once that is more than
  // the keys in use, every key is written anew into fresh texts.
  #compactKeys(): void {
    if (this.#deadChars <= this.#liveChars) return;
    this.#seal();
    const c = this.#c;
    const span = (chunk: number, start: number, length: number) => this.#chunks[chunk].substring(start, start + length);
    const keys = Array.from({ length: this.size }, (_, i) => span(c.keyChunk[i], c.keyStart[i], c.keyLength[i]));
    const names = Array.from({ length: this.size }, (_, i) => span(c.nameChunk[i], c.nameStart[i], c.nameLength[i]));
    this.#chunks = [];
    this.#deadChars = 0;
    this.#liveChars = 0;
    const s = newSpan();
    keys.forEach((k, i) => {
      setSpan(s, k, 0, k.length);
      c.keyChunk[i] = this.#place(s, c.keyStart, i);
    });
    names.forEach((k, i) => {
      setSpan(s, k, 0, k.length);
      c.nameChunk[i] = this.#place(s, c.nameStart, i);
    });
    this.#seal();
  }

  id(i: number): number {
    return this.#c.id[i];
  }

  // The row of a photo id, or -1.
  indexOf(id: number): number {
    const ids = this.#c.id;
    let lo = 0;
    let hi = this.size - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >>> 1;
      const v = ids[mid];
      if (v === id) return mid;
      if (v < id) lo = mid + 1;
      else hi = mid - 1;
    }
    return -1;
  }

  // Where row i stands in the list's order.
  listPosition(i: number): number {
    if (!this.#position) {
      const p = new Int32Array(this.size);
      for (let k = 0; k < this.size; k++) p[this.order[k]] = k;
      this.#position = p;
    }
    return this.#position[i];
  }

  // The rows of these ids that are in the table, each once, in the list's
  // order: positions sorted as numbers, no comparison called per pair.
  rowsInListOrder(ids: readonly number[]): Int32Array {
    const at = new Int32Array(ids.length);
    let n = 0;
    for (const id of ids) {
      const i = this.indexOf(id);
      if (i >= 0) at[n++] = this.listPosition(i);
    }
    const sorted = at.subarray(0, n).sort();
    // Rows are written over the positions already read.
    let m = 0;
    let last = -1;
    for (let k = 0; k < n; k++) {
      const position = sorted[k];
      if (position !== last) at[m++] = this.order[position];
      last = position;
    }
    return at.subarray(0, m);
  }

  // Whether row i's grade was given by hand.
  byUser(i: number): boolean {
    return (this.#c.flags[i] & BY_USER) !== 0;
  }

  // Row i's labels.
  labelsOf(i: number): readonly number[] {
    return this.#lists[this.#c.labels[i]] as number[];
  }

  // How many photos have the grade of this code.
  gradeCount(code: number): number {
    return this.#perGrade[code];
  }

  // How many photos are not analysed yet.
  get unanalysedCount(): number {
    return this.#unanalysed;
  }

  #count(i: number, sign: number): void {
    this.#perGrade[this.#c.grade[i]] += sign;
    if (!(this.#c.state[i] & ANALYSED)) this.#unanalysed += sign;
  }

  #countAll(): void {
    this.#perGrade.fill(0);
    this.#unanalysed = 0;
    for (let i = 0; i < this.size; i++) this.#count(i, 1);
  }

  // Whether any of the CH_ `kinds` changed after `serial`.
  changedSince(serial: number, kinds: number): boolean {
    for (let b = 0; b < this.#changedAt.length; b++) if (kinds & (1 << b) && this.#changedAt[b] > serial) return true;
    return false;
  }

  #noteChange(kinds: number): void {
    this.serial++;
    for (let b = 0; b < this.#changedAt.length; b++) if (kinds & (1 << b)) this.#changedAt[b] = this.serial;
  }

  has(id: number): boolean {
    return this.indexOf(id) >= 0;
  }

  grade(i: number): Grade | null {
    return gradeCodes[this.#c.grade[i]];
  }

  // What clearing the hand-set grade of row i would bring back.
  appGrade(i: number): { grade: Grade | null; reason: string | null } | null {
    if (!(this.#c.flags[i] & HAS_APP_GRADE)) return null;
    return { grade: gradeCodes[this.#c.appGrade[i]], reason: this.#texts[this.#c.appReason[i]] };
  }

  // The row as a record: the same object until the photo changes.
  row(i: number): PhotoRow {
    const id = this.#c.id[i];
    let r = this.#rows.get(id);
    if (r) {
      // Most recently used last, so the oldest go first.
      this.#rows.delete(id);
      this.#rows.set(id, r);
      return r;
    }
    r = this.#materialise(i);
    this.#rows.set(id, r);
    if (this.#rows.size > ROW_CACHE) this.#rows.delete(this.#rows.keys().next().value as number);
    return r;
  }

  // Every row as a record, in the list's order (for screens that need them
  // all at once; the library's own derivations read the columns instead).
  rowsInOrder(): PhotoRow[] {
    const out: PhotoRow[] = new Array(this.size);
    for (let k = 0; k < this.size; k++) out[k] = this.#materialise(this.order[k]);
    return out;
  }

  #materialise(i: number): PhotoRow {
    const c = this.#c;
    const f = c.flags[i];
    return {
      id: c.id[i],
      pair_key: this.key(i),
      name: this.name(i),
      folder: this.#texts[c.folder[i]] ?? "",
      has_raw: (f & HAS_RAW) !== 0,
      formats: this.#lists[c.formats[i]] as string[],
      captured_at: orNull(c.captured[i]),
      camera: this.#texts[c.camera[i]],
      lens: this.#texts[c.lens[i]],
      width: c.width[i],
      height: c.height[i],
      sharpness: orNull(c.sharpness[i]),
      aesthetic: orNull(c.aesthetic[i]),
      quality_score: c.score[i],
      ingest_state: c.state[i],
      grade: gradeCodes[c.grade[i]],
      graded_by_user: (f & BY_USER) !== 0,
      verdict_reason: this.#texts[c.reason[i]],
      has_edit: (f & HAS_EDIT) !== 0,
      edit_source: f & HAS_EDIT ? (f & PROPAGATED ? "propagated" : "user") : null,
      exported: (f & EXPORTED) !== 0,
      faces: c.faces[i],
      faces_known: (f & FACES_KNOWN) !== 0,
      closed_eyes: c.closed[i],
      labels: this.#lists[c.labels[i]] as number[],
    };
  }

  // ---- interning ----

  #textOf(v: string | null): number {
    if (v === null) return 0;
    let i = this.#textIndex.get(v);
    if (i === undefined) {
      i = this.#texts.length;
      this.#texts.push(v);
      this.#textIndex.set(v, i);
    }
    return i;
  }

  #listOf(v: readonly (string | number)[]): number {
    if (!v.length) return 0;
    const k = typeof v[0] === "string" ? `s${(v as string[]).join("\u0000")}` : `n${v.join(",")}`;
    let i = this.#listIndex.get(k);
    if (i === undefined) {
      i = this.#lists.length;
      (this.#lists as (readonly unknown[])[]).push(Object.freeze([...v]));
      this.#listIndex.set(k, i);
    }
    return i;
  }

  // ---- writing ----

  // A record in the table's codes.
  #codeRow(p: PhotoRow, c: Coded): Coded {
    c.id = p.id;
    c.captured = nanOr(p.captured_at);
    c.width = p.width;
    c.height = p.height;
    c.sharpness = nanOr(p.sharpness);
    c.aesthetic = nanOr(p.aesthetic);
    c.score = p.quality_score;
    c.state = p.ingest_state;
    c.grade = gradeCode(p.grade);
    c.flags = (p.graded_by_user ? BY_USER : 0) | (p.has_raw ? HAS_RAW : 0) | (p.has_edit ? HAS_EDIT : 0) |
      (p.edit_source === "propagated" ? PROPAGATED : 0) | (p.exported ? EXPORTED : 0) | (p.faces_known ? FACES_KNOWN : 0);
    c.faces = p.faces;
    c.closed = p.closed_eyes;
    c.folder = this.#textOf(p.folder);
    c.camera = this.#textOf(p.camera);
    c.lens = this.#textOf(p.lens);
    c.reason = this.#textOf(p.verdict_reason);
    c.formats = this.#listOf(p.formats);
    c.labels = this.#listOf(p.labels);
    // The folder part is interned (a shoot's keys share it); the rest goes
    // into the key texts.
    const key = p.pair_key;
    const slash = key.lastIndexOf("/");
    c.keyDir = slash < 0 ? 0 : this.#textOf(key.slice(0, slash));
    setSpan(c.key, key, slash + 1, key.length - slash - 1);
    setSpan(c.name, p.name, 0, p.name.length);
    return c;
  }

  #rowSource(rows: readonly PhotoRow[]): Source {
    return { count: rows.length, id: (k) => rows[k].id, code: (k, c) => this.#codeRow(rows[k], c) };
  }

  // A reply's columns: its tables interned once, its joined names added to
  // the key texts whole, so a row costs no string of its own.
  #columnSource(p: PhotoColumns): Source {
    const texts = p.texts.map((t) => this.#textOf(t));
    const grades = p.texts.map(gradeCodeOfText);
    const propagated = p.texts.map((t) => (t === "propagated" ? PROPAGATED : 0));
    const formats = p.format_lists.map((l) => this.#listOf(l));
    const labels = p.label_lists.map((l) => this.#listOf(l));
    const starts = (lengths: number[]) => {
      const out = new Uint32Array(lengths.length);
      let at = 0;
      for (let k = 0; k < lengths.length; k++) {
        out[k] = at;
        at += lengths[k];
      }
      return out;
    };
    const keyStarts = starts(p.key_lengths);
    const nameStarts = starts(p.name_lengths);
    const keys: Joined = { text: p.key_names, chunk: -1, at: 0 };
    const names: Joined = { text: p.names, chunk: -1, at: 0 };
    return {
      count: p.id.length,
      id: (k) => p.id[k],
      code: (k, c) => {
        c.id = p.id[k];
        c.captured = nanOr(p.captured_at[k]);
        c.width = p.width[k];
        c.height = p.height[k];
        c.sharpness = nanOr(p.sharpness[k]);
        c.aesthetic = nanOr(p.aesthetic[k]);
        c.score = p.quality_score[k];
        c.state = p.ingest_state[k];
        c.grade = grades[p.grade[k]];
        c.flags = (p.graded_by_user[k] ? BY_USER : 0) | (p.has_raw[k] ? HAS_RAW : 0) | (p.has_edit[k] ? HAS_EDIT : 0) |
          propagated[p.edit_source[k]] | (p.exported[k] ? EXPORTED : 0) | (p.faces_known[k] ? FACES_KNOWN : 0);
        c.faces = p.faces[k];
        c.closed = p.closed_eyes[k];
        c.folder = texts[p.folder[k]];
        c.camera = texts[p.camera[k]];
        c.lens = texts[p.lens[k]];
        c.reason = texts[p.verdict_reason[k]];
        c.formats = formats[p.formats[k]];
        c.labels = labels[p.labels[k]];
        c.keyDir = texts[p.key_dir[k]];
        setSpan(c.key, p.key_names, keyStarts[k], p.key_lengths[k], keys);
        setSpan(c.name, p.names, nameStarts[k], p.name_lengths[k], names);
        return c;
      },
    };
  }

  // Writes the coded row into row i; answers the CH_ bits of what differed.
  #write(i: number, p: Coded, fresh: boolean, keepAppGrade: boolean): number {
    const c = this.#c;
    let kinds = 0;
    const keep = keepAppGrade && !fresh ? c.flags[i] & HAS_APP_GRADE : 0;
    const sameKey = !fresh && c.keyDir[i] === p.keyDir && this.#holds(c.keyChunk[i], c.keyStart[i], c.keyLength[i], p.key);
    const sameName = !fresh && this.#holds(c.nameChunk[i], c.nameStart[i], c.nameLength[i], p.name);
    if (fresh) kinds = ~0;
    else {
      this.#count(i, -1);
      if (c.grade[i] !== p.grade || c.labels[i] !== p.labels || c.folder[i] !== p.folder) this.#note(i, p.grade, p.labels, p.folder);
      if (c.grade[i] !== p.grade || c.reason[i] !== p.reason || (c.flags[i] & BY_USER) !== (p.flags & BY_USER)) kinds |= CH_GRADE;
      if (c.labels[i] !== p.labels) kinds |= CH_LABELS;
      if (!Object.is(c.captured[i], p.captured)) kinds |= CH_CAPTURED;
      if (!sameKey || !sameName) kinds |= CH_KEY;
      if (c.score[i] !== Math.fround(p.score)) kinds |= CH_SCORE;
      if (c.folder[i] !== p.folder) kinds |= CH_FOLDER;
      if (c.camera[i] !== p.camera || c.lens[i] !== p.lens) kinds |= CH_NAMES;
      kinds |= CH_OTHER;
    }
    c.id[i] = p.id;
    if (!sameKey) {
      if (!fresh) {
        this.#deadChars += c.keyLength[i];
        this.#liveChars -= c.keyLength[i];
      }
      c.keyDir[i] = p.keyDir;
      c.keyChunk[i] = this.#place(p.key, c.keyStart, i);
      c.keyLength[i] = p.key.length;
    }
    if (!sameName) {
      if (!fresh) {
        this.#deadChars += c.nameLength[i];
        this.#liveChars -= c.nameLength[i];
      }
      c.nameChunk[i] = this.#place(p.name, c.nameStart, i);
      c.nameLength[i] = p.name.length;
    }
    c.folder[i] = p.folder;
    c.formats[i] = p.formats;
    c.captured[i] = p.captured;
    c.camera[i] = p.camera;
    c.lens[i] = p.lens;
    c.width[i] = p.width;
    c.height[i] = p.height;
    c.sharpness[i] = p.sharpness;
    c.aesthetic[i] = p.aesthetic;
    c.score[i] = p.score;
    c.state[i] = p.state;
    c.grade[i] = p.grade;
    c.flags[i] = p.flags | keep;
    c.faces[i] = p.faces;
    c.closed[i] = p.closed;
    c.reason[i] = p.reason;
    c.labels[i] = p.labels;
    if (!fresh) this.#count(i, 1);
    return kinds;
  }

  // Notes a change of row i's grade, labels or folder in the journal; it
  // belongs to the change about to be numbered (serial + 1).
  #note(i: number, grade: number, labels: number, folder: number): void {
    // Once it overflowed, nothing is noted until a reader has looked: a
    // batch over half a million rows filled and emptied it a hundred times.
    if (this.#journalOff) {
      this.journalFrom = this.serial + 2;
      return;
    }
    if (this.#journal.length >= JOURNAL_LIMIT * JOURNAL_FIELDS) {
      this.#clearJournal();
      this.#journalOff = true;
      return;
    }
    const c = this.#c;
    this.#journal.push(this.serial + 1, i, c.grade[i], c.labels[i], c.folder[i], grade, labels, folder);
  }

  // The journal's entries of changes after `serial` (null when the journal
  // does not reach back that far, or rows were added or removed since),
  // JOURNAL_FIELDS numbers each: serial, row, grade, labels and folder
  // before, the same after.
  journalSince(serial: number): number[] | null {
    this.#journalOff = false;
    if (serial + 1 < this.journalFrom) return null;
    const j = this.#journal;
    let k = 0;
    while (k < j.length && j[k] <= serial) k += JOURNAL_FIELDS;
    return j.slice(k);
  }

  // The change about to be numbered (serial + 1) is not held whole.
  #clearJournal(): void {
    this.#journal = [];
    this.journalFrom = this.serial + 2;
  }

  // The fields of row i that the page changes on its own copy, read-only.
  // Rows with the same values share one record: the page keeps one as the
  // base of every photograph a batch changes until the catalogue holds the
  // change, and a record each was half a million objects held for the
  // minutes a whole library's commands take.
  patchable(i: number): PatchFields {
    const c = this.#c;
    const f = c.flags[i] & (BY_USER | HAS_EDIT | PROPAGATED);
    const key = (c.labels[i] * 16 + f) * 8 + c.grade[i];
    let byReason = this.#patchables.get(c.reason[i]);
    if (!byReason) this.#patchables.set(c.reason[i], (byReason = new Map()));
    let fields = byReason.get(key);
    if (!fields) {
      // A bound on the records kept, however many distinct values come.
      if (++this.#patchableCount > PATCHABLE_LIMIT) {
        this.#patchables.clear();
        this.#patchableCount = 1;
        this.#patchables.set(c.reason[i], (byReason = new Map()));
      }
      fields = Object.freeze({
        grade: gradeCodes[c.grade[i]], graded_by_user: (f & BY_USER) !== 0, verdict_reason: this.#texts[c.reason[i]],
        labels: this.#lists[c.labels[i]] as number[], has_edit: (f & HAS_EDIT) !== 0,
        edit_source: f & HAS_EDIT ? (f & PROPAGATED ? "propagated" : "user") : null,
      });
      byReason.set(key, fields);
    }
    return fields;
  }

  // Changes some fields of one row in place (the page's own copy of a
  // change it made); answers the CH_ bits of what differed. Written into
  // the columns directly: a whole record made and coded again for each
  // photograph of a grade given to half a million took seconds.
  patch(i: number, change: Partial<PatchFields>): number {
    const c = this.#c;
    const old = c.flags[i];
    let flags = old;
    if (change.graded_by_user !== undefined) flags = change.graded_by_user ? flags | BY_USER : flags & ~BY_USER;
    const hasEdit = change.has_edit ?? (old & HAS_EDIT) !== 0;
    const source = change.edit_source !== undefined ? change.edit_source : old & HAS_EDIT ? (old & PROPAGATED ? "propagated" : "user") : null;
    flags = (flags & ~(HAS_EDIT | PROPAGATED)) | (hasEdit ? HAS_EDIT : 0) | (source === "propagated" ? PROPAGATED : 0);
    const grade = change.grade !== undefined ? gradeCode(change.grade) : c.grade[i];
    // The row's own text and list, as read, are taken as they are: interning
    // them again made a key text of every list laid on every photograph.
    const sameReason = change.verdict_reason === undefined || change.verdict_reason === this.#texts[c.reason[i]];
    const reason = sameReason ? c.reason[i] : this.#textOf(change.verdict_reason!);
    const sameLabels = change.labels === undefined || change.labels === this.#lists[c.labels[i]];
    const labels = sameLabels ? c.labels[i] : this.#listOf(change.labels!);
    let kinds = change.has_edit !== undefined || change.edit_source !== undefined ? CH_OTHER : 0;
    if (c.grade[i] !== grade || c.reason[i] !== reason || (old & BY_USER) !== (flags & BY_USER)) kinds |= CH_GRADE;
    if (c.labels[i] !== labels) kinds |= CH_LABELS;
    this.#count(i, -1);
    if (c.grade[i] !== grade || c.labels[i] !== labels) this.#note(i, grade, labels, c.folder[i]);
    c.grade[i] = grade;
    c.reason[i] = reason;
    c.labels[i] = labels;
    c.flags[i] = flags;
    this.#count(i, 1);
    this.#rows.delete(c.id[i]);
    if (kinds) this.#noteChange(kinds);
    return kinds;
  }

  // Writes a verdict read anew over row i's, and its labels unless `labels`
  // is -1, in the table's codes, the rest of the row as it is; what clearing
  // a hand-set grade brings back comes with the reply's app grades again, as
  // for a whole row. Answers the CH_ bits of what differed.
  #writeVerdict(i: number, grade: number, byUser: boolean, reason: number, labels: number): number {
    const c = this.#c;
    const flags = (c.flags[i] & ~(BY_USER | HAS_APP_GRADE)) | (byUser ? BY_USER : 0);
    if (labels < 0) labels = c.labels[i];
    let kinds = c.grade[i] !== grade || c.reason[i] !== reason || (c.flags[i] & BY_USER) !== (flags & BY_USER) ? CH_GRADE : 0;
    if (c.labels[i] !== labels) kinds |= CH_LABELS;
    this.#count(i, -1);
    if (c.grade[i] !== grade || c.labels[i] !== labels) this.#note(i, grade, labels, c.folder[i]);
    c.grade[i] = grade;
    c.reason[i] = reason;
    c.labels[i] = labels;
    c.flags[i] = flags;
    this.#count(i, 1);
    this.#rows.delete(c.id[i]);
    return kinds;
  }

  // Whether any of these ids is not in the table: verdicts alone for a
  // photograph the page does not hold cannot be taken in.
  lacksAny(ids: readonly number[]): boolean {
    for (const id of ids) if (this.indexOf(id) < 0) return true;
    return false;
  }

  #setAppGrade(i: number, grade: number, reason: number): void {
    this.#c.appGrade[i] = grade;
    this.#c.appReason[i] = reason;
    this.#c.flags[i] |= HAS_APP_GRADE;
  }

  // The app grades beside the rows they belong to; a reply's columns with
  // their table of texts coded once, no record made for a row.
  #takeAppGrades(a: Rows["app_grades"]): void {
    if (Array.isArray(a)) {
      for (const g of a as readonly AppGrade[]) {
        const i = this.indexOf(g.id);
        if (i >= 0) this.#setAppGrade(i, gradeCode(g.grade), this.#textOf(g.reason));
      }
      return;
    }
    const c = a as AppGradeColumns;
    const grades = c.texts.map(gradeCodeOfText);
    const reasons = c.texts.map((t) => this.#textOf(t));
    for (let k = 0; k < c.id.length; k++) {
      const i = this.indexOf(c.id[k]);
      if (i >= 0) this.#setAppGrade(i, grades[c.grade[k]], reasons[c.reason[k]]);
    }
  }

  // Makes room for this many rows at once, so a list read in windows is
  // not copied into ever larger columns as it grows.
  reserve(rows: number): void {
    if (rows > this.#capacity) this.#grow(rows);
  }

  // Takes in a reply: rows written over their ids or added, removed ids
  // dropped, the app's grades kept beside the rows they belong to. A table
  // being `building` is read by no one until `built`: its list order and
  // counts are worked out once then, not after every window.
  apply(changes: Rows, building = false): TableChange {
    const rows = changes.photos;
    const src = Array.isArray(rows) ? this.#rowSource(rows as readonly PhotoRow[]) : this.#columnSource(rows as PhotoColumns);
    // The rows written in place, straight into the list the change reports
    // (a window of a sync after a whole library's batch is 20,000 of them).
    let changed: Int32Array = EMPTY;
    let written = 0;
    const added: number[] = [];
    let kinds = 0;
    for (let k = 0; k < src.count; k++) {
      const id = src.id(k);
      const i = this.indexOf(id);
      if (i < 0) added.push(k);
      else {
        this.#rows.delete(id);
        kinds |= this.#write(i, src.code(k, this.#coded), false, false);
        if (changed === EMPTY) changed = new Int32Array(src.count - k + (changes.verdicts?.id.length ?? 0));
        changed[written++] = i;
      }
    }
    const v = changes.verdicts;
    if (v && v.id.length) {
      const grades = v.texts.map(gradeCodeOfText);
      const reasons = v.texts.map((t) => this.#textOf(t));
      const labels = v.labels?.length ? v.labels : null;
      const lists = labels ? v.label_lists!.map((l) => this.#listOf(l)) : [];
      for (let k = 0; k < v.id.length; k++) {
        const i = this.indexOf(v.id[k]);
        if (i < 0) continue; // not held: see `lacksAny`
        kinds |= this.#writeVerdict(i, grades[v.grade[k]], v.graded_by_user[k] !== 0, reasons[v.verdict_reason[k]], labels ? lists[labels[k]] : -1);
        if (changed === EMPTY) changed = new Int32Array(v.id.length - k);
        changed[written++] = i;
      }
    }
    const gone = new Set<number>();
    for (const id of changes.removed) if (this.indexOf(id) >= 0) gone.add(id);
    // A photo listed and removed in one reply is gone.
    const kept = added.filter((k) => !gone.has(src.id(k)));
    if (kept.length || gone.size) {
      this.#rebuild(src, kept, gone, building);
      kinds = ~0;
    }
    this.#takeAppGrades(changes.app_grades);
    const structural = kept.length > 0 || gone.size > 0;
    if (structural) {
      if (!building) this.#countAll();
      this.structure++;
      // Row indices moved: the journal's rows are others now.
      this.#clearJournal();
    }
    if (!building && (structural || kinds & CH_CAPTURED)) this.#sortOrder();
    this.#seal();
    if (!structural) this.#compactKeys();
    this.lastChange = { structural, rows: structural ? EMPTY : changed.subarray(0, written), kinds };
    if (kinds) this.#noteChange(kinds);
    return this.lastChange;
  }

  // Merges the added rows (any order) into the id order, leaving out the
  // gone, in the columns there are (grown when there is no room); runs of
  // rows that stay are moved a column at a time.
  #rebuild(src: Source, added: number[], gone: Set<number>, building: boolean): void {
    added.sort((a, b) => src.id(a) - src.id(b));
    // Later copies of one id in a reply win.
    const unique: number[] = [];
    for (const k of added) {
      if (unique.length && src.id(unique[unique.length - 1]) === src.id(k)) unique[unique.length - 1] = k;
      else unique.push(k);
    }
    for (const id of gone) this.#rows.delete(id);
    if (gone.size) this.#drop(gone);
    if (!unique.length) {
      this.#compactKeys();
      return;
    }
    const oldSize = this.size;
    const size = oldSize + unique.length;
    // Rows that all come after the last (a list read in windows, new photos
    // of an ingest) go at the end, into room kept for them.
    const after = oldSize === 0 || src.id(unique[0]) > this.#c.id[oldSize - 1];
    if (size > this.#capacity) this.#grow(after || building ? Math.max(size, Math.ceil(this.#capacity * 1.5)) : size);
    if (after) {
      for (const k of unique) this.#write(this.size++, src.code(k, this.#coded), true, false);
      this.#seal();
      return;
    }
    // Others are merged in place from the back: each run of rows with
    // larger ids moves down past the added rows once, so a window read out
    // of id order (photographs changed while the list was read come last,
    // spread over the whole library) makes no new columns.
    const c = this.#c;
    let i = oldSize - 1;
    let j = size - 1;
    for (let a = unique.length - 1; a >= 0; a--) {
      const id = src.id(unique[a]);
      let from = i;
      while (from >= 0 && c.id[from] > id) from--;
      if (from < i) {
        for (const name of columnNames) (c[name] as Float64Array).copyWithin(j - (i - from) + 1, from + 1, i + 1);
        j -= i - from;
        i = from;
      }
      if (i >= 0 && c.id[i] === id) {
        // Cannot happen (rows of known ids are written in place), but an
        // added copy of a row there wins over it.
        this.#deadChars += c.keyLength[i] + c.nameLength[i];
        this.#liveChars -= c.keyLength[i] + c.nameLength[i];
        i--;
      }
      this.#write(j--, src.code(unique[a], this.#coded), true, false);
    }
    // Each added row that took the place of one there leaves a slot free
    // between the rows that stayed at the start and the merged ones.
    if (j > i) for (const name of columnNames) (c[name] as Float64Array).copyWithin(i + 1, j + 1, size);
    this.size = size - (j - i);
    this.#seal();
    this.#compactKeys();
  }

  // Takes the rows of these ids out, the rows after each moving up.
  #drop(gone: Set<number>): void {
    const c = this.#c;
    let n = 0;
    let i = 0;
    while (i < this.size) {
      let j = i;
      while (j < this.size && !gone.has(c.id[j])) j++;
      if (n !== i && j > i) for (const name of columnNames) (c[name] as Float64Array).copyWithin(n, i, j);
      n += j - i;
      if (j < this.size) {
        this.#deadChars += c.keyLength[j] + c.nameLength[j];
        this.#liveChars -= c.keyLength[j] + c.nameLength[j];
        j++;
      }
      i = j;
    }
    this.size = n;
  }

  #grow(capacity: number): void {
    const c = allocate(capacity);
    for (const name of columnNames) (c[name] as Float64Array).set((this.#c[name] as Float64Array).subarray(0, this.size));
    this.#c = c;
    this.#capacity = capacity;
  }

  // The table read in windows is whole: the room kept for rows to come is
  // given back, and its order and counts are worked out.
  built(): void {
    if (this.#capacity > this.size) this.#grow(this.size);
    this.#countAll();
    this.#sortOrder();
    this.#noteChange(~0);
  }

  // The list's own order: dated by capture time, then undated, ties by id.
  // Dated rows are sorted as one number each (their time scaled, plus their
  // id rank, which breaks ties by id since rows are in id order), which a
  // typed array sorts without a comparison function.
  #sortOrder(): void {
    const n = this.size;
    const cap = this.#c.captured;
    let dated = 0;
    let min = Infinity;
    let max = -Infinity;
    // Times packed with their row must be whole numbers (the catalogue's
    // are whole seconds); any other goes the slower way rather than wrong.
    let whole = true;
    for (let i = 0; i < n; i++) {
      const t = cap[i];
      if (Number.isNaN(t)) continue;
      if (!Number.isInteger(t)) whole = false;
      dated++;
      if (t < min) min = t;
      if (t > max) max = t;
    }
    const order = new Int32Array(n);
    const scale = 2 ** 21;
    if (whole && n < scale && (max - min + 1) * scale < 2 ** 53) {
      const keys = new Float64Array(dated);
      let k = 0;
      for (let i = 0; i < n; i++) if (!Number.isNaN(cap[i])) keys[k++] = (cap[i] - min) * scale + i;
      keys.sort();
      for (let j = 0; j < dated; j++) order[j] = keys[j] % scale;
    } else {
      const idx: number[] = [];
      for (let i = 0; i < n; i++) if (!Number.isNaN(cap[i])) idx.push(i);
      idx.sort((x, y) => cap[x] - cap[y] || x - y);
      order.set(idx);
    }
    let u = dated;
    for (let i = 0; i < n; i++) if (Number.isNaN(cap[i])) order[u++] = i;
    this.order = order;
    this.#position = null;
  }
}
