import { describe, expect, it } from "vitest";
import { defaultNarrowing, defaultSort, emptyLabelFilter, overlay, sortPhotos, type Facet, type Narrowing, type Sort } from "./filters";
import { row } from "./fixture";
import {
  beforeNarrowing, byNumbers, distinctTexts, folderCount, folderHolds, folderIndexOf, folderTallyOf, idsOf, keepSame, LibraryCounter, libraryCounts, memo, narrowedCount, narrowingCounts,
  FolderRows, OnChange, rowsInFolder, SelectedRows, ShownRows, shownRows, sortedRows, type Filters,
} from "./shown";
import type { JobEvent } from "../lib/types";
import { ingestIsEarly } from "../lib/jobs";
import { CH_FOLDER, PhotoTable } from "../lib/photo-table";
import { textCompare } from "../lib/locale";

const L = "en-GB";
const filters = (o: Partial<Filters> = {}): Filters => ({
  grade: "all", labels: emptyLabelFilter(), folder: { path: null, withSubfolders: true }, keyword: null,
  narrowing: defaultNarrowing(), sort: defaultSort(), ...o,
});

// Eight photos in /s/a, /s/a/deep and /s/b with grades, labels and edits.
const photos = [
  row(1, { folder: "/s/a", grade: "poor", labels: [1], captured_at: 5 }),
  row(2, { folder: "/s/a", grade: "good", labels: [1, 2], captured_at: 4 }),
  row(3, { folder: "/s/a/deep", grade: "poor", labels: [], captured_at: 3, has_edit: true }),
  row(4, { folder: "/s/b", grade: "reject", labels: [2], captured_at: 2 }),
  row(5, { folder: "/s/b", grade: null, labels: [], captured_at: 1, ingest_state: 1 }),
  row(6, { folder: "/s/b", grade: "perfect", labels: [1], has_raw: true }),
  row(7, { folder: "/s/a", grade: "poor", labels: [], faces: 2 }),
  row(8, { folder: "/s/b", grade: "poor", labels: [1], camera: "X" }),
];
const table = PhotoTable.from(photos);
const shown = (f: Filters, early = false) => idsOf(table, shownRows(table, sortedRows(table, f.sort, L), f, early));

const job = (o: Partial<JobEvent>): ReadonlyMap<number, JobEvent> =>
  new Map([[1, { job_id: 1, job_kind: "ingest", phase: "progress", done: 1, total: 9, message: null, stage: "exif", ...o }]]);

