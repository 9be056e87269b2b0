// The settings dialog's own rules, kept apart from its screens: when the
// dialog counts as changed, what Reset keeps, the label check before a save,
// the sizes, memory choices, score bands and grade-learning sentences the
// panes show. Every number is written in the locale passed in.

import type { AppSettings, PhotoLabel } from "../lib/types";
import { fixed, numberIn, roundHalfAway } from "../lib/numbers";
import { actions as keyActions, groupOrder as keyGroups, type Action as KAction } from "../lib/keys";

// ---- the copy ----

export const copyText = (copy: AppSettings | null) => (copy === null ? "" : JSON.stringify(copy));

// Reset to defaults: the defaults, carrying the photographer's key, labels,
// presets and quick export folder over from the copy.
export function resetCopy(defaults: AppSettings, copy: AppSettings): AppSettings {
  return {
    ...structuredClone(defaults),
    anthropic_api_key: copy.anthropic_api_key,
    labels: structuredClone(copy.labels),
    export_presets: structuredClone(copy.export_presets),
    export_dir: copy.export_dir,
  };
}

// A label that already exists (it has an id) and whose name was emptied:
// saving it would drop the label and take it off every photograph, so the
// save is refused instead. Answers the row index, or -1.
export function blankNamedLabel(labels: readonly PhotoLabel[]): number {
  return labels.findIndex((l) => l.id !== 0 && l.name.trim() === "");
}

export const blankLabelError = (row: number) =>
  `Label ${row + 1} has no name. Type one, or delete the label with its × button - an empty name would take it off every photograph.`;

// Moves the item at `from` to `to` (both clamped to the list).
export function moved<T>(list: readonly T[], from: number, to: number): T[] {
  const next = list.slice();
  const target = Math.max(0, Math.min(list.length - 1, to));
  if (from < 0 || from >= list.length || target === from) return next;
  const [item] = next.splice(from, 1);
  next.splice(target, 0, item);
  return next;
}

// The row a drag is over: the first whose bottom edge is below the pointer,
// else the last.
export function rowUnder(bottoms: readonly number[], y: number): number {
  const i = bottoms.findIndex((b) => b > y);
  return i < 0 ? bottoms.length - 1 : i;
}

// ---- numbers ----


// The Performance pane's sizes: from 1024³ bytes up in gigabytes with one
// decimal, below that in whole megabytes of 1024² bytes.
export function performanceSize(bytes: number, locale: string): string {
  if (bytes >= 1024 ** 3) return `${numberIn(locale, 1).format(bytes / 1024 ** 3)} GB`;
  return `${numberIn(locale, 0).format(roundHalfAway(bytes / 1024 ** 2))} MB`;
}

export const mib = (mb: number) => mb * 1024 ** 2;

// A whole number with its sign: "+3", "-2", "0".
export function signedWhole(x: number, locale: string): string {
  const n = roundHalfAway(x);
  const text = numberIn(locale, 0).format(Math.abs(n));
  return n > 0 ? `+${text}` : n < 0 ? `-${text}` : text;
}

export const percentOf = (fraction: number) => roundHalfAway(fraction * 100);

// ---- memory ----

export interface Choice<T> {
  value: T;
  label: string;
  note?: string;
}

export const memoryBudgets: readonly Choice<number>[] = [
  { value: 1024, label: "1 GB", note: "smallest" },
  { value: 2048, label: "2 GB" },
  { value: 4096, label: "4 GB", note: "recommended" },
  { value: 8192, label: "8 GB" },
  { value: 12288, label: "12 GB" },
  { value: 16384, label: "16 GB" },
  { value: 24576, label: "24 GB" },
  { value: 32768, label: "32 GB", note: "for 100 MP frames" },
];

// The budgets offered on a machine with `memoryMb` (null: not known): the
// smallest always, others up to 80 % of the machine, and the current value
// whatever it is (marked when it is more than the machine can give).
export function memoryChoices(memoryMb: number | null, current: number, locale: string): Choice<number>[] {
  const out: Choice<number>[] = [];
  const limit = memoryMb === null ? Infinity : memoryMb * 0.8;
  memoryBudgets.forEach((o, i) => {
    const over = i > 0 && o.value > limit;
    if (over && o.value !== current) return;
    out.push(over ? { ...o, note: "more than this device has" } : o);
  });
  if (!out.some((o) => o.value === current) && current > 0) {
    const extra: Choice<number> = { value: current, label: performanceSize(mib(current), locale) };
    if (current > limit) extra.note = "more than this device has";
    out.push(extra);
    out.sort((a, b) => a.value - b.value);
  }
  return out;
}

