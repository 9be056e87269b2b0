// The models gate's and the add-ons pane's small rules: their two size
// formats, the gate's phases and what a job's last event means for it, and
// which add-on card a running download belongs to.

import { numberIn, roundHalfAway } from "../lib/numbers";

// The models gate's download size: decimal megabytes, at least 1.
export const gateSize = (bytes: number, locale: string) => `${numberIn(locale, 0).format(Math.max(1, roundHalfAway(bytes / 1_000_000)))} MB`;

// The add-ons pane's sizes: binary megabytes, rounded.
export const addonSize = (bytes: number, locale: string) => `${numberIn(locale, 0).format(roundHalfAway(bytes / 1_048_576))} MB`;

export interface AddonStatus {
  id: string;
  name: string;
  summary: string;
  where_: string;
  licence: string;
  source: string;
  size_bytes: number;
  beta: boolean;
  installed: boolean;
  enabled: boolean;
}

export interface JobLike {
  job_kind: string;
  phase: string;
  done: number;
  total: number;
  message: string | null;
}

const running = (j: JobLike) => j.phase === "started" || j.phase === "progress";

// The add-on download under way, if any.
export function activeAddonDownload(jobs: Iterable<JobLike>): JobLike | null {
  for (const j of jobs) if (j.job_kind === "addon-download" && running(j)) return j;
  return null;
}

// The progress row of one add-on's card, when the download under way is its
// own: started here for it, or named after it (started before the pane opened).
export function addonProgress(entry: AddonStatus, job: JobLike | null, downloadingId: string | null, locale: string) {
  if (!job || (downloadingId !== entry.id && job.message !== entry.name)) return null;
  const fraction = job.total > 0 ? job.done / job.total : 0;
  return {
    value: roundHalfAway(fraction * 100),
    text: `${addonSize(job.done, locale)} of ${addonSize(job.total > 0 ? job.total : entry.size_bytes, locale)}`,
  };
}

// ---- the models gate ----

export type GatePhase = "idle" | "downloading" | "finalizing" | "error";

export interface DownloadProgress {
  done: number;
  model: string;
  total: number;
}

// A model file that is there but does not load.
export interface BrokenModel {
  name: string;
  file: string;
  reason: string;
}

export interface GateModels {
  using_fallback_embedder: boolean;
  bundled?: string[];
  missing_bytes?: number;
  models_dir?: string;
  fallback_embeddings?: number;
  broken?: BrokenModel[];
  missing_files?: string[];
  downloadable?: boolean;
  user_models_dir?: string;
}

export const gateShown = (models: GateModels | null, dismissed: boolean) => models?.using_fallback_embedder === true && !dismissed;
export const gatePartly = (models: GateModels | null) => (models?.bundled?.length ?? 0) > 0;
export const gatePercent = (p: DownloadProgress | null) => (p && p.total > 0 ? roundHalfAway((p.done / p.total) * 100) : 0);

export const downloadFailed = "download failed";

// Whether this build can fetch any of the missing models; a build without
// a download address cannot, and the gate then says where the files go.
export const gateDownloads = (models: GateModels | null) => models?.downloadable === true;

// One broken model file as the gate says it.
export const brokenLine = (b: BrokenModel) => `${b.file} is there but does not load: ${b.reason}`;

// Why the models still do not work after a download or a look again, from
// the status read after the reload: the files that do not load (each named
// with its reason in the card), or else that no vision model is in any
// folder looked in.
export function loadFailure(models: GateModels | null): string {
  const broken = models?.broken ?? [];
  if (broken.length === 1) return "the model file above still does not load";
  if (broken.length) return `the ${broken.length} model files above still do not load`;
  return `no vision model was found in ${models?.models_dir || "the models folder"}`;
}

// What the last event of the gate's download job means: go on to loading,
// fail with a message, or nothing yet.
export function downloadOutcome(job: JobLike | undefined): { done: true } | { error: string } | null {
  if (!job) return null;
  if (job.phase === "done") return { done: true };
  if (job.phase === "error" || job.phase === "cancelled") return { error: job.message || downloadFailed };
  return null;
}
