import { describe, expect, it } from "vitest";
import {
  autoName, bandMove, coverageText, gradientRecord, labelMapFromRgba, listedMasks, moreRegionsText, moveRange, NO_REGION, notFoundYetText,
  overlayFor, overlayUrl, presetOn, presetTitle, regionFill, regionLabelAt, renamed, sameAsLayer, selectionCountText, showSkyPassHint,
  shownRegions, startRange, toggleClasses, type LabelMap, type Preset, type RegionRow, type Selection, type SegmentationDto,
} from "./masks";
import { emptyEdit } from "../lib/vocab";
import type { MaskLayer } from "./mutators";

// A 4 x 3 map: two patches of label 2 split by a column of 7, and no region
// on the bottom right.
//   2 7 2 2
//   2 7 2 2
//   2 2 7 255
const map: LabelMap = { w: 4, h: 3, data: [2, 7, 2, 2, 2, 7, 2, 2, 2, 2, 7, 255] };

describe("the label map", () => {
  it.each([
    [0, 0, 2],
    [0.3, 0.1, 7],
    [0.999, 0.999, NO_REGION],
    [1, 0.5, NO_REGION],
    [0.5, -0.01, NO_REGION],
    [0.5, 1, NO_REGION],
    [Number.NaN, 0.5, NO_REGION],
  ])("the label at (%s, %s) is %s", (x, y, want) => {
    expect(regionLabelAt(map, x, y)).toBe(want);
  });

  it("fills the 4-connected area of the label under the point, not a separate patch of the same label", () => {
    // The left patch runs along the bottom row to (1, 2); (2, 2) is 7, so
    // the right patch stays out.
    expect(Array.from(regionFill(map, 0.1, 0.1)!)).toEqual([1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0]);
    expect(Array.from(regionFill(map, 0.9, 0.1)!)).toEqual([0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0]);
  });

  it("answers null where there is no region, and the whole map for one label", () => {
    expect(regionFill(map, 0.9, 0.9)).toBeNull();
    const one: LabelMap = { w: 300, h: 200, data: new Uint8Array(300 * 200).fill(4) };
    const all = regionFill(one, 0.5, 0.5)!;
    expect(all.length).toBe(60_000);
    expect(all.every((v) => v === 1)).toBe(true);
  });

  it("reads the labels from the picture's first channel", () => {
    const rgba = [2, 9, 9, 255, 255, 0, 0, 255];
    expect(labelMapFromRgba(rgba, 2, 1)).toEqual({ w: 2, h: 1, data: new Uint8Array([2, 255]) });
  });
});

const region = (class_id: number, label: string, coverage: number): RegionRow => ({ class_id, label, coverage });
const regions = [region(2, "sky", 0.4), region(4, "tree", 0.3), region(12, "person", 0.05)];
const subject: Preset = { id: "subject", label: "Subject", class_ids: [12, 126, 20], coverage: 0.05 };
const sky: Preset = { id: "sky", label: "Sky", class_ids: [2], coverage: 0.4 };
const vegetation: Preset = { id: "vegetation", label: "Vegetation", class_ids: [4, 9], coverage: 0.3 };

