import { describe, expect, it } from "vitest";
import { defaultNarrowing, defaultSort, emptyLabelFilter } from "./filters";
import type { Filters } from "./shown";
import { folderTreeShown, keyMove, narrowSelection, offeredGradeChips, readTileSize, revealFilters, tileQuality } from "./view-state";

describe("tile size", () => {
  it.each([["S", "S"], ["XL", "XL"], ["xl", "M"], ["", "M"], [null, "M"], ["huge", "M"]])("stored %s reads %s", (t, s) => {
    expect(readTileSize(t)).toBe(s);
  });
  it("large tiles take the mid picture", () => {
    expect([tileQuality("S"), tileQuality("M"), tileQuality("L"), tileQuality("XL")]).toEqual(["thumb", "thumb", "mid", "mid"]);
  });
});

describe("side panel", () => {
  it.each([
    [null, 1, false], [null, 2, true], ["1", 1, true], ["0", 5, false], ["yes", 5, false],
  ])("stored %s with %d folders: shown %s", (stored, folders, shown) => expect(folderTreeShown(stored, folders)).toBe(shown));
});

describe("grade chips", () => {
  const counts = { all: 3, keepers: 3, perfect: 1, good: 1, poor: 1, reject: 0, ungraded: 0 };
  it("offers ungraded only while chosen or counted", () => {
    expect(offeredGradeChips("all", counts)).not.toContain("ungraded");
    expect(offeredGradeChips("ungraded", counts)).toContain("ungraded");
    expect(offeredGradeChips("all", { ...counts, ungraded: 2 })).toContain("ungraded");
    expect(offeredGradeChips("all", counts)).toContain("reject");
  });
});

describe("moving with the keys", () => {
  const shown = Array.from({ length: 14 }, (_, i) => i + 100);
  it("Arrow Down in 5 columns from index 12 of 14 moves to 13, clamped", () => {
    const s = keyMove("down", false, { anchor: 112, ids: [], cursor: 112 }, shown, 5);
    expect(s).toEqual({ anchor: 113, ids: [], cursor: 113 });
  });

  it("Shift+End from photo 3 of 10 selects 3 to 10 with the anchor on 3", () => {
    const ten = shown.slice(0, 10);
    const s = keyMove("end", true, { anchor: 102, ids: [], cursor: 102 }, ten, 4)!;
    expect(s.anchor).toBe(102);
    expect(s.ids).toEqual(ten.slice(2));
    expect(s.cursor).toBe(109);
  });

  it("Shift moves from the cursor, extending the range", () => {
    const s = keyMove("right", true, { anchor: 102, ids: [102, 103, 104], cursor: 104 }, shown, 4)!;
    expect(s.ids).toEqual([102, 103, 104, 105]);
  });

  it("a selection off the list selects the first shown photo; an empty list does nothing", () => {
    expect(keyMove("right", false, { anchor: 5, ids: [], cursor: 5 }, shown, 4)).toEqual({ anchor: 100, ids: [], cursor: 100 });
    expect(keyMove("right", false, { anchor: null, ids: [], cursor: null }, [], 4)).toBe(null);
  });

  it("narrows the selection to what is shown, only when the anchor or the count changed", () => {
    expect(narrowSelection({ anchor: 1, ids: [1, 2, 3], cursor: 3 }, [2, 3])).toEqual({ anchor: 2, ids: [2, 3], cursor: 3 });
    expect(narrowSelection({ anchor: 2, ids: [], cursor: 2 }, [2, 3])).toBe(null);
    expect(narrowSelection({ anchor: 9, ids: [], cursor: 9 }, [2, 3])).toEqual({ anchor: null, ids: [], cursor: null });
  });
});

describe("revealing a photo", () => {
  const f: Filters = {
    grade: "poor", labels: { ...emptyLabelFilter(), include: [1] }, folder: { path: "/x", withSubfolders: false },
    keyword: { tag: "dog", ids: new Set([1]) }, narrowing: { ...defaultNarrowing(), people: true }, sort: { key: "name", dir: "desc" },
  };
  it("a hidden photo clears grade, label, folder and keyword but keeps sort and narrowing", () => {
    const next = revealFilters(f, true, false);
    expect(next).toEqual({ ...f, grade: "all", labels: emptyLabelFilter(), folder: { path: null, withSubfolders: false }, keyword: null });
  });
  it("a shown photo, or one not in the store, changes nothing", () => {
    expect(revealFilters(f, true, true)).toBe(f);
    expect(revealFilters(f, false, false)).toBe(f);
  });
  it("a photo hidden only by the narrowing leaves the filters as they were", () => {
    const only = { ...f, grade: "all" as const, labels: emptyLabelFilter(), folder: { path: null, withSubfolders: true }, keyword: null, sort: defaultSort() };
    expect(revealFilters(only, true, false)).toBe(only);
  });
});
