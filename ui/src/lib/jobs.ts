// How the page follows background jobs: when a progress event reloads the
// photo list, how long an ended job stays on screen, which job the curtain
// shows, and the words the curtain and the toasts use.

import { grouped } from "./numbers";
import type { JobEvent } from "./types";

// Tenths of the work done, in integers: floor(done / total / 0.1) would
// give 2 for 3 of 10 in floating point and skip a reload.
export function tenth(done: number, total: number): number {
  return total > 0 ? Math.floor((10 * done) / total) : 0;
}

export interface ProgressMark {
  stage: string;
  tenth: number;
}

// Whether a progress event reloads the photo list, and the mark to keep.
// The first event of a job only records; afterwards a changed stage
// reloads, and so does a new tenth while previews are built or photos
// analysed (the grid fills as they arrive).
export function progressReload(last: ProgressMark | undefined, e: JobEvent): { reload: boolean; mark: ProgressMark } {
  const mark = { stage: e.stage, tenth: tenth(e.done, e.total) };
  if (!last) return { reload: false, mark };
  const reload = mark.stage !== last.stage ||
    ((mark.stage === "previews" || mark.stage === "analysing") && mark.tenth > last.tenth);
  return { reload, mark };
}

export const isRunning = (e: JobEvent) => e.phase === "started" || e.phase === "progress";

// The event to store: a running job's event without a message keeps the
// last one shown. An ended job's event is its last word: without a message
// of its own it shows none, not the step it was in ("organizing") beside
// "done".
export function withKeptMessage(previous: JobEvent | undefined, e: JobEvent): JobEvent {
  return isRunning(e) && e.message === null && previous?.message != null ? { ...e, message: previous.message } : e;
}
export const isEnded = (e: JobEvent) => !isRunning(e);

// How long an ended job stays among the toasts.
export function lingerMs(e: JobEvent): number {
  if (e.phase === "error") return 30_000;
  if (e.phase === "done" && e.job_kind === "export") return 15_000;
  return 6_000;
}

function byId(jobs: ReadonlyMap<number, JobEvent>): JobEvent[] {
  return [...jobs.values()].sort((a, b) => a.job_id - b.job_id);
}

// The first running ingest or analysis not sent to the corner.
export function curtainJob(jobs: ReadonlyMap<number, JobEvent>, dismissed: readonly number[]): JobEvent | null {
  return byId(jobs).find((e) => isRunning(e) && (e.job_kind === "ingest" || e.job_kind === "analyzing") &&
    !dismissed.includes(e.job_id)) ?? null;
}

// While an ingest is still in its first stages the grid shows only photos
// whose previews exist.
export function ingestIsEarly(jobs: ReadonlyMap<number, JobEvent>): boolean {
  return [...jobs.values()].some((e) => isRunning(e) && e.job_kind === "ingest" &&
    (!e.stage || e.stage === "scanning" || e.stage === "exif" || e.stage === "previews"));
}

export function toastJobs(jobs: ReadonlyMap<number, JobEvent>, curtain: JobEvent | null): JobEvent[] {
  return byId(jobs).filter((e) => e.job_id !== curtain?.job_id);
}

const kindNames: Record<string, string> = {
  export: "Export", ingest: "Import", tagging: "Tagging", "cloud-tagging": "Tagging with Claude",
  "model-download": "Downloading models", "addon-download": "Downloading an add-on", reanalyze: "Re-analyzing",
  "rebuild previews": "Rebuilding previews", "learning-style": "Learning your style", segmenting: "Finding regions",
  eyes: "Checking eyes",
};

export function jobName(kind: string): string {
  const known = kindNames[kind];
  if (known) return known;
  const spaced = kind.replace(/[-_]/g, " ");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

const stageTitles: Record<string, string> = {
  scanning: "Looking through the folder", exif: "Reading the photographs", previews: "Building previews",
  analysing: "Measuring your photographs", organising: "Sorting into scenes", keywords: "Working out what they are of",
};
export const curtainTitle = (stage: string) => stageTitles[stage] ?? "Working";

const stageNotes: Record<string, string> = {
  previews: "Preparing your library. Photos appear as they are built.",
  analysing: "Culling, scenes, grades and keywords all come from this. They fill in as it runs.",
};
export const curtainNote = (stage: string): string | null => stageNotes[stage] ?? null;

// The dim status on a toast's right.
// The counts grouped as the curtain groups them: an export of an archive
// reads "1,204/500,000".
export function toastStatus(e: JobEvent, locale?: string): string {
  if (e.phase === "done") return "done";
  if (e.phase === "cancelled") return "cancelled";
  if (e.phase === "error") return "failed";
  return e.total > 0 ? `${grouped(e.done, locale)}/${grouped(e.total, locale)}` : "";
}

export function stopQuestion(e: JobEvent, locale?: string) {
  const name = jobName(e.job_kind).toLowerCase();
  return {
    title: `Stop ${name}?`,
    body: e.total > 0 ? `${grouped(e.done, locale)} of ${grouped(e.total, locale)} are done. The rest are not.` : "What is left is not done.",
    detail: "What is already done stays done.",
    confirmLabel: "Stop",
    cancelLabel: "Keep going",
  };
}
