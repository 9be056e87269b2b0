import { describe, expect, it } from "vitest";
import { row } from "../library/fixture";
import { clampPan, photoToEdit, sceneEdited, stepIn, toImage, zoomAbout } from "./view";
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

describe("the canvas", () => {
  it("walks a list and holds at its ends", () => {
    expect([stepIn([1, 2, 3], 3, 1), stepIn([1, 2, 3], 1, -1), stepIn([1, 2, 3], 2, 1), stepIn([], 1, 1)]).toEqual([3, 1, 3, null]);
  });

  it("centres an image smaller than the view and keeps a larger one covering it", () => {
    const view = { w: 800, h: 600 };
    const image = { w: 1000, h: 500 };
    expect(clampPan({ x: 50, y: 0 }, 0.5, view, image)).toEqual({ x: 150, y: 175 });
    expect(clampPan({ x: 50, y: -900 }, 2, view, image)).toEqual({ x: 0, y: -400 });
  });

  it("keeps the point under the cursor still while zooming, in the painted records' units", () => {
    const image = { w: 1000, h: 500 };
    const pan = { x: 20, y: 30 };
    const at = { x: 300, y: 200 };
    const before = toImage(at, pan, 0.5, image);
    const after = toImage(at, zoomAbout(pan, 0.5, 2, at), 2, image);
    expect(after.x).toBeCloseTo(before.x, 12);
    expect(after.y).toBeCloseTo(before.y, 12);
    expect(before).toEqual({ x: 0.56, y: 0.68 });
  });
});
