import { describe, expect, it } from "vitest";
import { counted, fixed, grouped, plural, roundHalfAway } from "./numbers";
import { userLocale } from "./locale";
import { counts } from "./topbar-text";
import { PhotoTable } from "./photo-table";
import { row } from "../library/fixture";
import type { Grade } from "./vocab";

describe("shown numbers", () => {
  it.each([[2.5, 3], [-2.5, -3], [0.5, 1], [-0.5, -1], [104.6, 105], [-0.4, -0], [1e21, 1e21]])("%d rounds to %d", (x, r) => {
    expect(roundHalfAway(x)).toBe(r);
  });

  it.each([[1.005, 2, "1.01"], [-1.005, 2, "-1.01"], [2.45, 1, "2.5"], [-2.45, 1, "-2.5"], [0.04, 1, "0.0"], [12, 0, "12"]])(
    "%d with %i decimals is %s", (x, d, text) => {
      expect(fixed(x, d)).toBe(text);
    });
});

describe("counts in words", () => {
  it.each([
    [0, "en-GB", "0 photos"], [1, "en-GB", "1 photo"], [2, "en-GB", "2 photos"], [12480, "en-GB", "12,480 photos"],
    [12480, "de-DE", "12.480 photos"], [1, "de-DE", "1 photo"],
  ])("%d in %s reads %s", (n, locale, text) => {
    expect(counted(n, "photo", undefined, locale)).toBe(text);
  });

  it("takes an irregular plural, and groups in the fallback where the system names no locale", () => {
    expect(counted(3, "category", "categories", "en-GB")).toBe("3 categories");
    expect(plural(1, "has", "have")).toBe("has");
    expect(grouped(12480, userLocale("C"))).toBe("12,480");
    expect(grouped(12480, userLocale("en-US-u-va-posix"))).toBe("12,480");
  });

  it("the top bar reads right for one and for many", () => {
    const graded = (...grades: Grade[]) => PhotoTable.from(grades.map((grade, i) => row(i + 1, { grade })));
    expect(counts(graded("good")).text.trim()).toBe("1 photo · 1 keeper");
    expect(counts(graded("good", "perfect", "reject")).text.trim()).toBe("3 photos · 2 keepers");
    expect(counts(graded()).text.trim()).toBe("0 photos · 0 keepers");
  });
});
