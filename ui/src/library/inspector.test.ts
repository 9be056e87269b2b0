import { describe, expect, it } from "vitest";
import { PhotoTable } from "../lib/photo-table";
import { row } from "./fixture";
import { automaticTitle, chipTitle, gradeButtonTitle, gradeNote, inspectorTargets, labelsToAdd, targetLabels } from "./inspector";

describe("the inspector's rules", () => {
  it("acts on the selection only when it holds the inspected photo among several", () => {
    expect(inspectorTargets(2, [1, 2, 3])).toEqual([1, 2, 3]);
    expect(inspectorTargets(4, [1, 2, 3])).toEqual([4]);
  });

  it.each([
    [3, { grade: "good" as const, graded_by_user: false }, "several", "3 selected - a grade goes on all of them."],
    [1, { grade: "poor" as const, graded_by_user: true }, "yours", "Your grade - kept through re-organize."],
    [1, { grade: null, graded_by_user: false }, "ungraded", "Ungraded - not measured yet."],
    [1, { grade: "good" as const, graded_by_user: false }, "automatic", "Automatic - click to override."],
  ])("the line under the buttons for %d target(s) and %j", (n, p, kind, text) => expect(gradeNote(n, p)).toEqual({ kind, text }));

  it("a button's title says when it is the app's grade, and its key", () => {
    expect(gradeButtonTitle("good", { grade: "good", graded_by_user: false }, "2")).toBe("Worth keeping. The app's grade - pick another if it is wrong (2)");
    expect(gradeButtonTitle("good", { grade: "good", graded_by_user: true }, null)).toBe("Worth keeping.");
    expect(automaticTitle("5")).toBe("Go back to the grade the app worked out (5)");
  });

  it("offers the labels not every target carries, with their place for the key", () => {
    const lib = [{ id: 1, name: "A" }, { id: 2, name: "B" }];
    expect(labelsToAdd(lib, [{ labels: [1] }, { labels: [1, 2] }]).map((x) => [x.label.name, x.index])).toEqual([["B", 1]]);
    expect(labelsToAdd(lib, [{ labels: [1, 2] }])).toEqual([]);
    // Read from the table: each list once, photos not in it left out.
    const t = PhotoTable.from([row(1, { labels: [1] }), row(2, { labels: [1, 2] }), row(3, { labels: [1] }), row(4)]);
    expect(targetLabels(t, [3, 1, 9, 2]).map((x) => x.labels)).toEqual([[1], [1, 2]]);
    expect(labelsToAdd(lib, targetLabels(t, [3, 1, 9])).map((x) => x.label.name)).toEqual(["B"]);
    expect(labelsToAdd(lib, targetLabels(t, [4, 2])).map((x) => x.label.name)).toEqual(["A", "B"]);
    expect(chipTitle("A", "F1")).toBe("A - click or F1 to remove");
    expect(chipTitle("A", null)).toBe("A - click to remove");
  });
});
