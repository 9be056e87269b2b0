import { describe, expect, it } from "vitest";
import { emptySelection, isSelected, moveIndex, moveOf, range, restrict, selectAll, selectedIds, single, toggle, type Selection } from "./selection";

const order = [1, 2, 3, 4, 5, 6, 7, 8];
const sel = (anchor: number | null, ids: number[] = [], cursor: number | null = anchor): Selection => ({ anchor, ids, cursor });

describe("selection", () => {
  it.each([
    ["Ctrl-click on the only selected photo keeps it", sel(3), 3, sel(3)],
    ["Ctrl-click on a second photo selects both in screen order, the second as anchor", sel(5), 2, sel(2, [2, 5])],
    ["Ctrl-click on nothing selected selects it alone", emptySelection(), 4, sel(4)],
    ["Ctrl-click takes a member out", sel(2, [2, 5, 7], 7), 5, sel(2, [2, 7], 2)],
    ["Ctrl-click on the anchor passes the anchor to the first remaining", sel(5, [2, 5, 7]), 5, sel(2, [2, 7])],
    ["taking one of two out leaves the other alone", sel(2, [2, 5]), 2, sel(5)],
    ["members off screen keep their order after those on it", sel(3, [3, 42, 41]), 1, sel(1, [1, 3, 42, 41])],
    ["taking one out keeps the members off screen after the rest", sel(3, [3, 42, 5, 41], 5), 5, sel(3, [3, 42, 41], 3)],
  ])("%s", (_, before, id, after) => {
    expect(toggle(before, id, order)).toEqual(after);
  });

  it.each([
    ["without an anchor selects only the clicked photo", emptySelection(), 3, sel(3)],
    ["from anchor 7 to photo 3 selects 3 to 7, anchor 7, cursor 3", sel(7), 3, sel(7, [3, 4, 5, 6, 7], 3)],
    ["onto the anchor itself keeps it alone", sel(4), 4, sel(4)],
    ["to a photo not on screen changes nothing", sel(4), 99, sel(4)],
    ["from an anchor no longer on screen starts afresh", sel(99), 2, sel(2)],
  ])("Shift-click %s", (_, before, id, after) => {
    expect(range(before, id, order)).toEqual(after);
  });

  it.each([
    ["keeps the members still present", sel(2, [2, 5, 7], 5), [1, 2, 5], sel(2, [2, 5], 5)],
    ["gives the anchor to the first remaining member", sel(2, [2, 5, 7], 2), [5, 7], sel(5, [5, 7], 5)],
    ["drops to a single photo when one remains", sel(2, [2, 5]), [5], sel(5)],
    ["empties when nothing remains", sel(2, [2, 5]), [], sel(null)],
  ])("restricting %s", (_, before, present, after) => {
    expect(restrict(before, present)).toEqual(after);
  });

  it.each([
    ["keeps the anchor and the keyboard's place when listed", sel(3, [], 6), order, sel(3, order, 6)],
    ["keeps the anchor of a selection of several", sel(5, [2, 5], 2), order, sel(5, order, 2)],
    ["gives an anchor not listed to the first listed", sel(99), [4, 5], sel(4, [4, 5])],
    ["with one photo, is that photo alone (no list of one)", sel(null), [7], sel(7)],
    ["with one photo, moves there from a photo no longer listed", sel(3, [3, 4], 4), [7], sel(7)],
    ["with none, is empty", sel(3), [], emptySelection()],
  ])("selects all: %s", (_, before, all, after) => {
    expect(selectAll(before, all)).toEqual(after);
  });

  it("selects all, or a range over the whole list, holding the list it was given, not a copy", () => {
    expect(selectAll(sel(3), order).ids).toBe(order);
    expect(range(sel(1), 8, order).ids).toBe(order);
    expect(range(sel(8), 1, order)).toEqual(sel(8, order, 1));
  });

  it("answers the selected ids by the same rule as the test for one id", () => {
    expect(selectedIds(sel(3))).toEqual([3]);
    expect(selectedIds(sel(3, [3, 4]))).toEqual([3, 4]);
    expect(selectedIds(emptySelection())).toEqual([]);
    expect(isSelected(sel(3, [3, 4]), 4)).toBe(true);
    expect(isSelected(sel(3), 4)).toBe(false);
  });
});

describe("keyboard moves", () => {
  it.each([
    [{ code: "KeyW", key: "z" }, "up"], [{ code: "KeyA", key: "q" }, "left"], [{ code: "KeyS", key: "s" }, "down"],
    [{ code: "KeyD", key: "d" }, "right"], [{ code: "Numpad8", key: "ArrowUp" }, "up"], [{ code: "End", key: "End" }, "end"],
    [{ code: "KeyQ", key: "a" }, null],
  ])("%o moves %s", (e, move) => {
    expect(moveOf(e)).toBe(move);
  });

  it.each([
    ["down", 9, 10, 4, 9], ["down", 2, 10, 4, 6], ["up", 1, 10, 4, 0], ["right", 9, 10, 4, 9], ["left", 0, 10, 4, 0],
    ["home", 5, 10, 4, 0], ["end", 0, 10, 4, 9], ["down", 3, 10, 0, 4], ["end", 0, 0, 4, null],
  ] as const)("%s from %i of %i in %i columns lands on %s", (move, at, n, columns, to) => {
    expect(moveIndex(move, at, n, columns)).toBe(to);
  });
});
