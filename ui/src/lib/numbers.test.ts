import { describe, expect, it } from "vitest";
import { fixed, roundHalfAway } from "./numbers";

describe("shown numbers", () => {
  it.each([[2.5, 3], [-2.5, -3], [0.5, 1], [-0.5, -1], [104.6, 105], [-0.4, -0], [1e21, 1e21]])("%d rounds to %d", (x, r) => {
    expect(roundHalfAway(x)).toBe(r);
  });

  it.each([[1.005, 2, "1.01"], [-1.005, 2, "-1.01"], [2.45, 1, "2.5"], [-2.45, 1, "-2.5"], [0.04, 1, "0.0"], [12, 0, "12"]])(
    "%d with %i decimals is %s", (x, d, text) => {
      expect(fixed(x, d)).toBe(text);
    });
});
