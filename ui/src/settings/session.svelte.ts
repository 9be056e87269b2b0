// One opening of the settings dialog: the copy of the settings the panes
// edit, its snapshot, the page preferences staged meanwhile, the values
// fetched for the panes, and the Save, Close and Reset sequences. Nothing
// is written before Save; Close throws every staged value away.

import { commandTable as cmd } from "../lib/commands";
import { readStored, writeStored } from "../lib/storage";
import { applyTheme, storedChoice, type ThemeChoice } from "../lib/theme";
import { applyScale, storedScale } from "../lib/zoom";
import type { AppSettings } from "../lib/types";
import { appStore, loadAll, reloadPhotosOrFail } from "../stores/app.svelte";
import { keyTable } from "../stores/keys.svelte";
import { photoClick } from "../stores/prefs.svelte";
import { applySidePanelWidth, displayPrefs } from "../edit/display.svelte";
import { editLayoutStore } from "../edit/layout.svelte";
import { viewerArrows } from "../library/arrows.svelte";
import { devLogStore } from "../stores/devlog.svelte";
import { blankLabelError, blankNamedLabel, copyText, logUnlockKey, resetCopy, runSteps, type GradeReport, type Step } from "./rules";

export const panes = ["Appearance", "Performance", "Keybinds", "Labels", "Ingest", "Tagging", "Culling", "Library", "Editing",
  "Export", "Add-ons", "About"] as const;
export type Pane = (typeof panes)[number];

export interface DeviceStatus {
  mode: string;
  compiled: boolean;
  adapter: string | null;
  backend: string | null;
  last_used_gpu: boolean | null;
}
export interface Capacity {
  memory_mb: number | null;
  cache_disk_free: number | null;
}
export interface CacheUsage {
  total: number;
  evictable: number;
}
export interface MemoryPlan {
  parallel: number;
  reserve_mb: number;
  largest_mp: number;
}
export interface AboutInfo {
  name: string;
  version: string;
  platform: string;
  arch: string;
}

export type Prompt = "unsaved" | "reset" | "forget";

// How long "Saved." shows, and how long after a save the capacity and the
// cache are measured again (the pruning a save starts needs a moment).
export const savedMarkMs = 2000;
export const remeasureMs = 600;

class SettingsSession {
  copy = $state<AppSettings | null>(null);
  snapshot = $state("");
  pane = $state<Pane>("Appearance");
  busy = $state(false);
  saved = $state(false);
  prompt = $state<Prompt | null>(null);
  theme = $state<ThemeChoice | null>(null);
  scale = $state<number | null>(null);
  device = $state.raw<DeviceStatus | null>(null);
  capacity = $state.raw<Capacity | null>(null);
  usage = $state.raw<CacheUsage | null>(null);
  plan = $state.raw<MemoryPlan | null>(null);
  about = $state.raw<AboutInfo | null>(null);
  scores = $state.raw<number[] | null>(null);
  report = $state.raw<GradeReport | null>(null);
  badLabel = $state<number | null>(null);
  logUnlocked = $state(readStored(logUnlockKey) === "1");
  #followUp: (() => void) | null = null;
  #savedTimer: ReturnType<typeof setTimeout> | undefined;
  #measureTimer: ReturnType<typeof setTimeout> | undefined;
  #planFor: number | null = null;

  get shownTheme(): ThemeChoice {
    return this.theme ?? storedChoice();
  }
  get shownScale(): number {
    return this.scale ?? storedScale();
  }

  get copyChanged(): boolean {
    return this.copy !== null && copyText(this.copy) !== this.snapshot;
  }
  get prefsChanged(): boolean {
    return keyTable.changed || editLayoutStore.dirty || displayPrefs.scoreDetail.changed || displayPrefs.originalView.changed
      || displayPrefs.slimPanel.changed || viewerArrows.changed || photoClick.pendingDiffers
      || (this.theme !== null && this.theme !== storedChoice()) || (this.scale !== null && this.scale !== storedScale());
  }
  get dirty(): boolean {
    return this.copyChanged || this.prefsChanged;
  }

  // ---- opening ----

  open(pane: string | null): void {
    if (pane !== null && (panes as readonly string[]).includes(pane)) this.pane = pane as Pane;
    if (this.copy !== null) return;
    void this.#load();
  }

