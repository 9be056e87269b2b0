import { describe, expect, it } from "vitest";
import { row } from "../library/fixture";
import { CH_CAPTURED, CH_GRADE, CH_KEY, CH_LABELS, CH_NAMES, JOURNAL_FIELDS, PhotoTable, gradeCode, type AppGrade } from "./photo-table";
import type { PhotoRow } from "./types";
import { appGradeColumnsOf, columnsOf, verdictColumnsOf } from "../test/photo-columns";

const inOrder = (t: PhotoTable) => Array.from(t.order, (i) => t.id(i));

describe("the page's photo table", () => {
  it("gives back every row as it was given, in the list's order", () => {
    const rows = [
      row(5, { captured_at: 300, grade: "good", graded_by_user: true, labels: [2, 1], camera: "X", verdict_reason: "kept 1 of 3" }),
      row(2, { captured_at: null, sharpness: 12.5, aesthetic: 6, edit_source: "propagated", has_edit: true }),
      row(9, { captured_at: 100, formats: ["CR3", "JPG"], has_raw: true, exported: true, faces: 2, faces_known: true, closed_eyes: 1 }),
      row(7, { captured_at: 300, grade: "reject", lens: "50mm", folder: "/other" }),
      row(1, { captured_at: null, quality_score: 71.25, ingest_state: 3 }),
    ];
    const t = PhotoTable.from(rows);
    expect(t.size).toBe(5);
    // Dated by time (ties by id), then undated by id.
    expect(inOrder(t)).toEqual([9, 5, 7, 1, 2]);
    for (const r of rows) expect(t.row(t.indexOf(r.id))).toEqual(r);
    expect(t.rowsInOrder().map((r) => r.id)).toEqual([9, 5, 7, 1, 2]);
    expect(t.indexOf(4)).toBe(-1);
  });

  it("journals the grade changes after a reader's serial, and after it overflowed tells readers before it to count anew until one has", () => {
    const t = PhotoTable.from([row(1), row(2)]);
    const from = t.serial;
    t.patch(0, { grade: "good" });
    const entries = t.journalSince(from)!;
    // serial, row, grade and labels before and after, folder before and after
    expect(entries.length / JOURNAL_FIELDS).toBe(1);
    expect([entries[1], entries[2], entries[5]]).toEqual([0, 0, gradeCode("good")]);
    const reader = t.serial;
    for (let k = 0; k < 10_000; k++) t.patch(k % 2, { grade: k % 4 < 2 ? "poor" : "good" });
    expect(t.journalSince(reader)).toBe(null);
    const after = t.serial;
    t.patch(1, { grade: "reject" });
    expect(t.journalSince(reader)).toBe(null);
    expect(t.journalSince(after)!.filter((_, k) => k % JOURNAL_FIELDS === 1)).toEqual([1]);
  });

  it("keeps one object per photograph until the photograph changes, and shares equal lists", () => {
    const t = PhotoTable.from([row(1, { labels: [3] }), row(2, { labels: [3] })]);
    const a = t.row(0);
    expect(t.row(0)).toBe(a);
    expect(t.row(1).labels).toBe(a.labels);
    t.apply({ photos: [row(2, { grade: "poor" })], removed: [], app_grades: [] });
    expect(t.row(0)).toBe(a);
    expect(t.row(1).grade).toBe("poor");
  });

  it("writes changed rows in place and says what kind of value changed", () => {
    const t = PhotoTable.from([row(1, { captured_at: 10 }), row(2, { captured_at: 20 })]);
    let c = t.apply({ photos: [row(2, { captured_at: 20, grade: "perfect", graded_by_user: true })], removed: [], app_grades: [] });
    expect(c.structural).toBe(false);
    expect(Array.from(c.rows)).toEqual([1]);
    expect(c.kinds & CH_GRADE).toBeTruthy();
    expect(c.kinds & (CH_LABELS | CH_CAPTURED)).toBe(0);
    // A capture time that moves reorders the list.
    c = t.apply({ photos: [row(2, { captured_at: 5 })], removed: [], app_grades: [] });
    expect(c.kinds & CH_CAPTURED).toBeTruthy();
    expect(inOrder(t)).toEqual([2, 1]);
  });

  it("adds and drops rows wherever their ids fall, a later copy of one id winning", () => {
    const t = PhotoTable.from([1, 3, 5, 7, 9].map((id) => row(id, { captured_at: id })));
    const c = t.apply({
      photos: [row(8, { captured_at: 8 }), row(0, { captured_at: 0 }), row(4, { captured_at: 4 }), row(4, { captured_at: 44 })],
      removed: [3, 9, 12],
      app_grades: [],
    });
    expect(c.structural).toBe(true);
    expect(Array.from({ length: t.size }, (_, i) => t.id(i))).toEqual([0, 1, 4, 5, 7, 8]);
    expect(inOrder(t)).toEqual([0, 1, 5, 7, 8, 4]);
    expect(t.row(t.indexOf(4)).captured_at).toBe(44);
    expect(t.row(t.indexOf(7))).toEqual(row(7, { captured_at: 7 }));
  });

  it("keeps the grade a cleared hand-set grade returns to beside its row, through changes made in place", () => {
    const t = PhotoTable.from([row(1, { grade: "perfect", graded_by_user: true })], [{ id: 1, grade: "poor", reason: "eyes closed" }]);
    expect(t.appGrade(0)).toEqual({ grade: "poor", reason: "eyes closed" });
    t.patch(0, { grade: "good" });
    expect(t.appGrade(0)).toEqual({ grade: "poor", reason: "eyes closed" });
    expect(t.row(0).grade).toBe("good");
    // A row the back end answers again comes with its own, or none.
    t.apply({ photos: [row(1, { grade: "poor" })], removed: [], app_grades: [] });
    expect(t.appGrade(0)).toBeNull();
  });

  // A change laid on the page's copy reads back as the record with the
  // change over it, whatever else the row holds, and says what it changed.
  it.each([
    ["a grade over a propagated edit", row(4, { edit_source: "propagated", has_edit: true, labels: [2] }),
      { grade: "good", graded_by_user: true, verdict_reason: null }, CH_GRADE],
    ["a grade given back to the app", row(4, { grade: "perfect", graded_by_user: true, has_raw: true, exported: true }),
      { grade: "poor", graded_by_user: false, verdict_reason: "eyes closed" }, CH_GRADE],
    ["a label added", row(4, { labels: [2], faces: 3, faces_known: true }), { labels: [2, 5] }, CH_LABELS],
    ["an edit made", row(4), { has_edit: true, edit_source: "user" }, 0],
    ["an edit made, its source unsaid", row(4), { has_edit: true }, 0],
    ["a propagated edit taken off", row(4, { has_edit: true, edit_source: "propagated" }), { has_edit: false, edit_source: null }, 0],
    ["a grade as it was", row(4, { grade: "good", graded_by_user: true }), { grade: "good", graded_by_user: true }, 0],
  ] as const)("patches %s in place", (_, before, change, kinds) => {
    const t = PhotoTable.from([row(1, { grade: "good" }), before, row(9)]);
    const i = t.indexOf(4);
    const changed = t.patch(i, change as Partial<PhotoRow>);
    const after = { ...before, ...change } as PhotoRow;
    if (!after.has_edit) after.edit_source = null;
    else if (after.edit_source === null) after.edit_source = "user";
    expect(t.row(i)).toEqual(after);
    expect(t.patchable(i)).toEqual({ grade: after.grade, graded_by_user: after.graded_by_user, verdict_reason: after.verdict_reason,
      labels: after.labels, has_edit: after.has_edit, edit_source: after.edit_source });
    expect(changed & (CH_GRADE | CH_LABELS)).toBe(kinds);
    const fresh = PhotoTable.from([row(1, { grade: "good" }), after, row(9)]);
    expect([0, 1, 2, 3, 4].map((c) => t.gradeCount(c))).toEqual([0, 1, 2, 3, 4].map((c) => fresh.gradeCount(c)));
  });

  // A reply's verdicts alone, with their labels or without, beside whole
  // rows and removed ones: each row held reads back as its record with the
  // new verdict and labels (and what clearing brings back as the reply
  // says, or none), counted as a fresh table of the same records would
  // count it.
  it.each([
    ["a grade given by hand", row(4, { labels: [2], has_edit: true, edit_source: "user" }),
      { grade: "perfect", graded_by_user: true, verdict_reason: null }, { id: 4, grade: "poor", reason: "eyes closed" }, CH_GRADE],
    ["a hand-set grade given back", row(4, { grade: "perfect", graded_by_user: true, exported: true }),
      { grade: "poor", graded_by_user: false, verdict_reason: "eyes closed" }, null, CH_GRADE],
    ["the organiser's reason alone", row(4, { grade: "reject", verdict_reason: "kept 1 of 3" }),
      { grade: "reject", graded_by_user: false, verdict_reason: "kept 2 of 3" }, null, CH_GRADE],
    ["no grade", row(4, { grade: "good" }), { grade: null, graded_by_user: false, verdict_reason: null }, null, CH_GRADE],
    ["a verdict as it was", row(4, { grade: "good", graded_by_user: true }),
      { grade: "good", graded_by_user: true, verdict_reason: null }, { id: 4, grade: "poor", reason: null }, 0],
    ["a label given", row(4, { grade: "good", labels: [2], exported: true }),
      { grade: "good", graded_by_user: false, verdict_reason: null, labels: [2, 5] }, null, CH_LABELS],
    ["a label taken off, and a grade", row(4, { labels: [5, 2], camera: "X" }),
      { grade: "poor", graded_by_user: true, verdict_reason: null, labels: [2] }, { id: 4, grade: "good", reason: null }, CH_GRADE | CH_LABELS],
    ["every label taken off", row(4, { grade: "reject", labels: [2] }),
      { grade: "reject", graded_by_user: false, verdict_reason: null, labels: [] }, null, CH_LABELS],
    ["labels as they were", row(4, { grade: "good", labels: [2, 5] }),
      { grade: "good", graded_by_user: false, verdict_reason: null, labels: [2, 5] }, null, 0],
  ] as const)("writes the verdict alone of %s over the row it holds", (_, before, verdict, app, kinds) => {
    const t = PhotoTable.from([row(1, { grade: "good" }), before, row(7), row(9)], [{ id: 4, grade: "reject", reason: null }]);
    const held = t.row(t.indexOf(4));
    t.apply({
      photos: columnsOf([row(1, { grade: "poor", camera: "Y" })]),
      removed: [9],
      verdicts: verdictColumnsOf([{ id: 4, ...verdict }]),
      app_grades: appGradeColumnsOf(app ? [app] : []),
    });
    const after = { ...before, ...verdict } as PhotoRow;
    const i = t.indexOf(4);
    expect(t.row(i)).toEqual(after);
    expect(t.row(i)).not.toBe(held);
    expect(t.appGrade(i)).toEqual(app ? { grade: app.grade, reason: app.reason } : null);
    expect(t.row(t.indexOf(1))).toEqual(row(1, { grade: "poor", camera: "Y" }));
    expect(t.indexOf(9)).toBe(-1);
    const fresh = PhotoTable.from([row(1, { grade: "poor", camera: "Y" }), after, row(7)]);
    expect([0, 1, 2, 3, 4].map((g) => t.gradeCount(g))).toEqual([0, 1, 2, 3, 4].map((g) => fresh.gradeCount(g)));
    // In place, without the whole row: what changed is told as a grade.
    const inPlace = t.apply({ photos: columnsOf([]), removed: [], verdicts: verdictColumnsOf([before]), app_grades: appGradeColumnsOf() });
    expect(inPlace.structural).toBe(false);
    expect(Array.from(inPlace.rows)).toEqual([i]);
    expect(inPlace.kinds).toBe(kinds);
    expect(t.row(i)).toEqual(before);
  });

  it("journals labels written with a verdict alone, so counts follow them without a pass", () => {
    const t = PhotoTable.from([row(1, { labels: [3] }), row(2)]);
    const from = t.serial;
    t.apply({ photos: columnsOf([]), removed: [], app_grades: appGradeColumnsOf(),
      verdicts: verdictColumnsOf([{ id: 1, grade: null, graded_by_user: false, verdict_reason: null, labels: [] },
        { id: 2, grade: null, graded_by_user: false, verdict_reason: null, labels: [3] }]) });
    const entries = t.journalSince(from)!;
    expect(entries.length / JOURNAL_FIELDS).toBe(2);
    // Row, the labels before and after, as lists of the table.
    const noted = [0, 1].map((e) => entries.slice(e * JOURNAL_FIELDS, (e + 1) * JOURNAL_FIELDS))
      .map((f) => [f[1], t.list(f[3]), t.list(f[6])]);
    expect(noted).toEqual([[0, [3], []], [1, [], [3]]]);
    expect([t.row(0).labels, t.row(1).labels]).toEqual([[], [3]]);
  });

  it("journals a verdict written alone, so counts follow it without a pass", () => {
    const t = PhotoTable.from([row(1, { grade: "good" }), row(2)]);
    const from = t.serial;
    const perfect = { id: 2, grade: "perfect" as const, graded_by_user: true, verdict_reason: null };
    t.apply({ photos: columnsOf([]), removed: [], verdicts: verdictColumnsOf([perfect]), app_grades: appGradeColumnsOf() });
    const entries = t.journalSince(from)!;
    expect(entries.length / JOURNAL_FIELDS).toBe(1);
    expect([entries[1], entries[2], entries[5]]).toEqual([1, 0, gradeCode("perfect")]);
    expect(t.gradeCount(gradeCode("perfect"))).toBe(1);
  });

  it("tells which ids it does not hold", () => {
    const t = PhotoTable.from([row(1), row(5)]);
    expect(t.lacksAny([5, 1])).toBe(false);
    expect(t.lacksAny([1, 3])).toBe(true);
    expect(t.lacksAny([])).toBe(false);
  });

  it("answers the rows of some ids in the list's order, each once, leaving out ids it does not hold", () => {
    const t = PhotoTable.from([row(1, { captured_at: 30 }), row(2, { captured_at: 10 }), row(3, { captured_at: 20 }), row(4)]);
    const ids = (rows: Int32Array) => Array.from(rows, (i) => t.id(i));
    expect(ids(t.rowsInListOrder([4, 1, 3, 2]))).toEqual([2, 3, 1, 4]);
    expect(ids(t.rowsInListOrder([1, 7, 1, 2, 1]))).toEqual([2, 1]);
    expect(ids(t.rowsInListOrder([8]))).toEqual([]);
  });

  it("sorts a list larger than its packed keys allow by comparison instead, to the same order", () => {
    const far = [row(1, { captured_at: -8e9 }), row(2, { captured_at: 8e9 }), row(3, { captured_at: 0 }), row(4, { captured_at: 0 })];
    expect(inOrder(PhotoTable.from(far))).toEqual([1, 3, 4, 2]);
  });

  it("orders times that are no whole numbers by their value, every row once", () => {
    const times = [1e9, 100, null, 5, 6.5, 5.25, 100, 0.5];
    const t = PhotoTable.from(times.map((captured_at, k) => row(k + 1, { captured_at })));
    expect(inOrder(t)).toEqual([8, 4, 6, 5, 2, 7, 1, 3]);
    expect(t.rowsInOrder().map((p) => p.id)).toEqual([8, 4, 6, 5, 2, 7, 1, 3]);
  });
});

