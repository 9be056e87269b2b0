import { describe, expect, it } from "vitest";
import { anchoredScroll, columnsFor, drawnCells, focusScroll, inClientArea, layout, widthAnchor } from "./grid";

describe("grid geometry", () => {
  it.each([
    [800, 176, 8, 4],
    [100, 176, 8, 1],
    [0, 176, 8, 1],
    [920, 176, 8, 5],
  ])("width %d, cell %d, gap %d: %d columns", (w, c, g, n) => expect(columnsFor(w, c, g)).toBe(n));

  it("draws rows 48 to 55 of 1,000 items at scroll 9,200 in a 600 px viewport", () => {
    const l = layout(1000, 800, 600, 9200, 176, 8);
    expect([l.columns, l.first, l.end, l.contentHeight]).toEqual([4, 48, 56, 250 * 184]);
    const cells = drawnCells(l, 1000, 176, 8);
    expect(cells.length).toBe(8 * 4);
    expect(cells[0]).toEqual({ index: 192, x: 0, y: 48 * 184 });
    expect(cells[5]).toEqual({ index: 197, x: 184, y: 49 * 184 });
  });

  it("an empty list has no cells and no height", () => {
    const l = layout(0, 800, 600, 0, 176, 8);
    expect([l.rows, l.contentHeight, drawnCells(l, 0, 176, 8).length]).toEqual([0, 0, 0]);
  });

  it("draws no cell past the last item", () => {
    expect(drawnCells(layout(6, 800, 600, 0, 176, 8), 6, 176, 8).map((c) => c.index)).toEqual([0, 1, 2, 3, 4, 5]);
  });
});

describe("keeping the focus in view", () => {
  const l = { columns: 4, rows: 10, rowHeight: 184 };
  it.each([
    ["a visible cell stays put", 9, 800, 184, null],
    ["below the view: down to it with a row of margin, held at the largest scroll", 36, 800, 0, 10 * 184 - 800],
    ["below the view, mid list: its bottom and a row of margin", 20, 800, 0, 6 * 184 + 184 - 800],
    ["above the view: its top less a row", 0, 800, 500, 0],
    ["above, mid list", 20, 800, 1500, 5 * 184 - 184],
    ["last item with three rows or fewer shown: no margin", 39, 552, 0, 10 * 184 - 552],
  ])("%s", (_, focus, height, scroll, expected) => {
    expect(focusScroll(focus, l, height, scroll)).toBe(expected);
  });
});

describe("keeping the place when the width changes", () => {
  it("widening from 4 to 5 columns keeps the focused photo at the same height", () => {
    const before = { columns: 4, rowHeight: 184, rows: 25 };
    const scroll = 1000;
    const focus = 30; // row 7, top 1288: visible in a 600 px view from 1000
    const a = widthAnchor(focus, 100, before, 600, scroll)!;
    expect(a).toEqual({ index: 30, offset: 288 });
    const after = { columns: 5, rowHeight: 184, rows: 20 };
    const next = anchoredScroll(a, after, 600);
    expect(Math.floor(30 / 5) * 184 - next).toBe(288);
  });

  it("without a visible focus the first cell of the first visible row is the anchor", () => {
    expect(widthAnchor(-1, 100, { columns: 4, rowHeight: 184 }, 600, 400)).toEqual({ index: 8, offset: 368 - 400 });
    expect(widthAnchor(99, 100, { columns: 4, rowHeight: 184 }, 600, 0)!.index).toBe(0);
  });

  it("a press on the scroll bar is outside the client area", () => {
    expect(inClientArea(795, 10, 790, 600)).toBe(false);
    expect(inClientArea(100, 10, 790, 600)).toBe(true);
  });
});