describe("detection", () => {
  it.each([[0.05, "5.0%"], [0.25, "25%"], [0.0999, "10.0%"], [0.1, "10%"], [0.004, "0.4%"], [1, "100%"]])("shows %s as %s", (f, want) => {
    expect(coverageText(f)).toBe(want);
  });

  it("counts only a preset's classes that were found, in the singular for one", () => {
    expect(presetTitle(subject, regions)).toBe("Subject: 1 region in this photograph, covering 5.0% of the frame");
    expect(presetTitle({ ...vegetation, class_ids: [4, 2] }, regions)).toBe("Vegetation: 2 regions in this photograph, covering 30% of the frame");
  });

  it.each([
    ["none selected", [], false],
    ["the found class selected, the others never found", [12], true],
    ["another class only", [2], false],
  ])("a preset with %s is on: %s", (_, selected, want) => {
    expect(presetOn(subject, regions, selected)).toBe(want);
  });

  it.each([
    ["adds a preset's found classes after the selected ones", [4, 2], [9], [9, 4, 2]],
    ["adds only the missing ones of a partly selected group", [2, 4], [4], [4, 2]],
    ["takes all out once all are selected", [2, 4], [4, 7, 2], [7]],
    ["leaves the selection for a group found nowhere", [20, 126], [4], [4]],
  ])("%s", (_, group, selected, want) => {
    expect(toggleClasses(group, regions, selected)).toEqual(want);
  });

  it("shows eight regions until asked for all of nine", () => {
    const nine = Array.from({ length: 9 }, (_, i) => region(i, `c${i}`, 0.1));
    expect([shownRegions(nine, false).length, moreRegionsText(nine, false)]).toEqual([8, "View all 9"]);
    expect([shownRegions(nine, true).length, moreRegionsText(nine, true)]).toEqual([9, "Show fewer"]);
    expect(moreRegionsText(nine.slice(0, 8), false)).toBeNull();
  });

  it("says how long the first detection takes with and without the model", () => {
    expect(notFoundYetText("model")).toMatch(/^Nothing found yet for this photograph\. .* - a second or two\.$/);
    expect(notFoundYetText("sky_only")).toMatch(/ - the sky pass takes a moment\.$/);
  });

  it.each([
    ["sky_only", "model", true],
    ["sky_only", "sky_only", false],
    ["model", "model", false],
  ] as const)("a map by %s read while the engine is %s asks for a new detection: %s", (map_engine, engine, want) => {
    const seg = { analysed: true, map_engine, regions, presets: [], status: { available: true, engine, reason: null }, map_size: [4, 3] } as SegmentationDto;
    expect(showSkyPassHint(seg)).toBe(want);
  });
});

const mask = (id: number, name = `Mask ${id}`) => ({ id, name, regions: [], gradients: [], strokes: [], luma: [], lassos: [] });
const sel = (classes: number[], masks: number[], range: Selection["range"] = null): Selection => ({ classes, masks, range });
const layer = (o: Partial<MaskLayer>): MaskLayer =>
  ({ id: 1, name: "L", class_ids: [], mask_ids: [], enabled: true, invert: false, opacity: 1, params: {}, ...o });

describe("the selection", () => {
  const painted = [mask(1), mask(2, "Fence")];
  it.each([
    ["sky, tree, a mask and a range", sel([4, 2], [1], { near: 0, far: 40 }), "Distance +3"],
    ["a mask and sky", sel([2], [1]), "Mask 1 + sky"],
    ["classes, largest first", sel([12, 4], []), "tree + person"],
    ["masks in the edit's order", sel([], [2, 1]), "Mask 1 + Fence"],
    ["a class never found", sel([99], []), "Layer"],
  ])("names %s %j", (_, s, want) => {
    expect(autoName(s, painted, regions)).toBe(want);
  });

  it.each([
    [sel([2], []), "1 mask region selected · 40% of the frame"],
    [sel([2, 12], [1], { near: 0, far: 50 }), "4 mask regions selected · 45% of the frame"],
    [sel([], [1]), "1 mask region selected"],
  ])("counts %j", (s, want) => {
    expect(selectionCountText(s, regions)).toBe(want);
  });

  it.each([
    ["the same ids in another order", layer({ class_ids: [2, 4], mask_ids: [1] }), sel([4, 2], [1]), true],
    ["one class more", layer({ class_ids: [2] }), sel([2, 4], []), false],
    ["the same count of other ids", layer({ class_ids: [2] }), sel([4], []), false],
    ["a range the layer lacks", layer({ class_ids: [2] }), sel([2], [], { near: 0, far: 1 }), false],
    ["both with ranges, whatever their ends", layer({ depth: { near: 0, far: 9 } }), sel([], [], { near: 3, far: 50 }), true],
  ])("a selection with %s equals the layer: %s", (_, l, s, want) => {
    expect(sameAsLayer(l, s)).toBe(want);
  });

  it("lists the painted masks but a garment's touch-up", () => {
    const e = emptyEdit();
    const edit = { ...e, painted: [mask(1), mask(2), mask(3)], portrait: { ...e.portrait, clothes: { ...e.portrait.clothes, tops: { ...e.portrait.clothes.tops, touch_up: 2 } } } };
    expect(listedMasks(edit).map((m) => m.id)).toEqual([1, 3]);
    expect(listedMasks(null)).toEqual([]);
  });

  it.each([["  Sky edge ", "Sky", "Sky edge"], ["   ", "Sky", null], ["Sky ", "Sky", null]])("renames %j from %j to %j", (text, old, want) => {
    expect(renamed(text, old)).toBe(want);
  });
});

