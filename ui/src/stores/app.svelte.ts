// The page's shared state: what is shown and selected, the back end's last
// answers (photos, groups, libraries, models, labels), the jobs, and the
// one error text of the error bar. Fields that other screens compare are
// replaced, never patched in place.
//
// The photo list. The page holds the catalogue's photo list as a table of
// columns (lib/photo-table.ts) that `photoSync` (lib/photo-sync.ts) keeps
// in step: each reload asks `list_photos` only for what changed since the
// version the page holds ("since"), in windows of at most 20,000 changes
// ("limit"), so a reload costs what changed, not the size of the library;
// the first reload, and any whose version the back end no longer honours
// (another library, a moved score basis), builds the table anew: into
// columns made once for the whole list (its first window tells how many
// photographs there are), each window's reply let go as soon as its rows
// are in, the list's order and counts worked out once at the end. A
// photograph whose only changes since the page last held the whole list
// were of its verdict comes as its verdict alone, written over the row in
// place (a grade given to the whole library, and its undo, read no whole
// row again). This is the one way the page reads photographs.
// - Reloads never overlap: one asked for while another runs follows it
//   once, for all who asked meanwhile.
// - A grade, a cleared grade, a label or an edit the page makes shows at
//   once: the page's copy changes first (a patch) and the command follows;
//   a failure takes the patch off again and the error is shown. A patch is
//   laid over every reply until a reload that started after its command
//   answered has ended, so no reply puts an older value over it.
// - Writes of one photograph go to the back end one after the other, in
//   the order they were made; after a burst of them one reload follows,
//   once none has been in flight for a moment.
// Readers take `appStore.table` (its version is reactive: reading it
// subscribes to every change) and `appStore.photo(id)` for one record.

import { commandTable as cmd, errorText, setEditChangedHook } from "../lib/commands";
import { askAllAgain } from "../lib/loader";
import { PhotoSync } from "../lib/photo-sync";
import { PhotoTable } from "../lib/photo-table";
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
  ids: readonly number[];
}

const emptyMissing = (): MissingFiles => ({ photos: [], folders: [] });

class AppStore {
  view = $state<View>("library");
  // Bumped whenever the photo table changes.
  photosVersion = $state(0);
  scenes = $state.raw<Group[]>([]);
  bursts = $state.raw<Group[]>([]);
  brackets = $state.raw<Group[]>([]);
  jobs = $state.raw<ReadonlyMap<number, JobEvent>>(new Map());
  editWhenItArrives = $state(false);
  removal = $state.raw<RemovalRequest | null>(null);
  dismissedJobs = $state.raw<number[]>([]);
  selectedPhoto = $state<number | null>(null);
  selection = $state.raw<readonly number[]>([]);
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

  #missingSet = $derived(new Set(this.missing.photos));
  #bracketOf = $derived(new Map(this.brackets.flatMap((b) => b.members.map((id) => [id, b.members] as const))));

  // The photo list; reading it subscribes to its changes.
  get table(): PhotoTable {
    void this.photosVersion;
    return photoSync.table;
  }

  // The number of photos in the library. A derived value, so what follows
  // it (the keyword counts, the library's sources, both asked of the back
  // end) runs again when the number changes, not at every grade.
  #photoCount = $derived(this.table.size);
  get photoCount(): number {
    return this.#photoCount;
  }

  photo(id: number | null | undefined): PhotoRow | undefined {
    if (id == null) return undefined;
    const t = this.table;
    const i = t.indexOf(id);
    return i < 0 ? undefined : t.row(i);
  }

  // One photo's record replaced in the page's copy (a fact a command just
  // answered, such as a face count); the next reload brings the catalogue's.
  replacePhoto(id: number, change: (p: PhotoRow) => PhotoRow): void {
    const p = this.photo(id);
    if (!p) return;
    photoSync.table.apply({ photos: [change(p)], removed: [], app_grades: [] });
    this.photosVersion++;
  }

  // The list made of these records at once (tests, and a screen handed a
  // list of its own).
  setPhotos(rows: readonly PhotoRow[]): void {
    photoSync.replace(PhotoTable.from(rows));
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

}

export const appStore = new AppStore();

export const photoSync = new PhotoSync({
  list: (since, limit) => cmd.listPhotos(since, limit),
  changed: () => appStore.photosVersion++,
  failed: (e) => appStore.fail(e),
  started: () => performance.mark("photos:reload"),
  listed: () => performance.mark("photos:listed"),
  window: (moment) => performance.mark(`photos:window-${moment}`),
  arrived: () => askAllAgain(),
});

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

// A reload of the photo list: what changed since the version held; after
// the one running, if any. Resolves once a reload that started after the
// call has ended (a failure is shown, not thrown).
export async function reloadPhotos(): Promise<void> {
  await photoSync.sync();
}

// The same, failing as the reload did (for a sequence that stops there).
export async function reloadPhotosOrFail(): Promise<void> {
  const failure = await photoSync.sync();
  if (failure !== null) throw failure;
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
  await Promise.all([reloadPhotos(), loadLabels(), loadGroups(), loadModels(), loadLearnedStyle(), loadBookmark()]);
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
  photoSync.reset();
  appStore.selectedPhoto = null;
  appStore.selection = [];
  appStore.selectedScene = null;
  appStore.editingPhoto = null;
  appStore.slice = [];
  appStore.jobs = new Map();
  await loadAll();
  return true;
}

// The edit just stored shows at once, and stays over replies that were
// read before it.
setEditChangedHook((photoId, hasEdit) => {
  const patch = photoSync.change(photoId, { kind: "edit", hasEdit, source: hasEdit ? "user" : null });
  if (patch) photoSync.answered(patch);
});

// ---- action targets ----

// The photos keys and menus act on: none while the settings or the style
// panel is open; the viewer's photo; the edited photo in the editor; in the
// library outside the cull review the selection, else its anchor.
export function actionTargets(): readonly number[] {
  const s = appStore;
  if (s.settingsOpen || s.styleOpen) return [];
  if (s.viewerPhoto !== null) return [s.viewerPhoto];
  if (s.view === "groups") return s.editingPhoto !== null ? [s.editingPhoto] : [];
  if (s.view === "library" && !s.cullMode) {
    if (s.selection.length) return s.selection;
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
