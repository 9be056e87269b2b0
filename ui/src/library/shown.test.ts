import { describe, expect, it } from "vitest";
import { defaultNarrowing, defaultSort, emptyLabelFilter } from "./filters";
import { ids, row } from "./fixture";
import {
  beforeNarrowing, folderCount, folderCounts, gradeCounts, ingestScope, labelCounts, memo, narrowedCount, shownList, type Filters,
} from "./shown";
import type { JobEvent } from "../lib/types";
import { ingestIsEarly } from "../lib/jobs";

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

const job = (o: Partial<JobEvent>): ReadonlyMap<number, JobEvent> =>
  new Map([[1, { job_id: 1, job_kind: "ingest", phase: "progress", done: 1, total: 9, message: null, stage: "exif", ...o }]]);

describe("the shown list", () => {
  it("applies grade, label, folder, keyword and narrowing, then sorts a copy", () => {
    const f = filters({
      grade: "poor", labels: { ...emptyLabelFilter(), include: [1], unlabelled: true }, folder: { path: "/s/a", withSubfolders: true },
      keyword: { tag: "dog", ids: new Set([1, 3, 7, 8]) }, narrowing: { ...defaultNarrowing(), edits: "untouched" },
    });
    expect(ids(shownList(photos, f, L))).toEqual([1, 7]);
    expect(ids(photos)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  });

  it("without subfolders keeps only the folder itself", () => {
    expect(ids(shownList(photos, filters({ folder: { path: "/s/a/", withSubfolders: false } }), L))).toEqual([2, 1, 7]);
  });

  it("lets every photo pass while the keyword's reply is awaited, and none after a failed call", () => {
    expect(shownList(photos, filters({ keyword: { tag: "x", ids: null } }), L).length).toBe(8);
    expect(shownList(photos, filters({ keyword: { tag: "x", ids: new Set() } }), L).length).toBe(0);
  });

  it("hides photos without previews while an ingest is in its early stages, shows them once it analyses", () => {
    expect(ids(ingestScope(photos, ingestIsEarly(job({ stage: "exif" }))))).not.toContain(5);
    expect(ids(ingestScope(photos, ingestIsEarly(job({ stage: "analysing" }))))).toContain(5);
    expect(ids(ingestScope(photos, ingestIsEarly(job({ stage: "exif", phase: "done" }))))).toContain(5);
  });
});

describe("the counts", () => {
  it("grade chips count with the folder filter only, ignoring labels", () => {
    const c = gradeCounts(photos, { path: "/s/b", withSubfolders: true });
    expect(c).toEqual({ all: 4, keepers: 2, perfect: 1, good: 0, poor: 1, reject: 1, ungraded: 1 });
  });

  it("label rows count with the grade and folder filters, not the keyword or the narrowing", () => {
    const c = labelCounts(photos, "poor", { path: null, withSubfolders: true });
    expect([c.byLabel.get(1), c.byLabel.get(2) ?? 0, c.none]).toEqual([2, 0, 2]);
  });

  it("folder rows count with the grade and label filters, in one tally", () => {
    const c = folderCounts(photos, "poor", { ...emptyLabelFilter(), exclude: [1] });
    expect(folderCount(c, "/s/a", true)).toBe(2);
    expect(folderCount(c, "/s/a", false)).toBe(1);
    expect(folderCount(c, "/s/b", true)).toBe(0);
    expect(folderCount(c, "/s", true)).toBe(2);
  });

  it("a sort-menu entry counts every filter with its own narrowing laid over", () => {
    const base = beforeNarrowing(photos, filters({ grade: "poor" }));
    expect(narrowedCount(base, { ...defaultNarrowing(), people: true })).toBe(1);
    expect(narrowedCount(base, { ...defaultNarrowing(), cameras: ["X"] })).toBe(1);
  });
});

describe("memoising", () => {
  it("hands back the same list for the same photos and filters, a new one when either changes", () => {
    let runs = 0;
    const derive = memo((p: typeof photos, f: Filters) => {
      runs++;
      return shownList(p, f, L);
    });
    const f = filters();
    const a = derive(photos, f);
    expect(derive(photos, f)).toBe(a);
    expect(runs).toBe(1);
    expect(derive(photos, { ...f })).not.toBe(a);
    expect(derive([...photos], f)).not.toBe(a);
    expect(runs).toBe(3);
  });
});