describe("the table's running counts", () => {
  it("keeps the photos per grade and those not analysed as rows change, are added and leave", () => {
    const t = PhotoTable.from([row(1, { grade: "good" }), row(2, { grade: "good", ingest_state: 3 }), row(3)]);
    const per = () => [0, 1, 2, 3, 4].map((c) => t.gradeCount(c));
    expect([per(), t.unanalysedCount]).toEqual([[1, 0, 0, 2, 0], 1]);
    t.patch(t.indexOf(2), { grade: "reject" });
    t.apply({ photos: [row(3, { grade: "perfect", ingest_state: 3 }), row(4, { grade: "poor" })], removed: [1], app_grades: [] });
    expect([per(), t.unanalysedCount]).toEqual([[0, 1, 1, 0, 1], 2]);
  });
});

// The two forms rows come in: records, and the program's windowed reply.
const forms = [
  ["as records", (rows: PhotoRow[]) => rows],
  ["as columns", columnsOf],
] as const;

describe.each(forms)("a list read anew in windows %s", (_, form) => {
  // Ten photographs, in no order of time within a window, some undated,
  // graded and analysed in turns, with keys with and without a folder,
  // names beyond ASCII, and texts absent in turns; and an eleventh that
  // leaves.
  const rows = Array.from({ length: 11 }, (_, k) => row(k + 1, {
    captured_at: (k + 1) % 4 === 0 ? null : 1000 - 10 * ((k * 7) % 10), grade: (["good", "poor", null] as const)[k % 3],
    ingest_state: k % 2 ? 3 : 0, pair_key: k % 5 === 2 ? `img_${k + 1}` : `/shoot/${k % 2}/img_${k + 1}`,
    name: k % 3 ? `IMG_${k + 1}` : `Łódź 📷 ${k + 1}`, folder: k % 4 ? "/shoot" : "", camera: k % 2 ? "X-T5" : null,
    lens: k % 3 ? null : "23mm", verdict_reason: k % 3 === 1 ? "blurred" : null, labels: k % 2 ? [1, 3] : [],
    formats: k % 2 ? ["RAF", "JPG"] : ["JPG"], has_raw: k % 2 === 1, sharpness: k % 3 ? 0.25 * k : null,
    has_edit: k % 4 === 1, edit_source: k % 4 === 1 ? (k % 8 === 1 ? "propagated" : "user") : null,
  }));
  const at = (...ids: number[]) => ids.map((id) => rows[id - 1]);
  const one = (photos: ReturnType<typeof at>, removed: number[] = []) => ({ photos: form(photos), removed, app_grades: [] });

  it.each([
    // how the windows came, the total the first told, whether the columns are the ones made for it
    ["each window after the one before, the total told", [one(at(3, 1, 2, 4)), one(at(6, 5, 8, 7)), one(at(10, 9))], 10, true],
    ["fewer told than came", [one(at(3, 1, 2, 4)), one(at(6, 5, 8, 7)), one(at(10, 9))], 6, false],
    ["more told than came", [one(at(3, 1, 2, 4)), one(at(6, 5, 8, 7)), one(at(10, 9))], 14, false],
    ["none told", [one(at(3, 1, 2, 4)), one(at(6, 5, 8, 7)), one(at(10, 9))], 0, false],
    // Photographs changed while the list was read come again later, out of
    // id order; one that left is dropped.
    ["windows out of id order, a photograph listed twice, one that left", [one(at(9, 2, 5, 11)), one(at(1, 3, 10, 4, 6)), one(at(8, 7, 2), [11])], 10, true],
    ["windows out of id order, too few told", [one(at(9, 2, 5, 11)), one(at(1, 3, 10, 4, 6)), one(at(8, 7, 2), [11])], 3, false],
  ])("is the same table as the list given at once: %s", (_, windows, total, once) => {
    const t = new PhotoTable();
    t.reserve(total);
    const ids = t.columns.id;
    for (const w of windows) t.apply(w, true);
    t.built();
    const whole = PhotoTable.from(rows.slice(0, 10));
    expect(inOrder(t)).toEqual(inOrder(whole));
    for (const r of rows.slice(0, 10)) expect(t.row(t.indexOf(r.id))).toEqual(r);
    expect([0, 1, 2, 3, 4].map((c) => t.gradeCount(c))).toEqual([0, 1, 2, 3, 4].map((c) => whole.gradeCount(c)));
    expect(t.unanalysedCount).toBe(whole.unanalysedCount);
    // No room kept beyond the list; never copied when the total was right,
    // even with windows out of id order.
    expect(t.columns.id.length).toBe(10);
    if (once) expect(t.columns.id).toBe(ids);
  });

  it("changes rows in place as the records would: keys, names, grades and texts, with what changed", () => {
    const was = rows.slice(0, 4);
    const now = [
      { ...was[0], pair_key: "/elsewhere/img_1", name: "Żółw 🐢", camera: "Q3" },
      { ...was[1], grade: "perfect" as const, graded_by_user: true, verdict_reason: null },
      { ...was[2], labels: [2], folder: "/new", has_edit: true, edit_source: "propagated" as const },
    ];
    const byColumns = PhotoTable.from(was);
    const byRecords = PhotoTable.from(was);
    const c = byColumns.apply(one(now, [4]));
    const r = byRecords.apply({ photos: now, removed: [4], app_grades: [] });
    expect(c).toEqual(r);
    for (const p of now) expect(byColumns.row(byColumns.indexOf(p.id))).toEqual(p);
    expect(byColumns.has(4)).toBe(false);
    // Only what changed is told, when no row came or went.
    const k = byColumns.apply(one([{ ...now[0], name: "Żółw 🐢 2" }, { ...now[1], lens: "35mm" }]));
    expect([k.structural, k.kinds & (CH_KEY | CH_NAMES | CH_GRADE)]).toEqual([false, CH_KEY | CH_NAMES]);
    expect(byColumns.name(byColumns.indexOf(1))).toBe("Żółw 🐢 2");
    expect(byColumns.key(byColumns.indexOf(1))).toBe("/elsewhere/img_1");
  });
});

