// The models gate's flow: download the missing models as a job, follow it
// through the job store (or, where nothing can be downloaded, look again
// once the photographer put the files in place), then load them, re-measure
// what was measured without them and load everything again. Any failure
// ends in the phase "error" with its text, from which "Retry" starts over.

import { commandTable as cmd, errorText } from "../lib/commands";
import { appStore, loadAll } from "../stores/app.svelte";
import { downloadOutcome, loadFailure, type DownloadProgress, type GatePhase } from "./rules";

class ModelsGateFlow {
  phase = $state<GatePhase>("idle");
  progress = $state.raw<DownloadProgress | null>(null);
  message = $state<string | null>(null);
  job: number | null = null;

  #fail(text: string): void {
    this.phase = "error";
    this.message = text;
  }

  async download(): Promise<void> {
    this.phase = "downloading";
    this.message = null;
    try {
      this.job = await cmd.downloadModels();
      this.jobsChanged();
    } catch (e) {
      this.job = null;
      this.#fail(errorText(e));
    }
  }

  // Called whenever the job store changes.
  jobsChanged(): void {
    if (this.job === null) return;
    const outcome = downloadOutcome(appStore.jobs.get(this.job));
    if (outcome === null) return;
    this.job = null;
    if ("error" in outcome) this.#fail(outcome.error);
    else void this.finalize();
  }

  // The models put in a folder by hand: loaded as after a download.
  lookAgain(): Promise<void> {
    this.message = null;
    return this.finalize();
  }

  async finalize(): Promise<void> {
    this.phase = "finalizing";
    try {
      const loaded = await cmd.reloadModels();
      await refreshOrThrow();
      if (loaded === false) {
        this.#fail(loadFailure(appStore.models));
        return;
      }
      if ((appStore.models?.fallback_embeddings as number | undefined ?? 0) > 0) await cmd.reanalyzePhotos();
      await loadAll();
      this.phase = "idle";
    } catch (e) {
      this.#fail(errorText(e));
    }
  }

  takeProgress(p: DownloadProgress): void {
    this.progress = p;
  }
}

// The models status read again; unlike the page's own refresh, a failure
// here is the gate's to show.
async function refreshOrThrow(): Promise<void> {
  appStore.models = await cmd.modelsStatus();
}

export const modelsGate = new ModelsGateFlow();