describe("the distance range", () => {
  it.each([
    ["from moved above to stops at to", "near", 80, { near: 60, far: 60 }],
    ["to moved below from stops at from", "far", 5, { near: 20, far: 20 }],
    ["from moved within", "near", 30, { near: 30, far: 60 }],
  ] as const)("%s", (_, end, v, want) => {
    expect(moveRange({ near: 20, far: 60 }, end, v)).toEqual(want);
  });

  it.each([[63, { near: 0, far: 63 }], [null, { near: 0, far: 50 }], [undefined, { near: 0, far: 50 }]])("starts at the subject %s", (d, want) => {
    expect(startRange(d)).toEqual(want);
  });
});

describe("luminance bands", () => {
  const band = { lo: 0.3, hi: 0.7, feather: 0.18, erase: false };
  it.each([
    ["from", 90, { lo: 0.7 }],
    ["from", 10, { lo: 0.1 }],
    ["to", 20, { hi: 0.3 }],
    ["falloff", 25, { feather: 0.25 }],
  ] as const)("the %s slider at %s sets %j", (slider, v, want) => {
    expect(bandMove(band, slider, v)).toEqual(want);
  });
});

describe("pointer to record", () => {
  it.each([
    [[0.5, 0.2], [0.5, 0.205], false, null],
    [[0.5, 0.2], [0.5, 0.6], true, { from: [0.5, 0.2], to: [0.5, 0.6], erase: true }],
  ] as const)("a gradient from %j to %j", (from, to, erase, want) => {
    expect(gradientRecord([...from], [...to], erase)).toEqual(want);
  });
});

describe("the overlay", () => {
  const edited = layer({ id: 5, class_ids: [2], depth: { near: 0, far: 40 } });
  it.each([
    ["an armed mask hides the rest", sel([2], [1], { near: 0, far: 9 }), null, 3, edited,
      { maskOverlay: [], maskOverlayPainted: [3], maskOverlayDepth: null, maskOverlayLayer: null, maskOverlayLayerDepth: null }],
    ["the edited layer's own selection, with the preview for its range", sel([2], [], { near: 0, far: 40 }), { near: 0, far: 55 }, null, edited,
      { maskOverlay: [2], maskOverlayPainted: null, maskOverlayDepth: { near: 0, far: 55 }, maskOverlayLayer: 5, maskOverlayLayerDepth: { near: 0, far: 55 } }],
    ["a selection moved away from the layer", sel([2, 4], [], { near: 0, far: 40 }), null, null, edited,
      { maskOverlay: [2, 4], maskOverlayPainted: null, maskOverlayDepth: { near: 0, far: 40 }, maskOverlayLayer: null, maskOverlayLayerDepth: null }],
    ["nothing", sel([], []), null, null, null,
      { maskOverlay: null, maskOverlayPainted: null, maskOverlayDepth: null, maskOverlayLayer: null, maskOverlayLayerDepth: null }],
  ] as const)("%s", (_, s, preview, armed, l, want) => {
    expect(overlayFor(s as Selection, preview as Selection["range"], armed, l)).toEqual(want);
  });

  const none = { maskOverlay: null, maskOverlayPainted: null, maskOverlayDepth: null, maskOverlayLayer: null, maskOverlayLayerDepth: null };
  it.each([
    ["nothing to tint", none, null],
    ["an armed mask", { ...none, maskOverlay: [], maskOverlayPainted: [3] }, "photo://mask/9?classes=&painted=3&v=4"],
    ["classes and a range, rounded", { ...none, maskOverlay: [2, 4], maskOverlayDepth: { near: 0.4, far: 62.5 } }, "photo://mask/9?classes=2,4&painted=&depth=0,63&v=4"],
    ["a range alone", { ...none, maskOverlayDepth: { near: 10, far: 20 } }, "photo://mask/9?classes=&painted=&depth=10,20&v=4"],
    ["the edited layer before the selection", { ...none, maskOverlay: [2], maskOverlayLayer: 5, maskOverlayLayerDepth: { near: 0, far: 40 } },
      "photo://mask/9?layer=5&depth=0,40&v=4"],
    ["a garment before everything", { ...none, maskOverlayLayer: 5, maskOverlayGarment: "tops" }, "photo://garment/9?kind=1&v=4"],
  ])("%s", (_, o, want) => {
    expect(overlayUrl(9, o as any, 4)).toBe(want);
  });
});