describe("the shown list", () => {
  it("applies grade, label, folder, keyword and narrowing, in the sort's order", () => {
    const f = filters({
      grade: "poor", labels: { ...emptyLabelFilter(), include: [1], unlabelled: true }, folder: { path: "/s/a", withSubfolders: true },
      keyword: { tag: "dog", ids: new Set([1, 3, 7, 8]) }, narrowing: { ...defaultNarrowing(), edits: "untouched" },
    });
    expect(shown(f)).toEqual([1, 7]);
    expect(idsOf(table, table.order)).toEqual([5, 4, 3, 2, 1, 6, 7, 8]);
  });

  it("without subfolders keeps only the folder itself", () => {
    expect(shown(filters({ folder: { path: "/s/a/", withSubfolders: false } }))).toEqual([2, 1, 7]);
  });

  it("lets every photo pass while the keyword's reply is awaited, and none after a failed call", () => {
    expect(shown(filters({ keyword: { tag: "x", ids: null } })).length).toBe(8);
    expect(shown(filters({ keyword: { tag: "x", ids: new Set() } })).length).toBe(0);
  });

  it("hides photos without previews while an ingest is in its early stages, shows them once it analyses", () => {
    expect(shown(filters(), ingestIsEarly(job({ stage: "exif" })))).not.toContain(5);
    expect(shown(filters(), ingestIsEarly(job({ stage: "analysing" })))).toContain(5);
    expect(shown(filters(), ingestIsEarly(job({ stage: "exif", phase: "done" })))).toContain(5);
  });

  it("sorts the rows as the rule for photographs does, every key in both directions", () => {
    const many = PhotoTable.from([
      row(11, { captured_at: 7, grade: "good", quality_score: 40, pair_key: "/c/img_10", name: "img_10" }),
      row(3, { captured_at: null, grade: null, pair_key: "/c/IMG_2", name: "IMG_2" }),
      row(8, { captured_at: 7, grade: "good", quality_score: 40.5, pair_key: "/c/img_2", name: "img_2" }),
      row(5, { captured_at: 2, grade: "perfect", quality_score: 250, pair_key: "/c/b", name: "b" }),
      row(9, { captured_at: null, grade: "reject", quality_score: 10, pair_key: "/c/a", name: "a" }),
      row(2, { captured_at: 9, grade: "poor", quality_score: 199.5, pair_key: "/c/img_2", name: "img_2" }),
      row(4, { captured_at: 1, grade: "good", quality_score: 12, pair_key: "/c/IMG_002", name: "IMG_002" }),
      row(6, { captured_at: 3, grade: "poor", quality_score: 80, pair_key: "/c/Été 10", name: "Été 10" }),
      row(7, { captured_at: 4, grade: "poor", quality_score: 81, pair_key: "/c/ete 9", name: "ete 9" }),
      row(10, { captured_at: 5, grade: "good", quality_score: 3, pair_key: "/c/1a", name: "1a" }),
      row(12, { captured_at: 6, grade: "good", quality_score: 4, pair_key: "/c/a1", name: "a1" }),
    ]);
    const records = many.rowsInOrder();
    for (const key of ["taken", "name", "grade"] as const) {
      for (const dir of ["asc", "desc"] as const) {
        const s: Sort = { key, dir };
        expect(idsOf(many, sortedRows(many, s, L)), `${key} ${dir}`).toEqual(sortPhotos(records, s, L).map((p) => p.id));
      }
    }
  });

  it("orders numbers by their values, missing ones last, ties by row in both directions", () => {
    const v = new Float64Array([3, NaN, 1, 3, -2, NaN, 1]);
    expect(Array.from(byNumbers(v, false))).toEqual([4, 2, 6, 0, 3, 1, 5]);
    expect(Array.from(byNumbers(v, true))).toEqual([0, 3, 2, 6, 4, 1, 5]);
  });
});

