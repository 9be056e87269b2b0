// Following the pushed "job" events: each job's last event in the store's
// job map, photo reloads while previews and analysis progress, a full load
// when a job ends, and the ended job leaving the map a little later.

import { listen } from "../lib/ipc";
import { curtainJob, isRunning, lingerMs, progressReload, withKeptMessage, type ProgressMark } from "../lib/jobs";
import type { JobEvent } from "../lib/types";
import { appStore, loadAll, reloadPhotos } from "./app.svelte";
import { openInEditor } from "./actions.svelte";

const marks = new Map<number, ProgressMark>();
let unlisten: (() => void) | null = null;

export function subscribeJobs(): void {
  unlisten ??= listen("job", (payload) => handleJobEvent(payload as JobEvent));
}

export function unsubscribeJobs(): void {
  unlisten?.();
  unlisten = null;
}

function setJob(id: number, e: JobEvent | null): void {
  const next = new Map(appStore.jobs);
  if (e) next.set(id, e);
  else next.delete(id);
  appStore.jobs = next;
}

export function handleJobEvent(raw: JobEvent): void {
  const id = raw.job_id;
  // A job's first event on the page's clock (the benchmarks time a job's
  // start from it).
  if (!appStore.jobs.has(id)) performance.mark("job:first-event");
  const e = withKeptMessage(appStore.jobs.get(id), raw);
  setJob(id, e);

  if (e.phase === "progress") {
    const { reload, mark } = progressReload(marks.get(id), e);
    marks.set(id, mark);
    if (reload) void reloadPhotos();
    return;
  }
  if (e.phase === "done" && e.job_kind === "segmenting") {
    appStore.labelVersion++;
    appStore.editVersion++;
  }
  if (e.phase === "done" || e.phase === "error" || e.phase === "cancelled") {
    marks.delete(id);
    if (appStore.dismissedJobs.includes(id)) appStore.dismissedJobs = appStore.dismissedJobs.filter((x) => x !== id);
    void loadAll().then(() => {
      if (!appStore.editWhenItArrives) return;
      appStore.editWhenItArrives = false;
      if (e.phase === "done" && appStore.photoCount === 1) openInEditor(appStore.table.id(0));
    });
    setTimeout(() => {
      // A newer event of the same job (none should come) keeps it.
      if (appStore.jobs.get(id) === e) setJob(id, null);
    }, lingerMs(e));
  }
}

export function runningJobs(): JobEvent[] {
  return [...appStore.jobs.values()].filter(isRunning);
}

export function currentCurtainJob(): JobEvent | null {
  return curtainJob(appStore.jobs, appStore.dismissedJobs);
}

export function dismissJob(id: number): void {
  if (!appStore.dismissedJobs.includes(id)) appStore.dismissedJobs = [...appStore.dismissedJobs, id];
}

export function showJobAgain(id: number): void {
  appStore.dismissedJobs = appStore.dismissedJobs.filter((x) => x !== id);
}
