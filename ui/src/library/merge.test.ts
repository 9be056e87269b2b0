import { describe, expect, it } from "vitest";
import {
  fitPreview, frameOrder, markedAnchor, mergeAnchor, mergeKinds, mismatchCount, mismatchNote, previewAnchor, settingsShown, suggest,
  transitionsWord, type FrameMeta,
} from "./merge";

const frame = (id: number, o: Partial<FrameMeta> = {}): FrameMeta => ({
  id, captured_at: 1000, pair_key: `/s/IMG_${id}`, shutter_s: 0.01, aperture: 8, iso: 100, exposure_bias: null, orientation: 1,
  width: 6000, height: 4000, exposure: 0, ...o,
});

describe("the suggestion", () => {
  it.each([
    ["1/100, 1/25, 1/400 at the same aperture and ISO", [frame(1, { exposure: 0 }), frame(2, { exposure: 2 }), frame(3, { exposure: -2 })], 0, { mode: "hdr", reason: "4 stops from darkest to brightest" }],
    ["one stop apart", [frame(1, { exposure: 0 }), frame(2, { exposure: 1 })], 0, { mode: "hdr", reason: "1 stop from darkest to brightest" }],
    ["five frames in 0.4 s", [1, 2, 3, 4, 5].map((i) => frame(i, { captured_at: 1000 })), 0, { mode: "noise", reason: "Taken in the same second" }],
    ["within 12.3 s", [frame(1, { captured_at: 1000 }), frame(2, { captured_at: 1012.3 })], 0, { mode: "noise", reason: "Taken within 13 seconds" }],
    ["over 40 s", [frame(1, { captured_at: 1000 }), frame(2, { captured_at: 1041 })], 0, { mode: "noise", reason: null }],
    ["a spread of 0.2 whatever the exposures", [frame(1, { exposure: 0 }), frame(2, { exposure: 3 })], 0.2, { mode: "panorama", reason: "Each one a step along from the last" }],
    ["a failed spread call goes on without it", [frame(1, { exposure: 0 }), frame(2, { exposure: 3 })], null, { mode: "hdr", reason: "3 stops from darkest to brightest" }],
    ["two thirds of a stop rounds to 1", [frame(1, { exposure: 0 }), frame(2, { exposure: 2 / 3 }), frame(3, { exposure: 4 / 3 })], 0, { mode: "hdr", reason: "1 stop from darkest to brightest" }],
    ["one frame without any exposure: by time", [frame(1, { exposure: null }), frame(2, { exposure: 5.6 })], 0, { mode: "noise", reason: "Taken in the same second" }],
    ["a missing time: noise without reason", [frame(1, { captured_at: null }), frame(2)], 0, { mode: "noise", reason: null }],
  ])("%s", (_, metas, spread, s) => expect(suggest(metas, spread)).toEqual(s));

  it("nothing without metadata", () => expect(suggest([], 0.5)).toBe(null));
});

describe("frames", () => {
  it("orders by time then pair key once all metadata is there, else as received", () => {
    const metas = [frame(3, { captured_at: 5, pair_key: "/b" }), frame(1, { captured_at: 5, pair_key: "/a" }), frame(2, { captured_at: null })];
    expect(frameOrder([3, 1, 2], metas)).toEqual([2, 1, 3]);
    expect(frameOrder([3, 1, 2], metas.slice(0, 2))).toEqual([3, 1, 2]);
    // As many records as frames, but one of another photograph: as received.
    expect(frameOrder([3, 1, 2], [...metas.slice(0, 2), frame(4, { captured_at: 0 })])).toEqual([3, 1, 2]);
  });

  it("a landscape frame among turned portrait frames of the same sensor is the odd size", () => {
    const metas = [frame(1, { orientation: 1 }), frame(2, { orientation: 6 }), frame(3, { orientation: 6 }), frame(4, { orientation: 8 })];
    expect(mismatchCount([1, 2, 3, 4], metas)).toBe(1);
    expect(mismatchCount([2, 3], metas)).toBe(0);
    expect(mismatchNote(1, "hdr")).toBe("One photo is a different size from the rest and will be left out.");
    expect(mismatchNote(2, "noise")).toBe("2 photos are a different size from the rest and will be left out.");
    expect(mismatchNote(2, "panorama")).toBe(null);
  });

  it("making B the anchor and leaving B out: no anchor asked, the preview's marked and sent", () => {
    const included = [1, 3];
    expect(previewAnchor("hdr", 2, included)).toBe(null);
    expect(markedAnchor("hdr", 2, 3)).toBe(3);
    expect(mergeAnchor("hdr", 2, included, 3)).toBe(3);
    expect(mergeAnchor("hdr", 1, included, 3)).toBe(1);
    expect(mergeAnchor("panorama", 1, included, 3)).toBe(null);
    expect(markedAnchor("mosaic", 1, 3)).toBe(null);
  });
});

describe("kinds and settings", () => {
  it("four common kinds first", () => {
    expect(mergeKinds.filter((k) => k.common).map((k) => k.mode)).toEqual(["hdr", "panorama", "focus", "noise"]);
  });
  it.each([
    ["mean", ["align"]], ["hdr", ["align", "hold_movement"]], ["focus", ["align", "transitions"]],
    ["panorama", ["projection", "even_exposure", "crop"]], ["mosaic", ["even_exposure", "crop"]],
  ] as const)("%s shows %j", (mode, shown) => expect(settingsShown(mode)).toEqual(shown));
  it.each([[1, "Crisp"], [2, "Crisp"], [3, "Medium"], [5, "Medium"], [6, "Soft"], [8, "Soft"]])("transitions %d read %s", (v, w) =>
    expect(transitionsWord(v)).toBe(w));
  it("fits the preview inside the stage in whole pixels", () => {
    expect(fitPreview(3000, 2000, 900, 700)).toEqual({ width: 900, height: 600 });
    expect(fitPreview(1000, 3000, 900, 700)).toEqual({ width: 233, height: 700 });
  });
});
