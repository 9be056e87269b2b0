// The photographer's actions on photos, shared by keys, menus, the
// inspector, the viewer and the editor: grading, labelling, bookmarking,
// copying a look, removing, deleting, exporting, opening. Most of them
// feed the undo history; each writes a failure's text to the error bar.

import { commandTable as cmd } from "../lib/commands";
import { closeGuard } from "../lib/close-guard.svelte";
import { inFlight } from "../lib/in-flight";
import { counted } from "../lib/numbers";
import * as history from "../lib/history";
import { restrict } from "../lib/selection";
import { Shared } from "../lib/shared-records";
import { isMobileShell, saveDialog } from "../lib/shell-ops";
import type { Change } from "../lib/photo-sync";
import type { EditRecord } from "../lib/types";
import { emptyEdit, emptyNaming, type Grade } from "../lib/vocab";
import { appStore, loadAll, loadGroups, photoSync, reloadPhotos } from "./app.svelte";
import { askFolder } from "./folder.svelte";
import { photoClick } from "./prefs.svelte";

export const editHistory = $state<history.HistoryState>(history.emptyHistory());

// Undo and redo write grades and labels as the actions do: the page's copy
// first, then the command.
const replayOps: history.ReplayOps = {
  write: async (count, write) => {
    // Each write is asked for once as it is laid (its id, then its change).
    let last = -1;
    let w: history.SmallWrite | null = null;
    const at = (k: number) => (k === last ? w! : ((last = k), (w = write(k))));
    const failure = await writeAll(count, (k) => at(k).photoId, (k) => replayedChange(at(k)), (k) => replayedCommand(write(k)));
    if (failure.at !== null) reloadAfter(failure.error);
  },
  setEdit: (id, params) => cmd.setEdit(id, params),
  deleteEdit: (id) => cmd.deleteEdit(id),
  restoreEdit: (id, edit) => cmd.restoreEdit(id, edit),
  bumpEdits: () => {
    appStore.editVersion++;
    appStore.editRefresh++;
  },
  reloadPhotos: () => reloadPhotos(),
  loadAll: () => loadAll(),
};

// ---- the page's copy first ----

// Lays the change on the photo's copy at once and sends the command after
// the photo's earlier writes; a failure takes the change off and is thrown.
// A photo not in the list is written all the same.
function writeChange<T>(id: number, change: Change, command: () => Promise<T>): Promise<T> {
  const paid = closeGuard.owe(1);
  const patch = photoSync.change(id, change);
  return (patch ? photoSync.send(patch, command).catch(reloadAfter) : command()).finally(() => paid());
}

// A refused change: the catalogue's own values are read again.
function reloadAfter(e: unknown): never {
  void reloadPhotos();
  throw e;
}

function writeGrade<T>(id: number, change: Omit<Extract<Change, { kind: "grade" }>, "kind">, command: () => Promise<T>): Promise<T> {
  return writeChange(id, { kind: "grade", ...change }, command);
}

// The changes a replayed write lays, one object for each value: the
// patches of a whole library's undo share a handful of them. Looked up
// field by field, made only when first asked for (a key text or a record
// made for each of half a million photographs was most of an undo's frame).
const gradeChanges = new Map<string | null, Map<Grade | null, Change[]>>();
function gradeChange(grade: Grade | null, byUser: boolean, reason: string | null): Change {
  let byGrade = gradeChanges.get(reason);
  if (!byGrade) gradeChanges.set(reason, (byGrade = new Map()));
  let pair = byGrade.get(grade);
  if (!pair) byGrade.set(grade, (pair = []));
  return (pair[+byUser] ??= { kind: "grade", grade, byUser, reason });
}
const labelChanges = new Map<number, Change[]>();
function labelChange(label: number, on: boolean): Change {
  let pair = labelChanges.get(label);
  if (!pair) labelChanges.set(label, (pair = []));
  return (pair[+on] ??= { kind: "label", label, on });
}

function replayedChange(w: history.SmallWrite): Change {
  switch (w.op) {
    case "setGrade":
      return gradeChange(w.grade, true, null);
    case "clearGrade":
      return clearedChange(w.photoId);
    case "setPhotoLabel":
      return labelChange(w.labelId, w.on);
  }
}

function replayedCommand(w: history.SmallWrite): Promise<unknown> {
  switch (w.op) {
    case "setGrade":
      return cmd.setGrade(w.photoId, w.grade);
    case "clearGrade":
      return cmd.clearGrade(w.photoId);
    case "setPhotoLabel":
      return cmd.setPhotoLabel(w.photoId, w.labelId, w.on);
  }
}

