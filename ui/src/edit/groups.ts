// The rules of the edit panel's tool groups that do not need a component:
// the one-slider tone groups, switching a group off (bypass) and on, the
// white balance a save sends, and the summaries. Every function reads only
// the fields of its own group, never the whole edit.

import { fixed, signedWhole } from "../lib/numbers";
import { layerOperators, operatorOf, sliderOf, type SliderRange } from "../lib/dials";
import { paintedIsEmpty, type EditParams, type PaintedMask } from "../lib/vocab";

export interface Dial {
  group: string;
  label: string;
  field: "ev" | "contrast" | "highlights" | "midtones" | "shadows" | "whites" | "blacks" | "saturation" | "vibrance" | "dehaze";
  min: number;
  max: number;
  step: number;
  def: number;
  format: (v: number) => string;
  bypass: string[];
}

const whole = (v: number) => fixed(v, 0);

// A slider's range, step and default and the operator whose eye switches
// it off, as the back end's rows give them.
function slider(field: string): SliderRange & { bypass: string[] } {
  const op = operatorOf(field);
  return { ...sliderOf(field), bypass: op ? [op] : [] };
}
const dial = (group: string, label: string, field: Dial["field"]): Dial => ({ group, label, field, ...slider(field), format: whole });

// The groups that are a single slider, by group id.
export const dials: Record<string, Dial> = {
  exposure: { ...dial("exposure", "Exposure", "ev"), format: (v) => `${fixed(v, 2)} EV` },
  contrast: dial("contrast", "Contrast", "contrast"),
  highlights: dial("highlights", "Highlights", "highlights"),
  midtones: dial("midtones", "Midtones", "midtones"),
  shadows: dial("shadows", "Shadows", "shadows"),
  whites: dial("whites", "Whites", "whites"),
  blacks: dial("blacks", "Blacks", "blacks"),
  saturation: dial("saturation", "Saturation", "saturation"),
  vibrance: dial("vibrance", "Vibrance", "vibrance"),
  dehaze: dial("dehaze", "Dehaze", "dehaze"),
};

export { layerOperators };

// The names a group's eye acts on: all of them for the whole edit, only
// the layer operators for a layer (none: the group has no eye there).
export function bypassNames(names: readonly string[], forLayer: boolean): string[] {
  return forLayer ? names.filter((n) => layerOperators.includes(n)) : [...names];
}

export const isOff = (disabled: readonly string[] | undefined, names: readonly string[]) =>
  names.length > 0 && names.every((n) => (disabled ?? []).includes(n));

// The disabled list with the group's names switched off (appended once) or on.
export function setOff(disabled: readonly string[] | undefined, names: readonly string[], off: boolean): string[] {
  const rest = (disabled ?? []).filter((n) => !names.includes(n));
  return off ? [...rest, ...names] : rest;
}

// ---- white balance ----

export const defaultKelvin = 6500;

export const whiteBalance = {
  temperature: { label: "Temperature", ...slider("wb_temp"), def: defaultKelvin, format: (v: number) => `${fixed(v, 0)} K` },
  tint: { label: "Tint", ...slider("wb_tint"), format: whole },
  switchHint: "Set the white balance by hand instead of keeping the one the shot was taken at.",
};

export const whiteBalanceSummary = (wbTemp: number | null, byHand: boolean) =>
  byHand ? `${fixed(wbTemp ?? defaultKelvin, 0)} K` : "as shot";

// The edit a save sends: as shot (wb_temp null) unless set by hand.
export function sendable(edit: EditParams, byHand: boolean): EditParams {
  return byHand || edit.wb_temp === null ? edit : { ...edit, wb_temp: null };
}

// ---- loading ----

// A stored edit as the panel works on it: the records a photograph's older
// edit may lack are filled with their defaults.
export function filled(params: unknown, defaults: EditParams): EditParams {
  const p = (params && typeof params === "object" ? params : {}) as Partial<EditParams>;
  return { ...defaults, ...p, portrait: p.portrait ?? defaults.portrait, animals: p.animals ?? defaults.animals,
    retouch: p.retouch ?? defaults.retouch };
}

export const panelTitle = (isKey: boolean, layerName: string | null) => layerName ?? (isKey ? "Edit key image" : "Edit image");

// ---- summaries of the framed groups (numbers rounded to whole ones) ----

const n = (v: number) => fixed(v, 0);

export function cameraLookSummary(amount: number, lensAuto: number): string {
  if (amount > 0) return `${n(amount)}%${lensAuto > 0 ? " · lens" : ""}`;
  return lensAuto > 0 ? "lens only" : "off";
}

// The camera look's switch: off remembers the amount it had (when above 0);
// on brings the remembered amount back (100 the first time for a
// photograph), or the default amount when what was remembered is 0.
export const firstLookAmount = 100;
export function lookSwitched(on: boolean, amount: number, remembered: number, defaultAmount: number): { camera_look: number; remembered: number } {
  if (on) return { camera_look: remembered || defaultAmount, remembered };
  return { camera_look: 0, remembered: amount > 0 ? amount : remembered };
}