describe("the counts", () => {
  it("grade chips count with the folder filter only, ignoring labels", () => {
    const c = libraryCounts(table, filters({ folder: { path: "/s/b", withSubfolders: true }, labels: { ...emptyLabelFilter(), include: [2] } }));
    expect(c.grades).toEqual({ all: 4, keepers: 2, perfect: 1, good: 0, poor: 1, reject: 1, ungraded: 1 });
  });

  it("label rows count with the grade and folder filters, not the keyword or the narrowing", () => {
    const c = libraryCounts(table, filters({ grade: "poor", keyword: { tag: "x", ids: new Set() }, narrowing: { ...defaultNarrowing(), people: true } })).labels;
    expect([c.byLabel.get(1), c.byLabel.get(2) ?? 0, c.none]).toEqual([2, 0, 2]);
  });

  it("folder rows count with the grade and label filters, in one tally", () => {
    const c = libraryCounts(table, filters({ grade: "poor", labels: { ...emptyLabelFilter(), exclude: [1] } })).folders;
    expect(folderCount(c, "/s/a", true)).toBe(2);
    expect(folderCount(c, "/s/a", false)).toBe(1);
    expect(folderCount(c, "/s/b", true)).toBe(0);
    expect(folderCount(c, "/s", true)).toBe(2);
    expect(folderCount(c, "/", true)).toBe(2);
    expect(folderCount(c, "/s/a/deep", false)).toBe(1);
  });

  it("a sort-menu entry counts every filter with its own narrowing laid over", () => {
    const base = beforeNarrowing(table, filters({ grade: "poor" }));
    expect(narrowedCount(table, base, { ...defaultNarrowing(), people: true })).toBe(1);
    expect(narrowedCount(table, base, { ...defaultNarrowing(), cameras: ["X"] })).toBe(1);
  });

  // Photos of every mix of edited, RAW, people, camera and lens (names with
  // spaces around them and none at all among them): each menu entry's
  // count, all worked out at once, is the count of its own narrowing.
  const mixed = PhotoTable.from(Array.from({ length: 96 }, (_, k) => row(k + 1, {
    has_edit: k % 2 === 0, has_raw: k % 3 === 0, faces: k % 5 === 0 ? 1 : 0,
    camera: [" X ", "Y", "", null][k % 4], lens: ["50mm", " 35mm", null][k % 3], grade: k % 7 === 0 ? "reject" : "good",
  })));
  const n = (o: Partial<Narrowing>): Narrowing => ({ ...defaultNarrowing(), ...o });
  const facets: Facet[] = [
    { kind: "edits", value: "edited" }, { kind: "edits", value: "untouched" }, { kind: "files", value: "raw" }, { kind: "files", value: "jpeg" },
    { kind: "people" }, { kind: "camera", name: "X" }, { kind: "camera", name: "Y" }, { kind: "camera", name: "Z" },
    { kind: "lens", name: "50mm" }, { kind: "lens", name: "35mm" },
  ];
  it.each<[string, Narrowing, Partial<Filters>]>([
    ["nothing narrowed", n({}), {}],
    ["edited only", n({ edits: "edited" }), {}],
    ["RAW and people", n({ files: "raw", people: true }), {}],
    ["two cameras and a lens", n({ cameras: ["X", "Y"], lenses: ["35mm"] }), {}],
    ["untouched, no RAW, under a grade filter", n({ edits: "untouched", files: "jpeg" }), { grade: "good" }],
  ])("the menu's counts in one pass equal each entry's own: %s", (_, narrowing, other) => {
    const base = beforeNarrowing(mixed, filters({ ...other, narrowing }));
    const counts = narrowingCounts(mixed, base, narrowing);
    for (const f of facets) expect([f, counts(f)]).toEqual([f, narrowedCount(mixed, base, overlay(narrowing, f))]);
  });

  it("tallies folders, finds what a folder holds and lists distinct cameras", () => {
    const own = folderTallyOf(table);
    expect(own).toEqual(new Map([["/s/a", 3], ["/s/a/deep", 1], ["/s/b", 4]]));
    expect(folderHolds(own, "/s/a")).toBe(true);
    expect(folderHolds(own, "/s/c")).toBe(false);
    expect(idsOf(table, rowsInFolder(table, { path: "/s/a", withSubfolders: false }))).toEqual([2, 1, 7]);
    expect(distinctTexts(table, "camera", textCompare(L))).toEqual(["X"]);
  });
});

describe("memoising", () => {
  it("hands back the same list for the same table and filters, a new one when either changes", () => {
    let runs = 0;
    const derive = memo((t: PhotoTable, f: Filters) => {
      runs++;
      return shownRows(t, t.order, f, false);
    });
    const f = filters();
    const a = derive(table, f);
    expect(derive(table, f)).toBe(a);
    expect(runs).toBe(1);
    expect(derive(table, { ...f })).not.toBe(a);
    expect(runs).toBe(2);
  });
});

