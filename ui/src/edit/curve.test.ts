import { describe, expect, it } from "vitest";
import { curveFunction, curvePath, curveSummary, drawnPoints, hitPoint, type CurvePoint } from "./curve";
import { channelPath, countPixels, sampleBlock } from "./histogram";

describe("the tone curve", () => {
  it("draws through the ends and every point in x order, whatever the order of adding", () => {
    const added: CurvePoint[] = [[0.8, 0.9], [0.2, 0.1]];
    expect(drawnPoints(added)).toEqual([[0, 0], [0.2, 0.1], [0.8, 0.9], [1, 1]]);
    const f = curveFunction(added);
    for (const [x, y] of drawnPoints(added)) expect(f(x)).toBeCloseTo(y, 12);
    expect(curvePath(added)).toBe(curvePath([...added].reverse()));
  });

  it("is the straight line without points and stays monotone between rising points", () => {
    const line = curveFunction([]);
    expect([0, 0.3, 1].map(line)).toEqual([0, 0.3, 1].map((v) => expect.closeTo(v, 12)));
    const f = curveFunction([[0.25, 0.1], [0.5, 0.7], [0.75, 0.75]]);
    let last = -1;
    for (let i = 0; i <= 100; i++) {
      const y = f(i / 100);
      expect(y).toBeGreaterThanOrEqual(last - 1e-12);
      last = y;
    }
  });

  it("does not divide by zero for two points at one x", () => {
    const f = curveFunction([[0.5, 0.2], [0.5, 0.8]]);
    for (const x of [0.49, 0.5, 0.51]) expect(Number.isFinite(f(x))).toBe(true);
    expect(curvePath([[0.5, 0.2], [0.5, 0.8]])).not.toMatch(/NaN|Infinity/);
  });

  it("hits the nearest point within reach, the first of two as near", () => {
    // Binary fractions, so the two distances are exactly equal.
    const pts: CurvePoint[] = [[0.5, 0.5], [0.5625, 0.5], [0.4, 0.5]];
    expect(hitPoint(pts, 0.53125, 0.5, 0.06)).toBe(0);
    expect(hitPoint(pts, 0.55, 0.5, 0.06)).toBe(1);
    expect(hitPoint(pts, 0.5, 0.6, 0.06)).toBe(-1);
    expect(hitPoint(pts, 0.5, 0.6, 0.1)).toBe(0);
  });

  it("summarises the curves set", () => {
    expect(curveSummary({ rgb: [], r: [], g: [], b: [] })).toBe("linear");
    expect(curveSummary({ rgb: [[0.5, 0.6]], r: [], g: [], b: [[0.3, 0.2]] })).toBe("RGB, B");
  });
});

describe("histograms and samples read by the page", () => {
  it("draws a value of 0.25 at half height", () => {
    expect(channelPath([0.25])).toBe("M0 96 L128.00 48.00 L256 96 Z");
  });

  it("counts channels into 64 bins and finds the 1 % and 99 % luminance", () => {
    // 98 mid-grey pixels, one black, one white.
    const px: number[] = [];
    for (let i = 0; i < 98; i++) px.push(128, 128, 128, 255);
    px.push(0, 0, 0, 255, 255, 255, 255, 255);
    const h = countPixels(px);
    expect(h.r[32]).toBe(1);
    expect(h.r[0]).toBeCloseTo(1 / 98, 12);
    expect(h.g[63]).toBeCloseTo(1 / 98, 12);
    expect([h.p01, h.p99]).toEqual([0, 128 / 255]);
  });

  it("reads the bottom-right block at (1, 1) and nothing just outside", () => {
    const w = 8;
    const h = 6;
    const data = new Uint8ClampedArray(w * h * 4);
    for (let j = 0; j < h; j++) for (let i = 0; i < w; i++) data[(j * w + i) * 4] = j >= h - 4 && i >= w - 4 ? 200 : 10;
    expect(sampleBlock(data, w, h, 1, 1)).toEqual({ r: 200, g: 0, b: 0 });
    expect(sampleBlock(data, w, h, 1.01, 0.5)).toBeNull();
  });
});
