import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emptyEdit } from "../lib/vocab";
import { EditWriter } from "./writer";
import {
  addLasso, addLumaBand, addPaintedMask, addRegionAt, addStroke, newLayer, newMaskId, nextItemId, removeLumaBand, removePaintedMask, selectionName,
  undoGradient, undoStroke, updateLumaBand, withPoint, type Mutate,
} from "./mutators";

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
      // As the channel carries it: the writer hands over JSON text.
      setEdit: (_, p) => later(() => (stored = JSON.parse(JSON.stringify(p)))),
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
    // The photograph had no edit: the first entry has no "before"; each
    // later one starts from the edit the one before it stored.
    const carried = (v: unknown) => (v === null ? null : JSON.parse(JSON.stringify(v)));
    expect(records.map(([before]: any) => carried(before)?.painted?.[0]?.strokes.length ?? null)).toEqual([null, 0, 1, 2]);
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

  it("makes a layer after the largest layer id over the selection, keeping a range only when there is one", () => {
    const e = edit({ painted: [mask(1), mask(3)], layers: [{ id: 4 }] });
    expect(newLayer(e, { classes: [2], masks: [3], range: null }, "Mask 3 + sky", {})).toEqual({
      id: 5, name: "Mask 3 + sky", class_ids: [2], mask_ids: [3], enabled: true, invert: false, opacity: 1, params: {},
    });
    expect(newLayer(e, { classes: [], masks: [], range: { near: 0, far: 63 } }, "Distance", {}).depth).toEqual({ near: 0, far: 63 });
  });
});

// A writer over one stored edit, answering at once.
function store(initial: any) {
  const state = { stored: initial, writes: 0 };
  const w: Mutate = {
    async mutate(_photoId, change) {
      const next = change(structuredClone(state.stored));
      if (next === null) return false;
      state.stored = next;
      state.writes++;
      return true;
    },
  };
  return { w, state };
}

describe("the lists of one painted mask", () => {
  const band = { lo: 0.3, hi: 0.7, feather: 0.18, erase: false };

  it("deletes a painted mask from every layer that used it, in the same write", async () => {
    const { w, state } = store(edit({ painted: [mask(1), mask(2)],
      layers: [{ id: 1, mask_ids: [1, 2] }, { id: 2, mask_ids: [2] }, { id: 3, mask_ids: [1] }] }));
    expect(await removePaintedMask(w, 1, 2)).toBe(true);
    expect([state.writes, state.stored.painted.map((m: any) => m.id), state.stored.layers.map((l: any) => l.mask_ids)]).toEqual([1, [1], [[1], [], [1]]]);
  });

  it.each([
    ["merges only the given fields", (w: Mutate) => updateLumaBand(w, 1, 1, 0, { erase: true }), [{ ...band, erase: true }]],
    ["drops nothing past the end, and still writes", (w: Mutate) => removeLumaBand(w, 1, 1, 3), [band]],
    ["drops the band at its place", (w: Mutate) => removeLumaBand(w, 1, 1, 0), []],
    ["appends a band", (w: Mutate) => addLumaBand(w, 1, 1, { ...band, lo: 0 }), [band, { ...band, lo: 0 }]],
  ])("a luminance band: %s", async (_, act, want) => {
    const { w, state } = store(edit({ painted: [{ ...mask(1), luma: [band] }] }));
    expect(await act(w)).toBe(true);
    expect([state.writes, state.stored.painted[0].luma]).toEqual([1, want]);
  });

  it("writes the edit unchanged when a mask has nothing to undo, and on a missing key", async () => {
    const { w, state } = store(edit({ painted: [{ id: 1, name: "Mask 1" }] }));
    expect(await undoStroke(w, 1, 1)).toBe(true);
    expect(await undoGradient(w, 1, 1)).toBe(true);
    expect(state.stored.painted[0]).toEqual({ id: 1, name: "Mask 1", strokes: [], gradients: [] });
  });

  it.each([
    ["a hit is stored as its seed and class, with erase", { seed: [0.25, 0.5], class_id: 2, label: "sky", coverage: 0.4 }, null, true,
      [{ seed: [0.25, 0.5], class_id: 2, erase: true }], null],
    ["nothing there writes nothing", null, null, false, [], null],
    ["a failed lookup writes nothing and says why", null, "no proxy", false, [], "no proxy"],
  ])("a region pick: %s", async (_, hit, error, ok, regions, failed) => {
    const { w, state } = store(edit({ painted: [mask(1)] }));
    let said: unknown = null;
    const asked: unknown[] = [];
    const ask = async (...a: unknown[]) => {
      asked.push(a);
      if (error) throw error;
      return hit;
    };
    expect(await addRegionAt(w, ask, (e) => (said = e), 7, 1, 0.3, 0.6, true)).toBe(ok);
    expect([asked, state.stored.painted[0].regions, said, state.writes]).toEqual([[[7, 0.3, 0.6]], regions, failed, ok ? 1 : 0]);
  });
});