export const denoiseMethods = [
  { id: "wavelet", label: "Standard", note: "Cleans grain quickly with the built-in method." },
  { id: "ai", label: "AI Based", note: "A learned model cleans the grain; without the model the standard method is used." },
  { id: "yond", label: "Advanced", note: "Re-reads the raw file for the cleanest result; slower on every change." },
] as const;

// The AI and Advanced methods' optional models, as the models status
// tells them; unknown (no answer yet) counts as installed, so nothing is
// said missing before it is known.
export interface DenoiseModels {
  denoise_model?: unknown;
  yond_model?: unknown;
}
const lacks = (models: DenoiseModels | null, key: keyof DenoiseModels) => models !== null && models[key] === false;

// A method button: its label, the mark after it when its model is
// missing, and its tooltip.
export function denoiseChoice(id: (typeof denoiseMethods)[number]["id"], models: DenoiseModels | null): { label: string; mark: string; title: string } {
  const m = denoiseMethods.find((x) => x.id === id)!;
  if (id === "ai" && lacks(models, "denoise_model"))
    return { label: m.label, mark: " (no model)", title: "The AI denoise model is not installed - this method falls back to Standard." };
  return { label: m.label, mark: "", title: m.note };
}

// The notes under the method buttons while the amount is above 0.
export function denoiseNotes(amount: number, method: string, models: DenoiseModels | null): string[] {
  if (amount <= 0) return [];
  if (method === "ai") return lacks(models, "denoise_model") ? ["No denoise model installed - this frame is being cleaned by the standard method instead."] : [];
  if (method !== "yond") return [];
  const notes = ["Each change re-reads the raw file - give it a moment. Photos with no raw file get a lighter version of the same clean-up."];
  if (lacks(models, "yond_model")) notes.push("Using the built-in version - the optional model for this mode is not installed.");
  return notes;
}

export function denoiseSummary(amount: number, method: string, detail: number): string {
  if (amount === 0) return "off";
  const label = (denoiseMethods.find((m) => m.id === method)?.label ?? method).toLowerCase();
  return `${n(amount)} · ${label}${detail > 0 ? ` · detail ${n(detail)}` : ""}`;
}

type Band = { detail: number; contrast: number };
export function detailsSummary(details: Record<"shadows" | "midtones" | "highlights", Band>,
  sharpen: { amount: number; radius: number }, clarity: number): string {
  const parts: string[] = (["shadows", "midtones", "highlights"] as const).filter((b) => details[b].detail || details[b].contrast);
  if (!(Math.abs(sharpen.amount) < 0.01 || sharpen.radius <= 0)) parts.push(`sharpen ${n(sharpen.amount)}`);
  if (clarity !== 0) parts.push(`clarity ${n(clarity)}`);
  return parts.length ? parts.join(", ") : "off";
}

export const vignetteSummary = (amount: number) =>
  Math.abs(amount) < 0.5 ? "off" : `${amount < 0 ? "darker" : "brighter"} ${n(Math.abs(amount))}`;

export function lensSummary(lens: { distortion: number; ca_red: number; ca_blue: number }): string {
  const parts: string[] = [];
  if (lens.distortion > 0) parts.push("barrel");
  else if (lens.distortion < 0) parts.push("pincushion");
  if (lens.ca_red || lens.ca_blue) parts.push("fringing");
  return parts.length ? parts.join(", ") : "off";
}

// ---- automatic tone ----

export interface AutoTone {
  ev: number;
  blacks: number;
  whites: number;
  shadows: number;
  highlights: number;
  curve: [number, number][];
  declined: string | null;
}

export const autoToneModes = [{ mode: "fit", label: "Fit to the range" }, { mode: "balance", label: "Balance the histogram" }] as const;

// What an answer of auto tone changes: "fit" only the exposure and the end
// points, "balance" also shadows, highlights and the RGB curve; nothing
// when the engine declined.
export function autoToneChange(a: AutoTone, mode: string): Partial<EditParams> | null {
  if (a.declined) return null;
  const fit = { ev: a.ev, blacks: a.blacks, whites: a.whites };
  if (mode !== "balance") return fit;
  return { ...fit, shadows: a.shadows, highlights: a.highlights, curve: a.curve.map(([x, y]) => [x, y]) };
}

// ---- camera-look status ----

// How long to wait before each ask: the fit runs in the background of the
// first full render, so the answer comes a moment after the photograph opens.
export const lookStatusDelaysMs = [150, 700, 1500, 3000, 6000] as const;

const lookStatusTexts: Record<string, string> = {
  matched: "Histograms matched - this pair could not be read side by side, so the highlights are a guess.",
  "no-target": "No camera rendering found for this photo, so this is doing nothing.",
  "already-rendered": "This photo is the camera's own JPEG, so there is no look to apply.",
};