// Several photos: every copy changes at once; the commands follow in list
// order, a few side by side (a photograph's own writes still one after the
// other), and the first failure stops them, taking the changes not stored
// off again. The k-th of `count` writes goes to photograph idOf(k), lays
// changeOf(k) and is stored by send(k); each is asked for when it is used,
// so nothing is held for a photograph but its slot in the batch's columns
// and, while its command is out, that command. Answers which writes were stored, and the first
// failure's index in the list and error (index null: none failed).
async function writeAll(count: number, idOf: (k: number) => number, changeOf: (k: number) => Change,
                        send: (k: number) => Promise<unknown>, rows?: Int32Array): Promise<{ stored: Uint8Array; at: number | null; error: unknown }> {
  // Each write holds the window's close until it answers; those never sent
  // let it go once the batch stops.
  const paid = closeGuard.owe(count);
  const laid = photoSync.changeMany(count, idOf, changeOf, rows);
  const { done, started, at, error } = await inFlight(count, (k) =>
    photoSync.sendAt(laid, k, () => send(k)).finally(() => paid()),
  ).finally(() => paid(count));
  // The writes never sent take their changes off (a failed one's went with it).
  photoSync.dropFrom(laid, started);
  return { stored: done, at, error };
}

// What clearing the photo's hand-set grade shows: the app's own grade, as
// the list last gave it.
function clearedChange(id: number): Change {
  const t = photoSync.table;
  const i = t.indexOf(id);
  if (i < 0) return gradeChange(null, false, null);
  const app = t.appGrade(i);
  if (app) return gradeChange(app.grade, false, app.reason);
  const f = t.patchable(i);
  return gradeChange(f.grade, false, f.verdict_reason);
}

// Waited for before an undo or redo: the editor's pending save.
let beforeHistoryStep: () => Promise<void> = async () => {};
export function setBeforeHistoryStep(f: () => Promise<void>): void {
  beforeHistoryStep = f;
}

// Runs a job writing the edits of the photographs named, in turn with the
// editor's writer: after its pending save and earlier writes, before later ones.
type EditQueue = <T>(photoIds: readonly number[], job: () => Promise<T>) => Promise<T>;
let editQueue: EditQueue = (_ids, job) => job();
export function setEditQueue(q: EditQueue): void {
  editQueue = q;
}

// An undo or redo writes the edits it puts back in turn with the editor's
// writer, so neither a pending save nor a stroke lands over it.
export async function undo(): Promise<void> {
  await beforeHistoryStep();
  const failure = await editQueue(history.stepEdits(editHistory, "undo"), () => history.undo(editHistory, replayOps));
  if (failure) appStore.fail(failure);
}

export async function redo(): Promise<void> {
  await beforeHistoryStep();
  const failure = await editQueue(history.stepEdits(editHistory, "redo"), () => history.redo(editHistory, replayOps));
  if (failure) appStore.fail(failure);
}

export const clearHistory = () => history.clearHistory(editHistory);
export const recordEdit = (photoId: number, before: unknown, after: unknown, at?: number) =>
  history.recordEdit(editHistory, photoId, before, after, at);
export const recordPropagation = (keyPhotoId: number, members: Parameters<typeof history.recordPropagation>[2]) =>
  history.recordPropagation(editHistory, keyPhotoId, members);

// ---- grades ----

export async function gradeOne(id: number, grade: Grade): Promise<void> {
  const p = appStore.photo(id);
  if (!p || (p.graded_by_user && p.grade === grade)) return;
  try {
    await writeGrade(id, { grade, byUser: true, reason: null }, () => cmd.setGrade(id, grade));
    history.record(editHistory, { kind: "grade", photoId: id, before: p.grade, after: grade, beforeByUser: p.graded_by_user });
  } catch (e) {
    appStore.fail(e);
  }
}

// The rows that pass, moved to the front of the list in place: a typed
// array's filter gathers half a million into a plain list first.
function passing(rows: Int32Array, pass: (i: number) => boolean): Int32Array {
  let n = 0;
  for (let k = 0; k < rows.length; k++) if (pass(rows[k])) rows[n++] = rows[k];
  return rows.subarray(0, n);
}

// The ids of these rows' photographs, read from the table's columns.
function idsOf(rows: Int32Array): Float64Array {
  const t = photoSync.table;
  const ids = new Float64Array(rows.length);
  for (let k = 0; k < rows.length; k++) ids[k] = t.id(rows[k]);
  return ids;
}

// Several photos, as writeAll does: the batch's k-th photograph gets
// change(k) through command(id); what was stored is one undo step.
// The batch's photographs' rows in the table, when the caller has them,
// spare a search for each.
async function writeMany(batch: history.Batch, change: (k: number) => Change, command: (id: number) => Promise<unknown>, rows?: Int32Array): Promise<void> {
  const ids = batch.ids;
  const { stored, at, error } = await writeAll(ids.length, (k) => ids[k], change, (k) => command(ids[k]), rows);
  if (at !== null) {
    appStore.fail(error);
    void reloadPhotos();
  }
  history.recordBatch(editHistory, at === null ? batch : history.keptOf(batch, stored));
}

