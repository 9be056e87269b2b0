import { describe, expect, it } from "vitest";
import {
  activeFacets, chooseSortKey, defaultNarrowing, distinctNames, dropLabel, emptyLabelFilter, flipLabel, includeLabel,
  labelMatch, labelSummary, naturalCompare, naturalOrderOf, normaliseNarrowing, normaliseSort, overlay, passesGrade, passesNarrowing,
  sortPhotos, sortTitle, storedNarrowing, storedSort, toggleFacet, type GradeFilter, type LabelFilter,
} from "./filters";
import { ids, row } from "./fixture";

const L = "en-GB";
const lf = (o: Partial<LabelFilter>): LabelFilter => ({ ...emptyLabelFilter(), ...o });

describe("grade filter", () => {
  const table: [GradeFilter, (string | null)[]][] = [
    ["all", ["reject", "poor", "good", "perfect", null]],
    ["keepers", ["poor", "good", "perfect"]],
    ["ungraded", [null]],
    ["poor", ["poor"]],
    ["reject", ["reject"]],
  ];
  it.each(table)("%s keeps %j", (f, kept) => {
    const all = ["reject", "poor", "good", "perfect", null] as const;
    expect(all.filter((g) => passesGrade(g, f))).toEqual(kept);
  });
});

describe("label matching", () => {
  const A = 1, B = 2;
  it.each([
    ["include A, exclude B hides a photo with both", lf({ include: [A], exclude: [B] }), [A, B], false],
    ["include A shows a photo with A", lf({ include: [A] }), [A], true],
    ["include A hides an unlabelled photo", lf({ include: [A] }), [], false],
    ["include A with unlabelled shows an unlabelled photo", lf({ include: [A], unlabelled: true }), [], true],
    ["only excludeUnlabelled shows every labelled photo", lf({ excludeUnlabelled: true }), [B], true],
    ["only excludeUnlabelled hides the unlabelled", lf({ excludeUnlabelled: true }), [], false],
    ["nothing chosen shows everything", lf({}), [], true],
    ["exclude B alone keeps an unlabelled photo", lf({ exclude: [B] }), [], true],
  ])("%s", (_, f, labels, shown) => {
    expect(labelMatch(labels, f)).toBe(shown);
  });

  it("the menu's entries include, flip and drop, for labels and for No label", () => {
    let f = includeLabel(emptyLabelFilter(), 3);
    expect(f.include).toEqual([3]);
    f = flipLabel(f, 3);
    expect(f).toMatchObject({ include: [], exclude: [3] });
    f = flipLabel(f, 3);
    expect(f).toMatchObject({ include: [3], exclude: [] });
    f = dropLabel(f, 3);
    expect(f).toEqual(emptyLabelFilter());
    f = includeLabel(f, null);
    expect(f).toMatchObject({ unlabelled: true, excludeUnlabelled: false });
    f = flipLabel(f, null);
    expect(f).toMatchObject({ unlabelled: false, excludeUnlabelled: true });
    f = dropLabel(f, null);
    expect(f).toEqual(emptyLabelFilter());
  });

  const library = [{ id: 1, name: "A" }, { id: 2, name: "B" }, { id: 3, name: "C" }];
  it.each([
    [lf({}), "Labels"],
    [lf({ include: [1], exclude: [2] }), "A, not B"],
    [lf({ include: [3, 1] }), "A, C"],
    [lf({ include: [1], exclude: [2], unlabelled: true }), "3 labels"],
    [lf({ excludeUnlabelled: true }), "labelled only"],
    [lf({ unlabelled: true, exclude: [3] }), "unlabelled, not C"],
  ])("summary of %j reads %s", (f, text) => {
    expect(labelSummary(f, library)).toBe(text);
  });
});

