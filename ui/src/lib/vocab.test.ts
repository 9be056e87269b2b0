import { describe, expect, it } from "vitest";
import {
  confidencePercent, emptyEdit, emptyNaming, emptyPortrait, gradeLabel, isKeeper, isPlainNaming, newColourRange,
  atRest, detailsIsEmpty, lensIsEmpty, paintedIsEmpty, portraitIsEmpty, sharpenIsOff, touchUpMaskIds,
} from "./vocab";

describe("record defaults", () => {
  it("lays the empty edit out in the record's field order", () => {
    expect(Object.keys(emptyEdit())).toEqual([
      "ev", "wb_temp", "wb_tint", "contrast", "highlights", "shadows", "whites", "blacks", "midtones", "curve", "curve_r",
      "curve_g", "curve_b", "camera_look", "lens_auto", "camera_look_smooth", "denoise", "denoise_method", "denoise_detail",
      "vignette", "lens", "colors", "clarity", "details", "portrait", "animals", "elements", "retouch", "remove_mode",
      "sharpen", "dehaze", "lens_blur", "layers", "painted", "saturation", "vibrance", "rotate90", "flip_h", "flip_v",
      "crop", "disabled",
    ]);
  });

  it("gives a fresh record on every call", () => {
    const a = emptyEdit();
    a.portrait.clothes.tops.hue = 30;
    a.colors.push(newColourRange());
    expect(emptyEdit().portrait.clothes.tops.hue).toBe(0);
    expect(emptyEdit().colors).toEqual([]);
  });

  it("starts a neutrals colour range with saturation 25 and a hue range with 0", () => {
    expect(newColourRange("neutrals").saturation).toBe(25);
    expect(newColourRange("hue", 120)).toMatchObject({ target: "hue", hue: 120, saturation: 0, range: 30, tone: 50 });
  });

  it("has one clothes entry per garment kind", () => {
    expect(Object.keys(emptyPortrait().clothes)).toEqual(["tops", "jackets", "bottoms", "dresses", "scarves", "shoes", "bags", "hats", "robes"]);
  });
});

describe("emptiness tests", () => {
  it.each([
    [{ amount: 0.005, radius: 2 }, true], [{ amount: 50, radius: 0 }, true], [{ amount: -0.02, radius: 1 }, false],
    [null, true],
  ])("sharpen %o is off: %s", (s, off) => {
    expect(sharpenIsOff(s)).toBe(off);
  });

  // The back end's gates skip a dial below 0.01 in magnitude; the page
  // calls the same dial at rest, so a learned 0.004 is off on both sides.
  it.each([[0, true], [-0, true], [0.004, true], [-0.0099, true], [0.01, false], [-0.02, false], [NaN, false],
    [undefined, true], [null, true]])("a dial at %s is at rest: %s", (v, rest) => {
    expect(atRest(v)).toBe(rest);
  });

  it("judges records by the same rule", () => {
    const band = (detail: number) => ({ detail, contrast: 0 });
    expect(detailsIsEmpty({ shadows: band(0.004), midtones: band(0), highlights: band(-0.005) })).toBe(true);
    expect(detailsIsEmpty({ shadows: band(0), midtones: band(0.01), highlights: band(0) })).toBe(false);
    expect(lensIsEmpty({ distortion: 0.003, ca_red: 0, ca_blue: NaN })).toBe(false);
    const p = emptyPortrait();
    p.clothes.hats.hue = 0.0099;
    expect(portraitIsEmpty(p)).toBe(true);
  });

  it("counts a painted mask with any entry as not empty, missing lists as none", () => {
    expect(paintedIsEmpty({ id: 1 })).toBe(true);
    expect(paintedIsEmpty({ id: 1, strokes: [], luma: [] })).toBe(true);
    expect(paintedIsEmpty({ id: 1, lassos: [{}] })).toBe(false);
  });

  it("sees a portrait as empty only with both groups and every garment at rest", () => {
    const p = emptyPortrait();
    expect(portraitIsEmpty(p)).toBe(true);
    p.faces_blemish = 10;
    expect(portraitIsEmpty(p)).toBe(false);
    const q = emptyPortrait();
    q.clothes.bags.creases = 5;
    expect(portraitIsEmpty(q)).toBe(false);
    q.clothes.bags = { hue: 0, brightness: 0, creases: 0, touch_up: 4 };
    expect(portraitIsEmpty(q)).toBe(true);
    expect(touchUpMaskIds(q)).toEqual(new Set([4]));
  });
});

describe("vocabulary", () => {
  it("names grades and keepers", () => {
    expect(gradeLabel(null)).toBe("Ungraded");
    expect(gradeLabel("perfect")).toBe("Perfect");
    expect([isKeeper("reject"), isKeeper(null), isKeeper("poor")]).toEqual([false, false, true]);
  });

  it("keeps each file's own name for a {name} pattern with blanks and nothing else set", () => {
    expect(isPlainNaming({ ...emptyNaming(), pattern: "  {name} ", prefix: "  " })).toBe(true);
    expect(isPlainNaming({ ...emptyNaming(), suffix: "-web" })).toBe(false);
    expect(isPlainNaming({ ...emptyNaming(), date: "prefix" })).toBe(false);
  });

  it.each([[0, 0], [-1, 0], [2.5, 50], [0.025, 1], [5, 100], [9, 100]])("confidence %d shows %i %%", (c, pct) => {
    expect(confidencePercent(c)).toBe(pct);
  });
});
