// The editing screen's rules that need no component: which photograph is
// edited, the scene marks, walking the strip and the scenes, and the
// canvas's zoom, pan and pointer coordinates.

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

// The next item of `list` from `current` by `by`, held at the ends.
export function stepIn<T>(list: readonly T[], current: T | null, by: number): T | null {
  if (!list.length) return null;
  const i = current === null ? -1 : list.indexOf(current);
  if (i < 0) return list[0];
  return list[Math.max(0, Math.min(list.length - 1, i + by))];
}

// ---- zoom and pan ----

export interface Size {
  w: number;
  h: number;
}
export interface Point {
  x: number;
  y: number;
}

export const maxZoom = 8;

export const fitZoom = (view: Size, image: Size) =>
  image.w > 0 && image.h > 0 && view.w > 0 && view.h > 0 ? Math.min(view.w / image.w, view.h / image.h) : 1;

export const clampZoom = (z: number, fit: number) => Math.min(maxZoom, Math.max(fit * 0.1, z));

// Centred on an axis where the image is smaller than the view, else kept
// covering it.
export function clampPan(pan: Point, zoom: number, view: Size, image: Size): Point {
  const axis = (p: number, v: number, s: number) => (s <= v ? (v - s) / 2 : Math.min(0, Math.max(v - s, p)));
  return { x: axis(pan.x, view.w, image.w * zoom), y: axis(pan.y, view.h, image.h * zoom) };
}

// The pan that keeps the view point `at` over the same image point when
// the zoom goes from `from` to `to`.
export function zoomAbout(pan: Point, from: number, to: number, at: Point): Point {
  const k = to / from;
  return { x: at.x - (at.x - pan.x) * k, y: at.y - (at.y - pan.y) * k };
}

// A view position as a point of the image in fractions of its width and
// height, origin top-left: the units of painted geometry.
export const toImage = (p: Point, pan: Point, zoom: number, image: Size): Point =>
  ({ x: (p.x - pan.x) / (zoom * image.w), y: (p.y - pan.y) / (zoom * image.h) });

// The split divider's place: 5 % to 95 % of the view.
export const clampSplit = (x: number) => Math.min(0.95, Math.max(0.05, x));

export const zoomLabel = (zoom: number, fit: number) => `${Math.round((zoom / fit) * 100)}%`;
