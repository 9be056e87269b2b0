// The undo history of the photographer's actions. It lives only in the
// page: undo and redo replay an entry through the ordinary commands, never
// through a special call. The functions take the history object and
// replace its fields (never patch them), so a reactive object passed in
// notifies its readers.

import { inFlight } from "./in-flight";
import { gradeCode, gradeCodes } from "./photo-table";
import { Shared } from "./shared-records";
import type { EditRecord } from "./types";
import type { Grade } from "./vocab";

type Params = unknown;

export type Entry =
  | { kind: "edit"; photoId: number; before: Params | null; after: Params; at: number }
  | { kind: "grade"; photoId: number; before: Grade | null; after: Grade; beforeByUser: boolean }
  | { kind: "ungrade"; photoId: number; before: Grade }
  | { kind: "label"; photoId: number; labelId: number; before: boolean }
  | ({ kind: "batch" } & Batch)
  | { kind: "propagate"; keyPhotoId: number; members: { photoId: number; before: EditRecord | null; after: EditRecord | null }[] }
  | ({ kind: "bulk"; label: string } & Pasted);

export type SmallEntry = Extract<Entry, { kind: "grade" | "ungrade" | "label" }>;

// One change given to many photographs in one step, kept as columns: the
// ids once, in the order the change was stored, and what each photograph
// had before as a byte (its grade's code, with BEFORE_BY_USER when the
// photographer had set it). A step over a whole library of half a million
// holds a few megabytes, where a record per photograph held tens and the
// collector had to walk them all for as long as the step stayed undoable.
export type Batch =
  | { op: "grade"; ids: Float64Array; before: Uint8Array; after: Grade }
  | { op: "ungrade"; ids: Float64Array; before: Uint8Array }
  | { op: "label"; ids: Float64Array; labelId: number; before: boolean };

export const BEFORE_BY_USER = 8;
export const gradeBefore = (grade: Grade | null, byUser: boolean): number => gradeCode(grade) | (byUser ? BEFORE_BY_USER : 0);

// The batch's k-th photograph as a step of its own.
export function entryAt(b: Batch, k: number): SmallEntry {
  const photoId = b.ids[k];
  switch (b.op) {
    case "grade":
      return { kind: "grade", photoId, before: gradeCodes[b.before[k] & 7], after: b.after, beforeByUser: (b.before[k] & BEFORE_BY_USER) !== 0 };
    case "ungrade":
      return { kind: "ungrade", photoId, before: gradeCodes[b.before[k] & 7]! };
    case "label":
      return { kind: "label", photoId, labelId: b.labelId, before: b.before };
  }
}

// The batch with only the photographs marked in `kept` (1 each), in order.
export function keptOf(b: Batch, kept: Uint8Array): Batch {
  const n = kept.reduce((sum, v) => sum + v, 0);
  const pick = <T extends Float64Array | Uint8Array>(from: T, to: T): T => {
    for (let k = 0, m = 0; k < from.length; k++) if (kept[k]) to[m++] = from[k];
    return to;
  };
  const ids = pick(b.ids, new Float64Array(n));
  return b.op === "label" ? { ...b, ids } : { ...b, ids, before: pick(b.before, new Uint8Array(n)) };
}
export interface BulkMember {
  photoId: number;
  before: Params | null;
  after: Params;
  beforeEdit: EditRecord | null;
}

// A look pasted on many photographs in one step, as columns: the ids in
// list order, and for each the index of the whole edit record it had before
// (null for none) in `edits` and of the edit it was given in `looks`. The
// photographs without an edit of their own share the null and, mostly, one
// look, so a step over a whole library holds a few numbers per photograph
// and one record for each that had an edit, not a member record each.
export interface Pasted {
  ids: Float64Array;
  before: Uint32Array;
  after: Uint32Array;
  edits: readonly (EditRecord | null)[];
  looks: readonly Params[];
}

// The step of these members, in their order.
export function pastedOf(members: readonly BulkMember[]): Pasted {
  const n = members.length;
  const p = { ids: new Float64Array(n), before: new Uint32Array(n), after: new Uint32Array(n) };
  const edits = new Shared<EditRecord | null>();
  const looks = new Shared<Params>();
  members.forEach((m, k) => {
    p.ids[k] = m.photoId;
    p.before[k] = edits.add(m.beforeEdit);
    p.after[k] = looks.add(m.after);
  });
  return { ...p, edits: edits.list, looks: looks.list };
}

