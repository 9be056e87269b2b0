// The shapes of the back end's replies that the frame reads. They are
// written by hand; beside each, the list of its keys in the order the back
// end writes them (reply-keys.json, which the end-to-end test compares with
// real replies), so a renamed or added field cannot drift silently.

import type { Grade } from "./vocab";
import replyKeys from "./reply-keys.json";

export interface PhotoRow {
  id: number;
  pair_key: string; // identity only: its stem is lower-cased
  name: string; // the photograph's own name, as its file spells it
  folder: string;
  has_raw: boolean;
  formats: string[];
  captured_at: number | null;
  camera: string | null;
  lens: string | null;
  width: number;
  height: number;
  sharpness: number | null;
  aesthetic: number | null;
  quality_score: number;
  ingest_state: number;
  grade: Grade | null;
  graded_by_user: boolean;
  verdict_reason: string | null;
  has_edit: boolean;
  edit_source: "user" | "propagated" | null;
  exported: boolean;
  faces: number;
  faces_known: boolean;
  closed_eyes: number;
  labels: number[];
}
export const photoRowKeys: readonly (keyof PhotoRow)[] = replyKeys.photoRow as readonly (keyof PhotoRow)[];

// What the merge dialog reads of its frames, as `frame_facts` answers it: one
// column per fact, entry k of each being one frame. Columns, not a record
// per frame: a selection may hold a whole archive.
export interface FrameFacts {
  id: number[];
  captured_at: (number | null)[];
  pair_key: string[];
  orientation: number[];
  width: number[];
  height: number[];
  // The light the frame let in, in stops, as the back end reads it from the
  // shutter, aperture and ISO (else the exposure bias): the one measure the
  // organiser finds brackets by too.
  exposure: (number | null)[];
}

export interface LibraryInfo {
  id: string;
  name: string;
  temporary: boolean;
  opened_at: number | null;
}
export const libraryInfoKeys: readonly (keyof LibraryInfo)[] = replyKeys.libraryInfo as readonly (keyof LibraryInfo)[];

// A library the back end could not open at start-up (its catalogue damaged,
// its folder read-only): its entry, its catalogue file and why. stand_in:
// no library opened, and the active one keeps nothing.
export interface UnopenedLibrary {
  library: LibraryInfo;
  file: string;
  reason: string;
  stand_in: boolean;
}

export interface Libraries {
  active: LibraryInfo;
  libraries: LibraryInfo[];
  unopened?: UnopenedLibrary | null;
}
export const librariesKeys: readonly (keyof Libraries)[] = replyKeys.libraries as readonly (keyof Libraries)[];

export interface PhotoLabel {
  id: number;
  name: string;
}

// The settings record; the frame reads only a few members, the settings
// dialog the rest.
export interface AppSettings {
  labels: PhotoLabel[];
  delete_to_trash: boolean;
  auto_analyze: boolean;
  [key: string]: unknown;
}
export const appSettingsKeys: readonly string[] = replyKeys.appSettings as readonly string[];

export type JobPhase = "started" | "progress" | "done" | "error" | "cancelled";
export interface JobEvent {
  job_id: number;
  job_kind: string;
  phase: JobPhase;
  done: number;
  total: number;
  message: string | null;
  stage: string;
}
export const jobEventKeys: readonly (keyof JobEvent)[] = replyKeys.jobEvent as readonly (keyof JobEvent)[];

export interface Group {
  id: number;
  kind: "burst" | "scene" | "bracket";
  key_photo_id: number | null;
  members: number[];
}

export interface ModelsStatus {
  using_fallback_embedder: boolean;
  aesthetic_head: boolean;
  fallback_embeddings: number;
  stale_structure: number;
  downloaded: string[];
  [key: string]: unknown;
}

export interface MissingFiles {
  photos: number[];
  folders: { path: string; photos: number }[];
}

export interface RemovalPreview {
  photos: number;
  files: number;
  bytes: number;
}

export interface RelocationCheck {
  photos: number;
  found: number;
  missing: number;
}

export interface FolderEntry {
  name: string;
  path: string;
}

export interface FolderListing {
  path: string;
  parent: string | null;
  folders: FolderEntry[];
  photos: number;
  roots: FolderEntry[];
}

export interface DevLogRecord {
  seq: number;
  at_ms: number;
  level: string;
  target: string;
  message: string;
}

export interface EditRecord {
  photo_id: number;
  params: unknown;
  source: "user" | "propagated";
  source_key_photo_id: number | null;
}

export interface QuickEdit {
  library: LibraryInfo;
  job: number;
}

export interface ZoomReport {
  wanted: number;
  actual: number | null;
}
