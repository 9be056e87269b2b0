// The photographer's actions on photos, shared by keys, menus, the
// inspector, the viewer and the editor: grading, labelling, bookmarking,
// copying a look, removing, deleting, exporting, opening. Most of them
// feed the undo history; each writes a failure's text to the error bar.

import { commandTable as cmd } from "../lib/commands";
import { counted } from "../lib/numbers";
import * as history from "../lib/history";
import { restrict } from "../lib/selection";
import { isMobileShell, saveDialog } from "../lib/shell-ops";
import type { EditRecord } from "../lib/types";
import { emptyEdit, emptyNaming, type Grade } from "../lib/vocab";
import { appStore, loadAll, loadGroups, reloadPhotos } from "./app.svelte";
import { askFolder } from "./folder.svelte";
import { photoClick } from "./prefs.svelte";

export const editHistory = $state<history.HistoryState>(history.emptyHistory());

const replayOps: history.ReplayOps = {
  setGrade: (id, g) => cmd.setGrade(id, g),
  clearGrade: (id) => cmd.clearGrade(id),
  setPhotoLabel: (id, label, on) => cmd.setPhotoLabel(id, label, on),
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
    await cmd.setGrade(id, grade);
    history.record(editHistory, { kind: "grade", photoId: id, before: p.grade, after: grade, beforeByUser: p.graded_by_user });
  } catch (e) {
    appStore.fail(e);
  }
  await reloadPhotos();
}

export async function gradeMany(ids: readonly number[], grade: Grade): Promise<void> {
  if (ids.length === 1) return gradeOne(ids[0], grade);
  const done: history.SmallEntry[] = [];
  try {
    for (const p of inListOrder(ids)) {
      if (p.graded_by_user && p.grade === grade) continue;
      await cmd.setGrade(p.id, grade);
      done.push({ kind: "grade", photoId: p.id, before: p.grade, after: grade, beforeByUser: p.graded_by_user });
    }
  } catch (e) {
    appStore.fail(e);
  }
  history.recordBatch(editHistory, done);
  await reloadPhotos();
}

export async function clearGrades(ids: readonly number[]): Promise<void> {
  const done: history.SmallEntry[] = [];
  try {
    for (const p of inListOrder(ids)) {
      if (!p.graded_by_user || p.grade === null) continue;
      await cmd.clearGrade(p.id);
      done.push({ kind: "ungrade", photoId: p.id, before: p.grade });
    }
  } catch (e) {
    appStore.fail(e);
  }
  history.recordBatch(editHistory, done);
  if (done.length || ids.length) await reloadPhotos();
}

// The photos of `ids` that are in the list, in list order.
function inListOrder(ids: readonly number[]) {
  const wanted = new Set(ids);
  return appStore.photos.filter((p) => wanted.has(p.id));
}

// ---- labels ----

function setLabelCopy(id: number, labelId: number, on: boolean): void {
  appStore.replacePhoto(id, (p) => ({
    ...p,
    labels: on ? (p.labels.includes(labelId) ? p.labels : [...p.labels, labelId]) : p.labels.filter((l) => l !== labelId),
  }));
}

export async function toggleLabel(ids: readonly number[], labelId: number): Promise<void> {
  const photos = inListOrder(ids);
  if (!photos.length) return;
  const target = !photos.every((p) => p.labels.includes(labelId));
  const done: history.SmallEntry[] = [];
  for (const p of photos) {
    const before = p.labels.includes(labelId);
    if (before === target) continue;
    setLabelCopy(p.id, labelId, target);
    try {
      await cmd.setPhotoLabel(p.id, labelId, target);
      done.push({ kind: "label", photoId: p.id, labelId, before });
    } catch (e) {
      setLabelCopy(p.id, labelId, before);
      appStore.fail(e);
      void reloadPhotos();
      break;
    }
  }
  history.recordBatch(editHistory, done);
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
  const members: history.BulkMember[] = [];
  await editQueue(ids, async () => {
    try {
      for (const id of ids) {
        const edit: EditRecord | null = await cmd.getEdit(id);
        const own = edit ? edit.params : null;
        const result = await cmd.lookOnto(look, own, all);
        await cmd.setEdit(id, result);
        members.push({ photoId: id, before: own, after: result, beforeEdit: edit });
      }
    } catch (e) {
      appStore.fail(e);
    }
  });
  history.recordBulk(editHistory, ids.length > 1 ? `paste look on ${members.length} photos` : "paste look", members);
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
  const present = appStore.photos.map((p) => p.id).filter((id) => !gone.has(id));
  const s = restrict({ anchor: appStore.selectedPhoto, ids: appStore.selection, cursor: null }, present);
  appStore.selectedPhoto = s.anchor;
  appStore.selection = s.ids;
}

export async function removeFromLibrary(ids: readonly number[]): Promise<void> {
  try {
    await cmd.removePhotos([...ids]);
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
    await cmd.deletePhotosFromDisk([...ids]);
    forgetRemoved(ids);
  } catch (e) {
    appStore.fail(e);
  }
  await reloadPhotos();
  await loadGroups();
}

export function askRemoval(kind: "remove" | "delete", ids: readonly number[]): void {
  if (!ids.length || appStore.removal) return;
  appStore.removal = { kind, ids: [...ids] };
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
