import { describe, expect, it } from "vitest";
import { guideFigure, PHI_INV, readGuidePref } from "./guides";

describe("the stored guide", () => {
  it.each([
    [null, { overlay: "none", turn: 0 }],
    ["{", { overlay: "none", turn: 0 }],
    ['{"overlay": "sparkle", "turn": 2}', { overlay: "none", turn: 2 }],
    ['{"overlay": "spiral", "turn": 5.5}', { overlay: "spiral", turn: 0 }],
    ['{"overlay": "thirds", "turn": 5}', { overlay: "thirds", turn: 1 }],
    ['{"overlay": "triangles", "turn": -1}', { overlay: "triangles", turn: 3 }],
  ])("%s", (text, want) => {
    expect(readGuidePref(text)).toEqual(want);
  });
});

describe("guide figures", () => {
  it("draws nothing on a box of one pixel or less", () => {
    expect(guideFigure("thirds", 1, 500)).toEqual({ lines: [], path: "" });
    expect(guideFigure("spiral", 500, 0.5)).toEqual({ lines: [], path: "" });
  });

  it("places thirds, golden lines and the grid where they belong", () => {
    expect(guideFigure("thirds", 300, 150).lines).toEqual([[100, 0, 100, 150], [200, 0, 200, 150], [0, 50, 300, 50], [0, 100, 300, 100]]);
    expect(guideFigure("phi", 1000, 100).lines[1][0]).toBeCloseTo(1000 * PHI_INV, 9);
    // Cells of 100: lines at 100..700 across 800, none at 800 - 1 or beyond.
    expect(guideFigure("grid", 800, 250).lines.map((l) => (l[0] === l[2] ? `x${l[0]}` : `y${l[1]}`)))
      .toEqual(["x100", "x200", "x300", "x400", "x500", "x600", "x700", "y100", "y200"]);
  });

  it("drops the triangles' perpendiculars onto the diagonal and mirrors them with a turn", () => {
    const [, a] = guideFigure("triangles", 400, 300).lines;
    // The foot lies on the diagonal and the line meets it at a right angle.
    expect(a[3] / a[2]).toBeCloseTo(300 / 400, 12);
    expect((a[2] - a[0]) * 400 + (a[3] - a[1]) * 300).toBeCloseTo(0, 9);
    const [d] = guideFigure("triangles", 400, 300, 1).lines;
    expect(d).toEqual([400, 0, 0, 300]);
  });

  it("stops the spiral after ten steps or once a box side is under 2 pixels", () => {
    expect(guideFigure("spiral", 1e6, 6e5).lines).toHaveLength(10);
    const small = guideFigure("spiral", 10, 6).lines.length;
    expect(small).toBeGreaterThan(0);
    expect(small).toBeLessThan(10);
  });
});
