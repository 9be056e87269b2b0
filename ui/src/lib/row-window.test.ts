// @vitest-environment happy-dom
// The window of drawn rows over a long list: what is in view plus the
// margin is drawn, the spacers add up to the rows left out, and measured
// heights move the window.
import { afterEach, describe, expect, it, vi } from "vitest";
import { RowHeights, fixedWindow, followView, rowWindow } from "./row-window";

const even = (n: number, h = 10) => Array.from({ length: n }, () => h);

describe("rowWindow", () => {
  it.each([
    // rows, top, view, margin -> first, end, before, after
    ["at the top", even(100), 0, 100, 50, 0, 15, 0, 850],
    ["in the middle", even(100), 500, 100, 50, 45, 65, 450, 350],
    ["following the end", even(100), null, 100, 50, 85, 100, 850, 0],
    ["scrolled past the end, as after lines were dropped", even(100), 5000, 100, 50, 85, 100, 850, 0],
    ["fewer rows than the view", even(5), 0, 100, 50, 0, 5, 0, 0],
    ["no rows", [], null, 100, 50, 0, 0, 0, 0],
    ["a row straddling the margin is drawn", even(100), 505, 100, 50, 45, 66, 450, 340],
    ["one tall wrapped row among short ones", [10, 10, 300, 10, 10, 10], 310, 20, 0, 2, 4, 20, 20],
  ])("%s", (_, heights, top, view, margin, first, end, before, after) => {
    const w = rowWindow(heights as number[], top as number | null, view as number, margin as number);
    expect(w).toEqual({ first, end, before, after });
  });

  it("draws every row in view wherever the list stands, and the spacers fill the rest", () => {
    const heights = Array.from({ length: 300 }, (_, i) => 10 + ((i * 7) % 23));
    const total = heights.reduce((a, b) => a + b, 0);
    for (let top = 0; top <= total; top += 37) {
      const w = rowWindow(heights, top, 200, 40);
      const drawn = heights.slice(w.first, w.end).reduce((a, b) => a + b, 0);
      expect(w.before + drawn + w.after).toBe(total);
      const at = Math.min(top, total - 200);
      expect(w.before).toBeLessThanOrEqual(Math.max(0, at - 40));
      expect(w.before + drawn).toBeGreaterThanOrEqual(Math.min(total, at + 200 + 40));
    }
  });
});

describe("RowHeights", () => {
  it("guesses until measured, tells when a measure changes the window, and forgets on a new width", () => {
    const h = new RowHeights<number>(17);
    expect(h.of([1, 2, 3])).toEqual([17, 17, 17]);
    expect(h.measured(400, [[1, 17], [2, 34]])).toBe(true);
    expect(h.of([1, 2, 3])).toEqual([17, 34, 17]);
    expect(h.measured(400, [[1, 17], [2, 34]])).toBe(false);
    // A row not laid out (hidden, or no layout at all) says nothing.
    expect(h.measured(400, [[3, 0]])).toBe(false);
    // A narrower list rewraps: the old heights go.
    expect(h.measured(200, [[1, 34]])).toBe(true);
    expect(h.of([1, 2])).toEqual([34, 17]);
    h.keep([2]);
    expect(h.of([1])).toEqual([17]);
  });
});

describe("a window of rows of one height", () => {
  it("draws the rows in view and a margin either side, and stands in for the rest", () => {
    expect(fixedWindow(5000, 24, 2400, 480, 8)).toEqual({ first: 92, end: 128, before: 92 * 24, after: (5000 - 128) * 24 });
    // A list that starts below the view, and one scrolled past its end.
    expect(fixedWindow(5000, 24, -300, 480, 8)).toEqual({ first: 0, end: 16, before: 0, after: (5000 - 16) * 24 });
    expect(fixedWindow(10, 24, 10_000, 480, 8)).toEqual({ first: 10, end: 10, before: 240, after: 0 });
  });
});

describe("following the part of a list in view", () => {
  // Boxes as the page lays them out: happy-dom lays nothing out.
  const box = (el: HTMLElement, r: { top?: number; left?: number; width?: number; height?: number; border?: number }) => {
    el.getBoundingClientRect = () => ({ top: r.top ?? 0, left: r.left ?? 0, width: r.width ?? 0, height: r.height ?? 0 }) as DOMRect;
    for (const [k, v] of Object.entries({ clientTop: r.border ?? 0, clientLeft: r.border ?? 0, clientWidth: r.width ?? 0, clientHeight: r.height ?? 0 })) {
      Object.defineProperty(el, k, { value: v, configurable: true });
    }
  };
  const observers: { callback: () => void; observed: Element[]; disconnected: boolean }[] = [];
  class FakeObserver {
    entry: { callback: () => void; observed: Element[]; disconnected: boolean };
    constructor(callback: () => void) {
      this.entry = { callback, observed: [], disconnected: false };
      observers.push(this.entry);
    }
    observe(el: Element) {
      this.entry.observed.push(el);
    }
    disconnect() {
      this.entry.disconnected = true;
    }
  }
  vi.stubGlobal("ResizeObserver", FakeObserver);
  afterEach(() => {
    observers.length = 0;
    document.body.innerHTML = "";
  });

  it("tells where a list inside a scroller stands, as it scrolls and as the scroller is resized, until stopped", () => {
    const scroller = document.body.appendChild(document.createElement("div"));
    const list = scroller.appendChild(document.createElement("ul"));
    box(scroller, { top: 100, height: 400, border: 2 });
    box(list, { top: 150, height: 24_000 });
    const seen = vi.fn();
    const f = followView(list, scroller, seen);
    // The list starts 48 px below the scroller's inner edge.
    expect(seen).toHaveBeenLastCalledWith(-48, 400);
    box(list, { top: -900, height: 24_000 });
    scroller.dispatchEvent(new Event("scroll"));
    expect(seen).toHaveBeenLastCalledWith(1002, 400);
    expect(observers[0].observed).toEqual([scroller]);
    box(scroller, { top: 100, height: 250, border: 2 });
    observers[0].callback();
    expect(seen).toHaveBeenLastCalledWith(1002, 250);
    f.stop();
    scroller.dispatchEvent(new Event("scroll"));
    expect(seen).toHaveBeenCalledTimes(3);
    expect(observers[0].disconnected).toBe(true);
  });

  it("reads a list that is its own scroller by its scroll offset, across for a strip", () => {
    const strip = document.body.appendChild(document.createElement("div"));
    box(strip, { left: 40, width: 900 });
    strip.scrollLeft = 520;
    const seen = vi.fn();
    const f = followView(strip, strip, seen, "x");
    expect(seen).toHaveBeenLastCalledWith(520, 900);
    strip.scrollLeft = 1040;
    strip.dispatchEvent(new Event("scroll"));
    expect(seen).toHaveBeenLastCalledWith(1040, 900);
    f.stop();
  });

  it("follows the window when nothing else scrolls, and its resizes", () => {
    const list = document.body.appendChild(document.createElement("ul"));
    box(list, { top: 300 });
    const seen = vi.fn();
    const f = followView(list, null, seen);
    expect(seen).toHaveBeenLastCalledWith(-300, window.innerHeight);
    box(list, { top: -700 });
    window.dispatchEvent(new Event("scroll"));
    expect(seen).toHaveBeenLastCalledWith(700, window.innerHeight);
    window.dispatchEvent(new Event("resize"));
    expect(seen).toHaveBeenCalledTimes(3);
    f.stop();
    window.dispatchEvent(new Event("resize"));
    expect(seen).toHaveBeenCalledTimes(3);
  });
});
