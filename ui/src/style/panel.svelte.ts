// The style panel's state and actions: the folders chosen and the pairs
// found in them, the knowledge last read, the learning run followed through
// the job store, re-reading stale folders, switching and forgetting them.
// It lives as long as the page: the chosen folders survive closing the panel.

import { commandTable as cmd } from "../lib/commands";
import { appStore } from "../stores/app.svelte";
import { askFolder } from "../stores/folder.svelte";
import { staleSessions, type PairCandidate, type StyleKnowledge, type StyleSession } from "./knowledge";

export type StyleTab = "learn" | "knowledge" | "folders";

const running = (phase: string) => phase === "started" || phase === "progress";

class StylePanelState {
  tab = $state<StyleTab>("learn");
  source = $state("");
  finals = $state("");
  candidates = $state.raw<PairCandidate[] | null>(null);
  looking = $state(false);
  knowledge = $state.raw<StyleKnowledge | null>(null);
  loading = $state(false);
  runName = $state("");
  fullAnalysis = $state(true);
  reread = $state.raw<{ done: number; total: number } | null>(null);
  expanded = $state<number | null>(null);
  pendingForget = $state.raw<{ id: number; name: string } | null>(null);
  askingForgetAll = $state(false);
  counts = $state.raw<{ tag: string; photos: number }[] | null>(null);
  vocabulary = $state.raw<string[] | null>(null);
  keywordsAsked = false;
  #followed: number | null = null;
  #search = 0;

  // The learning run under way, whoever started it.
  get job() {
    for (const j of appStore.jobs.values()) if (j.job_kind === "learning-style" && running(j.phase)) return j;
    return null;
  }
  get stale(): StyleSession[] {
    return staleSessions(this.knowledge);
  }

  async load(afterRun = false): Promise<void> {
    this.loading = true;
    try {
      const k = (await cmd.styleSessions()) as StyleKnowledge;
      this.knowledge = k;
      if (afterRun && k.summary.pairs_total > 0) this.tab = "knowledge";
    } catch (e) {
      appStore.fail(e);
    } finally {
      this.loading = false;
    }
  }

  // Called whenever the job store changes: a followed run that ended
  // reloads the knowledge.
  jobsChanged(): void {
    const j = this.job;
    if (j) this.#followed = j.job_id;
    else if (this.#followed !== null) {
      this.#followed = null;
      void this.load(true);
    }
  }

  async chooseSource(): Promise<void> {
    const dir = await askFolder("Folder with your RAW files");
    if (!dir) return;
    this.source = dir;
    await this.search();
  }
  async chooseFinals(): Promise<void> {
    const dir = await askFolder("Folder with your finished JPEGs");
    if (!dir) return;
    this.finals = dir;
    await this.search();
  }
  async clearFinals(): Promise<void> {
    this.finals = "";
    await this.search();
  }

  // Only the last search's answer counts.
  async search(): Promise<void> {
    if (!this.source) return;
    const mine = ++this.#search;
    this.candidates = null;
    this.looking = true;
    try {
      const found = (await cmd.discoverStylePairs(this.source, this.finals || null)) as PairCandidate[];
      if (mine === this.#search) this.candidates = found;
    } catch (e) {
      if (mine === this.#search) appStore.fail(e);
    } finally {
      if (mine === this.#search) this.looking = false;
    }
  }

  async learn(): Promise<void> {
    try {
      await cmd.learnStyle(this.source, this.finals || null, this.runName.trim() || null, !this.fullAnalysis);
    } catch (e) {
      appStore.fail(e);
    }
  }

  async stop(): Promise<void> {
    const j = this.job;
    if (!j) return;
    try {
      await cmd.cancelJob(j.job_id);
    } catch (e) {
      appStore.fail(e);
    }
  }

  // Starts a learning run for each folder in turn (each call answers once
  // its run is registered), then reads the knowledge again.
  async readAgain(sessions: readonly StyleSession[]): Promise<void> {
    this.reread = { done: 0, total: sessions.length };
    try {
      for (const s of sessions) {
        await cmd.learnStyle(s.source_dir, null, s.name.trim() || null, !s.elements);
        this.reread = { done: this.reread.done + 1, total: sessions.length };
      }
      await this.load();
    } catch (e) {
      appStore.fail(e);
    } finally {
      this.reread = null;
    }
  }

  async #then(run: () => Promise<unknown>): Promise<void> {
    try {
      await run();
    } catch (e) {
      appStore.fail(e);
      return;
    }
    await this.load();
  }

  toggle(s: StyleSession): Promise<void> {
    return this.#then(() => cmd.setStyleSessionEnabled(s.id, !s.enabled));
  }
  forgetPair(id: number): Promise<void> {
    return this.#then(() => cmd.forgetStylePair(id));
  }
  async forgetSession(): Promise<void> {
    const p = this.pendingForget;
    this.pendingForget = null;
    if (p) await this.#then(() => cmd.forgetStyleSession(p.id));
  }
  async forgetAll(): Promise<void> {
    this.askingForgetAll = false;
    await this.#then(() => cmd.clearLearnedStyle());
  }

  // The library's keyword counts and the keyword model's vocabulary, read
  // once; a failure or no vocabulary counts as an empty list.
  loadKeywords(): void {
    if (this.keywordsAsked) return;
    this.keywordsAsked = true;
    cmd.tagCounts().then((c) => (this.counts = c ?? []), () => (this.counts = []));
    cmd.tagVocabulary().then((v) => (this.vocabulary = (v as string[] | null) ?? []), () => (this.vocabulary = []));
  }

  close(): void {
    appStore.styleOpen = false;
    this.pendingForget = null;
    this.askingForgetAll = false;
  }
}

export const stylePanel = new StylePanelState();
