import { describe, expect, it } from "vitest";
import { cullClick, cullPiles, cullTally, pilesEmpty, reasonGroup, type Remembered } from "./cull";
import { ids, row } from "./fixture";
import type { PhotoRow } from "../lib/types";
import type { Grade } from "../lib/vocab";

describe("cull piles", () => {
  const photos = [
    row(1, { grade: "reject", verdict_reason: "kept 3 of 8 in this burst" }),
    row(2, { grade: "reject", verdict_reason: "blurred (score 12)" }),
    row(3, { grade: "reject", verdict_reason: "kept 3 of 5" }),
    row(4, { grade: "reject", verdict_reason: "eyes closed while another frame has them open" }),
    row(5, { grade: "reject", verdict_reason: null }),
    row(6, { grade: "reject", graded_by_user: true }),
    row(7, { grade: "good", graded_by_user: true }),
    row(8, { grade: "poor" }),
    row(9, { grade: null }),
    row(10, { grade: "good" }),
  ];

  it("groups the app's rejects by reason in order of their first photo", () => {
    const p = cullPiles(photos);
    expect(p.rejected.map((g) => [g.name, ids(g.photos)])).toEqual([
      ["burst duplicates", [1, 3]], ["blurred (score 12)", [2]], ["eyes closed", [4]], ["other", [5]],
    ]);
    expect([ids(p.userRejected), ids(p.rescued), ids(p.poor)]).toEqual([[6], [7], [8]]);
  });

  it("tallies only the piles that are not empty after the culled count", () => {
    expect(cullTally(cullPiles(photos))).toBe("5 culled · 1 weakest keepers · 1 you rejected · 1 you rescued");
    expect(cullTally(cullPiles([row(1, { grade: "poor" })]))).toBe("0 culled · 1 weakest keepers");
    expect(pilesEmpty(cullPiles([row(1, { grade: "good" }), row(2)]))).toBe(true);
  });

  it.each([["kept 2 of 4", "burst duplicates"], ["eyes closed", "eyes closed"], [null, "other"], ["", "other"], ["keeps", "keeps"]])(
    "reason %j goes to %s", (r, g) => expect(reasonGroup(r)).toBe(g));
});

describe("the click cycle", () => {
  // Applies each click to the photo the way the back end would.
  function clicks(start: Pick<PhotoRow, "grade" | "graded_by_user">, appGrade: Grade, n: number, memory = new Map<number, Remembered>()) {
    let p = { id: 1, ...start };
    const seen: string[] = [];
    for (let i = 0; i < n; i++) {
      const a = cullClick(p, memory);
      p = a.kind === "set" ? { id: 1, grade: a.grade, graded_by_user: true } : { id: 1, grade: appGrade, graded_by_user: false };
      seen.push(`${p.grade}${p.graded_by_user ? " (user)" : ""}`);
    }
    return seen;
  }

  it("a burst duplicate: rescued as good, rejected again, good again", () => {
    expect(clicks({ grade: "reject", graded_by_user: false }, "reject", 3)).toEqual(["good (user)", "reject (user)", "good (user)"]);
  });

  it("a weak keeper: rejected, then the app's poor returns", () => {
    expect(clicks({ grade: "poor", graded_by_user: false }, "poor", 2)).toEqual(["reject (user)", "poor"]);
  });

  it("after the page is reloaded the memory is gone: un-rejecting gives good", () => {
    const memory = new Map<number, Remembered>();
    clicks({ grade: "poor", graded_by_user: true }, "poor", 1, memory);
    expect(clicks({ grade: "reject", graded_by_user: true }, "poor", 1, new Map())).toEqual(["good (user)"]);
    expect(clicks({ grade: "reject", graded_by_user: true }, "poor", 1, memory)).toEqual(["poor (user)"]);
  });
});