export interface HistoryState {
  undo: Entry[];
  redo: Entry[];
  busy: boolean;
}

export const emptyHistory = (): HistoryState => ({ undo: [], redo: [], busy: false });

// Quick changes to one photo's edit within this time are one entry.
export const editMergeMs = 1500;

export const canUndo = (h: HistoryState) => h.undo.length > 0 && !h.busy;
export const canRedo = (h: HistoryState) => h.redo.length > 0 && !h.busy;

function append(h: HistoryState, e: Entry): void {
  h.undo = [...h.undo, e];
  h.redo = [];
}

export function recordEdit(h: HistoryState, photoId: number, before: Params | null, after: Params, now = Date.now()): void {
  const last = h.undo[h.undo.length - 1];
  if (last?.kind === "edit" && last.photoId === photoId && now - last.at < editMergeMs) {
    h.undo = [...h.undo.slice(0, -1), { ...last, after, at: now }];
    h.redo = [];
    return;
  }
  append(h, { kind: "edit", photoId, before, after, at: now });
}

export function record(h: HistoryState, e: SmallEntry): void {
  append(h, e);
}

export function recordBatch(h: HistoryState, b: Batch): void {
  if (b.ids.length === 0) return;
  append(h, b.ids.length === 1 ? entryAt(b, 0) : { kind: "batch", ...b });
}

export function recordPropagation(h: HistoryState, keyPhotoId: number, members: Extract<Entry, { kind: "propagate" }>["members"]): void {
  if (members.length) append(h, { kind: "propagate", keyPhotoId, members });
}

export function recordBulk(h: HistoryState, label: string, members: readonly BulkMember[]): void {
  recordPasted(h, label, pastedOf(members));
}

export function recordPasted(h: HistoryState, label: string, p: Pasted): void {
  if (p.ids.length) append(h, { kind: "bulk", label, ...p });
}

export function clearHistory(h: HistoryState): void {
  h.undo = [];
  h.redo = [];
}

// What replaying needs of the rest of the page.
export interface ReplayOps {
  // Grades and labels written back, all of a step at once: the k-th of
  // `count` writes, made when asked for (a batch may hold every photograph
  // of the library, and none is kept).
  write(count: number, write: (k: number) => SmallWrite): Promise<unknown>;
  setEdit(photoId: number, params: Params): Promise<unknown>;
  deleteEdit(photoId: number): Promise<unknown>;
  restoreEdit(photoId: number, edit: EditRecord | null): Promise<unknown>;
  bumpEdits(): void; // "editVersion" and "editRefresh"
  reloadPhotos(): Promise<unknown>;
  loadAll(): Promise<unknown>;
}

type Direction = "undo" | "redo";

async function applyParams(ops: ReplayOps, photoId: number, params: Params | null): Promise<void> {
  if (params === null) await ops.deleteEdit(photoId);
  else await ops.setEdit(photoId, params);
  ops.bumpEdits();
}

// A grade or label command a step writes.
export type SmallWrite =
  | { op: "setGrade"; photoId: number; grade: Grade }
  | { op: "clearGrade"; photoId: number }
  | { op: "setPhotoLabel"; photoId: number; labelId: number; on: boolean };

function smallWrite(e: SmallEntry, d: Direction): SmallWrite {
  switch (e.kind) {
    case "grade":
      return gradeWrite(e.photoId, e.before, e.beforeByUser, e.after, d);
    case "ungrade":
      return ungradeWrite(e.photoId, e.before, d);
    case "label":
      return labelWrite(e.photoId, e.labelId, e.before, d);
  }
}

// What smallWrite(entryAt(b, k), d) answers, without the step made first.
function batchWrite(b: Batch, k: number, d: Direction): SmallWrite {
  const photoId = b.ids[k];
  switch (b.op) {
    case "grade":
      return gradeWrite(photoId, gradeCodes[b.before[k] & 7], (b.before[k] & BEFORE_BY_USER) !== 0, b.after, d);
    case "ungrade":
      return ungradeWrite(photoId, gradeCodes[b.before[k] & 7]!, d);
    case "label":
      return labelWrite(photoId, b.labelId, b.before, d);
  }
}

