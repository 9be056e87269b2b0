import { describe, expect, it } from "vitest";
import { cullClick, CullPiles, cullPiles, cullTally, pilesEmpty, reasonGroup, type Remembered } from "./cull";
import { row } from "./fixture";
import { PhotoTable } from "../lib/photo-table";
import { cullLayout, cullSpotFor, cullSpotInView, cullStep, drawnCullSections, type CullSection, type DrawnSection } from "./cull-layout";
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

  const table = PhotoTable.from(photos);
  const piles = (list: typeof photos) => {
    const t = PhotoTable.from(list);
    return cullPiles(t, t.order);
  };
  const ids = (rows: Int32Array) => Array.from(rows, (i) => table.id(i));

  it("groups the app's rejects by reason in order of their first photo", () => {
    const p = cullPiles(table, table.order);
    expect(p.rejected.map((g) => [g.name, ids(g.photos)])).toEqual([
      ["burst duplicates", [1, 3]], ["blurred (score 12)", [2]], ["eyes closed", [4]], ["other", [5]],
    ]);
    expect([ids(p.userRejected), ids(p.rescued), ids(p.poor)]).toEqual([[6], [7], [8]]);
  });

  it("tallies only the piles that are not empty after the culled count", () => {
    expect(cullTally(piles(photos))).toBe("5 culled · 1 weakest keepers · 1 you rejected · 1 you rescued");
    expect(cullTally(piles([row(1, { grade: "poor" })]))).toBe("0 culled · 1 weakest keepers");
    expect(pilesEmpty(piles([row(1, { grade: "good" }), row(2)]))).toBe(true);
  });

  it("keeps the piles until a grade changes", () => {
    const t = PhotoTable.from(photos);
    const keeper = new CullPiles();
    const first = keeper.of(t, t.order);
    t.patch(t.indexOf(8), { labels: [1] });
    expect(keeper.of(t, t.order)).toBe(first);
    t.patch(t.indexOf(8), { grade: "reject", graded_by_user: true });
    const next = keeper.of(t, t.order);
    expect(ids(next.userRejected)).toEqual([6, 8]);
    expect(next.poor.length).toBe(0);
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

describe("the cull review's layout", () => {
  const section = (key: string, n: number): CullSection =>
    ({ key, name: key, rows: Int32Array.from({ length: n }, (_, i) => i + (key === "b" ? 1000 : 0)), hint: "" });
  // The cells a section draws: those of its pool that are drawn, in their places.
  const cellsOf = (d: DrawnSection) =>
    d.pool.filter((c) => c?.drawn).map((c) => ({ index: c!.index, row: c!.row, x: c!.x, y: c!.y })).sort((a, b) => a.index - b.index);

  it("stacks each pile's heading over rows of cells and draws only what is near the view", () => {
    // 800 px: four 176 px cells a row (808 / 184); rows 203 px apart.
    const l = cullLayout([section("a", 10), section("b", 400)], 800, 176);
    expect([l.columns, l.pitch]).toEqual([4, 203]);
    expect(l.sections.map((s) => [s.top, s.rowsTop, s.rowCount])).toEqual([[0, 30, 3], [649, 679, 100]]);
    expect(l.height).toBe(679 + 100 * 203 - 8);
    const top = drawnCullSections(l, 0, 600);
    expect(top.map((s) => [s.section.key, s.top])).toEqual([["a", 0], ["b", 649]]);
    expect(cellsOf(top[0])).toHaveLength(10);
    // Deep in the second pile: only it, and only about the rows in view
    // (and two either side) are drawn.
    const deep = drawnCullSections(l, 10_000, 600);
    expect(deep.map((s) => s.section.key)).toEqual(["b"]);
    expect(cellsOf(deep[0]).length).toBeLessThanOrEqual(4 * (Math.ceil(600 / 203) + 5));
    for (const c of cellsOf(deep[0])) expect(649 + c.y + 203).toBeGreaterThan(10_000 - 2 * 203);
  });

  it("keeps the cell the keyboard is on in the page wherever the view is, and only once", () => {
    const l = cullLayout([section("a", 10), section("b", 400)], 800, 176);
    const deep = drawnCullSections(l, 10_000, 600, { section: 0, index: 6 });
    expect(deep.map((s) => [s.at, s.section.key])).toEqual([[0, "a"], [1, "b"]]);
    expect(cellsOf(deep[0])).toEqual([{ index: 6, row: 6, x: 2 * 184, y: 30 + 203 }]);
    const near = drawnCullSections(l, 0, 600, { section: 0, index: 6 });
    expect(near[0].pool.filter((c) => c?.index === 6)).toHaveLength(1);
    expect(cellsOf(near[0])).toHaveLength(10);
    // Away from the view in a pile near it, its cell is drawn where it is,
    // once: in the pool's cell for it, or in the last one.
    for (const [scroll, index] of [[679 + 30 * 203, 20], [679 + 30 * 203, 200], [679 + 30 * 203, 136]]) {
      const d = drawnCullSections(l, scroll, 600, { section: 1, index }).find((s) => s.at === 1)!;
      expect(d.pool.filter((c) => c?.index === index)).toHaveLength(1);
      expect(cellsOf(d).filter((c) => c.index === index)).toEqual([{ index, row: 1000 + index, x: (index % 4) * 184, y: 30 + Math.floor(index / 4) * 203 }]);
    }
  });

  it("draws a pile with a pool of cells: a scroll by a row points that row's cells elsewhere and no other", () => {
    const l = cullLayout([section("a", 10), section("b", 400)], 800, 176);
    const pileB = (scroll: number) => drawnCullSections(l, scroll, 600).find((s) => s.at === 1)!.pool;
    let before = pileB(679 + 10 * 203);
    for (let r = 11; r < 90; r++) {
      const after = pileB(679 + r * 203 + 50);
      expect(after.length).toBe(before.length);
      const moved = after.filter((c, s) => c?.index !== before[s]?.index);
      expect(moved.length).toBe(4);
      // Every photograph near the view is drawn, by one cell.
      const shown = after.filter((c) => c?.drawn).map((c) => c!.index);
      expect(new Set(shown).size).toBe(shown.length);
      const d = drawnCullSections(l, 679 + r * 203 + 50, 600)[0];
      for (let k = d.first * 4; k < d.end * 4; k++) expect(shown).toContain(k);
      before = after;
    }
  });

  // Three piles of 10, 400 and 3 in rows of four.
  const l = cullLayout([section("a", 10), section("b", 400), section("c", 3)], 800, 176);
  const at = (s: string) => {
    const [key, index] = s.split(":");
    return { section: ["a", "b", "c"].indexOf(key), index: Number(index) };
  };

  it("moves the keyboard as in a grid, across the piles at their edges", () => {
    const cases: [string, string, string | null, number?][] = [
      ["a:9", "ArrowRight", "b:0"], ["b:0", "ArrowLeft", "a:9"], ["c:2", "ArrowRight", "c:2"], ["a:0", "ArrowLeft", "a:0"],
      ["b:6", "ArrowUp", "b:2"], ["b:2", "ArrowDown", "b:6"],
      // A short last row takes its nearest cell; the pile below is entered at the same column.
      ["a:6", "ArrowDown", "a:9"], ["a:9", "ArrowDown", "b:1"], ["a:8", "ArrowDown", "b:0"],
      ["b:2", "ArrowUp", "a:9"], ["b:0", "ArrowUp", "a:8"], ["c:1", "ArrowUp", "b:397"],
      ["b:399", "ArrowDown", "c:2"], ["c:0", "ArrowDown", "c:0"], ["a:1", "ArrowUp", "a:1"],
      ["a:1", "PageDown", "b:1", 3], ["b:5", "PageUp", "a:9", 2], ["b:200", "Home", "a:0"], ["a:3", "End", "c:2"],
      ["a:3", "Enter", null], ["a:3", "a", null],
    ];
    for (const [from, key, to, page] of cases) {
      expect({ from, key, to: cullStep(l, at(from), key, page) }).toEqual({ from, key, to: to && at(to) });
    }
  });

  it("finds the keyboard's place again by its pile, else by the pile's place, within the pile", () => {
    expect(cullSpotFor(l, "b", 0, 7)).toEqual(at("b:7"));
    expect(cullSpotFor(l, "c", 0, 7)).toEqual(at("c:2"));
    expect(cullSpotFor(l, "gone", 1, 450)).toEqual(at("b:399"));
    expect(cullSpotFor(l, "gone", 5, 0)).toEqual(at("c:0"));
    expect(cullSpotFor(cullLayout([], 800, 176), "a", 0, 0)).toBe(null);
  });

  it("comes back in where the view was scrolled to, unless its place is in view", () => {
    // b's rows start at 679: row 10 at 2709, wholly in a view from 2700.
    expect(cullSpotInView(l, at("b:41"), 2700, 600)).toEqual(at("b:41"));
    expect(cullSpotInView(l, at("a:0"), 2700, 600)).toEqual(at("b:40"));
    expect(cullSpotInView(l, at("b:399"), 0, 600)).toEqual(at("a:0"));
  });
});
