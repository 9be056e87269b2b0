// The rules of retouching that need no component: the Retouch group's
// tools, brush, remove modes, instructions, summary and spot list, and the
// spot a retouch stroke on the canvas becomes. Spots are stored through
// the spot mutators (./mutators), in fractions of the edited frame.

import { fixed } from "../lib/numbers";
import { retouchTools } from "../lib/vocab";

export type RetouchKind = "remove" | "heal" | "clone";
export type Pt = [number, number];

export interface Spot {
  id: number;
  kind: RetouchKind;
  points: Pt[];
  radius: number;
  feather: number;
  opacity: number;
  source: Pt;
  off?: boolean;
}

export interface RetouchState {
  on: boolean;
  tool: RetouchKind;
  radius: number;
  feather: number;
  opacity: number;
  source: Pt | null;
  hover: number | null;
  picked: number | null;
}

// Pressing a tool: the active one turns retouching off, another turns it
// on with that tool (the caller then puts the crop and the mask brush down).
export function pressTool(s: RetouchState, tool: RetouchKind): RetouchState {
  return s.on && s.tool === tool ? { ...s, on: false } : { ...s, on: true, tool };
}

// The brush, kept by the page rather than the edit.
export const brushSliders = {
  radius: { label: "Size", min: 0.002, max: 0.2, step: 0.001, def: 0.02, format: (v: number) => `${fixed(v * 100, 1)}%` },
  feather: { label: "Feather", min: 0, max: 1, step: 0.01, def: 0.5, format: (v: number) => `${fixed(v * 100, 0)}%` },
  opacity: { label: "Opacity", min: 0.05, max: 1, step: 0.01, def: 1, format: (v: number) => `${fixed(v * 100, 0)}%` },
} as const;

export const removeModes = [
  { id: "auto", label: "Auto" },
  { id: "patches", label: "Patches" },
  { id: "ai", label: "AI layout" },
] as const;

// The tooltip of the remove-mode choice, for the current mode.
export function removeModeHint(mode: string, model: boolean): string {
  if (!model && mode !== "patches") return "No AI layout model installed, so every area is filled with patches.";
  if (mode === "patches") return "Every area filled from the rest of the photograph alone.";
  if (mode === "ai") return "Every area laid out by the AI first, however small.";
  return "AI layout for large areas like a person, patches for the rest.";
}

export const needsSource = (tool: RetouchKind) => retouchTools.find((t) => t.id === tool)?.needsSource ?? false;

// What the group tells the photographer to do next.
export function retouchInstructions(s: Pick<RetouchState, "on" | "tool" | "source">, touch: boolean): string {
  if (!s.on) return "No tool selected.";
  if (needsSource(s.tool) && !s.source) return `${touch ? "Tap" : "Click"} the picture where the good pixels are first: that sets the source.`;
  const pan = touch ? "Pinch to zoom and drag with two fingers to look around." : "Scroll to zoom; Alt with the wheel sizes the brush.";
  const move = needsSource(s.tool)
    ? touch ? " Drag the source mark to take pixels from elsewhere." : " Drag the source mark, or Alt-click the picture, to take pixels from elsewhere."
    : "";
  return `Paint over what should go. ${pan}${move}`;
}

export function retouchSummary(spots: readonly Pick<Spot, "off">[]): string {
  if (!spots.length) return "none";
  const head = spots.length === 1 ? "1 spot" : `${spots.length} spots`;
  const off = spots.filter((s) => s.off).length;
  return off ? `${head}, ${off} off` : head;
}

const kindLabel = (k: string) => retouchTools.find((t) => t.id === k)?.label ?? k;

// The spot list: newest first, each with its number, kind and, below
// 99.5 %, its opacity.
export function spotRows(spots: readonly Spot[]): { id: number; text: string; off: boolean }[] {
  return spots.map((s, i) => ({
    id: s.id, off: !!s.off,
    text: `${i + 1}. ${kindLabel(s.kind)}${s.opacity < 0.995 ? ` · ${fixed(s.opacity * 100, 0)}%` : ""}`,
  })).reverse();
}

// ---- the canvas ----

// The source as the page keeps it: an offset from the picture's centre.
export const sourceAt = (p: Pt): Pt => [p[0] - 0.5, p[1] - 0.5];
export const sourcePoint = (offset: Pt): Pt => [offset[0] + 0.5, offset[1] + 0.5];

// Whether a press sets the source instead of painting: Alt, or Heal and
// Clone with none set yet; only inside the picture.
export function pressSetsSource(s: Pick<RetouchState, "tool" | "source">, alt: boolean, p: Pt): boolean {
  const inside = p[0] >= 0 && p[0] <= 1 && p[1] >= 0 && p[1] <= 1;
  return inside && (alt || (needsSource(s.tool) && !s.source));
}

// The spot a finished retouch stroke becomes, without its id; null when
// Heal or Clone has no source (the stroke is dropped). Its source is the
// vector from its first point to the source point.
export function strokeSpot(s: RetouchState, points: readonly Pt[]): Omit<Spot, "id"> | null {
  if (!points.length) return null;
  if (needsSource(s.tool) && !s.source) return null;
  const first = points[0];
  const source: Pt = s.source && needsSource(s.tool) ? [s.source[0] + 0.5 - first[0], s.source[1] + 0.5 - first[1]] : [0, 0];
  return { kind: s.tool, points: points.map(([x, y]) => [x, y]), radius: s.radius, feather: s.feather, opacity: s.opacity, source, off: false };
}

// The id of the first spot whose painted area holds the point, or null;
// distances are measured in pixels of an image of `size`.
export function spotUnder(spots: readonly Pick<Spot, "id" | "points" | "radius">[], p: Pt, size: { w: number; h: number }): number | null {
  const short = Math.min(size.w, size.h);
  const px = (q: Pt) => [q[0] * size.w, q[1] * size.h];
  const [x, y] = px(p);
  for (const s of spots) {
    const r = s.radius * short;
    const pts = s.points.map(px);
    for (let i = 0; i < pts.length; i++) {
      const [ax, ay] = pts[i];
      const [bx, by] = pts[Math.min(i + 1, pts.length - 1)];
      const dx = bx - ax, dy = by - ay;
      const len = dx * dx + dy * dy;
      const t = len > 0 ? Math.min(1, Math.max(0, ((x - ax) * dx + (y - ay) * dy) / len)) : 0;
      if (Math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= r) return s.id;
    }
  }
  return null;
}