function gradeWrite(photoId: number, before: Grade | null, beforeByUser: boolean, after: Grade, d: Direction): SmallWrite {
  const value = d === "undo" ? before : after;
  // Undoing a grade given over the application's own returns the photo
  // to the application's grade, which only clearing brings back.
  if (value === null || (d === "undo" && !beforeByUser)) return { op: "clearGrade", photoId };
  return { op: "setGrade", photoId, grade: value };
}

const ungradeWrite = (photoId: number, before: Grade, d: Direction): SmallWrite =>
  d === "undo" ? { op: "setGrade", photoId, grade: before } : { op: "clearGrade", photoId };

const labelWrite = (photoId: number, labelId: number, before: boolean, d: Direction): SmallWrite =>
  ({ op: "setPhotoLabel", photoId, labelId, on: d === "undo" ? before : !before });

async function each<T>(list: readonly T[], job: (x: T) => Promise<unknown>): Promise<void> {
  const { at, error } = await inFlight(list.length, (k) => job(list[k]));
  if (at !== null) throw error;
}

export async function replay(e: Entry, d: Direction, ops: ReplayOps): Promise<void> {
  switch (e.kind) {
    case "edit":
      await applyParams(ops, e.photoId, d === "undo" ? e.before : e.after);
      await ops.reloadPhotos();
      return;
    case "grade":
    case "ungrade":
    case "label":
      await ops.write(1, () => smallWrite(e, d));
      await ops.reloadPhotos();
      return;
    case "batch": {
      // The step's fields read once into a plain record: a history kept in
      // the page's reactive state hands its entries out behind proxies, and
      // the reads of a whole library's step through one took seven times
      // as long as from a plain record (in V8: 122 ms against 18).
      const b = { ...e } as Batch;
      // An undo goes from the last stored back to the first.
      const n = b.ids.length;
      await ops.write(n, (k) => batchWrite(b, d === "undo" ? n - 1 - k : k, d));
      await ops.reloadPhotos();
      return;
    }
    // The members' edits go a few at a time, each photograph once; the
    // first failure stops the rest and is thrown on.
    case "propagate":
      await each(e.members, (m) => ops.restoreEdit(m.photoId, d === "undo" ? m.before : m.after));
      ops.bumpEdits();
      await ops.loadAll();
      return;
    case "bulk": {
      // Read once into a plain record, as a batch's step is.
      const p = { ...e } as Pasted;
      const { at, error } = await inFlight(p.ids.length, async (k) => {
        if (d === "undo") {
          await ops.restoreEdit(p.ids[k], p.edits[p.before[k]]);
          ops.bumpEdits();
        } else await applyParams(ops, p.ids[k], p.looks[p.after[k]]);
      });
      if (at !== null) throw error;
      await ops.loadAll();
      return;
    }
  }
}

// The photographs whose edits the next undo (or redo) writes.
export function stepEdits(h: HistoryState, d: Direction): number[] {
  const from = d === "undo" ? h.undo : h.redo;
  const e = from[from.length - 1];
  if (!e) return [];
  if (e.kind === "edit") return [e.photoId];
  if (e.kind === "propagate") return e.members.map((m) => m.photoId);
  if (e.kind === "bulk") return Array.from(e.ids);
  return [];
}

// Undoes the newest entry. On failure both lists stay as they were and the
// error's text is returned for the error bar; null on success or when
// there was nothing to undo.
export async function undo(h: HistoryState, ops: ReplayOps): Promise<unknown> {
  return step(h, ops, "undo");
}

export async function redo(h: HistoryState, ops: ReplayOps): Promise<unknown> {
  return step(h, ops, "redo");
}

async function step(h: HistoryState, ops: ReplayOps, d: Direction): Promise<unknown> {
  if (d === "undo" ? !canUndo(h) : !canRedo(h)) return null;
  const from = d === "undo" ? h.undo : h.redo;
  const entry = from[from.length - 1];
  h.busy = true;
  try {
    await replay(entry, d, ops);
    if (d === "undo") {
      h.undo = h.undo.slice(0, -1);
      h.redo = [...h.redo, entry];
    } else {
      h.redo = h.redo.slice(0, -1);
      h.undo = [...h.undo, entry];
    }
    return null;
  } catch (e) {
    return e ?? "failed";
  } finally {
    h.busy = false;
  }
}