describe("natural comparison", () => {
  it.each([
    ["img_2", "img_10", -1],
    ["IMG_3", "img2", 1],
    ["é", "E", 0],
    ["a", "a1", -1],
    ["file007", "file7", 0],
    ["x99999999999999999999", "x100000000000000000000", -1],
    ["1a", "a1", -1],
    ["Été 2", "ete 10", -1],
    ["", "a", -1],
    ["_1", "1", -1],
    ["a 2", "a_10", -1],
    ["x-7.jpg", "x-007.jpg", 0],
    ["DSC 0010", "dsc 9", 1],
    ["٣", "3", 0],
    ["½", "1", 1],
    ["a½", "a1", 1],
    ["\u0007a", "1", 1],
  ])("%s against %s", (a, b, sign) => {
    expect(Math.sign(naturalCompare(a, b, L))).toBe(sign);
    // The same answer from the order prepared once for a sort, both ways round.
    const order = naturalOrderOf([a, b], L);
    expect([Math.sign(order(0, 1)), Math.sign(order(1, 0))]).toEqual([sign, -sign || 0]);
  });
});

describe("sorting", () => {
  it("by name, ascending: img_2 before IMG_10, whatever the case", () => {
    const list = [row(1, { name: "IMG_10" }), row(2, { name: "img_2" })];
    expect(ids(sortPhotos(list, { key: "name", dir: "asc" }, L))).toEqual([2, 1]);
  });

  it("by grade, descending: perfect 80, perfect 40, good 99, then the ungraded last in id order", () => {
    const list = [
      row(1, { grade: null }), row(2, { grade: "good", quality_score: 99 }), row(3, { grade: "perfect", quality_score: 40 }),
      row(4, { grade: "perfect", quality_score: 80 }), row(0, { grade: null }),
    ];
    expect(ids(sortPhotos(list, { key: "grade", dir: "desc" }, L))).toEqual([4, 3, 2, 0, 1]);
    expect(ids(sortPhotos(list, { key: "grade", dir: "asc" }, L))).toEqual([2, 3, 4, 0, 1]);
  });

  it("a score over 199 does not cross into the next grade", () => {
    const list = [row(1, { grade: "good", quality_score: 500 }), row(2, { grade: "perfect", quality_score: 0 })];
    expect(ids(sortPhotos(list, { key: "grade", dir: "asc" }, L))).toEqual([1, 2]);
  });

  it("by date with two photos of the same second: the lower id first in both directions", () => {
    const list = [row(9, { captured_at: 100 }), row(3, { captured_at: 100 }), row(5, { captured_at: 50 })];
    expect(ids(sortPhotos(list, { key: "taken", dir: "asc" }, L))).toEqual([5, 3, 9]);
    expect(ids(sortPhotos(list, { key: "taken", dir: "desc" }, L))).toEqual([3, 9, 5]);
  });

  it("undated photos come last whichever the direction", () => {
    const list = [row(1), row(2, { captured_at: 10 }), row(3, { captured_at: 20 })];
    expect(ids(sortPhotos(list, { key: "taken", dir: "desc" }, L))).toEqual([3, 2, 1]);
  });

  it("leaves the list it was given in its order", () => {
    const list = [row(2, { captured_at: 2 }), row(1, { captured_at: 1 })];
    sortPhotos(list, { key: "taken", dir: "asc" }, L);
    expect(ids(list)).toEqual([2, 1]);
  });

  it("choosing the current key flips the direction, another keeps it", () => {
    expect(chooseSortKey({ key: "taken", dir: "asc" }, "taken")).toEqual({ key: "taken", dir: "desc" });
    expect(chooseSortKey({ key: "taken", dir: "desc" }, "name")).toEqual({ key: "name", dir: "desc" });
  });

  it("the trigger's title names key and direction in lower case", () => {
    expect(sortTitle({ key: "grade", dir: "desc" })).toBe(
      "Sorted by grade, best first. Click to change the order, or to show only part of the grid");
  });
});

