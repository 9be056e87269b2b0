import { describe, expect, it } from "vitest";
import { emptyClothesEntry, emptyEdit, emptyPortrait } from "../lib/vocab";
import { oklabToSrgb } from "../lib/colour";
import { garmentHueTrack, garmentsShown, paintPress, peopleSummary, shownMode, wantsFaces, withTouchUp } from "./people";

const portrait = (o: Record<string, unknown> = {}, clothes: Record<string, Record<string, unknown>> = {}) => {
  const p = emptyPortrait();
  for (const [k, v] of Object.entries(clothes)) p.clothes[k] = { ...emptyClothesEntry(), ...v };
  return { ...p, ...o };
};
const mask = (id: number) => ({ id, name: `Mask ${id}`, regions: [], gradients: [], strokes: [], luma: [], lassos: [] });

describe("the People summary", () => {
  it.each([
    ["nothing set", portrait(), "none"],
    ["skin dials, light signed", portrait({ skin_smooth: 30, skin_light: 12.4 }), "smooth 30 · light +12"],
    ["a dark face", portrait({ faces_light: -20, faces_eyes: 40, faces_blemish: 10 }), "face light -20 · eyes 40 · blemishes 10"],
    ["a value that rounds to nothing", portrait({ skin_even: 0.3 }), "none"],
    ["skin, then faces, then garments in catalogue order", portrait({ feature_detail: 5, faces_smooth: 9 },
      { bottoms: { creases: 50 }, tops: { hue: -30, brightness: 8 } }),
      "features 5 · face smooth 9 · tops hue -30° brightness +8 · trousers & skirts creases 50"],
  ])("%s", (_, p, want) => expect(peopleSummary(p as any)).toBe(want));
});

describe("the People modes", () => {
  it.each([
    ["faces with faces found", "faces", 2, false, "faces"],
    ["faces before the faces are known", "faces", null, false, "faces"],
    ["faces when none were found", "faces", 0, true, "skin"],
    ["clothes with the add-on", "clothes", 0, true, "clothes"],
    ["clothes once the add-on is gone", "clothes", 3, false, "skin"],
  ] as const)("%s", (_, mode, faces, addon, want) => expect(shownMode(mode, faces, addon)).toBe(want));

  it("asks for faces only for an analysed photograph whose faces are not known", () => {
    expect([
      wantsFaces({ faces_known: false, ingest_state: 7 }),
      wantsFaces({ faces_known: true, ingest_state: 7 }),
      wantsFaces({ faces_known: false, ingest_state: 3 }),
      wantsFaces(undefined),
    ]).toEqual([true, false, false, false]);
  });
});

describe("the garments listed", () => {
  const found = (kind: string, share: number) => ({ kind, share, colour: null });
  it.each([
    ["large kinds need half a percent, small ones a fifth", [found("tops", 0.004), found("shoes", 0.003), found("dresses", 0.006)], {}, ["shoes", "dresses"]],
    ["in the detector's order, then edited ones in catalogue order", [found("bags", 0.1), found("jackets", 0.2)],
      portrait({}, { robes: { creases: 10 }, tops: { hue: 5 }, bags: { hue: 3 } }).clothes, ["bags", "jackets", "tops", "robes"]],
    ["an edit that rounds to nothing is not listed", [], portrait({}, { hats: { brightness: 0.2 } }).clothes, []],
    ["an unknown kind is not listed", [found("capes", 0.5)], {}, []],
  ])("%s", (_, f, clothes, want) => expect(garmentsShown(f, clothes as any)).toEqual(want));
});

describe("a garment's touch-up mask", () => {
  const edit = (o: Record<string, unknown>) => ({ ...emptyEdit(), ...o }) as any;
  it("is made after the largest painted id, named after the garment, and written to the garment", () => {
    const r = withTouchUp(edit({ painted: [mask(1), mask(4)] }), "tops");
    expect(r.maskId).toBe(5);
    expect(r.edit!.painted.at(-1)).toEqual({ id: 5, name: "Tops touch-up", regions: [], gradients: [], strokes: [], luma: [], lassos: [] });
    expect(r.edit!.portrait.clothes.tops.touch_up).toBe(5);
  });

  it("never takes an id the animal tools or another garment still name", () => {
    const p = portrait({}, { jackets: { touch_up: 9 } });
    const r = withTouchUp(edit({ painted: [mask(2)], portrait: p, animals: { light: 0, detail: 0, texture: 0, mask_id: 6 } }), "shoes");
    expect(r.maskId).toBe(10);
  });

  it("is the garment's own mask while it exists, and a new one once it was deleted", () => {
    const p = portrait({}, { hats: { touch_up: 3 } });
    expect(withTouchUp(edit({ painted: [mask(3)], portrait: p }), "hats")).toEqual({ edit: null, maskId: 3 });
    const again = withTouchUp(edit({ painted: [mask(1)], portrait: p }), "hats");
    expect(again.maskId).toBe(2);
    expect(again.edit!.portrait.clothes.hats.touch_up).toBe(2);
  });

  it("stops painting on a second press of the same button only", () => {
    const now = { kind: "tops", dir: "into" as const };
    expect([paintPress(now, "tops", "into"), paintPress(now, "tops", "out"), paintPress(now, "bags", "into"), paintPress(null, "tops", "into")])
      .toEqual(["stop", "paint", "paint", "paint"]);
  });
});

describe("a garment's hue track", () => {
  it("turns the detected colour through the whole circle, the colour itself in the middle", () => {
    // sRGB red in OKLab.
    const stops = garmentHueTrack([0.628, 0.2249, 0.1258]);
    expect(stops).toHaveLength(13);
    const rgb = (s: string) => s.match(/\d+/g)!.map(Number);
    const [r, g, b] = rgb(stops[6]);
    expect(r).toBeGreaterThan(250);
    expect(g + b).toBeLessThan(12);
    expect(stops[0]).toBe(stops[12]);
  });

  it("gives a grey garment colour to turn, and a missing colour a warm start", () => {
    const spread = (s: string) => { const c = s.match(/\d+/g)!.map(Number); return Math.max(...c) - Math.min(...c); };
    expect(Math.min(...garmentHueTrack([0.6, 0, 0]).map(spread))).toBeGreaterThan(40);
    const [r, , b] = garmentHueTrack(null)[6].match(/\d+/g)!.map(Number);
    expect(r).toBeGreaterThan(b);
  });

  it("converts OKLab white, black and a colour outside sRGB", () => {
    expect(oklabToSrgb(1, 0, 0)).toEqual([255, 255, 255]);
    expect(oklabToSrgb(0, 0, 0)).toEqual([0, 0, 0]);
    expect(oklabToSrgb(0.7, 0.4, 0).every((c) => c >= 0 && c <= 255)).toBe(true);
  });
});
