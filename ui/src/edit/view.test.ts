import { describe, expect, it } from "vitest";
import { row } from "../library/fixture";
import {
  brushRadiusRange, canvasWheel, doubleClickZoom, floatingButtons, lassoEncloses, markErases, photoToEdit, sceneEdited, sceneScroll, stepIn, stripScroll,
} from "./view";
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

describe("the wheel over the canvas", () => {
  const w = (o: Partial<Parameters<typeof canvasWheel>[0]>) => canvasWheel({ deltaX: 0, deltaY: 0, ctrl: false, alt: false, touch: false, brush: null, ...o });
  it.each([
    ["a notch up zooms in by 1.2", w({ deltaY: -100 }), { kind: "zoom", factor: expect.closeTo(1.2, 12) }],
    ["a notch down zooms out by 1.2", w({ deltaY: 100 }), { kind: "zoom", factor: expect.closeTo(1 / 1.2, 12) }],
    ["a sideways wheel counts when there is no vertical one", w({ deltaX: -3 }), { kind: "zoom", factor: expect.closeTo(1.2, 12) }],
    ["Ctrl (a trackpad pinch) zooms smoothly", w({ deltaY: -5, ctrl: true }), { kind: "zoom", factor: expect.closeTo(Math.exp(0.05), 12) }],
    ["Ctrl with a large delta", w({ deltaY: 100, ctrl: true }), { kind: "zoom", factor: expect.closeTo(Math.exp(-1), 12) }],
    ["touch mode ignores a plain wheel", w({ deltaY: -100, touch: true }), { kind: "none" }],
    ["touch mode zooms with Ctrl", w({ deltaY: -5, ctrl: true, touch: true }), { kind: "zoom", factor: expect.closeTo(Math.exp(0.05), 12) }],
    ["Alt without a brush zooms", w({ deltaY: -100, alt: true }), { kind: "zoom", factor: expect.closeTo(1.2, 12) }],
    ["Alt grows the brush by 1.15", w({ deltaY: -100, alt: true, brush: 0.1 }), { kind: "radius", radius: expect.closeTo(0.115, 12) }],
    ["Alt shrinks the brush by 1.15", w({ deltaY: 100, alt: true, brush: 0.115 }), { kind: "radius", radius: expect.closeTo(0.1, 12) }],
    ["Alt never grows the brush past 0.33", w({ deltaY: -100, alt: true, brush: 0.32 }), { kind: "radius", radius: expect.closeTo(0.33, 12) }],
    ["Alt never shrinks the brush below 0.0005", w({ deltaY: 100, alt: true, brush: 0.00055 }), { kind: "radius", radius: expect.closeTo(0.0005, 12) }],
  ])("%s", (_, got, want) => {
    expect(got).toEqual(want);
  });

  it("keeps the radius inside its range however many notches go one way", () => {
    let r = 0.05;
    for (let i = 0; i < 80; i++) r = (w({ deltaY: -1, alt: true, brush: r }) as { radius: number }).radius;
    expect(r).toBe(brushRadiusRange[1]);
    for (let i = 0; i < 200; i++) r = (w({ deltaY: 1, alt: true, brush: r }) as { radius: number }).radius;
    expect(r).toBe(brushRadiusRange[0]);
  });

  it.each([
    ["pixels as they come", 30, 0, 500, false, 30],
    ["a line is 40 pixels", 3, 1, 500, false, 120],
    ["a page is the strip's width", -1, 2, 500, false, -500],
    ["nothing in touch mode", 3, 1, 500, true, 0],
  ])("scrolls the strip: %s", (_, delta, mode, width, touch, px) => {
    expect(stripScroll(delta, mode, width, touch)).toBe(px);
  });
});

describe("a double click on the canvas", () => {
  it.each([
    [{ cropping: false, painting: false, zoomed: true }, "fit"],
    [{ cropping: false, painting: false, zoomed: false }, "full"],
    [{ cropping: true, painting: false, zoomed: true }, "none"],
    [{ cropping: false, painting: true, zoomed: true }, "none"],
    [{ cropping: false, painting: true, zoomed: false }, "none"],
  ] as const)("%o: %s", (s, want) => {
    expect(doubleClickZoom(s)).toBe(want);
  });
});

describe("painted marks", () => {
  it.each([
    ["brush", false, false, false],
    ["brush", true, false, true],
    ["brush", true, true, false],
    ["brush", false, true, true],
    ["lasso", true, true, true],
    ["lasso", false, true, false],
    ["gradient", true, true, true],
    ["gradient", false, true, false],
    ["click", true, true, true],
    ["click", false, true, false],
  ] as const)("%s with the right button %s and invert %s erases: %s", (tool, right, invert, erases) => {
    expect(markErases(tool, right, invert)).toBe(erases);
  });

  it("takes a lasso only from three points", () => {
    expect([[], [[0, 0]], [[0, 0], [1, 1]], [[0, 0], [1, 1], [0, 1]]].map(lassoEncloses)).toEqual([false, false, false, true]);
  });
});

describe("the scenes list's scrolling", () => {
  it("centres the scene the first time and moves only as far as needed after", () => {
    expect(sceneScroll(true)).toEqual({ block: "center", inline: "nearest" });
    expect(sceneScroll(false)).toEqual({ block: "nearest", inline: "nearest" });
  });
});
