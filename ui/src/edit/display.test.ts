// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import { floatToolsPref, originalViewPref, slimPanelPref, sidePanelWidth } from "./display";
import { DisplayPref } from "./display.svelte";

beforeEach(() => localStorage.clear());

describe("stored display preferences", () => {
  it.each([
    [null, { original: true, undo: false, redo: false, filmstrip: true }],
    ["not json", { original: true, undo: false, redo: false, filmstrip: true }],
    ['{"original": false, "undo": true, "redo": "yes"}', { original: false, undo: true, redo: false, filmstrip: true }],
    ['{"filmstrip": 0, "redo": true}', { original: true, undo: false, redo: true, filmstrip: true }],
  ])("floating tools stored as %s", (text, want) => {
    expect(floatToolsPref.read(text)).toEqual(want);
  });

  it("reads anything but develop as the camera's original, and sizes the slim panel at two thirds", () => {
    expect(["develop", "camera", "Develop", null].map(originalViewPref.read)).toEqual(["develop", "camera", "camera", "camera"]);
    expect([sidePanelWidth(false), sidePanelWidth(true)]).toEqual([340, 227]);
  });

  it("keeps a staged value apart from the committed one until it is committed", () => {
    const p = new DisplayPref(slimPanelPref);
    p.stage(true);
    expect([p.value, p.shown, p.changed, localStorage.getItem("lx.slim-panel")]).toEqual([false, true, true, null]);
    p.revert();
    expect([p.shown, p.changed]).toEqual([false, false]);
    p.stage(true);
    p.commit();
    expect([p.value, p.changed, localStorage.getItem("lx.slim-panel")]).toEqual([true, false, "1"]);
    expect(new DisplayPref(slimPanelPref).value).toBe(true);
  });
});
