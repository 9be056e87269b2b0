import { describe, expect, it } from "vitest";
import { editBadge, gradeBadge, labelBadges, pictureReachesCorners, tileTitle } from "./tile";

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

  it("the tile's title is the file's own name with the formats", () => {
    expect(tileTitle({ name: "DSC_0042", formats: ["NEF", "JPG"] })).toBe("DSC_0042 · NEF+JPG");
    expect(tileTitle({ name: "DSC_0042", formats: [] })).toBe("DSC_0042");
  });

  // A 164 px square with corners of radius 3: a picture meets them when its
  // margin on the short side is under 3 px.
  it.each([
    ["a square picture", 4000, 4000, 164, true],
    ["a 3:2 landscape", 6000, 4000, 164, false],
    ["a 2:3 portrait", 4000, 6000, 164, false],
    ["a picture 2 px short of square", 1000, 976, 164, true],
    ["a picture 4 px short of square", 1000, 952, 164, false],
    ["a photograph without a preview yet", 0, 0, 164, true],
    ["a tile of unknown size", 6000, 4000, -4, true],
  ])("%s (%i x %i in %i px) reaches the rounded corners: %s", (_, w, h, side, reaches) => {
    expect(pictureReachesCorners(w, h, side, 3)).toBe(reaches);
  });
});