export async function gradeMany(ids: readonly number[], grade: Grade): Promise<void> {
  if (ids.length === 1) return gradeOne(ids[0], grade);
  const t = photoSync.table;
  const change: Change = { kind: "grade", grade, byUser: true, reason: null };
  const rows = passing(t.rowsInListOrder(ids), (i) => !(t.byUser(i) && t.grade(i) === grade));
  // What each had before, read before any change is laid on them.
  const before = new Uint8Array(rows.length);
  for (let k = 0; k < rows.length; k++) before[k] = history.gradeBefore(t.grade(rows[k]), t.byUser(rows[k]));
  await writeMany({ op: "grade", ids: idsOf(rows), before, after: grade }, () => change, (id) => cmd.setGrade(id, grade), rows);
}

export async function clearGrades(ids: readonly number[]): Promise<void> {
  const t = photoSync.table;
  const rows = passing(t.rowsInListOrder(ids), (i) => t.byUser(i) && t.grade(i) !== null);
  const before = new Uint8Array(rows.length);
  for (let k = 0; k < rows.length; k++) before[k] = history.gradeBefore(t.grade(rows[k]), false);
  const batch: history.Batch = { op: "ungrade", ids: idsOf(rows), before };
  await writeMany(batch, (k) => clearedChange(batch.ids[k]), (id) => cmd.clearGrade(id), rows);
}

// ---- labels ----

// The label goes on (or off) every photo's copy at once; a failure puts
// that photo's copy back, shows the error and stops.
export async function toggleLabel(ids: readonly number[], labelId: number): Promise<void> {
  const t = photoSync.table;
  const rows = t.rowsInListOrder(ids);
  if (!rows.length) return;
  const target = !rows.every((i) => t.labelsOf(i).includes(labelId));
  const change: Change = { kind: "label", label: labelId, on: target };
  const changingRows = passing(rows, (i) => t.labelsOf(i).includes(labelId) !== target);
  await writeMany({ op: "label", ids: idsOf(changingRows), labelId, before: !target }, () => change, (id) => cmd.setPhotoLabel(id, labelId, target), changingRows);
}

// The label at position n (from 1) of the settings' list, on the targets.
export function toggleLabelAt(n: number, ids: readonly number[]): void {
  const label = appStore.labels[n - 1];
  if (label && ids.length) void toggleLabel(ids, label.id);
}

// ---- looks ----

export async function copyLook(id: number, everything = false): Promise<void> {
  try {
    const edit = await cmd.getEdit(id);
    appStore.copiedEdit = edit ? structuredClone(edit.params) as ReturnType<typeof emptyEdit> : emptyEdit();
    appStore.copiedAll = everything;
  } catch (e) {
    appStore.fail(e);
  }
}

export async function pasteLook(ids: readonly number[]): Promise<void> {
  const look = appStore.copiedEdit;
  if (!look || !ids.length) return;
  const all = appStore.copiedAll;
  // A few photographs at once, each one's three commands in turn; the
  // first failure stops the rest, and what was stored is one undo step,
  // kept as columns (history.Pasted) from the start: a record per
  // photograph of a whole library was held for as long as the step was.
  const n = ids.length;
  const before = new Uint32Array(n);
  const after = new Uint32Array(n);
  const edits = new Shared<EditRecord | null>();
  const looks = new Shared<unknown>();
  // The photographs without an edit of their own all end with the same
  // one: each edit that comes again is kept once, so the step of a look
  // pasted on a whole library does not hold an edit of some forty fields
  // for every photograph. A bound on the texts kept for the comparison.
  const seen = new Map<string, unknown>();
  const once = <T>(result: T): T => {
    const text = JSON.stringify(result);
    const kept = seen.get(text);
    if (kept !== undefined) return kept as T;
    if (seen.size < 64) seen.set(text, result);
    return result;
  };
  let stored: Uint8Array = new Uint8Array(0);
  await editQueue(ids, async () => {
    const { done, at, error } = await inFlight(n, async (k) => {
      const id = ids[k];
      const edit: EditRecord | null = await cmd.getEdit(id);
      const result = once(await cmd.lookOnto(look, edit ? edit.params : null, all));
      await cmd.setEdit(id, result);
      before[k] = edits.add(edit);
      after[k] = looks.add(result);
    });
    stored = done;
    if (at !== null) appStore.fail(error);
  });
  const kept = stored.reduce((sum, v) => sum + v, 0);
  const step: history.Pasted = { ids: new Float64Array(kept), before: new Uint32Array(kept), after: new Uint32Array(kept), edits: edits.list, looks: looks.list };
  for (let k = 0, m = 0; k < n; k++) {
    if (!stored[k]) continue;
    [step.ids[m], step.before[m], step.after[m]] = [ids[k], before[k], after[k]];
    m++;
  }
  history.recordPasted(editHistory, n > 1 ? `paste look on ${kept} photos` : "paste look", step);
  appStore.editVersion++;
  appStore.editRefresh++;
  await reloadPhotos();
}