describe("narrowing", () => {
  it.each([
    ["people on hides a photo without faces", { people: true }, { faces: 0 }, false],
    ["people on keeps one with a face", { people: true }, { faces: 1 }, true],
    ["cameras [X] keeps camera ' X '", { cameras: ["X"] }, { camera: " X " }, true],
    ["cameras [X] hides a photo without camera", { cameras: ["X"] }, { camera: null }, false],
    ["lenses [L] hides a blank lens", { lenses: ["L"] }, { lens: "  " }, false],
    ["edited hides an untouched photo", { edits: "edited" as const }, { has_edit: false }, false],
    ["untouched hides an edited photo", { edits: "untouched" as const }, { has_edit: true }, false],
    ["raw hides a JPEG-only photo", { files: "raw" as const }, { has_raw: false }, false],
    ["jpeg hides a photo with a RAW", { files: "jpeg" as const }, { has_raw: true }, false],
  ])("%s", (_, n, p, shown) => {
    expect(passesNarrowing(row(1, p), { ...defaultNarrowing(), ...n })).toBe(shown);
  });

  it("counts one facet for each of edits, files, people, cameras and lenses", () => {
    expect(activeFacets({ edits: "edited", files: "raw", people: true, cameras: ["a", "b"], lenses: ["c"] })).toBe(5);
    expect(activeFacets(defaultNarrowing())).toBe(0);
  });

  it("choosing an active value returns its facet to any; names come and go", () => {
    let n = toggleFacet(defaultNarrowing(), { kind: "edits", value: "edited" });
    expect(n.edits).toBe("edited");
    expect(toggleFacet(n, { kind: "edits", value: "untouched" }).edits).toBe("untouched");
    expect(toggleFacet(n, { kind: "edits", value: "edited" }).edits).toBe("any");
    n = toggleFacet(toggleFacet(n, { kind: "camera", name: "X" }), { kind: "camera", name: "Y" });
    expect(n.cameras).toEqual(["X", "Y"]);
    expect(toggleFacet(n, { kind: "camera", name: "X" }).cameras).toEqual(["Y"]);
  });

  it("an entry's count overlays its own value: a camera alone", () => {
    const n = { ...defaultNarrowing(), cameras: ["X", "Y"], people: true };
    expect(overlay(n, { kind: "camera", name: "Z" })).toEqual({ ...n, cameras: ["Z"] });
  });

  it("offers the distinct trimmed camera names in the locale's order", () => {
    const photos = [row(1, { camera: " Nikon " }), row(2, { camera: "canon" }), row(3, { camera: "Nikon" }), row(4, { camera: "" })];
    expect(distinctNames(photos, "camera", L)).toEqual(["canon", "Nikon"]);
  });
});

describe("stored sort and narrowing", () => {
  it.each([
    ['{"key":"size","dir":"up"}', { key: "taken", dir: "asc" }],
    ['{"key":"grade","dir":"desc"}', { key: "grade", dir: "desc" }],
    ["not json", { key: "taken", dir: "asc" }],
    ["[1]", { key: "taken", dir: "asc" }],
    [null, { key: "taken", dir: "asc" }],
  ])("sort %s reads %j", (text, sort) => {
    expect(normaliseSort(text)).toEqual(sort);
  });

  it.each([
    ['{"edits":"all","people":"yes"}', defaultNarrowing()],
    ['{"files":"raw","people":true,"cameras":["X",3,null],"lenses":"L"}', { ...defaultNarrowing(), files: "raw", people: true, cameras: ["X"] }],
    ["{", defaultNarrowing()],
  ])("narrowing %s reads %j", (text, n) => {
    expect(normaliseNarrowing(text)).toEqual(n);
  });

  it("writes back what it read, normalised", () => {
    expect(storedSort(normaliseSort('{"key":"size","dir":"up","x":1}'))).toBe('{"key":"taken","dir":"asc"}');
    expect(normaliseNarrowing(storedNarrowing({ ...defaultNarrowing(), lenses: ["a"] }))).toEqual({ ...defaultNarrowing(), lenses: ["a"] });
  });
});
