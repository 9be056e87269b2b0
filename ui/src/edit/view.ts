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

// The next item of `list` from `current` by `by`, held at the ends.
export function stepIn<T>(list: readonly T[], current: T | null, by: number): T | null {
  if (!list.length) return null;
  const i = current === null ? -1 : list.indexOf(current);
  if (i < 0) return list[0];
  return list[Math.max(0, Math.min(list.length - 1, i + by))];
}

// ---- the canvas (zoom and pan are the viewer's: library/viewer.ts) ----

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
