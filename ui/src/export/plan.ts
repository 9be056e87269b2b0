// What an export writes: which photographs pass a tab's filter, the label
// counts beside the label filter, each photograph's subfolders under the
// chosen layout, the plan (files, folders, who is left out) and the request
// sent to `export_photos`.
//
// Everything here reads the page's photo table (lib/photo-table.ts), not
// records: each rule is asked once per distinct value of what it reads
// (each grade, each label list, each folder text, each set of flags), and a
// pass over the library is one loop over typed columns that looks the
// answers up, so an archive of half a million photographs is planned
// without an object per photograph. A photograph's subfolders depend only
// on its label list (a folder per label) or its folder (as in the
// library), so they too are worked out once per distinct value and shared.
// The forms that take a list of records (a screen's own small list, the
// tests) put it in a table of its own first.

import type { PhotoLabel, PhotoRow } from "../lib/types";
import type { FileNaming } from "../lib/vocab";
import type { ExportRequest } from "../lib/commands";
import { JsonPieces, KeyedMap } from "../lib/ipc";
import { collator } from "../lib/locale";
import { readStored } from "../lib/storage";
import { CH_CAPTURED, CH_FOLDER, CH_GRADE, CH_LABELS, CH_OTHER, EXPORTED, gradeCodes, HAS_EDIT, JOURNAL_FIELDS, PhotoTable } from "../lib/photo-table";
import { labelMatch, passesGrade, type GradeFilter, type LabelFilter, emptyLabelFilter } from "../library/filters";
import { libraryRelativeFolder, liesIn, type FolderNode } from "../library/folders";
import { labelCountsOf, type LabelCounts } from "../library/shown";
import type { Grade } from "../lib/vocab";

export type Include = "keepers" | "perfect_good" | "perfect" | "everything";
export type Edits = "any" | "edited" | "unexported";

export interface ExportFilter {
  include: Include;
  folder: string | null;
  labels: LabelFilter;
  edits: Edits;
}

export const defaultFilter = (): ExportFilter => ({ include: "keepers", folder: null, labels: emptyLabelFilter(), edits: "any" });

const gradeOf: Record<Exclude<Include, "perfect_good">, GradeFilter> = { keepers: "keepers", perfect: "perfect", everything: "all" };

function passesInclude(grade: Grade | null, include: Include): boolean {
  if (include === "perfect_good") return grade === "perfect" || grade === "good";
  return passesGrade(grade, gradeOf[include]);
}

function passesEdits(hasEdit: boolean, exported: boolean, edits: Edits): boolean {
  if (edits === "any") return true;
  return hasEdit && (edits === "edited" || !exported);
}

// ---- photographs as table rows ----

// Photographs to work over: a table and its rows (indices) in the order
// the export lists them.
export interface TableRows {
  table: PhotoTable;
  rows: ArrayLike<number>;
}

// Every photograph of the table, in the list's order.
export const inListOrder = (table: PhotoTable): TableRows => ({ table, rows: table.order });

type Photos = readonly PhotoRow[] | TableRows;

// Records in a table of their own, kept in the order they came in.
function asRows(photos: Photos): TableRows & { records: readonly PhotoRow[] | null } {
  if (!Array.isArray(photos)) return { ...(photos as TableRows), records: null };
  const records = photos as readonly PhotoRow[];
  const table = PhotoTable.from(records);
  return { table, rows: Int32Array.from(records, (p) => table.indexOf(p.id)), records };
}

// The filter's answers per distinct value: by grade code, by flags, by
// folder text, by label list (the whole label filter, and without its
// excludes).
interface Answers {
  grade: Uint8Array;
  flags: Uint8Array;
  folder: Uint8Array;
  labels: Uint8Array;
  labelsBeforeExcludes: Uint8Array;
}

