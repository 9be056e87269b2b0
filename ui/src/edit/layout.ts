// The edit panel's layout: which tool groups it shows, in which order, and
// which of their controls are hidden. The catalogue below is the one list
// of groups; a stored layout is read against it, so a layout written by an
// older version (a group since removed, a group added since, an id twice)
// still reads as a sensible order of today's groups.

import { parseStored } from "../lib/storage";

export interface ToolGroup {
  id: string;
  title: string;
  note: string;
  controls: readonly { id: string; label: string }[];
}

const g = (id: string, title: string, note: string, controls: [string, string][] = []): ToolGroup =>
  ({ id, title, note, controls: controls.map(([c, label]) => ({ id: `${id}.${c}`, label })) });

// In the default order.
export const toolGroups: readonly ToolGroup[] = [
  g("crop_style", "Crop and My style", "The Crop/rotate and Use my style buttons", [["crop", "Crop/rotate"], ["my_style", "Use my style"]]),
  g("camera_look", "Camera look", "Your camera's look, or the flat RAW"),
  g("exposure", "Exposure", "Overall brightness"),
  g("contrast", "Contrast", "How far apart the darks and lights sit"),
  g("highlights", "Highlights", "The brightest parts"),
  g("midtones", "Midtones", "The tones in between"),
  g("shadows", "Shadows", "The darkest parts"),
  g("whites", "Whites", "Where white begins"),
  g("blacks", "Blacks", "Where black begins"),
  g("white_balance", "White balance", "Warm or cool, green or magenta", [["temperature", "Temperature"], ["tint", "Tint"]]),
  g("saturation", "Saturation", "All colours, evenly"),
  g("vibrance", "Vibrance", "The duller colours first"),
  g("dehaze", "Dehaze", "Cut through haze and mist"),
  g("denoise", "Denoise", "Clean up grain", [["amount", "Amount"], ["preserve", "Preserve detail"]]),
  g("details", "Details", "Sharpening, clarity and texture", [["sharpen_amount", "Sharpening amount"], ["sharpen_radius", "Radius"],
    ["sharpen_threshold", "Threshold"], ["sharpen_masking", "Masking"], ["clarity", "Clarity"]]),
  g("colour", "Colour", "Change one colour at a time"),
  g("tone_curve", "Tone curve", "Shape the tones by hand"),
  g("elements", "Elements", "Water, earth and sky, each by name", [["water", "Water"], ["earth", "Earth"], ["air", "Air"]]),
  g("people", "People", "Skin, faces, eyes and clothes", [["skin_softening", "Skin softening"], ["even_skin", "Even skin tone"],
    ["light", "Light"], ["features", "Features"], ["eye_detail", "Eye detail"], ["blemishes", "Blemishes"],
    ["clothes_hue", "Clothes: hue"], ["clothes_brightness", "Clothes: brightness"], ["creases", "Clothes: creases"]]),
  g("animals", "Animals", "Fur and feathers", [["light", "Light"], ["fur_detail", "Fur detail"], ["coat_texture", "Coat texture"]]),
  g("retouch", "Retouch", "Take things out of the picture", [["size", "Size"], ["feather", "Feather"], ["opacity", "Opacity"]]),
  g("lens_blur", "Lens blur", "Soften what is behind the subject", [["amount", "Amount"], ["focus", "Focus"]]),
  g("vignette", "Vignette", "Darken or brighten the corners", [["amount", "Amount"], ["size", "Size"], ["feather", "Feather"]]),
  g("lens", "Lens correction", "Fix bent lines and coloured fringes", [["distortion", "Distortion"], ["red_fringe", "Red fringe"],
    ["blue_fringe", "Blue fringe"]]),
];

const groupIds = toolGroups.map((t) => t.id);
const groupSet = new Set(groupIds);
const controlSet = new Set(toolGroups.flatMap((t) => t.controls.map((c) => c.id)));
const byId = new Map(toolGroups.map((t) => [t.id, t]));