// ---- bookmark ----

export async function toggleBookmark(id: number): Promise<void> {
  const next = appStore.bookmark === id ? null : id;
  try {
    await cmd.setBookmark(next);
    appStore.bookmark = next;
  } catch (e) {
    appStore.fail(e);
  }
}

export function goToBookmark(): void {
  if (appStore.bookmark !== null) locateInLibrary(appStore.bookmark);
}

// Shows the photo in the library grid, from whichever screen.
export function locateInLibrary(id: number): void {
  appStore.view = "library";
  appStore.cullMode = false;
  appStore.viewerPhoto = null;
  appStore.revealPhoto = id;
}

// ---- opening ----

export function openInViewer(id: number): void {
  appStore.selectedPhoto = id;
  appStore.viewerPhoto = id;
}

export function openInEditor(id: number): void {
  appStore.selectedPhoto = id;
  appStore.viewerPhoto = null;
  const scene = appStore.scenes.find((s) => s.members.includes(id));
  if (scene) appStore.selectedScene = scene.id;
  appStore.openInEditor = id;
  appStore.view = "groups";
}

export function doubleClickPhoto(id: number): void {
  if (photoClick.doubleClick === "preview") openInViewer(id);
  else if (photoClick.doubleClick === "edit") openInEditor(id);
}

// ---- removal ----

export function forgetRemoved(ids: readonly number[]): void {
  const gone = new Set(ids);
  if (appStore.bookmark !== null && gone.has(appStore.bookmark)) appStore.bookmark = null;
  if (appStore.viewerPhoto !== null && gone.has(appStore.viewerPhoto)) appStore.viewerPhoto = null;
  const t = photoSync.table;
  const s = restrict({ anchor: appStore.selectedPhoto, ids: appStore.selection, cursor: null }, (id) => !gone.has(id) && t.has(id));
  appStore.selectedPhoto = s.anchor;
  appStore.selection = s.ids;
}

export async function removeFromLibrary(ids: readonly number[]): Promise<void> {
  try {
    await cmd.removePhotos(ids);
  } catch (e) {
    appStore.fail(e);
    return;
  }
  forgetRemoved(ids);
  await reloadPhotos();
  await loadGroups();
}

export async function deleteFromDisk(ids: readonly number[]): Promise<void> {
  try {
    await cmd.deletePhotosFromDisk(ids);
    forgetRemoved(ids);
  } catch (e) {
    appStore.fail(e);
  }
  await reloadPhotos();
  await loadGroups();
}

export function askRemoval(kind: "remove" | "delete", ids: readonly number[]): void {
  if (!ids.length || appStore.removal) return;
  appStore.removal = { kind, ids };
}

// ---- export ----

const filterNames: Record<string, string> = { jpg: "JPEG", jpeg: "JPEG", png: "PNG", tif: "TIFF", tiff: "TIFF" };

export async function quickExport(ids: readonly number[], folder: string | null = null): Promise<void> {
  if (!ids.length) return;
  try {
    // One photograph asks for a file name, unless Settings has an export
    // folder: then it goes straight there, as several do.
    if (ids.length === 1 && !folder) {
      let name = "photo.jpg";
      try {
        name = (await cmd.previewNames([ids[0]], emptyNaming(), null)).preview[0] || name;
      } catch {
        // keeps "photo.jpg"
      }
      let start = folder;
      if (start === null) start = await cmd.exportStartDir().catch(() => null);
      let file: string | null;
      if (isMobileShell()) {
        const dir = await askFolder("Export this photograph to…", start, "write");
        file = dir === null ? null : `${dir}/${name}`;
      } else {
        const dot = name.lastIndexOf(".");
        const ext = dot > 0 ? name.slice(dot + 1) : "";
        file = await saveDialog({
          title: "Export this photograph as…",
          defaultPath: start ? `${start}/${name}` : name,
          filters: ext ? [{ name: filterNames[ext.toLowerCase()] ?? ext.toUpperCase(), extensions: [ext] }] : undefined,
        });
      }
      if (file === null) return;
      await cmd.exportPhotos({ photoIds: [...ids], destDir: "", destFile: file });
      return;
    }
    let dir = folder;
    if (dir === null) {
      const start = await cmd.exportStartDir().catch(() => null);
      dir = await askFolder(`Export ${counted(ids.length, "photograph")} to…`, start, "write");
    }
    if (dir === null) return;
    await cmd.exportPhotos({ photoIds: [...ids], destDir: dir });
  } catch (e) {
    appStore.fail(e);
  }
}
