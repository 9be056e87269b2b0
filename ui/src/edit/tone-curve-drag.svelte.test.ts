// @vitest-environment happy-dom
// A press-and-drag on the curve editor whose changes are written back into
// its properties, as the edit panel writes them: one point is made or
// grabbed, and that one moves.
import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import { show, unmountAll } from "../test/mount";
import ToneCurve from "./ToneCurve.svelte";
import { toView, toViewY, VIEW, type CurveChannel, type CurvePoint } from "./curve";

afterEach(() => unmountAll());

function mounted(start: Partial<Record<CurveChannel, CurvePoint[]>> = {}) {
  const lists = $state<Record<CurveChannel, CurvePoint[]>>({ rgb: [], r: [], g: [], b: [], ...start });
  const el = show(ToneCurve, {
    get rgb() { return lists.rgb; },
    get r() { return lists.r; },
    get g() { return lists.g; },
    get b() { return lists.b; },
    onchange: (c: CurveChannel, p: CurvePoint[]) => {
      lists[c] = p;
    },
  });
  const svg = el.querySelector("svg")!;
  svg.getBoundingClientRect = () => ({ left: 0, top: 0, width: VIEW, height: VIEW, right: VIEW, bottom: VIEW, x: 0, y: 0, toJSON: () => ({}) });
  const fire = (type: string, x: number, y: number) => {
    svg.dispatchEvent(new PointerEvent(type, { clientX: toView(x), clientY: toViewY(y), button: 0, pointerId: 1, pointerType: "mouse", bubbles: true }));
    flushSync();
  };
  const drag = (from: CurvePoint, ...to: CurvePoint[]) => {
    fire("pointerdown", ...from);
    for (const p of to) fire("pointermove", ...p);
    fire("pointerup", ...to[to.length - 1]);
  };
  const tab = (label: string) => {
    [...el.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((b) => b.textContent?.startsWith(label))!.click();
    flushSync();
  };
  return { lists, drag, tab };
}

const near = (points: CurvePoint[], expected: CurvePoint[]) => {
  expect(points).toHaveLength(expected.length);
  points.forEach(([x, y], i) => {
    expect(x).toBeCloseTo(expected[i][0], 6);
    expect(y).toBeCloseTo(expected[i][1], 6);
  });
};

describe("a drag on the curve", () => {
  it("moves the one point it made on empty space", () => {
    const { lists, drag } = mounted();
    drag([0.5, 0.5], [0.5, 0.6], [0.5, 0.728]);
    near(lists.rgb, [[0.5, 0.728]]);
  });

  it("moves the one point it grabbed, and leaves the others", () => {
    const { lists, drag } = mounted({ rgb: [[0.25, 0.3], [0.75, 0.8]] });
    drag([0.76, 0.79], [0.7, 0.85], [0.65, 0.9]);
    near(lists.rgb, [[0.25, 0.3], [0.65, 0.9]]);
  });

  it("does the same on a colour channel, leaving the RGB curve alone", () => {
    const { lists, drag, tab } = mounted({ rgb: [[0.5, 0.55]] });
    tab("G");
    drag([0.3, 0.3], [0.3, 0.4]);
    drag([0.7, 0.7], [0.72, 0.6]);
    near(lists.g, [[0.3, 0.4], [0.72, 0.6]]);
    near(lists.rgb, [[0.5, 0.55]]);
  });
});
