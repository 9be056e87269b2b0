import { describe, expect, it } from "vitest";
import {
  pressSetsSource, pressTool, removeModeHint, retouchInstructions, retouchSummary, spotRows, spotUnder, strokeSpot, type RetouchState, type Spot,
} from "./retouch";

const state = (o: Partial<RetouchState> = {}): RetouchState =>
  ({ on: true, tool: "remove", radius: 0.02, feather: 0.5, opacity: 1, source: null, hover: null, picked: null, ...o });
const spot = (id: number, o: Partial<Spot> = {}): Spot =>
  ({ id, kind: "remove", points: [[0.5, 0.5]], radius: 0.02, feather: 0.5, opacity: 1, source: [0, 0], off: false, ...o });

describe("the retouch tools", () => {
  it.each([
    ["the active tool turns retouching off", state({ tool: "heal" }), "heal", { on: false, tool: "heal" }],
    ["another tool switches to it", state({ tool: "heal" }), "clone", { on: true, tool: "clone" }],
    ["a tool turns retouching on", state({ on: false, tool: "heal" }), "heal", { on: true, tool: "heal" }],
  ] as const)("%s", (_, s, tool, want) => expect(pressTool(s, tool)).toMatchObject(want));

  it.each([
    ["off", state({ on: false }), false, "No tool selected."],
    ["heal with no source asks for one", state({ tool: "heal" }), false, "Click the picture where the good pixels are first: that sets the source."],
    ["clone by touch asks for a tap", state({ tool: "clone" }), true, "Tap the picture where the good pixels are first: that sets the source."],
  ] as const)("instructions: %s", (_, s, touch, want) => expect(retouchInstructions(s, touch)).toBe(want));

  it("tells how to move the source once Heal has one, and not for Remove", () => {
    expect(retouchInstructions(state({ tool: "heal", source: [0, 0] }), false)).toMatch(/Alt-click/);
    expect(retouchInstructions(state({ tool: "remove" }), false)).not.toMatch(/source/);
  });

  it.each([
    ["auto", true, "AI layout for large areas like a person, patches for the rest."],
    ["ai", true, "Every area laid out by the AI first, however small."],
    ["patches", true, "Every area filled from the rest of the photograph alone."],
    ["patches", false, "Every area filled from the rest of the photograph alone."],
    ["ai", false, "No AI layout model installed, so every area is filled with patches."],
    ["auto", false, "No AI layout model installed, so every area is filled with patches."],
  ])("remove mode %s with the model %s", (mode, model, want) => expect(removeModeHint(mode, model)).toBe(want));
});

describe("the spot list", () => {
  it.each([
    [[], "none"],
    [[spot(1)], "1 spot"],
    [[spot(1), spot(2)], "2 spots"],
    [[spot(1, { off: true }), spot(2), spot(3, { off: true })], "3 spots, 2 off"],
  ])("summary %#", (spots, want) => expect(retouchSummary(spots)).toBe(want));

  it("lists the newest first, with its opacity below 99.5 %", () => {
    const rows = spotRows([spot(4, { kind: "heal", opacity: 0.996 }), spot(7, { kind: "clone", opacity: 0.5, off: true })]);
    expect(rows).toEqual([{ id: 7, text: "2. Clone · 50%", off: true }, { id: 4, text: "1. Heal", off: false }]);
  });
});

describe("a retouch stroke on the canvas", () => {
  it.each([
    ["Alt sets the source", state({ tool: "remove" }), true, [0.3, 0.3], true],
    ["Heal without a source sets it", state({ tool: "heal" }), false, [0.3, 0.3], true],
    ["Heal with a source paints", state({ tool: "heal", source: [0, 0] }), false, [0.3, 0.3], false],
    ["Remove paints", state(), false, [0.3, 0.3], false],
    ["never outside the picture", state({ tool: "clone" }), true, [1.2, 0.3], false],
  ] as const)("%s", (_, s, alt, p, want) => expect(pressSetsSource(s, alt, p as [number, number])).toBe(want));

  it("becomes a spot with the brush, its source the vector from its first point", () => {
    const s = strokeSpot(state({ tool: "clone", source: [-0.2, 0.1], radius: 0.05, feather: 0.2, opacity: 0.6 }), [[0.6, 0.5], [0.62, 0.5]]);
    expect(s).toEqual({ kind: "clone", points: [[0.6, 0.5], [0.62, 0.5]], radius: 0.05, feather: 0.2, opacity: 0.6, off: false,
      source: [expect.closeTo(-0.3, 9), expect.closeTo(0.1, 9)] });
    expect(strokeSpot(state({ tool: "remove", source: [0.1, 0.1] }), [[0.2, 0.2]])!.source).toEqual([0, 0]);
  });

  it("is dropped for Heal and Clone with no source", () => {
    expect(strokeSpot(state({ tool: "heal" }), [[0.2, 0.2]])).toBeNull();
    expect(strokeSpot(state({ tool: "clone" }), [[0.2, 0.2]])).toBeNull();
  });

  it("finds the spot under a point along its path, measured in pixels of the frame", () => {
    const long = spot(2, { points: [[0.1, 0.5], [0.9, 0.5]], radius: 0.05 });
    const size = { w: 3000, h: 1000 };
    expect(spotUnder([long], [0.5, 0.54], size)).toBe(2);
    expect(spotUnder([long], [0.5, 0.56], size)).toBeNull();
    // 0.05 of the short side is 50 px: 0.016 of the width.
    expect(spotUnder([long], [0.915, 0.5], size)).toBe(2);
    expect(spotUnder([long], [0.92, 0.5], size)).toBeNull();
  });
});
