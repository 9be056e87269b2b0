import { describe, expect, it } from "vitest";
import { row } from "../library/fixture";
import { floatingButtons, photoToEdit, sceneEdited, stepIn } from "./view";
import type { Group } from "../lib/types";

const scene = (id: number, members: number[], key: number | null = members[0]): Group => ({ id, kind: "scene", key_photo_id: key, members });
const scenes = [scene(1, [10, 11, 12], 11), scene(2, [20, 21], null)];

describe("which photograph the editor shows", () => {
  it.each([
    ["the scene's key photo", 1, null, { photo: 11, used: false }],
    ["the first member of a scene without a key", 2, null, { photo: 20, used: false }],
    ["the asked-for member", 1, 12, { photo: 12, used: true }],
    ["a photo of another scene is not taken", 1, 21, { photo: 11, used: false }],
    ["a photo in no scene is edited all the same", 1, 99, { photo: 99, used: true }],
    ["no scene and nothing asked", null, null, { photo: null, used: false }],
  ])("%s", (_, sceneId, asked, want) => {
    expect(photoToEdit(scenes, sceneId as number | null, asked as number | null)).toEqual(want);
  });
});

describe("the scene's edited mark", () => {
  it.each([
    ["every kept member edited, a reject not", [{ id: 1, has_edit: true }, { id: 2, grade: "reject" }], true],
    ["a kept member unedited", [{ id: 1, has_edit: true }, { id: 2 }], false],
    ["only rejects", [{ id: 1, grade: "reject", has_edit: true }], false],
  ])("%s", (_, photos, want) => {
    const byId = new Map(photos.map((p) => [p.id, { ...row(p.id), has_edit: false, grade: null, ...p } as any]));
    expect(sceneEdited(scene(1, [...byId.keys()]), (id) => byId.get(id))).toBe(want);
  });
});

describe("walking the strip and the scenes", () => {
  it("walks a list and holds at its ends", () => {
    expect([stepIn([1, 2, 3], 3, 1), stepIn([1, 2, 3], 1, -1), stepIn([1, 2, 3], 2, 1), stepIn([], 1, 1)]).toEqual([3, 1, 3, null]);
  });
});

describe("the floating buttons", () => {
  const all = { original: true, undo: true, redo: true, filmstrip: true };
  const base = { android: false, prefs: all, docksHide: true, touch: true, bottomDock: true, bottomShowing: false, cropping: false };
  it.each([
    ["the desktop by touch in full screen: the filmstrip only", {}, ["filmstrip"]],
    ["not with a mouse", { touch: false }, []],
    ["not while the docks stay", { docksHide: false }, []],
    ["not without a filmstrip", { bottomDock: false }, []],
    ["not while the filmstrip is out", { bottomShowing: true }, []],
    ["none while cropping", { android: true, cropping: true }, []],
    ["Android: what the preference enables", { android: true, prefs: { original: true, undo: false, redo: true, filmstrip: false } }, ["original", "redo"]],
    ["Android without full screen: hold, undo and redo", { android: true, docksHide: false }, ["original", "undo", "redo"]],
  ])("%s", (_, o, want) => expect(floatingButtons({ ...base, ...o })).toEqual(want));
});