function answers(t: PhotoTable, f: ExportFilter): Answers {
  const grade = Uint8Array.from(gradeCodes, (g) => (passesInclude(g, f.include) ? 1 : 0));
  const flags = new Uint8Array(256);
  for (let v = 0; v < flags.length; v++) flags[v] = passesEdits((v & HAS_EDIT) !== 0, (v & EXPORTED) !== 0, f.edits) ? 1 : 0;
  const folder = new Uint8Array(t.textCount());
  // Text 0 is a photograph without a folder, read as "".
  for (let k = 0; k < folder.length; k++) folder[k] = f.folder === null || liesIn(t.text(k) ?? "", f.folder) ? 1 : 0;
  const withoutExcludes: LabelFilter = { ...f.labels, exclude: [], excludeUnlabelled: false };
  const labels = new Uint8Array(t.listCount());
  const labelsBeforeExcludes = new Uint8Array(t.listCount());
  for (let k = 0; k < labels.length; k++) {
    const list = t.list<number>(k);
    labels[k] = labelMatch(list, f.labels) ? 1 : 0;
    labelsBeforeExcludes[k] = labelMatch(list, withoutExcludes) ? 1 : 0;
  }
  return { grade, flags, folder, labels, labelsBeforeExcludes };
}

// Folder, edits and grade: everything but the labels.
const passesBase = (t: PhotoTable, a: Answers, i: number): boolean => {
  const c = t.columns;
  return a.folder[c.folder[i]] === 1 && a.flags[c.flags[i]] === 1 && a.grade[c.grade[i]] === 1;
};

// The rows that pass the whole filter, in their order.
export function passingRows(photos: TableRows, f: ExportFilter): Int32Array {
  const { table: t, rows } = photos;
  const a = answers(t, f);
  const labelCol = t.columns.labels;
  const out = new Int32Array(rows.length);
  let n = 0;
  for (let k = 0; k < rows.length; k++) {
    const i = rows[k];
    if (passesBase(t, a, i) && a.labels[labelCol[i]]) out[n++] = i;
  }
  return out.slice(0, n);
}

export function passing(photos: readonly PhotoRow[], f: ExportFilter): PhotoRow[] {
  const r = asRows(photos);
  const byRow = new Map<number, PhotoRow>();
  photos.forEach((p, k) => byRow.set(r.rows[k], p));
  return Array.from(passingRows(r, f), (i) => byRow.get(i)!);
}

// Beside each label (and "No label"): the photos that pass all but the
// label filter and carry it. Counted per label list in one pass, then per
// label.
export function exportLabelCounts(photos: Photos, f: ExportFilter): LabelCounts {
  const { table: t, rows } = asRows(photos);
  const a = answers(t, f);
  return labelCountsOf(t, perLabelList(t, a, rows));
}

// Photos per label list that pass folder, edits and grade.
function perLabelList(t: PhotoTable, a: Answers, rows: ArrayLike<number>): Float64Array {
  const { folder: folderCol, flags: flagsCol, grade: gradeCol, labels: labelCol } = t.columns;
  const perList = new Float64Array(t.listCount());
  for (let k = 0; k < rows.length; k++) {
    const i = rows[k];
    if (a.folder[folderCol[i]] && a.flags[flagsCol[i]] && a.grade[gradeCol[i]]) perList[labelCol[i]]++;
  }
  return perList;
}

// The label counts of the whole table while the screen is open, following
// grades, labels and folders changed in place from the table's journal as
// the plan does (Planner, below); anything else counts anew.
export class LabelCounter {
  #table: PhotoTable | null = null;
  #structure = -1;
  #serial = -1;
  #filter: ExportFilter | null = null;
  #answers: Answers | null = null;
  #perList: Float64Array | null = null;
  #counts: LabelCounts | null = null;

  of(t: PhotoTable, f: ExportFilter): LabelCounts {
    const kept = this.#counts !== null && t === this.#table && t.structure === this.#structure && f === this.#filter;
    if (!kept || !this.#follow(t)) {
      this.#answers = answers(t, f);
      this.#perList = perLabelList(t, this.#answers, t.order);
      this.#counts = labelCountsOf(t, this.#perList);
    }
    this.#table = t;
    this.#structure = t.structure;
    this.#serial = t.serial;
    this.#filter = f;
    return this.#counts!;
  }

