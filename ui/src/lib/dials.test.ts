import { describe, expect, it } from "vitest";
import { operatorOf, sliderOf } from "./dials";

describe("a dial's slider, found by its path", () => {
  it.each([
    ["a dial of the edit", "ev", { min: -3, max: 3, step: 0.05, def: 0 }],
    ["a dial of a record the edit holds", "vignette.feather", { min: 0, max: 100, step: 1, def: 60 }],
    ["a dial with a default away from 0", "sharpen.radius", { min: 0.3, max: 4, step: 0.1, def: 1 }],
    ["a dial of each item of a list", "colors.range", { min: 5, max: 180, step: 1, def: 30 }],
    ["a dial two records down", "portrait.clothes.hats.hue", { min: -180, max: 180, step: 1, def: 0 }],
    ["a dial of a tonal band", "details.highlights.contrast", { min: -100, max: 100, step: 1, def: 0 }],
  ])("reads %s (%s)", (_what, path, range) => {
    expect(sliderOf(path)).toEqual(range);
  });

  it.each(["curve", "portrait.clothes", "vignette.nothing", "nothing", "colors.target"])(
    "refuses %s, which has no slider", (path) => {
      expect(() => sliderOf(path)).toThrow(`no slider for ${path}`);
    });

  it("names the operator a record's eye switches off, and none for a dial without one", () => {
    expect(operatorOf("lens_blur")).toBe("lens_blur");
    expect(operatorOf("wb_temp")).toBe("wb");
    expect(operatorOf("lens_auto")).toBeUndefined();
  });
});
