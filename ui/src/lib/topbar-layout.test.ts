import { describe, expect, it } from "vitest";
import { chooseLayout, hiddenPriorities, type BarLayout } from "./topbar-layout";

// A bar measured by sums of widths: the mark and library menu (the trigger
// narrower when crushed), the views (icons only when compact), the status
// items by priority, and the action buttons (short labels when compact).
const status = [
  { priority: 2, width: 150 }, // counts
  { priority: 3, width: 140 }, // model notice
  { priority: 4, width: 90 }, // "3 moved?"
  { priority: 1, width: 100 }, // "Analyzed ✓"
];
function fitsIn(width: number) {
  return (l: BarLayout, row: "all" | "first" | "second") => {
    const hidden = hiddenPriorities(l);
    const first = 30 + (l.crush ? 90 : 160) + (l.style === "compact" ? 3 * 30 : 3 * 80) + 60;
    const actions = l.style === "compact" ? 260 : 420;
    const shown = status.filter((s) => !hidden.includes(s.priority)).reduce((a, s) => a + s.width, 0);
    if (row === "all") return first + shown + actions <= width;
    if (row === "first") return first + actions <= width;
    return shown <= width;
  };
}

const describeLayout = (l: BarLayout) => `${l.rows} row${l.rows > 1 ? "s" : ""}, drop ${l.drop}${l.crush ? ", crushed" : ""}${l.style !== "full" ? `, ${l.style}` : ""}`;

describe("the top bar's layout", () => {
  it("hides the analysis mark, then the counts, then the model notice, then the missing button, and only then takes two rows", () => {
    const seen: string[] = [];
    for (let w = 1600; w >= 300; w -= 10) {
      const d = describeLayout(chooseLayout(fitsIn(w)));
      if (seen[seen.length - 1] !== d) seen.push(d);
    }
    expect(seen).toEqual([
      "1 row, drop 0", "1 row, drop 1", "1 row, drop 2", "1 row, drop 2, crushed", "1 row, drop 3, crushed",
      "1 row, drop 4, crushed", "2 rows, drop 0, compact", "2 rows, drop 0, crushed, compact",
      "2 rows, drop 1, crushed, compact", "2 rows, drop 2, crushed, compact",
    ]);
  });

  it("in two rows drops the counts alone at level 1", () => {
    expect(hiddenPriorities({ rows: 2, drop: 1 })).toEqual([2]);
    expect(hiddenPriorities({ rows: 1, drop: 1 })).toEqual([1]);
    expect(hiddenPriorities({ rows: 2, drop: 3 })).toEqual([1, 2, 3]);
  });
});