  #follow(t: PhotoTable): boolean {
    const a = this.#answers!;
    if (t.changedSince(this.#serial, this.#filter!.edits === "any" ? 0 : CH_OTHER)) return false;
    if (!t.changedSince(this.#serial, CH_GRADE | CH_LABELS | CH_FOLDER)) return true;
    const entries = t.journalSince(this.#serial);
    if (!entries) return false;
    const flagsCol = t.columns.flags;
    const perList = this.#perList!.slice();
    let moved = false;
    for (let e = 0; e < entries.length; e += JOURNAL_FIELDS) {
      const flags = flagsCol[entries[e + 1]];
      const [gb, lb, fb, ga, la, fa] = [entries[e + 2], entries[e + 3], entries[e + 4], entries[e + 5], entries[e + 6], entries[e + 7]];
      if (lb >= perList.length || la >= perList.length || fb >= a.folder.length || fa >= a.folder.length) return false;
      const before = a.folder[fb] && a.flags[flags] && a.grade[gb];
      const after = a.folder[fa] && a.flags[flags] && a.grade[ga];
      if (before === after && lb === la) continue;
      moved = true;
      if (before) perList[lb]--;
      if (after) perList[la]++;
    }
    if (moved) {
      this.#perList = perList;
      this.#counts = labelCountsOf(t, perList);
    }
    return true;
  }
}

// ---- folder layout ----

export type Layout = "flat" | "per_label" | "library";

export interface FolderLayout {
  layout: Layout;
  names: Record<string, string>;
  unlabelledFolder: string;
  everyMatch: boolean;
  replace: boolean;
}

export const FOLDERS_KEY = "lx-export-folders";

export const defaultLayout = (): FolderLayout => ({ layout: "flat", names: {}, unlabelledFolder: "Unlabelled", everyMatch: true, replace: true });

// The stored layout, key by key over the defaults: a stored object that
// names only some keys keeps the defaults of the others, and a key of the
// wrong kind is ignored.
export function readFolderLayout(text: string | null = readStored(FOLDERS_KEY)): FolderLayout {
  const out = defaultLayout();
  let stored: unknown;
  try {
    stored = text === null ? null : JSON.parse(text);
  } catch {
    return out;
  }
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return out;
  const s = stored as Record<string, unknown>;
  if (s.layout === "flat" || s.layout === "per_label" || s.layout === "library") out.layout = s.layout;
  if (s.names && typeof s.names === "object" && !Array.isArray(s.names)) {
    for (const [k, v] of Object.entries(s.names)) if (typeof v === "string") out.names[k] = v;
  }
  if (typeof s.unlabelledFolder === "string") out.unlabelledFolder = s.unlabelledFolder;
  if (typeof s.everyMatch === "boolean") out.everyMatch = s.everyMatch;
  if (typeof s.replace === "boolean") out.replace = s.replace;
  return out;
}

// A label's folder: the typed name or the label's own, slashes made blanks
// so that a label never opens a folder below its own.
export function labelFolderName(label: PhotoLabel, names: Record<string, string>): string {
  const typed = (names[String(label.id)] ?? "").trim();
  return (typed || label.name).replace(/[\\/]/g, " ").trim();
}

export interface LayoutContext {
  layout: FolderLayout;
  labels: readonly PhotoLabel[];
  roots: readonly FolderNode[];
  chosenFolder: string | null;
}

export function subfolders(p: Pick<PhotoRow, "folder" | "labels">, c: LayoutContext): string[] {
  const { layout } = c.layout;
  if (layout === "flat") return [];
  if (layout === "library") {
    const rel = libraryRelativeFolder(c.roots, c.chosenFolder, p.folder);
    return rel ? [rel] : [];
  }
  const own = c.labels.filter((l) => p.labels.includes(l.id));
  if (!own.length) {
    const f = c.layout.unlabelledFolder.trim();
    return f ? [f] : [];
  }
  const out: string[] = [];
  for (const l of c.layout.everyMatch ? own : own.slice(0, 1)) {
    const name = labelFolderName(l, c.layout.names);
    if (name && !out.includes(name)) out.push(name);
  }
  return out;
}

// ---- the plan ----

export const DESTINATION = "(destination)";

export interface Plan {
  ids: number[];
  // Each photograph's subfolders by its id, as the request sends them
  // (pieces, the map among them as what the window writes it from), made
  // when read (the Export button), not with every plan: under the
  // library's layout it holds an entry for nearly every photograph.
  // `subdirs` is the same read back as a record.
  readonly subdirsPieces: JsonPieces;
  readonly subdirs: Record<string, string[]>;
  files: number;
  folders: { name: string; count: number }[];
  leftOut: number;
  excludedByLabel: number;
}

// What a layout makes of each distinct key (label list or folder text) of
// one table, and the order of the folder names, kept from plan to plan
// while the table and the layout stay: a filter changed or a grade made
// then costs one pass over the rows, not a subfolder worked out per
// folder of an archive (thousands) nor their names sorted again.
export class LayoutCache {
  #table: PhotoTable | null = null;
  #context: unknown[] = [];
  // Per key: its subfolders, and their numbers among the folder names (a
  // short list each: an archive has thousands of keys, and a typed array
  // of one or two numbers costs several times the bytes of a list).
  dirs: (readonly string[] | undefined)[] = [];
  nameIds: (readonly number[] | undefined)[] = [];
  // The folder names by number ("(destination)" first), and the rank of
  // each in the locale's order (null until asked for after a new name).
  names: string[] = [DESTINATION];
  #nameIndex = new Map<string, number>([[DESTINATION, 0]]);
  #rank: Int32Array | null = null;

  for(t: PhotoTable, c: LayoutContext, locale: string): this {
    const context = [c.layout, c.labels, c.roots, c.chosenFolder, locale];
    if (t !== this.#table || context.some((x, k) => !Object.is(x, this.#context[k]))) {
      this.#table = t;
      this.#context = context;
      this.dirs = [];
      this.nameIds = [];
      this.names = [DESTINATION];
      this.#nameIndex = new Map([[DESTINATION, 0]]);
      this.#rank = null;
    }
    return this;
  }

  set(key: number, dirs: readonly string[]): readonly string[] {
    this.dirs[key] = dirs;
    this.nameIds[key] = dirs.map((name) => {
      let n = this.#nameIndex.get(name);
      if (n === undefined) {
        this.#nameIndex.set(name, (n = this.names.length));
        this.names.push(name);
        this.#rank = null;
      }
      return n;
    });
    return dirs;
  }

  // Each name's place in the locale's order.
  rank(locale: string): Int32Array {
    if (!this.#rank) {
      const compare = collator(locale).compare;
      const order = this.names.map((_, k) => k).sort((x, y) => compare(this.names[x], this.names[y]));
      this.#rank = new Int32Array(order.length);
      order.forEach((n, k) => (this.#rank![n] = k));
    }
    return this.#rank;
  }
}

// A photograph's part in a plan, from its grade, label list, folder and
// flags (PART_ bits): passes folder, edits and grade; passes the labels
// but the excludes; passes all; left out for want of a label folder;
// exported.
const PART_BASE = 1;
const PART_BEFORE_EXCLUDES = 2;
const PART_PASSES = 4;
const PART_LEFT_OUT = 8;
const PART_EXPORTED = 16;

// The rules of one plan over one table: the filter's answers per distinct
// value, and each key's subfolders (kept in the layout cache).
class PlanRules {
  readonly a: Answers;
  readonly layout: Layout;
  // Whether photographs have keys of their own (not in a flat plan).
  readonly keyed: boolean;
  readonly none: readonly string[] = Object.freeze([]);

  constructor(readonly t: PhotoTable, readonly f: ExportFilter, readonly c: LayoutContext, readonly kept: LayoutCache) {
    this.a = answers(t, f);
    this.layout = c.layout.layout;
    this.keyed = this.layout !== "flat";
  }

  // What a photograph's subfolders depend on: its label list (a folder per
  // label), its folder text (as in the library), nothing (flat).
  keyOf(list: number, folder: number): number {
    return this.layout === "per_label" ? list : this.layout === "library" ? folder : 0;
  }

  // The number of keys there are.
  keyCount(): number {
    return this.layout === "per_label" ? this.t.listCount() : this.layout === "library" ? this.t.textCount() : 1;
  }

  dirs(key: number): readonly string[] {
    if (this.layout === "flat") return this.none;
    const t = this.t;
    return this.kept.dirs[key] ?? this.kept.set(key, Object.freeze(subfolders(this.layout === "library"
      ? { folder: t.text(key) ?? "", labels: [] } : { folder: "", labels: t.list<number>(key) as number[] }, this.c)));
  }

  // Whether the answers were worked out with this label list and folder
  // text in the table (later ones need the rules anew).
  knows(list: number, folder: number): boolean {
    return list < this.a.labels.length && folder < this.a.folder.length;
  }

  part(grade: number, list: number, folder: number, flags: number): number {
    const a = this.a;
    if (!a.folder[folder] || !a.flags[flags] || !a.grade[grade]) return 0;
    const base = PART_BASE | (a.labelsBeforeExcludes[list] ? PART_BEFORE_EXCLUDES : 0);
    if (!a.labels[list]) return base;
    if (this.layout === "per_label" && list === 0 && !this.dirs(0).length) return base | PART_PASSES | PART_LEFT_OUT;
    return base | PART_PASSES | PART_EXPORTED;
  }
}

// What a plan is made of, kept by the planner to follow changes: the ids
// exported in the list's order with each one's key, files per key, and
// the tallies. A plan's ids and keys never change in place (two plans
// may share one list of ids): they are copied before they change.
interface PlanParts {
  ids: number[];
  // A typed column (see keyColumn), made at its size rather than grown.
  // Empty in a flat plan, where every key is 0.
  keys: Keys;
  perKey: Float64Array;
  passed: number;
  passedButExcludes: number;
  leftOut: number;
}

// `like`, the last plan's ids: while the photographs exported are the same
// ones in the same order (another layout, a filter that lets the same ones
// through) no list is made, and the plan keeps that list itself - what
// follows the ids (the name preview, the size estimate, each sending the
// whole list) then asks nothing again, and no half-million-long list is
// left for the page to collect.
type Keys = Int32Array | Uint16Array;
const NO_KEYS: Keys = new Uint16Array(0);

// A column for n keys below keyCount: two bytes a photograph while there
// are at most 65,536 keys (an archive's folders or label lists), a
// quarter of a list of numbers; four beyond.
const keyColumn = (keyCount: number, n: number): Keys => (keyCount <= 0x10000 ? new Uint16Array(n) : new Int32Array(n));

function planParts(rules: PlanRules, rows: ArrayLike<number>, like: readonly number[] | null = null): PlanParts {
  const { t } = rules;
  const { folder: folderCol, flags: flagsCol, grade: gradeCol, labels: labelCol, id: idCol } = t.columns;
  const perKey = new Float64Array(rules.keyCount());
  // Whether the ids so far are `like`'s first ones.
  let alike = like !== null;
  let n = 0;
  const keys = rules.keyed ? keyColumn(perKey.length, rows.length) : NO_KEYS;
  let passed = 0;
  let passedButExcludes = 0;
  let leftOut = 0;
  for (let k = 0; k < rows.length; k++) {
    const i = rows[k];
    const list = labelCol[i];
    const folder = folderCol[i];
    const part = rules.part(gradeCol[i], list, folder, flagsCol[i]);
    if (!part) continue;
    if (part & PART_BEFORE_EXCLUDES) passedButExcludes++;
    if (part & PART_PASSES) passed++;
    if (part & PART_LEFT_OUT) leftOut++;
    if (!(part & PART_EXPORTED)) continue;
    const key = rules.keyOf(list, folder);
    if (rules.keyed) keys[n] = key;
    if (alike && (n >= like!.length || like![n] !== idCol[i])) alike = false;
    n++;
    perKey[key]++;
  }
  return { ids: alike && n === like!.length ? (like as number[]) : exportedIds(rules, rows, n), keys: rules.keyed ? keys.subarray(0, n) : NO_KEYS,
    perKey, passed, passedButExcludes, leftOut };
}

// The ids of the n photographs a plan exports, in a list made at its size:
// one grown a push at a time is copied at each growth and kept with room
// for up to half as many again (at half a million ids, megabytes of
// garbage, and some 1.5 MB kept idle per plan).
function exportedIds(rules: PlanRules, rows: ArrayLike<number>, n: number): number[] {
  const { folder: folderCol, flags: flagsCol, grade: gradeCol, labels: labelCol, id: idCol } = rules.t.columns;
  const ids = new Array<number>(n);
  let m = 0;
  for (let k = 0; k < rows.length && m < n; k++) {
    const i = rows[k];
    if (rules.part(gradeCol[i], labelCol[i], folderCol[i], flagsCol[i]) & PART_EXPORTED) ids[m++] = idCol[i];
  }
  return ids;
}

// The map of subfolders, {"id":["folder",...],...} for every photograph
// with any, as the window writes it from the ids, their keys (as runs) and
// each key's subfolders' text: the map (14 MB and more at half a million
// photographs) is never made as text on the page.
function subdirsMap(ids: readonly number[], keys: Keys, dirsOf: readonly (readonly string[] | undefined)[]): KeyedMap {
  let keyCount = 0;
  for (let k = 0; k < keys.length; k++) keyCount = Math.max(keyCount, keys[k] + 1);
  // Filled in order: a list filled at scattered places is a slow sparse one.
  const texts = new Array<string>(keyCount);
  for (let key = 0; key < keyCount; key++) {
    const d = dirsOf[key];
    texts[key] = d?.length ? JSON.stringify(d) : "";
  }
  return new KeyedMap(ids, keys, texts);
}

function planOf(rules: PlanRules, parts: PlanParts, locale: string): Plan {
  const { kept } = rules;
  const { ids, keys, perKey } = parts;
  // Files per folder name, by the names' numbers.
  let files = 0;
  const toDestination = [0];
  for (let key = 0; key < perKey.length; key++) if (perKey[key]) rules.dirs(key);
  const perName = new Float64Array(kept.names.length);
  for (let key = 0; key < perKey.length; key++) {
    const n = perKey[key];
    if (!n) continue;
    const named = rules.layout === "flat" ? toDestination : kept.nameIds[key]!;
    files += n * Math.max(1, named.length);
    if (!named.length) perName[0] += n;
    for (let j = 0; j < named.length; j++) perName[named[j]] += n;
  }
  const rank = kept.rank(locale);
  const shown: number[] = [];
  for (let n = 0; n < perName.length; n++) if (perName[n]) shown.push(n);
  shown.sort((x, y) => rank[x] - rank[y]);
  const folders = shown.map((n) => ({ name: kept.names[n], count: perName[n] }));
  const dirsOf = kept.dirs;
  const flat = rules.layout === "flat";
  // Written at each reading, not kept: the plan lives on while the screen
  // is away, and an archive's map is megabytes.
  return {
    ids,
    get subdirsPieces() {
      return new JsonPieces([flat ? "{}" : subdirsMap(ids, keys, dirsOf)]);
    },
    get subdirs() {
      return JSON.parse(this.subdirsPieces.text) as Record<string, string[]>;
    },
    files, folders, leftOut: parts.leftOut, excludedByLabel: parts.passedButExcludes - parts.passed,
  };
}

export function exportPlan(photos: Photos, f: ExportFilter, c: LayoutContext, locale: string, cache = new LayoutCache()): Plan {
  const { table: t, rows } = asRows(photos);
  const rules = new PlanRules(t, f, c, cache.for(t, c, locale));
  return planOf(rules, planParts(rules, rows), locale);
}

// The plan of the whole table while the screen is open. A change of
// grades, labels or folders in place (a grade key) is followed from the
// table's journal: each changed photograph's part is taken out and put
// back, its id found in the plan's ids by its place in the list, so the
// change costs what it touched rather than a pass over an archive. A plan
// whose result did not move is handed back as the last one, so what
// follows its ids (the name preview, the size estimate) asks nothing
// again. Anything else (other arguments, rows added or removed, a new
// order, edits or exports when the filter reads them, a journal that no
// longer reaches back) plans anew.
export class Planner {
  #table: PhotoTable | null = null;
  #structure = -1;
  #serial = -1;
  #args: unknown[] = [];
  #rules: PlanRules | null = null;
  #parts: PlanParts | null = null;
  #plan: Plan | null = null;
  #cache = new LayoutCache();

  constructor(readonly locale: string) {}

  of(t: PhotoTable, f: ExportFilter, layout: FolderLayout, labels: readonly PhotoLabel[], roots: readonly FolderNode[]): Plan {
    const args = [f, layout, labels, roots];
    const kept = this.#plan !== null && t === this.#table && t.structure === this.#structure &&
      args.every((x, k) => Object.is(x, this.#args[k]));
    if (!kept || !this.#follow(t)) {
      const c = { layout, labels, roots, chosenFolder: f.folder };
      const rules = new PlanRules(t, f, c, this.#cache.for(t, c, this.locale));
      const parts = planParts(rules, t.order, this.#parts?.ids ?? null);
      if (!kept || !sameParts(parts, this.#parts!)) {
        this.#parts = parts;
        this.#plan = planOf(rules, parts, this.locale);
      }
      this.#rules = rules;
    }
    this.#table = t;
    this.#structure = t.structure;
    this.#serial = t.serial;
    this.#args = args;
    return this.#plan!;
  }

  // Follows the changes since the last plan; false when they need a plan
  // made anew.
  #follow(t: PhotoTable): boolean {
    const rules = this.#rules!;
    const unsafe = CH_CAPTURED | (rules.f.edits === "any" ? 0 : CH_OTHER);
    if (t.changedSince(this.#serial, unsafe)) return false;
    if (!t.changedSince(this.#serial, CH_GRADE | CH_LABELS | CH_FOLDER)) return true;
    const entries = t.journalSince(this.#serial);
    if (!entries) return false;
    const c = t.columns;
    const was = this.#parts!;
    const parts: PlanParts = { ...was };
    let moved = false;
    // The photographs whose place in the plan changed, by row: whether and
    // under which key the new plan has them (the last entry of a row holds).
    const placed = new Map<number, { has: boolean; key: number }>();
    for (let e = 0; e < entries.length; e += JOURNAL_FIELDS) {
      const i = entries[e + 1];
      const [gb, lb, fb, ga, la, fa] = [entries[e + 2], entries[e + 3], entries[e + 4], entries[e + 5], entries[e + 6], entries[e + 7]];
      if (!rules.knows(lb, fb) || !rules.knows(la, fa)) return false;
      const flags = c.flags[i];
      const before = rules.part(gb, lb, fb, flags);
      const after = rules.part(ga, la, fa, flags);
      const kb = rules.keyOf(lb, fb);
      const ka = rules.keyOf(la, fa);
      if (before === after && (kb === ka || !(after & PART_EXPORTED))) continue;
      moved = true;
      const bit = (part: number, b: number) => ((part & b) !== 0 ? 1 : 0);
      parts.passed += bit(after, PART_PASSES) - bit(before, PART_PASSES);
      parts.passedButExcludes += bit(after, PART_BEFORE_EXCLUDES) - bit(before, PART_BEFORE_EXCLUDES);
      parts.leftOut += bit(after, PART_LEFT_OUT) - bit(before, PART_LEFT_OUT);
      const inBefore = (before & PART_EXPORTED) !== 0;
      const inAfter = (after & PART_EXPORTED) !== 0;
      if (!inBefore && !inAfter) continue;
      if (parts.perKey === was.perKey) parts.perKey = was.perKey.slice();
      if (inBefore) parts.perKey[kb]--;
      if (inAfter) parts.perKey[ka]++;
      placed.set(i, { has: inAfter, key: ka });
    }
    if (placed.size) {
      const ids = placedIds(t, was, [...placed].map(([row, p]) => ({ row, ...p })), rules.keyed);
      parts.ids = ids.ids;
      parts.keys = ids.keys;
    }
    if (moved) {
      this.#parts = parts;
      this.#plan = planOf(rules, parts, this.locale);
    }
    return true;
  }
}

// A plan's ids and keys with some photographs' places changed (`has`: in
// the new ids, under `key`), made in one copy at their new size. Taking
// photographs out or putting them in with splice leaves the engine a list
// of half a million ids in its slow sparse form, after an insertion at
// twice the bytes.
function placedIds(t: PhotoTable, was: PlanParts, changes: { row: number; has: boolean; key: number }[], keyed: boolean) {
  const idCol = t.columns.id;
  // Each one's place among the last ids: its own when it was there (`had`),
  // else before the first that comes after it in the list.
  const at = changes.map((x) => {
    const place = placeIn(t, was.ids, x.row);
    return { ...x, at: place, had: was.ids[place] === idCol[x.row], position: t.listPosition(x.row) };
  });
  at.sort((x, y) => x.at - y.at || Number(x.had) - Number(y.had) || x.position - y.position);
  let size = was.ids.length;
  for (const x of at) size += Number(x.has) - Number(x.had);
  const ids = new Array<number>(size);
  const keys = keyed ? keyColumn(was.perKey.length, size) : NO_KEYS;
  let from = 0;
  let n = 0;
  const copyTo = (end: number) => {
    for (; from < end; from++, n++) {
      ids[n] = was.ids[from];
      if (keyed) keys[n] = was.keys[from];
    }
  };
  for (const x of at) {
    copyTo(x.at);
    if (x.had) from++;
    if (x.has) {
      ids[n] = idCol[x.row];
      if (keyed) keys[n] = x.key;
      n++;
    }
  }
  copyTo(was.ids.length);
  return { ids, keys };
}

const sameNumbers = (a: ArrayLike<number>, b: ArrayLike<number>) => {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let k = 0; k < a.length; k++) if (a[k] !== b[k]) return false;
  return true;
};

// Whether two plans of one table under one layout export the same files
// into the same folders: the same ids with the same keys (a table's texts
// and lists keep their numbers), and the same tallies.
const sameParts = (a: PlanParts, b: PlanParts) => a.passed === b.passed && a.passedButExcludes === b.passedButExcludes &&
  a.leftOut === b.leftOut && sameNumbers(a.ids, b.ids) && sameNumbers(a.keys, b.keys);

// Where row i stands, or would stand, among the ids (in the list's order).
function placeIn(t: PhotoTable, ids: readonly number[], i: number): number {
  const want = t.listPosition(i);
  let lo = 0;
  let hi = ids.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (t.listPosition(t.indexOf(ids[mid])) < want) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// What the candidates of the slice read of the table: grades, labels,
// folders, the edit and export flags, and the list's order.
export const CANDIDATE_READS = CH_GRADE | CH_LABELS | CH_FOLDER | CH_OTHER | CH_CAPTURED;

// ---- the album slice ----

// A tenth of the candidates, at least one.
export const defaultSliceCount = (candidates: number) => Math.max(1, Math.round(candidates / 10));

// The slice as it is exported: by capture time (none counts as 0), then id.
// Ids not in the library count as taken at 0.
export function captureOrder(ids: readonly number[], photos: Photos): number[] {
  const { table: t } = asRows(photos);
  const at = new Map<number, number>();
  for (const id of ids) {
    const i = t.indexOf(id);
    const v = i < 0 ? NaN : t.columns.captured[i];
    at.set(id, Number.isNaN(v) ? 0 : v);
  }
  return [...ids].sort((a, b) => at.get(a)! - at.get(b)! || a - b);
}

// ---- the request ----

// The plan's ids and subfolders go as the plan holds them: its list is
// never changed in place, its ids' text is the one the previews wrote, and
// the subfolders go as the pieces of their text (`subdirs` reads them back
// only when something asks).
export function wholeRequest(plan: Plan, destDir: string, options: unknown, naming: FileNaming, replace: boolean): ExportRequest {
  return {
    photoIds: plan.ids, destDir, sequencePrefix: false, subdirsPieces: plan.subdirsPieces,
    get subdirs() {
      return plan.subdirs;
    },
    options, naming: { ...naming }, overwrite: replace,
  };
}

export function sliceRequest(ordered: readonly number[], destDir: string, options: unknown, naming: FileNaming, replace: boolean): ExportRequest {
  return { photoIds: [...ordered], destDir, sequencePrefix: true, subdirs: {}, options, naming: { ...naming }, overwrite: replace };
}
