// The page's shared state: what is shown and selected, the back end's last
// answers (photos, groups, libraries, models, labels), the jobs, and the
// one error text of the error bar. Fields that other screens compare are
// replaced, never patched in place.

import { commandTable as cmd, errorText, setEditChangedHook } from "../lib/commands";
import { setActiveLibrary } from "../lib/photo-url";
import type { Group, JobEvent, LibraryInfo, Libraries, MissingFiles, ModelsStatus, PhotoLabel, PhotoRow } from "../lib/types";
import type { EditParams } from "../lib/vocab";

export type View = "library" | "groups" | "export";

export interface PaintTool {
  target: number | null;
  tool: string;
  lasso: unknown;
  gradient: unknown;
  radius: number;
  feather: number;
  lassoFeather: number;
  invert: boolean;
}

export interface RetouchTool {
  on: boolean;
  tool: string;
  radius: number;
  feather: number;
  opacity: number;
  source: unknown;
  hover: unknown;
  picked: unknown;
}

export interface RemovalRequest {
  kind: "remove" | "delete";
  ids: number[];
}

const emptyMissing = (): MissingFiles => ({ photos: [], folders: [] });

class AppStore {
  view = $state<View>("library");
  photos = $state.raw<PhotoRow[]>([]);
  scenes = $state.raw<Group[]>([]);
  bursts = $state.raw<Group[]>([]);
  brackets = $state.raw<Group[]>([]);
  jobs = $state.raw<ReadonlyMap<number, JobEvent>>(new Map());
  editWhenItArrives = $state(false);
  removal = $state.raw<RemovalRequest | null>(null);
  dismissedJobs = $state.raw<number[]>([]);
  selectedPhoto = $state<number | null>(null);
  selection = $state.raw<number[]>([]);
  bookmark = $state<number | null>(null);
  cullMode = $state(false);
  viewerPhoto = $state<number | null>(null);
  viewerList = $state.raw<number[]>([]);
  revealPhoto = $state<number | null>(null);
  openInEditor = $state<number | null>(null);
  selectedScene = $state<number | null>(null);
  editingPhoto = $state<number | null>(null);
  editVersion = $state(0);
  labelVersion = $state(0);
  editRefresh = $state(0);
  cropEditing = $state(false);
  maskOverlay = $state<unknown>(null);
  editingLayer = $state<unknown>(null);
  maskOverlayPainted = $state<unknown>(null);
  maskOverlayLayer = $state<unknown>(null);
  maskOverlayDepth = $state<unknown>(null);
  maskOverlayLayerDepth = $state<unknown>(null);
  maskOverlayGarment = $state<unknown>(null);
  paint = $state<PaintTool>({ target: null, tool: "brush", lasso: null, gradient: null, radius: 0.05, feather: 0.5, lassoFeather: 0.004, invert: false });
  retouch = $state<RetouchTool>({ on: false, tool: "remove", radius: 0.02, feather: 0.5, opacity: 1, source: null, hover: null, picked: null });
  showClipping = $state(false);
  copiedEdit = $state.raw<EditParams | null>(null);
  copiedAll = $state(false);
  missing = $state.raw<MissingFiles>(emptyMissing());
  slice = $state.raw<number[]>([]);
  models = $state.raw<ModelsStatus | null>(null);
  libraries = $state.raw<Libraries | null>(null);
  modelsGateDismissed = $state(false);
  settingsOpen = $state(false);
  settingsPane = $state<string | null>(null);
  styleOpen = $state(false);
  hasLearnedStyle = $state(false);
  labels = $state.raw<PhotoLabel[]>([]);
  error = $state<string | null>(null);

  // Lookups, rebuilt only when their source is replaced.
  #byId = $derived(new Map(this.photos.map((p) => [p.id, p])));
  #missingSet = $derived(new Set(this.missing.photos));
  #bracketOf = $derived(new Map(this.brackets.flatMap((b) => b.members.map((id) => [id, b.members] as const))));

  photo(id: number | null | undefined): PhotoRow | undefined {
    return id == null ? undefined : this.#byId.get(id);
  }

  // The members of the exposure bracket the photo was taken in, if any.
  bracketOf(id: number): readonly number[] | undefined {
    return this.#bracketOf.get(id);
  }

  isMissing(id: number): boolean {
    return this.#missingSet.has(id);
  }

  // Failures that said the back end is still starting: the first load's
  // loaders run side by side and the last one to fail writes the error
  // text, so the start-up sequence counts these instead of reading it.
  notManagedFailures = 0;

  // While the back end is still starting, that is what the bar says: the
  // other loaders' failures in the same load are its consequences, and the
  // start-up sequence clears the text before each retry.
  fail(e: unknown): void {
    const text = errorText(e);
    const starting = /not managed/i.test(text);
    if (starting) this.notManagedFailures++;
    if (!starting && this.error !== null && /not managed/i.test(this.error)) return;
    this.error = text;
  }