// The sentence under the camera look's sliders; none while the look is off.
export const lookStatusText = (status: string | null, amount: number) =>
  amount > 0 && status !== null ? (lookStatusTexts[status] ?? null) : null;

// ---- the grain mark of Denoise ----

export function isoMark(iso: number | null | undefined): { mark: string; hint: string } | null {
  if (typeof iso !== "number" || !(iso >= 1600)) return null;
  return { mark: `ISO ${fixed(iso, 0)}`, hint: `Shot at ISO ${fixed(iso, 0)}: this frame will carry visible grain.` };
}

// ---- elements ----

export type ElementName = "water" | "earth" | "air";

// What the Elements group needs of the photograph's segmentation reply.
export interface Segmentation {
  analysed: boolean;
  map_engine: string | null;
  regions: { class_id: number; label: string; coverage: number }[];
  presets: { id: string; label: string; class_ids: number[]; coverage: number }[];
}

const elementPresets: Record<ElementName, string[]> = { water: ["water"], earth: ["vegetation", "ground"], air: ["sky"] };
const elementWords: Record<ElementName, string> = { water: "water", earth: "foliage or ground", air: "sky" };

export const elementsModelsHint =
  "Finding water and ground needs the AI models, which are not set up yet - the warning in the top bar leads to them.";
export const elementsFinding = "Finding the water, ground and sky in this photograph…";

// Why an element's slider is switched off, or null when it has something to
// work on. Before the photograph is analysed every slider is usable: moving
// one starts the analysis.
export function elementAbsence(seg: Segmentation | null, element: ElementName): string | null {
  if (!seg || !seg.analysed) return null;
  if (seg.presets.some((p) => elementPresets[element].includes(p.id))) return null;
  if (seg.map_engine === "sky_only" && element !== "air") return elementsModelsHint;
  return `No ${elementWords[element]} found in this photograph, so this has nothing to work on.`;
}

export function elementsSummary(e: Record<ElementName, number>): string {
  const parts = (["water", "earth", "air"] as const).filter((k) => Math.round(e[k]) !== 0).map((k) => `${k} ${n(e[k])}`);
  return parts.length ? parts.join(", ") : "off";
}

// ---- animals ----


export function animalsSummary(a: { light: number; detail: number; texture: number }): string {
  const parts: string[] = [];
  if (Math.round(a.light) !== 0) parts.push(`light ${signedWhole(a.light)}`);
  if (Math.round(a.detail) !== 0) parts.push(`fur ${n(a.detail)}`);
  if (Math.round(a.texture) !== 0) parts.push(`coat ${n(a.texture)}`);
  return parts.length ? parts.join(" · ") : "none";
}

// The painted masks an animal can be chosen from: drawn on, and not a
// garment's touch-up.
export function animalMaskChoices(painted: readonly PaintedMask[], touchUps: readonly (number | null)[]): { id: number; name: string }[] {
  return painted.filter((m) => !paintedIsEmpty(m) && !touchUps.includes(m.id))
    .map((m) => ({ id: m.id, name: typeof m.name === "string" && m.name ? m.name : `Mask ${m.id}` }));
}

export type AnimalNote =
  | { kind: "gone" | "drawn" | "looking" | "small" | "inside"; text: string }
  | { kind: "none"; text: string; link: string };

// The note under "Animal is": where the dials work, and how much of the
// frame that is.
export function animalNote(maskId: number | null, masks: readonly { id: number; name: string }[], seg: Segmentation | null): AnimalNote {
  if (maskId !== null) {
    const m = masks.find((x) => x.id === maskId);
    return m ? { kind: "drawn", text: `Working from ${m.name}, which you drew.` }
      : { kind: "gone", text: "The mask this was using is gone. Pick another above." };
  }
  if (!seg) return { kind: "looking", text: "Looking for an animal in this photograph." };
  const share = seg.regions.filter((r) => r.label === "animal").reduce((s, r) => s + r.coverage, 0);
  if (share <= 0) {
    return { kind: "none", text: "No animal was found in this photograph, so these dials have nothing to work on.",
      link: "Find or paint one in the Masks tab" };
  }
  const pct = share * 100;
  if (pct < 2) return { kind: "small", text: `The animal found covers only ${fixed(pct, 1)}% of the frame, so little of this may be seen.` };
  return { kind: "inside", text: `These work inside the animal found, ${n(pct)}% of the frame.` };
}

// ---- lens blur ----

export const lensBlurSummary = (amount: number) => (amount < 0.5 ? "off" : n(amount));
export const lensBlurFocusText = (v: number) => (Math.round(v) === 0 ? "Auto" : `${n(Math.abs(v))} ${v < 0 ? "nearer" : "farther"}`);
export const lensBlurShown = (depthAddon: boolean, amount: number) => depthAddon || amount >= 0.5;
