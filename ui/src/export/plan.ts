// What an export writes: which photographs pass a tab's filter, the label
// counts beside the label filter, each photograph's subfolders under the
// chosen layout, the plan (files, folders, who is left out) and the request
// sent to `export_photos`. Everything here is one pass over the photo list;
// the view memoises it on the list and the filter, so typing elsewhere
// recomputes nothing.

import type { PhotoLabel, PhotoRow } from "../lib/types";
import type { FileNaming } from "../lib/vocab";
import type { ExportRequest } from "../lib/commands";
import { collator } from "../lib/locale";
import { readStored } from "../lib/storage";
import { labelMatch, passesGrade, type GradeFilter, type LabelFilter, emptyLabelFilter } from "../library/filters";
import { libraryRelativeFolder, liesIn, type FolderNode } from "../library/folders";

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

function passesInclude(p: PhotoRow, include: Include): boolean {
  if (include === "perfect_good") return p.grade === "perfect" || p.grade === "good";
  return passesGrade(p.grade, gradeOf[include]);
}

function passesEdits(p: PhotoRow, edits: Edits): boolean {
  if (edits === "any") return true;
  return p.has_edit && (edits === "edited" || !p.exported);
}

// Whether a photo's folder lies in the chosen one, asked once per distinct
// folder: a library has few folders and many photos.
function folderTest(folder: string | null): (photoFolder: string) => boolean {
  if (folder === null) return () => true;
  const known = new Map<string, boolean>();
  return (photoFolder) => {
    let inside = known.get(photoFolder);
    if (inside === undefined) known.set(photoFolder, (inside = liesIn(photoFolder, folder)));
    return inside;
  };
}

// Folder, edits and grade: everything but the labels.
export function passesBase(p: PhotoRow, f: ExportFilter, inFolder = folderTest(f.folder)): boolean {
  return inFolder(p.folder) && passesEdits(p, f.edits) && passesInclude(p, f.include);
}

export function passing(photos: readonly PhotoRow[], f: ExportFilter): PhotoRow[] {
  const inFolder = folderTest(f.folder);
  return photos.filter((p) => passesBase(p, f, inFolder) && labelMatch(p.labels, f.labels));
}

// Beside each label (and "No label"): the photos that pass all but the
// label filter and carry it.
export function exportLabelCounts(photos: readonly PhotoRow[], f: ExportFilter): { byLabel: Map<number, number>; none: number } {
  const byLabel = new Map<number, number>();
  let none = 0;
  const inFolder = folderTest(f.folder);
  for (const p of photos) {
    if (!passesBase(p, f, inFolder)) continue;
    if (!p.labels.length) none++;
    for (const l of new Set(p.labels)) byLabel.set(l, (byLabel.get(l) ?? 0) + 1);
  }
  return { byLabel, none };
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

export function subfolders(p: PhotoRow, c: LayoutContext): string[] {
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
  subdirs: Record<string, string[]>;
  files: number;
  folders: { name: string; count: number }[];
  leftOut: number;
  excludedByLabel: number;
}

export function exportPlan(photos: readonly PhotoRow[], f: ExportFilter, c: LayoutContext, locale: string): Plan {
  const ids: number[] = [];
  const subdirs: Record<string, string[]> = {};
  const counts = new Map<string, number>();
  let files = 0;
  let leftOut = 0;
  let passed = 0;
  let passedButExcludes = 0;
  const withoutExcludes: LabelFilter = { ...f.labels, exclude: [], excludeUnlabelled: false };
  const inFolder = folderTest(f.folder);
  for (const p of photos) {
    if (!passesBase(p, f, inFolder)) continue;
    if (labelMatch(p.labels, withoutExcludes)) passedButExcludes++;
    if (!labelMatch(p.labels, f.labels)) continue;
    passed++;
    const dirs = subfolders(p, c);
    if (c.layout.layout === "per_label" && !dirs.length && !p.labels.length) {
      leftOut++;
      continue;
    }
    ids.push(p.id);
    if (dirs.length) subdirs[String(p.id)] = dirs;
    files += Math.max(1, dirs.length);
    for (const d of dirs.length ? dirs : [DESTINATION]) counts.set(d, (counts.get(d) ?? 0) + 1);
  }
  const compare = collator(locale).compare;
  const folders = [...counts].map(([name, count]) => ({ name, count })).sort((a, b) => compare(a.name, b.name));
  return { ids, subdirs, files, folders, leftOut, excludedByLabel: passedButExcludes - passed };
}

// ---- the album slice ----

// A tenth of the candidates, at least one.
export const defaultSliceCount = (candidates: number) => Math.max(1, Math.round(candidates / 10));

// The slice as it is exported: by capture time (none counts as 0), then id.
export function captureOrder(ids: readonly number[], photos: readonly PhotoRow[]): number[] {
  const byId = new Map(photos.map((p) => [p.id, p]));
  const at = (id: number) => byId.get(id)?.captured_at ?? 0;
  return [...ids].sort((a, b) => at(a) - at(b) || a - b);
}

// ---- the request ----

export function wholeRequest(plan: Plan, destDir: string, options: unknown, naming: FileNaming, replace: boolean): ExportRequest {
  return { photoIds: [...plan.ids], destDir, sequencePrefix: false, subdirs: plan.subdirs, options, naming: { ...naming }, overwrite: replace };
}

export function sliceRequest(ordered: readonly number[], destDir: string, options: unknown, naming: FileNaming, replace: boolean): ExportRequest {
  return { photoIds: [...ordered], destDir, sequencePrefix: true, subdirs: {}, options, naming: { ...naming }, overwrite: replace };
}