// "one photo" or "3 photos at once".
export const parallelText = (n: number) => (n === 1 ? "one photo" : `${n} photos at once`);

// ---- grade cutoffs ----

export const bandCount = 25;
export const bandOf = (score: number) => Math.min(bandCount - 1, Math.max(0, Math.floor((score / 100) * bandCount)));

export interface Band {
  count: number;
  height: number; // the count over the largest count, 0 to 1
  mark: "perfect" | "poor" | null;
  title: string;
}

export function scoreBands(scores: readonly number[], perfect: number, good: number): Band[] {
  const counts = new Array<number>(bandCount).fill(0);
  for (const s of scores) counts[bandOf(s)]++;
  const most = Math.max(1, ...counts);
  return counts.map((count, i) => {
    const centre = (i + 0.5) * 4;
    const mark = centre >= perfect ? "perfect" : centre < good ? "poor" : null;
    const title = `${count} ${count === 1 ? "photo" : "photos"} scoring ${roundHalfAway(i * 4)}-${roundHalfAway((i + 1) * 4)}`;
    return { count, height: count / most, mark, title };
  });
}

export function cutoffCounts(scores: readonly number[], perfect: number, good: number) {
  let p = 0;
  let g = 0;
  for (const s of scores) {
    if (s >= perfect) p++;
    else if (s >= good) g++;
  }
  return { perfect: p, good: g, poor: scores.length - p - g, total: scores.length };
}

export const cutoffLine = (perfect: number, good: number) => {
  const [g, p] = [roundHalfAway(good), roundHalfAway(perfect)];
  return `Poor below ${g} · Good ${g}-${p} · Perfect ${p} and up`;
};

// ---- learning from the photographer's grades ----

export interface LearnedOffset {
  anchors: number;
  least: number;
  most: number;
  typical: number;
  agreement: number;
  agreement_before: number;
}
export interface LearnedTerm {
  name: string;
  weight: number;
}
export interface LearnedKind {
  tags: string[];
  calls: number;
  terms: LearnedTerm[];
  agreement: number;
  agreement_before: number;
}
export interface GradeReport {
  calls: number;
  min_calls: number;
  perfect_score: number;
  good_score: number;
  learned?: {
    offset?: LearnedOffset | null;
    terms?: LearnedTerm[];
    agreement?: number | null;
    agreement_before?: number | null;
    kinds?: LearnedKind[];
  } | null;
}

// A sentence in runs, some of them bold (or italic): the screens draw each
// run, so no outside text is ever read as markup.
export interface Run {
  text: string;
  bold?: boolean;
  italic?: boolean;
}

const plain = (text: string): Run => ({ text });
const bold = (text: string): Run => ({ text, bold: true });

// "a, b and c" over runs.
function joined(items: Run[][]): Run[] {
  const out: Run[] = [];
  items.forEach((item, i) => {
    if (i > 0) out.push(plain(i === items.length - 1 ? " and " : ", "));
    out.push(...item);
  });
  return out;
}

const weight = (w: number) => w.toFixed(2);

export function learningHint(report: GradeReport | null, learnOn: boolean, locale: string): Run[] {
  if (report === null) return [plain("Reading what you have graded…")];
  const offset = report.learned?.offset;
  if (offset) {
    const runs = [
      plain(`Every photograph is compared against the ${offset.anchors} you graded yourself, and picks up points from whichever of them it resembles - from `),
      bold(numberIn(locale, 0).format(roundHalfAway(offset.least))), plain(" to "), bold(signedWhole(offset.most, locale)),
      plain(`, about ${roundHalfAway(offset.typical)} either way on the ones it has an opinion about. A photograph that resembles none of them closely - which is most of a library - is left exactly as the app scored it. `),
    ];
    if (!learnOn) runs.push(plain("Switch this on and a re-organize applies that."));
    return runs;
  }
  if (report.calls === 0)
    return [plain("Nothing graded by hand yet, here or in any other library. Grading a photograph yourself - not the automatic pass - is what this reads.")];
  if (report.calls < report.min_calls)
    return [plain(`${report.calls} graded by hand, across every library. Under ${report.min_calls} the app adds nothing: that few cannot be held to a fair test, and a fit nothing has tested is a guess with a percentage on it.`)];
  return [plain(`${report.calls} graded by hand, across every library - and they do not say anything the app is not already doing. Nothing is added to any photograph.`)];
}

