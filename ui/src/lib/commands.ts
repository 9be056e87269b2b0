// Every call the page makes to the back end, apart from the few named in
// `direct` below, goes through `commandTable`: one entry per command, named
// after it in camelCase, taking its arguments in a fixed order and filling
// in the page's defaults. Each entry calls `invokeLogged`, which writes a
// failure to the developer log before handing it on unchanged; callers
// show the failure's text in the error bar.

import { invoke, JsonPieces, JsonText, listText, recordText, type InvokeOptions } from "./ipc";
import { devLogStore } from "../stores/devlog.svelte";
import type { PhotoChanges } from "./photo-table";
import { emptyNaming, type EditParams, type FileNaming } from "./vocab";
import type {
  AppSettings, DevLogRecord, EditRecord, FolderListing, FrameFacts, Group, Libraries, LibraryInfo, MissingFiles, ModelsStatus,
  QuickEdit, RelocationCheck, RemovalPreview, ZoomReport,
} from "./types";

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : String(e);
}

export async function invokeLogged<T = unknown>(cmd: string, args: Record<string, unknown> = {}, o: InvokeOptions = {}): Promise<T> {
  try {
    return await invoke<T>(cmd, args, o);
  } catch (e) {
    devLogStore.append("error", cmd, errorText(e));
    throw e;
  }
}

// Told after an edit command succeeded: (photo id, whether it now has an edit).
type EditChanged = (photoId: number, hasEdit: boolean) => void;
let editChanged: EditChanged = () => {};
export function setEditChangedHook(hook: EditChanged): void {
  editChanged = hook;
}

const call = invokeLogged;

export interface ExportRequest {
  // Sent as listText writes it: a list the page never changes in place.
  photoIds: readonly number[];
  destDir: string;
  sequencePrefix?: boolean;
  subdirs?: Record<string, string[]>;
  // The same map as the pieces of its JSON text, sent in its place.
  subdirsPieces?: JsonPieces;
  options?: unknown;
  naming?: FileNaming;
  destFile?: string;
  overwrite?: boolean;
}

