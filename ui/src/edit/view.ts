// The editing screen's rules that need no component: which photograph is
// edited, the scene marks, walking the strip and the scenes, and the
// split view's divider.

import type { Group, PhotoRow } from "../lib/types";

// The photograph to edit for the selected scene: the one asked for when it
// is a member (or belongs to no scene at all), else the scene's key photo
// (its first member when it has none). `used` says whether the request was
// taken up or is to be dropped.
export function photoToEdit(scenes: readonly Group[], sceneId: number | null, asked: number | null):
  { photo: number | null; used: boolean } {
  const scene = scenes.find((s) => s.id === sceneId) ?? null;
  if (asked !== null) {
    if (scene?.members.includes(asked)) return { photo: asked, used: true };
    if (!scenes.some((s) => s.members.includes(asked))) return { photo: asked, used: true };
  }
  return { photo: scene ? scene.key_photo_id ?? scene.members[0] ?? null : null, used: false };
}

// "✎" on a scene: some member is kept (not rejected) and every kept member has an edit.
export function sceneEdited(scene: Group, photo: (id: number) => PhotoRow | undefined): boolean {
  const kept = scene.members.map(photo).filter((p): p is PhotoRow => !!p && p.grade !== "reject");
  return kept.length > 0 && kept.every((p) => p.has_edit);
}

export const sceneCountText = (n: number) => `${n} ${n === 1 ? "photo" : "photos"}`;

export const editMark = (p: PhotoRow) => (!p.has_edit ? "" : p.edit_source === "propagated" ? "✎→" : "✎");

// A filmstrip frame's name: the photograph, after the "KEY" badge it shows.
export const frameName = (p: PhotoRow, isKey: boolean) => (isKey ? `Key photo ${p.name}` : p.name);

// The next item of `list` from `current` by `by`, held at the ends.
export function stepIn<T>(list: readonly T[], current: T | null, by: number): T | null {
  if (!list.length) return null;
  const i = current === null ? -1 : list.indexOf(current);
  if (i < 0) return list[0];
  return list[Math.max(0, Math.min(list.length - 1, i + by))];
}

// ---- the canvas (zoom and pan are the viewer's: library/viewer.ts) ----

// A painting or retouch brush's radius, in fractions of the frame's
// shorter side: one Alt-wheel notch grows (up) or shrinks it by 1.15,
// never past these ends.
export const brushRadiusRange = [0.0005, 0.33] as const;
export const radiusNotch = 1.15;
// A plain wheel notch zooms by 1.2; Ctrl (a trackpad's pinch) zooms by
// exp(-delta / 100), smooth for small deltas.
export const zoomNotch = 1.2;

export type WheelAction = { kind: "none" } | { kind: "radius"; radius: number } | { kind: "zoom"; factor: number };

// What a wheel over the canvas does. `brush` is the radius of the painting
// or retouch tool in use (null when neither is). In touch mode the canvas
// takes the wheel only with Ctrl, so a swipe does not zoom by accident.
export function canvasWheel(w: { deltaX: number; deltaY: number; ctrl: boolean; alt: boolean; touch: boolean; brush: number | null }): WheelAction {
  if (w.touch && !w.ctrl) return { kind: "none" };
  const delta = w.deltaY || w.deltaX;
  if (w.alt && w.brush !== null) {
    const r = w.brush * (delta < 0 ? radiusNotch : 1 / radiusNotch);
    return { kind: "radius", radius: Math.min(brushRadiusRange[1], Math.max(brushRadiusRange[0], r)) };
  }
  return { kind: "zoom", factor: w.ctrl ? Math.exp(-delta / 100) : delta < 0 ? zoomNotch : 1 / zoomNotch };
}

// How far a wheel scrolls the filmstrip sideways, in pixels: a line is 40
// pixels, a page the strip's width; none in touch mode.
export function stripScroll(delta: number, deltaMode: number, width: number, touch: boolean): number {
  if (touch) return 0;
  return deltaMode === 1 ? delta * 40 : deltaMode === 2 ? delta * width : delta;
}

// What a double click on the canvas does: nothing while cropping or
// painting, back to fit when zoomed, else 100 %.
export function doubleClickZoom(s: { cropping: boolean; painting: boolean; zoomed: boolean }): "none" | "fit" | "full" {
  if (s.cropping || s.painting) return "none";
  return s.zoomed ? "fit" : "full";
}

// Whether a painted mark takes away: a brush stroke erases with the right
// button, or with the left when the erase-with-left choice (invert) is on;
// a lasso, a gradient and a region pick erase with the right button only.
export const markErases = (tool: string, rightButton: boolean, invert: boolean) => (tool === "brush" ? rightButton !== invert : rightButton);

// A lasso encloses something only from three points on.
export const lassoMinPoints = 3;
export const lassoEncloses = (points: readonly unknown[]) => points.length >= lassoMinPoints;

// How the scenes list brings the selected scene into view: centred the
// first time, afterwards only as far as needed.
export const sceneScroll = (first: boolean): ScrollIntoViewOptions =>
  first ? { block: "center", inline: "nearest" } : { block: "nearest", inline: "nearest" };

// The split divider's place: 5 % to 95 % of the view.
export const clampSplit = (x: number) => Math.min(0.95, Math.max(0.05, x));

export type FloatingButton = "original" | "undo" | "redo" | "filmstrip";

// The buttons floating over the canvas, never while cropping or while the
// auto-hidden bottom dock is out: in an Android web view the hold, undo
// and redo the floating-tools preference enables; and a way to bring the
// filmstrip back when the docks hide, input is by touch and there is a
// filmstrip (in an Android web view only when the preference enables it).
export function floatingButtons(s: {
  android: boolean;
  prefs: { original: boolean; undo: boolean; redo: boolean; filmstrip: boolean };
  docksHide: boolean;
  touch: boolean;
  bottomDock: boolean;
  bottomShowing: boolean;
  cropping: boolean;
}): FloatingButton[] {
  if (s.cropping || (s.docksHide && s.bottomShowing)) return [];
  const out: FloatingButton[] = [];
  if (s.android) for (const k of ["original", "undo", "redo"] as const) if (s.prefs[k]) out.push(k);
  if (s.docksHide && s.touch && s.bottomDock && (!s.android || s.prefs.filmstrip)) out.push("filmstrip");
  return out;
}
