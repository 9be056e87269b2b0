import { describe, expect, it } from "vitest";
import { editBadge, gradeBadge, labelBadges, tileTitle } from "./tile";

describe("tile marks", () => {
  it.each([
    [{ grade: null, graded_by_user: false, verdict_reason: null }, "Ungraded", "Not measured yet - it is graded once the analysis reaches it"],
    [{ grade: "good", graded_by_user: true, verdict_reason: null }, "Good ·", "Your grade"],
    [{ grade: "reject", graded_by_user: false, verdict_reason: "kept 3 of 8" }, "Reject", "Automatic grade - kept 3 of 8"],
  ] as const)("grade badge of %j", (p, text, title) => {
    const b = gradeBadge(p);
    expect([b.text, b.title]).toEqual([text, title]);
  });

  it("edit badge by source", () => {
    expect(editBadge({ has_edit: true, edit_source: "user" })).toBe("✎");
    expect(editBadge({ has_edit: true, edit_source: "propagated" })).toBe("✎→");
    expect(editBadge({ has_edit: false, edit_source: null })).toBe(null);
  });

  it("labels A, B, C show A, B and +1 in the library's order, titled with all three", () => {
    const library = [{ id: 5, name: "A" }, { id: 2, name: "B" }, { id: 9, name: "C" }, { id: 4, name: "D" }];
    expect(labelBadges([9, 2, 5, 77], library)).toEqual({ shown: ["A", "B"], more: "+1", title: "A, B, C" });
    expect(labelBadges([77], library)).toBe(null);
  });

  it("the tile's title adds the formats", () => {
    expect(tileTitle({ pair_key: "/c/x", formats: ["NEF", "JPG"] })).toBe("/c/x · NEF+JPG");
    expect(tileTitle({ pair_key: "/c/x", formats: [] })).toBe("/c/x");
  });
});
