import { describe, expect, it } from "vitest";
import table from "./crop-cases.json";
import { cropAspect, cropFits, cropInside, DEFAULT_CROP, fitCrop, levelAngle, matchRatio, MIN_CROP_SIDE, moveCrop, resizeCrop, turned, type Crop } from "./crop";

describe("the crop table shared with the program's crop fitting", () => {
  it.each(table.fits.map((c) => [c.what, c] as const))("fits: %s", (_, c) => {
    expect(cropFits(c.crop, c.width, c.height)).toBe(c.fits);
  });
  it.each(table.shrunk.map((c) => [c.what, c] as const))("shrunk: %s", (_, c) => {
    const got = fitCrop(c.crop, c.width, c.height);
    for (const k of ["x", "y", "w", "h"] as const) expect(got[k]).toBeCloseTo(c.fitted[k], 5);
    expect(got.angle_deg).toBe(c.fitted.angle_deg);
  });
});

const W = 6000;
const H = 4000;
const inFrame = (c: Crop) => expect(cropInside(c, W, H)).toBe(true);

describe("dragging the crop", () => {
  it("keeps a 5 % side when a corner is dragged past the opposite one", () => {
    const c = resizeCrop(DEFAULT_CROP, "se", -2, -2, null, W, H);
    expect(c.w).toBeCloseTo(MIN_CROP_SIDE, 12);
    expect(c.h).toBeCloseTo(MIN_CROP_SIDE, 12);
    expect([c.x, c.y]).toEqual([DEFAULT_CROP.x, DEFAULT_CROP.y]);
  });

  it("keeps the ratio and stops at the frame", () => {
    const c = resizeCrop({ x: 0.1, y: 0.1, w: 0.3, h: 0.3, angle_deg: 0 }, "se", 0.9, 0.1, 3 / 2, W, H);
    expect(cropAspect(c, W, H)).toBeCloseTo(1.5, 6);
    inFrame(c);
    expect(Math.max(c.x + c.w, c.y + c.h)).toBeCloseTo(1, 5);
    expect([c.x, c.y]).toEqual([0.1, 0.1]);
  });

  it("grows a free crop back along the side that still has room", () => {
    const c = resizeCrop({ x: 0.5, y: 0.1, w: 0.3, h: 0.3, angle_deg: 0 }, "se", 0.5, 0.2, null, W, H);
    expect(c.x + c.w).toBeCloseTo(1, 5);
    expect(c.h).toBeCloseTo(0.5, 5);
  });

  it("slides along an edge it is dragged into diagonally", () => {
    const c = moveCrop({ x: 0.2, y: 0.2, w: 0.5, h: 0.5, angle_deg: 0 }, 0.5, 0.1, W, H);
    expect(c.x).toBeCloseTo(0.5, 6);
    expect(c.y).toBeCloseTo(0.3, 6);
    inFrame(c);
  });

  it("shrinks a full-frame crop about its centre as the angle rises, and does not grow it back", () => {
    const full: Crop = { x: 0, y: 0, w: 1, h: 1, angle_deg: 0 };
    const tilted = fitCrop({ ...full, angle_deg: 10 }, W, H);
    expect(cropFits(tilted, W, H)).toBe(true);
    expect(tilted.x + tilted.w / 2).toBeCloseTo(0.5, 12);
    // Half a pixel more would stick out.
    const bigger = { ...tilted, x: tilted.x - 0.5 / W, w: tilted.w + 1 / W };
    expect(cropFits(bigger, W, H)).toBe(false);
    expect(fitCrop({ ...tilted, angle_deg: 0 }, W, H)).toEqual({ ...tilted, angle_deg: 0 });
  });
});

describe("recognising a ratio and levelling", () => {
  it.each([
    [1.49, { key: "3:2", portrait: false }],
    [1.45, { key: "free", portrait: false }],
    [0.67, { key: "3:2", portrait: true }],
    [1, { key: "1:1", portrait: false }],
    [16 / 9, { key: "16:9", portrait: false }],
    [Number.NaN, { key: "free", portrait: false }],
  ])("a pixel aspect of %s", (a, want) => {
    expect(matchRatio(a)).toEqual(want);
  });

  it.each([
    ["a line at 88° on screen", 0, Math.cos((88 * Math.PI) / 180) * 100, Math.sin((88 * Math.PI) / 180) * 100, 2],
    ["a line 3° below the horizontal", 1, 100, Math.tan((3 * Math.PI) / 180) * 100, -2],
    ["a proposal past 45°", 40, 100, -Math.tan((10 * Math.PI) / 180) * 100, 45],
    ["two points 3 pixels apart", 0, 3, 0, null],
  ])("%s", (_, angle, dx, dy, want) => {
    const got = levelAngle(angle, dx, dy);
    if (want === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(want, 9);
  });
});

describe("quarter turns and mirrors", () => {
  it("comes back to 0 after four clockwise turns, dropping the crop at each", () => {
    let e = { crop: { x: 0.1, y: 0.1, w: 0.5, h: 0.5, angle_deg: 2 } as Crop | null, rotate90: 0, flip_h: false, flip_v: false, ev: 0.5 };
    const seen: number[] = [];
    for (let i = 0; i < 4; i++) {
      e = turned(e, "cw");
      seen.push(e.rotate90);
      expect(e.crop).toBeNull();
      e = { ...e, crop: { ...DEFAULT_CROP } };
    }
    expect(seen).toEqual([1, 2, 3, 0]);
    expect(e.ev).toBe(0.5);
  });

  it("turns back counter-clockwise from 0 to 3, and mirrors one way at a time", () => {
    const e = { crop: { ...DEFAULT_CROP }, rotate90: 0, flip_h: false, flip_v: true };
    expect(turned(e, "ccw")).toMatchObject({ rotate90: 3, crop: null });
    expect(turned(e, "flip_h")).toMatchObject({ rotate90: 0, flip_h: true, flip_v: true, crop: null });
    expect(turned(e, "flip_v")).toMatchObject({ flip_h: false, flip_v: false });
    // An edit from before quarter turns were stored.
    expect(turned({ crop: null }, "cw")).toMatchObject({ rotate90: 1 });
  });
});
