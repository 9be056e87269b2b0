// @vitest-environment happy-dom
// The grid's pool of cells in the page: a scroll points the cells it brings
// in at other photographs instead of making new ones, and nothing of the
// photograph a cell showed before (its name, its badge, its picture, the
// keyboard's focus) stays with it.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { BLANK, photoIdentity, setLoaderEnv } from "../lib/loader";
import { fakeLoader, type Attempt } from "../test/fake-loader";
import { scrollAs, show, unmountAll } from "../test/mount";
import TileGrid from "../test/TileGrid.svelte";
import { layout, poolRows, pooledCells } from "./grid";
import { row } from "./fixture";

let attempts: Attempt[];
let watchers: Map<object, () => void>;

beforeEach(() => {
  vi.useFakeTimers();
  ({ attempts, watchers } = fakeLoader());
});

afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  setLoaderEnv(null);
});

// 1,000 photographs, every third graded Good by the user; 100 px cells in
// the grid's first measure (800 x 600): 8 columns, a pool of 11 rows.
const photos = Array.from({ length: 1000 }, (_, i) => row(i + 1, i % 3 === 0 ? { grade: "good", graded_by_user: true } : {}));

function mountGrid(onpick?: (id: number) => void) {
  const target = show(TileGrid, { photos, onpick });
  const viewport = target.querySelector<HTMLElement>(".viewport")!;
  const scrollTo = (y: number) => scrollAs(viewport, y);
  const cells = () => [...target.querySelectorAll<HTMLElement>(".cell")];
  const tileOf = (id: number) => target.querySelector<HTMLElement>(`.cell:not([hidden]) .tile[data-photo-id="${id}"]`);
  return { target, viewport, scrollTo, cells, tileOf };
}

describe("the grid's pool of cells", () => {
  it.each([
    // first drawn row, columns, items, pool rows: what each cell shows
    ["at the top", 0, 4, 40, 3, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]],
    ["a row down: the first row's cells take the row after the pool", 1, 4, 40, 3, [12, 13, 14, 15, 4, 5, 6, 7, 8, 9, 10, 11]],
    ["at the end, the pool held inside the list; past the last item none", 9, 4, 38, 3, [36, 37, -1, -1, 28, 29, 30, 31, 32, 33, 34, 35]],
    ["fewer items than the pool", 0, 4, 5, 3, [0, 1, 2, 3, 4]],
  ])("%s", (_, first, columns, n, rows, expected) => {
    expect(pooledCells(first, columns, n, rows)).toEqual(expected);
  });

  it.each([600, 552, 184, 1000, 0])("holds every row the drawn window can span in a %d px viewport", (height) => {
    const spans = new Set<number>();
    for (let scroll = 0; scroll < 5000; scroll += 7) {
      const l = layout(1000, 800, height, scroll, 176, 8);
      spans.add(l.end - l.first);
    }
    expect(Math.max(...spans)).toBe(poolRows(height, 184));
  });

  it("a scroll makes no cell: the cells it brings in show their new photographs, never the old pictures", () => {
    const picked: number[] = [];
    const g = mountGrid((id) => picked.push(id));
    const before = g.cells();
    expect(before.length).toBe(88);
    for (const see of [...watchers.values()]) see();
    vi.advanceTimersByTime(100);
    // The first tile's picture still on its way; the second's shown.
    const first = before[0].querySelector<HTMLImageElement>("img")!;
    const second = before[1].querySelector<HTMLImageElement>("img")!;
    const pending = attempts.find((a) => photoIdentity(a.src) === "1")!;
    const loaded = attempts.find((a) => photoIdentity(a.src) === "2")!;
    loaded.load();
    expect(photoIdentity(second.getAttribute("src")!)).toBe("2");

    expect(before[0].querySelector(".badge.grade")!.textContent).toBe("Good ·");

    // Ten rows down: the pool's rows start at row 8, so its cells 0 to 63
    // show items 88 to 151.
    g.scrollTo(1000);
    const after = g.cells();
    expect(after.length).toBe(before.length);
    expect(after.every((c, i) => c === before[i])).toBe(true);
    const tile = before[1].querySelector<HTMLElement>(".tile")!;
    expect(tile.dataset.photoId).toBe("90");
    expect(second.getAttribute("alt")).toBe("IMG_90");
    expect(before[0].querySelector(".badge.grade")!.textContent).toBe("Ungraded");
    expect(before[1].getAttribute("aria-posinset")).toBe("90");
    tile.click();
    expect(picked).toEqual([90]);
    expect(second.getAttribute("src")).toBe(BLANK);
    // A late answer for the old picture is dropped.
    pending.load();
    expect(first.getAttribute("src")).toBe(BLANK);
    // The new photograph's picture is asked for, and shown once it comes.
    vi.advanceTimersByTime(100);
    let asked: Attempt | undefined;
    for (let k = 0; k < 200 && !asked; k++) {
      asked = attempts.find((a) => photoIdentity(a.src) === "90");
      if (!asked) for (const a of attempts.slice()) a.load(); // the slots go on to the next pictures
    }
    expect(asked).toBeDefined();
    asked!.load();
    expect(photoIdentity(second.getAttribute("src")!)).toBe("90");
    // The cells of rows the window left are hidden, not dropped: rows 8 to
    // 17 are drawn.
    expect(after.filter((c) => !c.hidden).length).toBe((18 - 8) * 8);
  });

  it("the keyboard's focus stays with its photograph across a scroll out and back, and the grid is one stop of Tab", () => {
    const g = mountGrid();
    g.tileOf(4)!.focus();
    flushSync();
    const stops = () => [...g.target.querySelectorAll<HTMLElement>(".tile")].filter((t) => t.tabIndex === 0).map((t) => t.dataset.photoId);
    expect(stops()).toEqual(["4"]);
    g.scrollTo(3000);
    // Its cell shows another photograph now: the grid holds the focus.
    expect(document.activeElement).toBe(g.viewport);
    expect(g.tileOf(4)).toBeNull();
    // Tab comes into the grid at the first photograph in view.
    expect(stops()).toEqual(["241"]);
    g.scrollTo(0);
    expect(document.activeElement).toBe(g.tileOf(4));
    expect(stops()).toEqual(["4"]);
  });

  it("a focus that went on elsewhere is not taken back", () => {
    const g = mountGrid();
    const outside = document.createElement("button");
    document.body.append(outside);
    g.tileOf(4)!.focus();
    g.scrollTo(3000);
    outside.focus();
    g.scrollTo(0);
    expect(document.activeElement).toBe(outside);
  });
});
