import { describe, expect, it } from "vitest";
import { placeFloating, placeMenu, placeTip, type Rect } from "./placement";
import { sampleHue } from "./colour";

const rect = (left: number, top: number, width: number, height: number): Rect =>
  ({ left, top, width, height, right: left + width, bottom: top + height });
const view = { width: 1000, height: 800 };

describe("floating placement", () => {
  it("opens below with 5 px to spare and its room as the height limit", () => {
    const p = placeFloating(rect(100, 100, 80, 28), 200, 300, view);
    expect(p).toMatchObject({ side: "below", left: 100, top: 133, maxHeight: 420 });
  });

  it("opens upwards near the bottom when there is more room above, never shorter than 120 px", () => {
    const p = placeFloating(rect(100, 700, 80, 28), 200, 300, view);
    expect(p.side).toBe("above");
    expect(p.maxHeight).toBe(420);
    expect(p.top).toBe(700 - 5 - 300);
    const tight = placeFloating(rect(100, 60, 80, 28), 200, 900, { width: 1000, height: 150 });
    expect(tight.maxHeight).toBe(120);
  });

  it("keeps 8 px inside the window and aligns the end to the anchor's right", () => {
    expect(placeFloating(rect(950, 10, 40, 20), 200, 50, view).left).toBe(1000 - 8 - 200);
    expect(placeFloating(rect(2, 10, 40, 20), 200, 50, view, { align: "end" }).left).toBe(8);
    expect(placeFloating(rect(400, 10, 300, 20), 200, 50, view, { align: "end", matchWidth: true })).toMatchObject({ left: 400, minWidth: 300 });
  });

  it("stays above when asked unless it does not fit and below is larger", () => {
    expect(placeFloating(rect(100, 500, 80, 28), 100, 200, view, { side: "above" }).side).toBe("above");
    expect(placeFloating(rect(100, 50, 80, 28), 100, 200, view, { side: "above" }).side).toBe("below");
  });
});

describe("menus and tips", () => {
  it("flips a context menu left of and above the point near the edges", () => {
    expect(placeMenu(100, 100, 168, 200, view)).toEqual({ left: 100, top: 100 });
    expect(placeMenu(900, 700, 168, 200, view)).toEqual({ left: 732, top: 500 });
    expect(placeMenu(100, 790, 168, 900, view)).toEqual({ left: 100, top: 6 });
  });

  it("puts a tip below its element, above it near the bottom, centred on the pointer", () => {
    expect(placeTip(rect(100, 100, 50, 20), 125, 100, 30, view)).toEqual({ left: 75, top: 128 });
    expect(placeTip(rect(100, 770, 50, 20), 125, 100, 30, view)).toEqual({ left: 75, top: 732 });
    expect(placeTip(rect(0, 100, 50, 20), 2, 100, 30, view).left).toBe(8);
  });
});

describe("the hue of a colour sample", () => {
  it.each([[255, 0, 0, 0], [0, 255, 0, 120], [0, 0, 255, 240], [255, 0, 128, 330], [120, 121, 123, null], [200, 150, 100, 30]])(
    "rgb(%i %i %i) is %s degrees", (r, g, b, h) => {
      const hue = sampleHue(r, g, b);
      if (h === null) expect(hue).toBe(null);
      else expect(hue).toBeCloseTo(h, 0);
    });
});
