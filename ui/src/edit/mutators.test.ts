import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emptyEdit } from "../lib/vocab";
import { EditWriter } from "./writer";
import { addLasso, addPaintedMask, addStroke, newLayer, newMaskId, nextItemId, selectionName, undoStroke, withPoint } from "./mutators";

const edit = (o: Record<string, unknown> = {}) => ({ ...emptyEdit(), ...o }) as any;
const mask = (id: number) => ({ id, name: `Mask ${id}`, regions: [], gradients: [], strokes: [], luma: [], lassos: [] });

describe("new painted masks", () => {
  it.each([
    ["an empty edit", edit(), 1],
    ["after the largest mask", edit({ painted: [mask(1), mask(4)] }), 5],
    ["past the mask the animal tools name", edit({ painted: [mask(1)], animals: { light: 0, detail: 0, texture: 0, mask_id: 3 } }), 4],
    ["past a garment's touch-up mask that was deleted", edit({ painted: [mask(2)],
      portrait: { ...emptyEdit().portrait, clothes: { ...emptyEdit().portrait.clothes, tops: { hue: 0, brightness: 0, creases: 0, touch_up: 7 } } } }), 8],
  ])("%s", (_, e, want) => {
    expect(newMaskId(e)).toBe(want);
  });

  it("numbers items after the largest id", () => {
    expect([nextItemId([]), nextItemId([{ id: 2 }, { id: 9 }, { id: 4 }])]).toEqual([1, 10]);
  });

  it("adds a point only once it is 0.003 from the last", () => {
    let pts: [number, number][] = [[0.5, 0.5]];
    pts = withPoint(pts, [0.502, 0.5]);
    expect(pts).toHaveLength(1);
    pts = withPoint(pts, [0.504, 0.5]);
    expect(pts).toEqual([[0.5, 0.5], [0.504, 0.5]]);
  });
});

describe("strokes and lassos through the writer", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("keeps every stroke and lasso of quick successive changes, each an undo step of its own photo", async () => {
    let stored: any = null;
    const records: unknown[] = [];
    const later = <T>(v: () => T) => new Promise<T>((r) => setTimeout(() => r(v()), 25));
    const w = new EditWriter({
      getEdit: () => later(() => (stored ? { params: structuredClone(stored) } : null)),
      startingEdit: () => later(() => edit()),
      setEdit: (_, p) => later(() => (stored = structuredClone(p))),
      deleteEdit: () => later(() => (stored = null)),
      record: (_, before, after) => records.push([before, after]),
      changed: () => {},
      fail: (e) => { throw e; },
    });
    const made = addPaintedMask(w, 1);
    await vi.advanceTimersByTimeAsync(100);
    const id = (await made)!;
    const stroke = (x: number) => ({ points: [[x, 0.5]] as [number, number][], radius: 0.05, feather: 0.5, erase: false });
    const writes = [addStroke(w, 1, id, stroke(0.1))];
    await vi.advanceTimersByTimeAsync(20);
    writes.push(addStroke(w, 1, id, stroke(0.2)), addLasso(w, 1, id, { points: [[0, 0], [1, 0], [1, 1]], feather: 0.004, erase: false }));
    await vi.advanceTimersByTimeAsync(500);
    expect(await Promise.all(writes)).toEqual([true, true, true]);
    expect(stored.painted[0].strokes.map((s: any) => s.points[0][0])).toEqual([0.1, 0.2]);
    expect(stored.painted[0].lassos).toHaveLength(1);
    const undone = undoStroke(w, 1, id);
    await vi.advanceTimersByTimeAsync(200);
    await undone;
    expect(stored.painted[0].strokes).toHaveLength(1);
  });
});

describe("layers", () => {
  it.each([
    [[], "Layer"],
    [["Mask 1"], "Mask 1"],
    [["Distance", "Mask 2"], "Distance + Mask 2"],
    [["Distance", "sky", "tree"], "Distance +2"],
  ])("names a selection of %j %s", (parts, want) => {
    expect(selectionName(parts)).toBe(want);
  });

  it("makes a layer after the largest layer id over the chosen masks, named after them", () => {
    const e = edit({ painted: [mask(1), mask(3)], layers: [{ id: 4 }] });
    expect(newLayer(e, [3], {})).toMatchObject({ id: 5, name: "Mask 3", class_ids: [], mask_ids: [3], enabled: true, invert: false, opacity: 1 });
  });
});