export function offsetAgreement(report: GradeReport): Run[] | null {
  const offset = report.learned?.offset;
  if (!offset) return null;
  return [
    plain("On photographs it was "), { text: "not", italic: true }, plain(" fitted to, that puts "),
    bold(`${percentOf(offset.agreement)}%`),
    plain(` of them in the band you put them in, where the app's own score manages ${percentOf(offset.agreement_before)}%. It is only offered when it wins that comparison, and your Perfect and Good stay at ${roundHalfAway(report.perfect_score)} and ${roundHalfAway(report.good_score)} either way - a photograph moves, the line does not. Nothing is moved further than you have actually asked for a photograph like it to move.`),
  ];
}

export function termsLine(report: GradeReport): Run[] | null {
  const l = report.learned;
  if (!l?.terms?.length) return null;
  const runs = [plain("You also weigh "), ...joined(l.terms.map((t) => [bold(t.name), plain(` at ${weight(t.weight)}×`)])), plain(" what this app does")];
  if (l.agreement != null && l.agreement_before != null)
    runs.push(plain(`, which explains ${percentOf(l.agreement)}% of your grading on frames it was not fitted to against ${percentOf(l.agreement_before)}%`));
  runs.push(plain(". That changes how a score is added up rather than what is added to it."));
  return runs;
}

export function kindLine(kind: LearnedKind): Run[] {
  const runs = [bold(kind.tags.slice(0, 3).join(", ")), plain(` - ${kind.calls} graded. `)];
  if (kind.terms.length)
    runs.push(plain("You weigh "), plain(kind.terms.map((t) => `${t.name} ${weight(t.weight)}x`).reduce((a, t, i, all) => (i === 0 ? t : a + (i === all.length - 1 ? " and " : ", ") + t), "")),
      plain(" what this app does."));
  runs.push(plain(` Explains ${percentOf(kind.agreement)}% of them against ${percentOf(kind.agreement_before)}%.`));
  return runs;
}

// ---- unlocking the developer log ----

export const logUnlockKey = "lx.log-unlocked";
export const unlockClicks = 10;
export const unlockRhythmMs = 2000;