export const commandTable = {
  // settings, memory plan, device
  getAppSettings: () => call<AppSettings>("get_app_settings"),
  setAppSettings: (settings: AppSettings) => call<AppSettings>("set_app_settings", { settings }),
  getDefaultAppSettings: () => call<AppSettings>("get_default_app_settings"),
  memoryPlan: (budgetMb: number | null) => call("memory_plan", { budgetMb }),
  viewerPlan: () => call("viewer_plan"),
  cacheUsage: () => call("cache_usage"),
  developDeviceStatus: () => call("develop_device_status"),
  systemCapacity: () => call("system_capacity"),
  // window, interface, desktop
  openPath: (path: string) => call<null>("open_path", { path }),
  photoAccess: () => call<"none" | "some" | "all" | "files">("photo_access"),
  openAppSettings: () => call<null>("open_app_settings"),
  openAllFilesSettings: () => call<null>("open_all_files_settings"),
  setSystemBarsHidden: (hidden: boolean) => call<null>("set_system_bars_hidden", { hidden }),
  inputHardware: () => call<{ keyboard: boolean; mouse: boolean }>("input_hardware"),
  zoomReport: () => call<ZoomReport>("zoom_report"),
  // diagnostics, jobs
  devLog: (after: number) => call<DevLogRecord[]>("dev_log", { after }),
  devLogClear: () => call<null>("dev_log_clear"),
  systemReport: () => call("system_report"),
  aboutInfo: () => call<{ name: string; version: string; platform: string; arch: string }>("about_info"),
  cancelJob: (jobId: number) => call<null>("cancel_job", { jobId }),
  // libraries
  listLibraries: () => call<Libraries>("list_libraries"),
  createLibrary: (name: string) => call<LibraryInfo>("create_library", { name }),
  renameLibrary: (id: string, name: string) => call<LibraryInfo>("rename_library", { id, name }),
  deleteLibrary: (id: string) => call<LibraryInfo>("delete_library", { id }),
  switchLibrary: (id: string) => call<LibraryInfo>("switch_library", { id }),
  supportedExtensions: () => call<string[]>("supported_extensions"),
  openQuickEdit: (paths: string[]) => call<QuickEdit>("open_quick_edit", { paths }),
  // ingest and rescans
  startIngest: (dir: string) => call<number>("start_ingest", { dir }),
  rescanFolder: (path: string) => call<number>("rescan_folder", { path }),
  rescanSources: () => call<number>("rescan_sources"),
  rebuildProxies: () => call<number>("rebuild_proxies"),
  // What changed since a version (null: from the start), in windows of at
  // most `limit` changes (see PhotoChanges).
  listPhotos: (since: string | null, limit: number) => call<PhotoChanges>("list_photos", { since, limit }),
  // folders, missing files, removal
  browseFolder: (path: string | null) => call<FolderListing>("browse_folder", { path }),
  createFolder: (parent: string, name: string) => call<string>("create_folder", { parent, name }),
  librarySources: () => call<string[]>("library_sources"),
  missingFiles: () => call<MissingFiles>("missing_files"),
  checkRelocation: (from: string, to: string) => call<RelocationCheck>("check_relocation", { from, to }),
  relocateFolder: (from: string, to: string) => call<{ photos: number; learned: number }>("relocate_folder", { from, to }),
  removalPreview: (ids: readonly number[]) => call<RemovalPreview>("removal_preview", { ids }),
  removePhotos: (ids: readonly number[]) => call<number>("remove_photos", { ids }),
  removeFolder: (path: string, withSubfolders: boolean) => call("remove_folder", { path, withSubfolders }),
  deletePhotosFromDisk: (ids: readonly number[]) => call("delete_photos_from_disk", { ids }),
  // labels, bookmark, metadata, grades, groups
  setPhotoLabel: (photoId: number, labelId: number, on: boolean) => call<null>("set_photo_label", { photoId, labelId, on }),
  getBookmark: () => call<number | null>("get_bookmark"),
  setBookmark: (photoId: number | null) => call<null>("set_bookmark", { photoId }),
  photoMetadata: (photoId: number) => call("photo_metadata", { photoId }),
  setGrade: (photoId: number, grade: string) => call<null>("set_grade", { photoId, grade }),
  clearGrade: (photoId: number) => call<null>("clear_grade", { photoId }),
  forgetMyGrades: () => call("forget_my_grades"),
  gradeLearning: () => call("grade_learning"),
  getGroups: (kind: "scene" | "burst" | "bracket") => call<Group[]>("get_groups", { kind }),
  qualityScores: () => call("quality_scores"),
  computeSlice: (n: number, lambda: number, candidates: number[] | null = null) =>
    call<number[]>("compute_slice", { n, lambda, candidates }),
  reorganize: () => call("reorganize"),
  // editing and merging
  getEdit: (photoId: number) => call<EditRecord | null>("get_edit", { photoId }),
  setEdit: async (photoId: number, params: EditParams | unknown) => {
    const r = await call<null>("set_edit", { photoId, params });
    editChanged(photoId, true);
    return r;
  },
  restoreEdit: async (photoId: number, edit: EditRecord | null) => {
    const r = await call<null>("restore_edit", { photoId, edit });
    editChanged(photoId, edit !== null);
    return r;
  },
  deleteEdit: async (photoId: number) => {
    const r = await call<null>("delete_edit", { photoId });
    editChanged(photoId, false);
    return r;
  },
  startingEdit: () => call("starting_edit"),
  lookOnto: (look: unknown, own: unknown, everything: boolean) => call<EditParams>("look_onto", { look, own, everything }),
  autoTone: (photoId: number, mode: string) => call("auto_tone", { photoId, mode }),
  photoHistogram: (photoId: number) => call("photo_histogram", { photoId }),
  cameraLookStatus: (photoId: number) => call("camera_look_status", { photoId }),
  segmentPhoto: (photoId: number) => call<number>("segment_photo", { photoId }),
  photoSegmentation: (photoId: number) => call("photo_segmentation", { photoId }),
  regionAt: (photoId: number, x: number, y: number) => call("region_at", { photoId, x, y }),
  clearPhotoSegmentation: (photoId: number) => call("clear_photo_segmentation", { photoId }),
  depthSubject: (photoId: number) => call("depth_subject", { photoId }),
  propagateEdits: (keyPhotoId: number, overwrite = false, myStyle = false) =>
    call("propagate_edits", { keyPhotoId, overwrite, myStyle }),
  stackSpread: (photoIds: number[], previewId: number | null = null) => call<number>("stack_spread", { photoIds, previewId }),
  mergePreview: (photoIds: number[], mode: string, settings: unknown, reference: number | null, previewId: number | null = null) =>
    call("merge_preview", { photoIds, mode, settings, reference, previewId }),
  cancelMergePreview: (previewId: number) => call("cancel_merge_preview", { previewId }),
  frameFacts: (photoIds: number[]) => call<FrameFacts>("frame_facts", { photoIds }),
  mergePhotos: (photoIds: number[], mode: string, settings: unknown, reference: number | null) =>
    call<number>("merge_photos", { photoIds, mode, settings, reference }),
  // style, models, add-ons, keywords
  learnStyle: (sourceDir: string, finalsDir: string | null, sessionName: string | null, skipElements = false) =>
    call<number>("learn_style", { sourceDir, finalsDir, sessionName, skipElements }),
  discoverStylePairs: (sourceDir: string, finalsDir: string | null) => call("discover_style_pairs", { sourceDir, finalsDir }),
  // Thousands of pairs run to megabytes of text, read again on every
  // opening of the panel though they seldom change.
  styleSessions: () => call("style_sessions", {}, { sliced: true, reuse: true }),
  setStyleSessionEnabled: (id: number, enabled: boolean) => call("set_style_session_enabled", { id, enabled }),
  forgetStyleSession: (id: number) => call("forget_style_session", { id }),
  forgetStylePair: (id: number) => call("forget_style_pair", { id }),
  clearLearnedStyle: () => call("clear_learned_style"),
  learnedStyleAvailable: () => call<boolean>("learned_style_available"),
  styleForPhoto: (photoId: number) => call("style_for_photo", { photoId }),
  styleCoverage: (photoId: number) => call("style_coverage", { photoId }),
  applyLearnedStyle: (photoIds: number[], overwrite: boolean) => call("apply_learned_style", { photoIds, overwrite }),
  modelsStatus: () => call<ModelsStatus>("models_status"),
  addonsStatus: () => call("addons_status"),
  downloadAddon: (id: string) => call<number>("download_addon", { id }),
  removeAddon: (id: string) => call("remove_addon", { id }),
  setAddonEnabled: (id: string, on: boolean) => call("set_addon_enabled", { id, on }),
  downloadModels: () => call<number>("download_models"),
  reloadModels: () => call("reload_models"),
  analyzePending: () => call<number>("analyze_pending"),
  reanalyzePhotos: () => call<number>("reanalyze_photos"),
  tagPhotosLocal: () => call<number>("tag_photos_local"),
  tagPhotosCloud: () => call<number>("tag_photos_cloud"),
  tagVocabulary: () => call("tag_vocabulary"),
  tagCounts: () => call<{ tag: string; photos: number }[]>("tag_counts"),
  photosByTag: (tag: string) => call<number[]>("photos_by_tag", { tag }),
  getTags: (photoId: number) => call<{ tag: string; confidence: number; source: string }[]>("get_tags", { photoId }),
  tagScores: (photoId: number) => call("tag_scores", { photoId }),
  detectFaces: (photoId: number) => call("detect_faces", { photoId }),
  detectClothing: (id: number) => call("detect_clothing", { id }),
  // export
  // A whole archive's request is tens of megabytes: with its subfolders'
  // map it is posted as the pieces of its text, the ids' kept text and the
  // map's pieces among them as they are, never joined on the page;
  // without, as one text.
  exportPhotos: (r: ExportRequest) => {
    const req: Record<string, unknown> = {
      photo_ids: listText(r.photoIds), dest_dir: r.destDir, sequence_prefix: r.sequencePrefix ?? false,
      subdirs: r.subdirsPieces ?? r.subdirs ?? {}, options: r.options ?? null, naming: r.naming ?? emptyNaming(), overwrite: r.overwrite ?? true,
    };
    if (r.destFile !== undefined) req.dest_file = r.destFile;
    return call<number>("export_photos", { req: r.subdirsPieces ? JsonPieces.ofRecord(req) : new JsonText(recordText(req)) });
  },
  // The two previews of an export plan take its list of ids, which is never
  // changed in place, and write it out once for both.
  previewNames: (photoIds: readonly number[], naming: FileNaming, options: unknown, sequencePrefix = false) =>
    call<{ preview: string[]; total: number; duplicates: number; colliding: number }>("preview_names",
      { photoIds: listText(photoIds), naming, options, sequencePrefix }),
  watermarkPreview: (watermark: unknown, photoId: number | null = null, longEdge: number | null = null) =>
    call("watermark_preview", { watermark, photoId, longEdge }),
  watermarkThumb: (path: string, maxPx: number | null = null) => call("watermark_thumb", { path, maxPx }),
  estimateExportSize: (photoIds: readonly number[], options: unknown = null) =>
    call("estimate_export_size", { photoIds: listText(photoIds), options }),
  exportResult: (jobId: number) => call<{ files: string[]; folder: string }>("export_result", { jobId }),
  exportStartDir: () => call<string | null>("export_start_dir"),
};

export type CommandTable = typeof commandTable;

// The calls made outside the table: their failures are neither logged nor
// shown (the window's own signals and the interface zoom).
export const direct = {
  interfacePainted: () => invoke<null>("interface_painted"),
  rememberWindowGround: (hex: string) => invoke<null>("remember_window_ground", { hex }),
  setInterfaceZoom: (factor: number) => invoke<null>("set_interface_zoom", { factor }),
};
