// @vitest-environment happy-dom
// The cull review's pools of cells in the page: a scroll points the cells it
// brings in at other photographs instead of making new ones, nothing of the
// photograph a cell showed before stays with it, and the keyboard's focus
// stays with its photograph, not its cell.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { BLANK, photoIdentity, setLoaderEnv } from "../lib/loader";
import { fakeLoader, type Attempt } from "../test/fake-loader";
import { scrollAs, show, unmountAll } from "../test/mount";
import { appStore } from "../stores/app.svelte";
import CullReview from "./CullReview.svelte";
import { cullPiles } from "./cull";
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
  appStore.setPhotos([]);
});

// 400 photographs the app rejected as soft, then 40 weak keepers. The
// review measures 800 x 600 here: four 176 px cells a row, rows 203 px
// apart, a pool of eight rows for the first pile.
function mountReview() {
  appStore.setPhotos(Array.from({ length: 440 }, (_, k) =>
    row(k + 1, k < 400 ? { grade: "reject", verdict_reason: "soft" } : { grade: "poor" })));
  const t = appStore.table;
  const piles = cullPiles(t, t.order);
  const target = show(CullReview, { piles });
  const scroller = target.querySelector<HTMLElement>(".cull")!;
  const scrollTo = (y: number) => scrollAs(scroller, y);
  const cells = () => [...target.querySelectorAll<HTMLElement>(".cull section .cell")];
  const tileOf = (id: number) => target.querySelector<HTMLElement>(`.cell:not([hidden]) .tile[data-photo-id="${id}"]`);
  return { target, scroller, scrollTo, cells, tileOf };
}

describe("the cull review's pool of cells", () => {
  it("a scroll makes no cell: the cells it brings in show their new photographs, never the old pictures", () => {
    const r = mountReview();
    const before = r.cells();
    expect(before.filter((c) => !c.hidden).map((c) => c.querySelector<HTMLElement>(".tile")!.dataset.photoId).slice(0, 5))
      .toEqual(["1", "2", "3", "4", "5"]);
    for (const see of [...watchers.values()]) see();
    vi.advanceTimersByTime(100);
    const cell = before[1];
    const img = cell.querySelector<HTMLImageElement>("img")!;
    const old = attempts.find((a) => photoIdentity(a.src) === "2")!;
    old.load();
    expect(photoIdentity(img.getAttribute("src")!)).toBe("2");

    // Deep into the pile: rows 20 on are near the view; cell 1 is pointed
    // at the second photograph of the pool's row 3 (index 97: photo 98).
    r.scrollTo(30 + 22 * 203);
    const after = r.cells();
    expect(after.length).toBe(before.length);
    expect(after.every((c, i) => c === before[i])).toBe(true);
    const tile = cell.querySelector<HTMLElement>(".tile")!;
    expect(cell.hidden).toBe(false);
    expect(tile.dataset.photoId).toBe("98");
    expect(cell.getAttribute("data-at")).toBe("0:97");
    expect(cell.querySelector(".expand")!.getAttribute("aria-label")).toBe("Open IMG_98 large");
    expect(img.getAttribute("alt")).toBe("IMG_98");
    expect(img.getAttribute("src")).toBe(BLANK);
    // A late answer for the old picture is dropped; the new one is asked for.
    old.load();
    expect(img.getAttribute("src")).toBe(BLANK);
    vi.advanceTimersByTime(100);
    for (let k = 0; k < 100 && !attempts.some((a) => photoIdentity(a.src) === "98"); k++) {
      for (const a of attempts.slice()) a.load();
    }
    attempts.find((a) => photoIdentity(a.src) === "98")!.load();
    expect(photoIdentity(img.getAttribute("src")!)).toBe("98");
  });

  it("the keyboard's focus stays with its photograph across a scroll out and back, and the review is one stop of Tab", () => {
    const r = mountReview();
    const stops = () => [...r.target.querySelectorAll<HTMLElement>(".tile")].filter((t) => t.tabIndex === 0).map((t) => t.dataset.photoId);
    r.tileOf(6)!.focus();
    flushSync();
    expect(stops()).toEqual(["6"]);
    const cellOf6 = r.tileOf(6)!.closest(".cell");
    r.scrollTo(5000);
    vi.advanceTimersByTime(0);
    flushSync();
    // Its cell shows another photograph now; the focus is on photograph 6,
    // in the pile's cell that holds the keyboard's place away from the view.
    expect(cellOf6!.querySelector<HTMLElement>(".tile")!.dataset.photoId).not.toBe("6");
    expect((document.activeElement as HTMLElement).dataset.photoId).toBe("6");
    expect(stops()).toEqual(["6"]);
    r.scrollTo(0);
    vi.advanceTimersByTime(0);
    flushSync();
    expect(document.activeElement).toBe(r.tileOf(6));
    expect(stops()).toEqual(["6"]);
  });
});