// Ten clicks, each within 2 s of the one before, unlock the log link.
export class UnlockCounter {
  count = 0;
  #timer: ReturnType<typeof setTimeout> | undefined;
  constructor(public unlocked: boolean, private onunlock: () => void) {}
  click(): void {
    if (this.unlocked) return;
    clearTimeout(this.#timer);
    this.count++;
    if (this.count >= unlockClicks) {
      this.unlocked = true;
      this.count = 0;
      this.onunlock();
      return;
    }
    this.#timer = setTimeout(() => (this.count = 0), unlockRhythmMs);
  }
  stop(): void {
    clearTimeout(this.#timer);
  }
}

// ---- save, as a list of steps ----

export interface Step {
  name: string;
  run: () => Promise<unknown> | unknown;
}

// Runs the steps in order; the first failure stops the rest and is answered.
export async function runSteps(steps: readonly Step[]): Promise<{ step: string; error: unknown } | null> {
  for (const s of steps) {
    try {
      await s.run();
    } catch (error) {
      return { step: s.name, error };
    }
  }
  return null;
}

// ---- the settings record as the panes edit it ----

export interface SettingsCopy extends AppSettings {
  auto_analyze: boolean;
  perfect_score: number;
  good_score: number;
  learn_from_my_grades: boolean;
  burst_max_gap_s: number;
  burst_min_sim: number;
  burst_keep_max: number;
  burst_forgive_points: number;
  blur_abs_floor: number;
  cut_threshold: number;
  scene_split: number;
  rank_sharpness: number;
  rank_focus: number;
  rank_exposure: number;
  rank_framing: number;
  rank_motion: number;
  rank_tilt: number;
  rank_aesthetic: number;
  local_tag_min_sigma: number;
  local_tag_max_count: number;
  cloud_tagging: boolean;
  anthropic_api_key: string;
  cloud_key_home?: string;  // in replies only: where the back end keeps the key
  cloud_tag_model: string;
  develop_device: string;
  memory_budget_mb: number;
  disk_cache_mb: number;
  proxy_long_edge: number;
  proxy_quality: number;
  max_render_px: number;
  delete_to_trash: boolean;
  default_camera_look: number;
  export: any;
  export_presets: { name: string; options: any }[];
  export_dir: string;
  export_quality: number;
}

// ---- slider tables ----

export interface SliderDef {
  key: keyof SettingsCopy & string;
  label: string;
  min: number;
  max: number;
  step: number;
  def: number;
  format: (v: number) => string;
  hint: string;
}

const dec = (d: number) => (v: number) => fixed(v, d);
const offAt0 = (f: (v: number) => string) => (v: number) => (v === 0 ? "off" : f(v));

export const cullingSliders: readonly SliderDef[] = [
  { key: "burst_max_gap_s", label: "Burst window", min: 0.5, max: 10, step: 0.5, def: 2.5, format: (v) => `${fixed(v, 1)} s`,
    hint: "Shots taken within this many seconds of each other can count as one burst. They still have to look alike." },
  { key: "burst_min_sim", label: "Burst similarity", min: 0.85, max: 0.99, step: 0.005, def: 0.94, format: dec(2),
    hint: "How alike two shots must look to count as the same burst. Higher is stricter." },
  { key: "burst_keep_max", label: "Keep per burst (at most)", min: 1, max: 5, step: 1, def: 3, format: (v) => String(v),
    hint: "A burst is culled to its best frame, but a runner-up that is just as good is a second good shot, not a duplicate. At most this many are kept." },
  { key: "burst_forgive_points", label: "Close enough to keep", min: 0, max: 20, step: 1, def: 5, format: offAt0((v) => `${v} pts`),
    hint: "How close to the best frame a runner-up has to be to keep its place. Higher keeps more of a burst; 0 keeps only the top frames." },
  { key: "blur_abs_floor", label: "Blur floor", min: 5, max: 100, step: 1, def: 25, format: dec(0),
    hint: "How soft a photo has to be before it can be rejected as blurred. It must also be among the softest in the shoot, and a scene's only photo is never rejected." },
  { key: "cut_threshold", label: "Scene granularity (fine ↔ coarse)", min: 0.15, max: 0.6, step: 0.01, def: 0.35, format: dec(2),
    hint: "How finely photos are split into scenes. Lower makes more, smaller scenes; higher makes fewer, bigger ones." },
  { key: "scene_split", label: "Split mixed scenes", min: 0, max: 3, step: 0.1, def: 1.6, format: offAt0(dec(1)),
    hint: "Breaks up a scene that is really two - a long run of frames with a different stretch inside it. Lower splits more readily; 0 never splits." },
];

const rank = (key: SliderDef["key"], label: string, def: number, hint: string): SliderDef =>
  ({ key, label, min: 0, max: 1, step: 0.05, def, format: dec(2), hint });

export const rankSliders: readonly SliderDef[] = [
  rank("rank_sharpness", "Sharpness on the subject", 0.4, "Sharpness measured on the subject rather than wherever the frame is busiest."),
  rank("rank_focus", "Focus landed on the subject", 0.2, "Whether the focus landed on your subject or just past it. Plain sharpness rates those two the same."),
  rank("rank_exposure", "Exposure held", 0.12, "Counts against blown highlights and crushed shadows, highlights twice over since you cannot get those back."),
  rank("rank_framing", "Subject inside the frame", 0.08, "Counts against a subject running off the edge of the frame. Raise it if you keep losing frames where someone is half cut off."),
  rank("rank_motion", "No camera shake", 0.12, "Counts against camera shake - softness that smears one way, rather than the even softness of a shallow focus."),
  rank("rank_tilt", "Level horizon", 0.05, "Counts against a crooked horizon, only where there was something straight to measure. Small by default: a degree or two is a crop away."),
  rank("rank_aesthetic", "Aesthetic score", 0.08, "How much the app's own opinion of a photograph counts. Small, because within one burst every frame shows the same thing."),
];

export const tagSliders: readonly SliderDef[] = [
  { key: "local_tag_min_sigma", label: "Tag threshold (σ)", min: 1, max: 4, step: 0.1, def: 1.9, format: (v) => `${fixed(v, 1)}σ`,
    hint: "How sure the app has to be before it puts a keyword on a photo. Raise it for fewer, safer keywords; lower it if ones you expect are missing." },
  { key: "local_tag_max_count", label: "Max tags per photo", min: 1, max: 10, step: 1, def: 5, format: dec(0),
    hint: "The most keywords one photo can get. Usually the setting above runs out first." },
];

export const cloudModels: readonly Choice<string>[] = [
  { value: "claude-haiku-4-5", label: "Haiku 4.5", note: "cheapest, ~$0.60 / 1000 photos" },
  { value: "claude-sonnet-5", label: "Sonnet 5", note: "sharper tags, ~$1.70 / 1000" },
  { value: "claude-opus-5", label: "Opus 5", note: "best tags, ~$4 / 1000" },
];

// "Tag keepers now" needs a key that is more than blanks.
export const canTagNow = (key: string, busy: boolean) => !busy && key.trim() !== "";

// The key field's note from where the back end keeps the key (the settings
// reply's "cloud_key_home"): a key the desktop's protected key store has not
// taken is said so, never passed over. `warn` when it is not protected.
export function keyNote(home: unknown): { text: string; warn: boolean } {
  if (home === "settings_file")
    return { warn: true, text: "The desktop's protected key store is not available, so the key stays in the settings file, in plain text, until it can be moved there or you remove it." };
  if (home === "this_run")
    return { warn: true, text: "The desktop's protected key store did not take the key, so it is kept only until Quillmere closes." };
  return { warn: false, text: "kept in the desktop's protected key store, not in the settings file" };
}

export const deviceChoices: readonly Choice<string>[] = [
  { value: "auto", label: "Auto", note: "graphics card when it pays" },
  { value: "cpu", label: "CPU only" },
  { value: "gpu", label: "Graphics card always" },
];

export const cacheLimits: readonly Choice<number>[] = [
  { value: 2048, label: "2 GB" }, { value: 5120, label: "5 GB" }, { value: 10240, label: "10 GB" },
  { value: 20480, label: "20 GB", note: "recommended" }, { value: 51200, label: "50 GB" }, { value: 102400, label: "100 GB" },
  { value: 0, label: "No limit", note: "never deletes anything" },
];

export const previewSizes: readonly Choice<number>[] = [
  { value: 1600, label: "1600 px", note: "smallest library" }, { value: 2048, label: "2048 px" },
  { value: 2560, label: "2560 px", note: "recommended" }, { value: 3200, label: "3200 px" },
  { value: 4096, label: "4096 px", note: "sharpest, largest" },
];

export const previewQualities: readonly Choice<number>[] = [
  { value: 75, label: "75", note: "smallest" }, { value: 85, label: "85" }, { value: 90, label: "90", note: "recommended" },
  { value: 95, label: "95" }, { value: 100, label: "100", note: "largest" },
];

export const renderSizes: readonly Choice<number>[] = [
  { value: 1600, label: "1600 px", note: "fastest" }, { value: 2048, label: "2048 px" },
  { value: 2560, label: "2560 px", note: "recommended" }, { value: 3200, label: "3200 px" }, { value: 4096, label: "4096 px" },
  { value: 0, label: "Native", note: "full sensor resolution" },
];

// One preset's line: "JPEG · 2048 px · watermarked".
export function presetLine(options: { format?: string; long_edge?: number; watermark?: { enabled?: boolean } } | null | undefined): string {
  const o = options ?? {};
  const size = !o.long_edge ? "full size" : `${o.long_edge} px`;
  return `${(o.format ?? "jpeg").toUpperCase()} · ${size}${o.watermark?.enabled ? " · watermarked" : ""}`;
}

// ---- the key-binding editor ----

// An action's name as the editor shows it: a label action names its label.
export function actionName(a: KAction, labels: readonly PhotoLabel[]): string {
  const m = a.id.match(/^label\.(\d+)$/);
  if (!m) return a.name;
  const label = labels[Number(m[1]) - 1];
  if (!label) return `${a.name}, a label you do not have`;
  return `${a.name} - ${label.name.trim() ? label.name : "unnamed"}`;
}

// Every action but the label actions past the labels the photographer has.
export function visibleActions(labelCount: number): KAction[] {
  return keyActions.filter((a) => {
    const m = a.id.match(/^label\.(\d+)$/);
    return !m || Number(m[1]) <= labelCount;
  });
}

export function actionsByGroup(list: readonly KAction[]): { group: string; actions: KAction[] }[] {
  return keyGroups.map((group) => ({ group, actions: list.filter((a) => a.group === group) })).filter((g) => g.actions.length);
}

export const conflictNote = (keyLabel: string, lostBy: string) => `${keyLabel} was ${lostBy} - it has been taken off that.`;

export function labelKeysHint(labelCount: number): string | null {
  if (labelCount === 0) return "No labels yet, so no label keys. Add them under Settings › Labels and a key appears here for each one.";
  if (labelCount < 12) return "One key per label you have, in the order they are listed under Settings › Labels. Adding a label there adds a row here.";
  return null;
}