export const toolGroup = (id: string) => byId.get(id);

export interface EditLayout {
  order: string[];
  hiddenGroups: string[];
  hiddenControls: string[];
}

export const layoutKey = "lx.editLayout";

export const defaultLayout = (): EditLayout => ({ order: [...groupIds], hiddenGroups: [], hiddenControls: [] });

// Hidden controls of an older layout that stood for whole groups.
const olderControls: Record<string, string> = {
  "tone.exposure": "exposure", "tone.contrast": "contrast", "tone.highlights": "highlights", "tone.midtones": "midtones",
  "tone.shadows": "shadows", "tone.whites": "whites", "tone.blacks": "blacks", "basics.saturation": "saturation",
  "basics.vibrance": "vibrance", "basics.dehaze": "dehaze",
};

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

// The stored ids that are catalogue groups (first occurrence), with every
// missing group put right after its nearest catalogue predecessor present.
function readOrder(stored: string[]): string[] {
  const order: string[] = [];
  for (const id of stored) if (groupSet.has(id) && !order.includes(id)) order.push(id);
  groupIds.forEach((id, i) => {
    if (order.includes(id)) return;
    let at = 0;
    for (let p = i - 1; p >= 0; p--) {
      const k = order.indexOf(groupIds[p]);
      if (k >= 0) {
        at = k + 1;
        break;
      }
    }
    order.splice(at, 0, id);
  });
  return order;
}

// A stored layout's text (null when there is none) as today's layout.
export function readLayout(text: string | null): EditLayout {
  const raw = parseStored(text) as any;
  if (!raw || typeof raw !== "object") return defaultLayout();
  const storedControls = strings(raw.hiddenControls);
  const hiddenGroups: string[] = [];
  for (const id of [...strings(raw.hiddenGroups), ...storedControls.map((c) => olderControls[c] ?? "")]) {
    if (groupSet.has(id) && !hiddenGroups.includes(id)) hiddenGroups.push(id);
  }
  return {
    order: readOrder(strings(raw.order)),
    hiddenGroups,
    hiddenControls: [...new Set(storedControls.filter((c) => controlSet.has(c)))],
  };
}

const sameSet = (a: string[], b: string[]) => a.length === b.length && new Set([...a, ...b]).size === new Set(a).size;

export function sameLayout(a: EditLayout, b: EditLayout): boolean {
  return a.order.join() === b.order.join() && sameSet(a.hiddenGroups, b.hiddenGroups) && sameSet(a.hiddenControls, b.hiddenControls);
}

export const isDefaultLayout = (l: EditLayout) => sameLayout(l, defaultLayout());

const flip = (list: string[], id: string) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]);

export const toggleGroup = (l: EditLayout, id: string): EditLayout => ({ ...l, hiddenGroups: flip(l.hiddenGroups, id) });
export const toggleControl = (l: EditLayout, id: string): EditLayout => ({ ...l, hiddenControls: flip(l.hiddenControls, id) });

// One step up (-1) or down (+1); a group at that end stays.
export function moveGroup(l: EditLayout, id: string, by: -1 | 1): EditLayout {
  const i = l.order.indexOf(id);
  const j = i + by;
  if (i < 0 || j < 0 || j >= l.order.length) return l;
  const order = [...l.order];
  [order[i], order[j]] = [order[j], order[i]];
  return { ...l, order };
}

export const hiddenCount = (l: EditLayout) => l.hiddenGroups.length + l.hiddenControls.length;

// The catalogue's entries in the layout's order.
export const orderedGroups = (l: EditLayout): ToolGroup[] => l.order.map((id) => byId.get(id)!).filter(Boolean);

export const visibleGroups = (l: EditLayout): ToolGroup[] => orderedGroups(l).filter((t) => !l.hiddenGroups.includes(t.id));

export const controlShown = (l: EditLayout, controlId: string) => !l.hiddenControls.includes(controlId);

export const everyToolHidden = "Every tool is hidden. Settings → Editing brings them back.";