  // Replaces one photo of the list (the list is a new array).
  replacePhoto(id: number, change: (p: PhotoRow) => PhotoRow): void {
    const i = this.photos.findIndex((p) => p.id === id);
    if (i < 0) return;
    const next = this.photos.slice();
    next[i] = change(next[i]);
    this.photos = next;
  }
}

export const appStore = new AppStore();

// ---- loaders ----

export async function loadLibraries(): Promise<void> {
  try {
    const libs = await cmd.listLibraries();
    appStore.libraries = libs;
    setActiveLibrary(libs.active.id);
  } catch (e) {
    appStore.fail(e);
  }
}

export async function loadPhotos(): Promise<void> {
  try {
    appStore.photos = await cmd.listPhotos();
  } catch (e) {
    appStore.fail(e);
  }
}

let photoReload: Promise<void> | null = null;

// A reload of the photo list that is dropped while one is still running.
export function reloadPhotos(): Promise<void> {
  photoReload ??= loadPhotos().finally(() => (photoReload = null));
  return photoReload;
}

export async function loadGroups(): Promise<void> {
  try {
    const [scenes, bursts, brackets] = await Promise.all([cmd.getGroups("scene"), cmd.getGroups("burst"), cmd.getGroups("bracket")]);
    appStore.scenes = scenes;
    appStore.bursts = bursts;
    appStore.brackets = brackets;
    if (appStore.selectedScene === null && scenes.length) appStore.selectedScene = scenes[0].id;
  } catch (e) {
    appStore.fail(e);
  }
}

export async function loadModels(): Promise<void> {
  try {
    appStore.models = await cmd.modelsStatus();
  } catch (e) {
    appStore.fail(e);
  }
}

export async function loadLearnedStyle(): Promise<void> {
  try {
    appStore.hasLearnedStyle = await cmd.learnedStyleAvailable();
  } catch (e) {
    appStore.fail(e);
  }
}

export async function loadLabels(): Promise<void> {
  try {
    appStore.labels = (await cmd.getAppSettings()).labels ?? [];
  } catch (e) {
    appStore.fail(e);
  }
}

// Never shown: without an answer there is simply no bookmark.
export async function loadBookmark(): Promise<void> {
  try {
    appStore.bookmark = await cmd.getBookmark();
  } catch {
    appStore.bookmark = null;
  }
}

// Never shown: without an answer nothing counts as missing.
export async function loadMissing(): Promise<void> {
  try {
    appStore.missing = await cmd.missingFiles();
  } catch {
    appStore.missing = emptyMissing();
  }
}

export async function loadAll(options: { missingLater?: boolean } = {}): Promise<void> {
  await loadLibraries();
  await Promise.all([loadPhotos(), loadLabels(), loadGroups(), loadModels(), loadLearnedStyle(), loadBookmark()]);
  if (options.missingLater) void loadMissing();
  else await loadMissing();
}

// Runs a library command, then starts afresh in whatever library is now
// active: the selection, the editor's photo and scene, the slice and the
// job map are cleared and everything is loaded again.
export async function libraryChange(run: () => Promise<unknown>): Promise<boolean> {
  let reply: unknown;
  try {
    reply = await run();
  } catch (e) {
    appStore.fail(e);
    return false;
  }
  const id = (reply as Partial<LibraryInfo> | null)?.id;
  if (typeof id === "string") setActiveLibrary(id);
  appStore.selectedPhoto = null;
  appStore.selection = [];
  appStore.selectedScene = null;
  appStore.editingPhoto = null;
  appStore.slice = [];
  appStore.jobs = new Map();
  await loadAll();
  return true;
}

setEditChangedHook((photoId, hasEdit) => {
  appStore.replacePhoto(photoId, (p) => ({ ...p, has_edit: hasEdit, edit_source: hasEdit ? "user" : null }));
});

// ---- action targets ----

// The photos keys and menus act on: none while the settings or the style
// panel is open; the viewer's photo; the edited photo in the editor; in the
// library outside the cull review the selection, else its anchor.
export function actionTargets(): number[] {
  const s = appStore;
  if (s.settingsOpen || s.styleOpen) return [];
  if (s.viewerPhoto !== null) return [s.viewerPhoto];
  if (s.view === "groups") return s.editingPhoto !== null ? [s.editingPhoto] : [];
  if (s.view === "library" && !s.cullMode) {
    if (s.selection.length) return [...s.selection];
    return s.selectedPhoto !== null ? [s.selectedPhoto] : [];
  }
  return [];
}

export function singleTarget(): number | null {
  const s = appStore;
  if (s.settingsOpen || s.styleOpen) return null;
  if (s.viewerPhoto !== null) return s.viewerPhoto;
  if (s.view === "groups") return s.editingPhoto;
  if (s.view === "library" && !s.cullMode) return s.selectedPhoto;
  return null;
}