describe("keeping what did not change", () => {
  it("hands back the same rows while they are the same photographs", () => {
    const t = PhotoTable.from([row(1), row(2), row(3)]);
    const keep = keepSame();
    const a = keep(Int32Array.of(0, 2), t);
    expect(keep(Int32Array.of(0, 2), t)).toBe(a);
    expect(keep(Int32Array.of(0, 1), t)).not.toBe(a);
    // A photograph that leaves moves the rows after it: the same indices are others.
    const b = keep(Int32Array.of(0, 1), t);
    t.apply({ photos: [], removed: [1], app_grades: [] });
    expect(keep(Int32Array.of(0, 1), t)).not.toBe(b);
  });

  it("works a value out again only when what it reads changed", () => {
    const t = PhotoTable.from([row(1, { folder: "/a" }), row(2, { folder: "/b" })]);
    let runs = 0;
    const folders = new OnChange(CH_FOLDER, (x) => (runs++, folderTallyOf(x)));
    const first = folders.of(t);
    t.patch(0, { grade: "poor" });
    expect(folders.of(t)).toBe(first);
    t.apply({ photos: [row(2, { folder: "/c" })], removed: [], app_grades: [] });
    expect(folders.of(t)).toEqual(new Map([["/a", 1], ["/c", 1]]));
    expect(runs).toBe(2);
  });

  // Each case: the filters, a change of photo 2 (row 1), and whether the
  // shown list must be worked out again; either way it must equal a list
  // worked out from scratch.
  const cases: { name: string; f: Partial<Filters>; change: Parameters<PhotoTable["patch"]>[1]; again: boolean }[] = [
    { name: "a grade with no grade filter", f: {}, change: { grade: "reject" }, again: false },
    { name: "a label with no label filter", f: {}, change: { labels: [3] }, again: false },
    { name: "a grade under the keepers filter", f: { grade: "keepers" }, change: { grade: "reject" }, again: true },
    { name: "a grade while sorted by grade", f: { sort: { key: "grade", dir: "desc" } }, change: { grade: "perfect" }, again: true },
    { name: "a label under a label filter", f: { labels: { ...emptyLabelFilter(), include: [1] } }, change: { labels: [] }, again: true },
    { name: "an edit under the untouched narrowing", f: { narrowing: { ...defaultNarrowing(), edits: "untouched" } },
      change: { has_edit: true, edit_source: "user" }, again: true },
  ];
  it.each(cases)("keeps the shown list at $name only while nothing it reads changed", ({ f, change, again }) => {
    const t = PhotoTable.from(photos);
    const keeper = new ShownRows();
    const fs = filters(f);
    const sorter = () => sortedRows(t, fs.sort, L);
    let sorted = sorter();
    const before = keeper.of(t, sorted, fs, false);
    t.patch(t.indexOf(2), change);
    if (fs.sort.key !== "taken") sorted = sorter();
    const after = keeper.of(t, sorted, fs, false);
    expect(idsOf(t, after)).toEqual(idsOf(t, shownRows(t, sorted, fs, false)));
    if (!again) expect(after).toBe(before);
    else expect(idsOf(t, after)).not.toEqual(idsOf(t, before));
  });

  it("marks the rows of the selected photographs, anew when rows come or go", () => {
    const t = PhotoTable.from([row(1), row(4), row(7)]);
    const keeper = new SelectedRows();
    const marked = (m: Uint8Array) => [...m.keys()].filter((i) => m[i] === 1).map((i) => t.id(i));
    const ids = [7, 1, 99]; // 99 is no photograph of the table
    const first = keeper.of(t, ids);
    expect(marked(first)).toEqual([1, 7]);
    t.patch(t.indexOf(4), { grade: "reject" });
    expect(keeper.of(t, ids)).toBe(first);
    // A photograph that comes before the selected ones moves their rows.
    t.apply({ photos: [row(0)], removed: [], app_grades: [] });
    expect(marked(keeper.of(t, ids))).toEqual([1, 7]);
    expect(marked(keeper.of(t, [4]))).toEqual([4]);
    expect(keeper.of(t, []).length).toBe(0);
    // The grid's own list selected whole is marked from its rows.
    const rows = Int32Array.from([t.indexOf(7), t.indexOf(0)]);
    const shownIds = [7, 0];
    expect(marked(keeper.of(t, shownIds, { ids: shownIds, rows }))).toEqual([0, 7]);
    expect(marked(keeper.of(t, [7, 0], { ids: shownIds, rows }))).toEqual([0, 7]);
  });

  it("keeps a folder's rows until a folder or the list's order changes", () => {
    const t = PhotoTable.from(photos);
    const keeper = new FolderRows();
    const a = { path: "/s/a", withSubfolders: true };
    const first = keeper.of(t, a);
    t.patch(t.indexOf(2), { grade: "reject" });
    expect(keeper.of(t, { ...a })).toBe(first);
    t.apply({ photos: [{ ...photos[1], folder: "/s/b" }], removed: [], app_grades: [] });
    expect(idsOf(t, keeper.of(t, a))).toEqual(idsOf(t, rowsInFolder(t, a)));
    expect(idsOf(t, keeper.of(t, a))).not.toContain(2);
    t.apply({ photos: [row(9, { folder: "/s/a", captured_at: 0 })], removed: [], app_grades: [] });
    expect(idsOf(t, keeper.of(t, a))[0]).toBe(9);
  });

  // Counts kept in step by the table's journal equal counts made anew,
  // after every kind of change, under filters of each kind.
  it.each([
    ["no filter", {}],
    ["keepers in /s/a", { grade: "keepers", folder: { path: "/s/a", withSubfolders: true } }],
    ["label 1 or none", { labels: { ...emptyLabelFilter(), include: [1], unlabelled: true } }],
  ] as [string, Partial<Filters>][])("follows grades, labels, folders and new rows with %s", (_name, f) => {
    const t = PhotoTable.from(photos);
    const counter = new LibraryCounter();
    const fs = filters(f);
    // As the library keeps it: made anew only when a folder changed.
    const folders = new OnChange(CH_FOLDER, folderIndexOf);
    const check = () => expect(counter.of(t, fs, folders.of(t))).toEqual(libraryCounts(t, fs, folderIndexOf(t)));
    check();
    const steps: (() => void)[] = [
      () => t.patch(t.indexOf(1), { grade: "reject" }),
      () => t.patch(t.indexOf(4), { grade: null, graded_by_user: false }),
      () => t.patch(t.indexOf(2), { labels: [] }),
      () => t.patch(t.indexOf(3), { labels: [1, 2] }),
      // A label list the table never held before.
      () => t.patch(t.indexOf(5), { labels: [2, 3] }),
      () => t.apply({ photos: [{ ...t.row(t.indexOf(6)), grade: "good", folder: "/s/a" }], removed: [], app_grades: [] }),
      () => t.apply({ photos: [row(9, { folder: "/s/a", grade: "poor", labels: [1] })], removed: [7], app_grades: [] }),
      () => { for (let k = 0; k < 5000; k++) t.patch(t.indexOf(8), { grade: k % 2 ? "good" : "poor" }); },
    ];
    for (const step of steps) {
      step();
      check();
    }
    // Nothing the counts read changed: the same counts.
    const before = counter.of(t, fs, folders.of(t));
    t.patch(t.indexOf(2), { has_edit: true, edit_source: "user" });
    expect(counter.of(t, fs, folders.of(t))).toBe(before);
  });

  // The folder sums are most of a recount in an archive of thousands of
  // folders: a change that moves no folder's count keeps them.
  it("keeps the counts a change did not move", () => {
    const t = PhotoTable.from(photos);
    const counter = new LibraryCounter();
    const folders = folderIndexOf(t);
    const all = filters({});
    const before = counter.of(t, all, folders);
    t.patch(t.indexOf(1), { grade: "reject" });
    const after = counter.of(t, all, folders);
    expect(after.grades).not.toBe(before.grades);
    expect([after.labels, after.folders]).toEqual([before.labels, before.folders]);
    expect(after.folders).toBe(before.folders);
    expect(after.labels).toBe(before.labels);
    // Under a grade filter the same key moves the photo out of its folder's count.
    const keepers = filters({ grade: "keepers" });
    const kept = counter.of(t, keepers, folders);
    t.patch(t.indexOf(2), { grade: "reject" });
    expect(counter.of(t, keepers, folders).folders).not.toBe(kept.folders);
  });
});