// What clearing a hand-set grade brings back, as a reply's records or its
// columns: every form gives the same table.
describe("app grades", () => {
  const hand = [1, 2, 3, 4, 5].map((id) => row(id, { grade: "perfect", graded_by_user: true, captured_at: id }));
  const sharpest = "sharpest of 3";
  const cases: [string, AppGrade[], number[], Record<number, { grade: string | null; reason: string | null } | null>][] = [
    ["none", [], [], { 1: null, 2: null, 3: null, 4: null, 5: null }],
    ["some, a reason two share, one that brings back no grade",
      [{ id: 1, grade: "good", reason: sharpest }, { id: 3, grade: "good", reason: sharpest }, { id: 4, grade: null, reason: null }, { id: 5, grade: "reject", reason: null }],
      [], { 1: { grade: "good", reason: sharpest }, 2: null, 3: { grade: "good", reason: sharpest }, 4: { grade: null, reason: null }, 5: { grade: "reject", reason: null } }],
    ["one of a photograph removed in the same reply, one of a photograph the table never held",
      [{ id: 2, grade: "poor", reason: "eyes closed" }, { id: 99, grade: "good", reason: null }, { id: 4, grade: "poor", reason: "eyes closed" }],
      [2], { 1: null, 3: null, 4: { grade: "poor", reason: "eyes closed" }, 5: null }],
  ];
  it.each(cases)("are kept beside their rows: %s", (_, grades, removed, want) => {
    const byRecords = PhotoTable.from(hand);
    const byColumns = PhotoTable.from(hand);
    byRecords.apply({ photos: hand, removed, app_grades: grades });
    byColumns.apply({ photos: columnsOf(hand), removed, app_grades: appGradeColumnsOf(grades) });
    for (const t of [byRecords, byColumns]) {
      expect(t.has(99)).toBe(false);
      const got = Object.fromEntries(Array.from({ length: t.size }, (_, i) => [t.id(i), t.appGrade(i)]));
      expect(got).toEqual(want);
    }
  });

  it.each(forms)("go with a row answered again without one, and stay through a reply of other rows, %s", (_, form) => {
    const t = PhotoTable.from(hand);
    t.apply({ photos: columnsOf(hand.slice(0, 2)), removed: [], app_grades: appGradeColumnsOf([{ id: 1, grade: "good", reason: sharpest }, { id: 2, grade: "poor", reason: null }]) });
    t.apply({ photos: form([hand[0], hand[3]]), removed: [], app_grades: [] });
    expect([1, 2, 4].map((id) => t.appGrade(t.indexOf(id)))).toEqual([null, { grade: "poor", reason: null }, null]);
  });
});

