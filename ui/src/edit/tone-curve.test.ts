// @vitest-environment happy-dom
// The curve editor mounted: what presses on it hand to onchange.
import { afterEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { show, unmountAll } from "../test/mount";
import ToneCurve from "./ToneCurve.svelte";
import { toView, toViewY, VIEW } from "./curve";

afterEach(() => unmountAll());

// The view drawn 1:1 at the page's origin, so view units are pixels.
function mounted(rgb: [number, number][] = []) {
  const changes: [string, [number, number][]][] = [];
  const el = show(ToneCurve, { rgb, r: [], g: [], b: [], onchange: (c: string, p: [number, number][]) => changes.push([c, p]) });
  const svg = el.querySelector("svg")!;
  svg.getBoundingClientRect = () => ({ left: 0, top: 0, width: VIEW, height: VIEW, right: VIEW, bottom: VIEW, x: 0, y: 0, toJSON: () => ({}) });
  const fire = (type: string, x: number, y: number, o: Record<string, unknown> = {}) => {
    const e = new PointerEvent(type, { clientX: toView(x), clientY: toViewY(y), button: 0, pointerId: 1, pointerType: "mouse", bubbles: true, ...o });
    svg.dispatchEvent(e);
    flushSync();
  };
  return { changes, fire };
}

describe("the curve editor", () => {
  it("adds a point where the mouse presses empty space", () => {
    const { changes, fire } = mounted();
    fire("pointerdown", 0.25, 0.4);
    expect(changes).toHaveLength(1);
    expect(changes[0][0]).toBe("rgb");
    expect(changes[0][1][0][0]).toBeCloseTo(0.25, 9);
    expect(changes[0][1][0][1]).toBeCloseTo(0.4, 9);
  });

  it("removes a point pressed twice within 400 ms, and not after a slow second press", () => {
    vi.useFakeTimers();
    try {
      const quick = mounted([[0.5, 0.6]]);
      quick.fire("pointerdown", 0.5, 0.6);
      quick.fire("pointerup", 0.5, 0.6);
      vi.advanceTimersByTime(300);
      quick.fire("pointerdown", 0.5, 0.6);
      expect(quick.changes.at(-1)?.[1]).toEqual([]);
      unmountAll();
      const slow = mounted([[0.5, 0.6]]);
      slow.fire("pointerdown", 0.5, 0.6);
      slow.fire("pointerup", 0.5, 0.6);
      vi.advanceTimersByTime(450);
      slow.fire("pointerdown", 0.5, 0.6);
      slow.fire("pointerup", 0.5, 0.6);
      expect(slow.changes.every(([, p]) => p.length === 1)).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("adds no point when a finger moves more than 10 pixels from where it touched", () => {
    const { changes, fire } = mounted();
    fire("pointerdown", 0.3, 0.3, { pointerType: "touch" });
    fire("pointermove", 0.3, 0.3 + 12 / (VIEW - 16), { pointerType: "touch" });
    fire("pointerup", 0.3, 0.35, { pointerType: "touch" });
    expect(changes).toHaveLength(0);
    fire("pointerdown", 0.6, 0.6, { pointerType: "touch" });
    fire("pointerup", 0.6, 0.6, { pointerType: "touch" });
    expect(changes).toHaveLength(1);
  });
});
