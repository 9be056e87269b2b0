// The retouch spot mutators: ids, switching, deleting and clearing, each
// one read-change-write of the stored edit.
import { describe, expect, it } from "vitest";
import { emptyEdit } from "../lib/vocab";
import { addSpot, clearSpots, removeSpot, setSpotOff } from "./mutators";

const edit = (o: Record<string, unknown> = {}) => ({ ...emptyEdit(), ...o }) as any;

describe("retouch spots", () => {
  // A writer that changes one stored edit in place, answering whether it stored.
  const writer = (start: unknown) => {
    let stored: any = start;
    let writes = 0;
    return {
      mutate: async (_: number, change: (p: any) => unknown | null) => {
        const next = change(structuredClone(stored));
        if (next === null) return false;
        writes++;
        stored = next;
        return true;
      },
      get stored() { return stored; },
      get writes() { return writes; },
    };
  };
  const dab = { kind: "remove", points: [[0.5, 0.5]], radius: 0.02, feather: 0.5, opacity: 1, source: [0, 0], off: false };

  it("numbers a new spot after the largest, giving a removed largest id again", async () => {
    const w = writer(edit({ retouch: undefined }));
    await addSpot(w, 1, dab);
    await addSpot(w, 1, dab);
    await addSpot(w, 1, dab);
    expect(w.stored.retouch.map((s: any) => s.id)).toEqual([1, 2, 3]);
    await removeSpot(w, 1, 3);
    await addSpot(w, 1, dab);
    expect(w.stored.retouch.map((s: any) => s.id)).toEqual([1, 2, 3]);
    await removeSpot(w, 1, 1);
    await addSpot(w, 1, dab);
    expect(w.stored.retouch.map((s: any) => s.id)).toEqual([2, 3, 4]);
  });

  it("switches one spot by its id and clears them all; nothing is stored for a spot that is gone", async () => {
    const w = writer(edit({ retouch: [{ ...dab, id: 2 }, { ...dab, id: 5 }] }));
    expect(await setSpotOff(w, 1, 5, true)).toBe(true);
    expect(w.stored.retouch.map((s: any) => s.off)).toEqual([false, true]);
    expect(await setSpotOff(w, 1, 9, true)).toBe(false);
    expect(await removeSpot(w, 1, 9)).toBe(false);
    expect(w.writes).toBe(1);
    await clearSpots(w, 1);
    expect(w.stored.retouch).toEqual([]);
    expect(await clearSpots(w, 1)).toBe(false);
  });
});