  async #load(): Promise<void> {
    try {
      const copy = await cmd.getAppSettings();
      this.copy = copy;
      this.snapshot = copyText(copy);
    } catch (e) {
      appStore.fail(e);
      return;
    }
    void this.checkDevice();
    void this.measure();
    cmd.qualityScores().then((s) => (this.scores = s as number[]), () => (this.scores = []));
    void this.readReport();
  }

  async checkDevice(): Promise<void> {
    try {
      this.device = (await cmd.developDeviceStatus()) as DeviceStatus;
    } catch (e) {
      appStore.fail(e);
    }
  }

  // The capacity only leaves its sentence out when it fails; the cache
  // usage's failure is worth the error bar.
  async measure(): Promise<void> {
    const capacity = cmd.systemCapacity().then((c) => (this.capacity = c as Capacity), () => {});
    try {
      this.usage = (await cmd.cacheUsage()) as CacheUsage;
    } catch (e) {
      appStore.fail(e);
    }
    await capacity;
  }

  async readReport(): Promise<void> {
    try {
      this.report = (await cmd.gradeLearning()) as GradeReport;
    } catch {
      this.report = null;
    }
  }

  // The memory plan follows the copy's budget; an answer for a budget
  // since changed is dropped.
  async planFor(budgetMb: number): Promise<void> {
    if (!budgetMb || budgetMb === this.#planFor) return;
    this.#planFor = budgetMb;
    try {
      const plan = (await cmd.memoryPlan(budgetMb)) as MemoryPlan;
      if (this.#planFor === budgetMb) this.plan = plan;
    } catch {
      if (this.#planFor === budgetMb) this.plan = null;
    }
  }

  async loadAbout(): Promise<void> {
    if (this.about !== null) return;
    try {
      this.about = (await cmd.aboutInfo()) as AboutInfo;
    } catch (e) {
      appStore.fail(e);
    }
  }

  // ---- saving ----

  #commitPreferences = async (): Promise<void> => {
    keyTable.commit();
    editLayoutStore.apply();
    displayPrefs.scoreDetail.commit();
    viewerArrows.commit();
    displayPrefs.originalView.commit();
    displayPrefs.slimPanel.commit();
    applySidePanelWidth();
    photoClick.commit();
    if (this.theme !== null && this.theme !== storedChoice()) applyTheme(this.theme);
    this.theme = null;
    if (this.scale !== null && this.scale !== storedScale()) await applyScale(this.scale);
    this.scale = null;
  };

  saveSteps(reorganize: boolean): Step[] {
    const steps: Step[] = [
      { name: "settings", run: async () => {
        const copy = this.copy!;
        const quality = (copy.export as { jpeg_quality?: number } | undefined)?.jpeg_quality;
        if (quality !== undefined) copy.export_quality = quality;
        const saved = await cmd.setAppSettings($state.snapshot(copy) as AppSettings);
        this.copy = saved;
        this.snapshot = copyText(saved);
      } },
      { name: "preferences", run: this.#commitPreferences },
      { name: "labels", run: async () => (appStore.labels = (await cmd.getAppSettings()).labels ?? []) },
      { name: "photos", run: () => reloadPhotosOrFail() },
      { name: "device", run: async () => {
        this.device = (await cmd.developDeviceStatus()) as DeviceStatus;
        clearTimeout(this.#measureTimer);
        this.#measureTimer = setTimeout(() => void this.measure(), remeasureMs);
      } },
    ];
    if (reorganize) steps.push({ name: "reorganize", run: async () => {
      await cmd.reorganize();
      await loadAll();
    } });
    return steps;
  }

  // Answers whether everything was saved.
  async save(reorganize = false): Promise<boolean> {
    if (this.copy === null || this.busy) return false;
    const bad = blankNamedLabel(this.copy.labels ?? []);
    if (bad >= 0) {
      this.badLabel = bad;
      this.pane = "Labels";
      appStore.error = blankLabelError(bad);
      return false;
    }
    this.badLabel = null;
    this.busy = true;
    this.saved = false;
    const failed = await runSteps(this.saveSteps(reorganize));
    this.busy = false;
    if (failed) {
      appStore.fail(failed.error);
      return false;
    }
    this.saved = true;
    clearTimeout(this.#savedTimer);
    this.#savedTimer = setTimeout(() => (this.saved = false), savedMarkMs);
    return true;
  }

  // ---- closing ----

  // Close, or ask first when something changed; `then` runs once closed.
  requestClose(then: (() => void) | null = null): void {
    if (this.prompt !== null) return;
    this.#followUp = then;
    if (this.dirty) this.prompt = "unsaved";
    else this.#close();
  }

  async promptSave(): Promise<void> {
    this.prompt = null;
    await this.save();
    if (!this.dirty) this.#close();
  }
  promptDiscard(): void {
    this.prompt = null;
    this.#close();
  }
  keepEditing(): void {
    this.prompt = null;
    this.#followUp = null;
  }

  #close(): void {
    appStore.settingsOpen = false;
    this.pane = "Appearance";
    this.copy = null;
    this.snapshot = "";
    this.device = this.capacity = this.usage = this.plan = null;
    this.scores = null;
    this.report = null;
    this.badLabel = null;
    this.#planFor = null;
    this.theme = this.scale = null;
    clearTimeout(this.#measureTimer);
    keyTable.discard();
    editLayoutStore.cancel();
    displayPrefs.scoreDetail.revert();
    displayPrefs.originalView.revert();
    displayPrefs.slimPanel.revert();
    viewerArrows.revert();
    photoClick.discard();
    const then = this.#followUp;
    this.#followUp = null;
    then?.();
  }

  // ---- reset ----

  async confirmReset(): Promise<void> {
    this.prompt = null;
    if (this.copy === null) return;
    try {
      const defaults = await cmd.getDefaultAppSettings();
      this.copy = resetCopy(defaults, $state.snapshot(this.copy) as AppSettings);
      keyTable.begin();
      keyTable.resetAll();
    } catch (e) {
      appStore.fail(e);
    }
  }

  // ---- the grade record ----

  async forgetGrades(): Promise<void> {
    this.prompt = null;
    try {
      await cmd.forgetMyGrades();
    } catch (e) {
      appStore.fail(e);
    }
    await this.readReport();
  }

  // ---- the developer log ----

  unlockLog(): void {
    this.logUnlocked = true;
    writeStored(logUnlockKey, "1");
  }
  openLog(): void {
    this.requestClose(() => (devLogStore.open = true));
  }
}

export const settingsSession = new SettingsSession();