describe("rows added between others", () => {
  it.each(forms)("go into id order in the columns there are, with rows leaving at once, %s", (_, form) => {
    const rows = [2, 4, 6, 8, 10].map((id) => row(id, { name: `Ö_${id}`, pair_key: `/d${id % 3}/k${id}`, captured_at: 100 - id }));
    const t = PhotoTable.from(rows);
    t.reserve(9);
    const ids = t.columns.id;
    const added = [9, 1, 5, 3, 7].map((id) => row(id, { name: `N_${id}`, pair_key: `k${id}`, grade: "good" }));
    const c = t.apply({ photos: form(added), removed: [4, 10], app_grades: [] });
    expect(c.structural).toBe(true);
    expect(t.columns.id).toBe(ids);
    expect(Array.from({ length: t.size }, (_, i) => t.id(i))).toEqual([1, 2, 3, 5, 6, 7, 8, 9]);
    for (const r of [...added, ...rows.filter((r) => r.id !== 4 && r.id !== 10)]) expect(t.row(t.indexOf(r.id))).toEqual(r);
    expect(t.gradeCount(3)).toBe(5);
  });
});

describe("pair keys", () => {
  it("keeps every key through rewrites, additions and removals, and writes its texts anew once most of them are stale", () => {
    const t = PhotoTable.from([1, 2, 3].map((id) => row(id, { pair_key: `/card/img_${id}` })));
    for (let round = 0; round < 5; round++) {
      t.apply({ photos: [row(2, { pair_key: `/moved/${round}/img_2` }), row(10 + round, { pair_key: `/new/${round}` })], removed: [1], app_grades: [] });
    }
    expect(Array.from({ length: t.size }, (_, i) => t.key(i))).toEqual(["/moved/4/img_2", "/card/img_3", "/new/0", "/new/1", "/new/2", "/new/3", "/new/4"]);
    expect(t.row(t.indexOf(2)).pair_key).toBe("/moved/4/img_2");
  });
});
