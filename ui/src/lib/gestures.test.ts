// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fingerSlider, hold, pinch, tapToAct, type Pinch } from "./gestures";

const finger = (type: string, el: Element, x: number, y: number, id = 1) =>
  el.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: id, pointerType: "touch", clientX: x, clientY: y, button: 0 }));

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = "";
});

describe("a long press", () => {
  it("opens the context menu after 500 ms, and the click that ends it does nothing else", () => {
    const tile = document.createElement("div");
    document.body.appendChild(tile);
    const menus: MouseEvent[] = [];
    const clicks = vi.fn();
    tile.addEventListener("contextmenu", (e) => menus.push(e as MouseEvent));
    tile.addEventListener("click", clicks);
    const a = hold(tile);
    expect(tile.hasAttribute("data-hold")).toBe(true);
    finger("pointerdown", tile, 40, 50);
    vi.advanceTimersByTime(499);
    expect(menus).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(menus).toHaveLength(1);
    expect([menus[0].clientX, menus[0].clientY, menus[0].button]).toEqual([40, 50, 2]);
    finger("pointerup", tile, 40, 50);
    tile.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    expect(clicks).not.toHaveBeenCalled();
    a.destroy();
  });

  it("is given up when the finger moves more than 10 px", () => {
    const tile = document.createElement("div");
    document.body.appendChild(tile);
    const menu = vi.fn();
    tile.addEventListener("contextmenu", menu);
    hold(tile);
    finger("pointerdown", tile, 0, 0);
    finger("pointermove", tile, 11, 0);
    vi.advanceTimersByTime(600);
    expect(menu).not.toHaveBeenCalled();
  });

  it("turns two quick taps into a double click", () => {
    const tile = document.createElement("div");
    document.body.appendChild(tile);
    const dbl = vi.fn();
    tile.addEventListener("dblclick", dbl);
    hold(tile);
    finger("pointerdown", tile, 10, 10);
    finger("pointerup", tile, 10, 10);
    vi.advanceTimersByTime(200);
    finger("pointerdown", tile, 20, 15);
    finger("pointerup", tile, 20, 15);
    expect(dbl).toHaveBeenCalledTimes(1);
  });
});

describe("tap to act", () => {
  it("acts on release of a finger that stayed put, not of one that scrolled", () => {
    const button = document.createElement("button");
    document.body.appendChild(button);
    const act = vi.fn();
    tapToAct(button, act);
    finger("pointerdown", button, 5, 5);
    expect(act).not.toHaveBeenCalled();
    finger("pointerup", button, 8, 9);
    expect(act).toHaveBeenCalledTimes(1);
    finger("pointerdown", button, 5, 5);
    finger("pointerup", button, 5, 30);
    expect(act).toHaveBeenCalledTimes(1);
  });
});

describe("a slider under a finger", () => {
  function slider() {
    const row = document.createElement("div");
    const input = document.createElement("input");
    input.type = "range";
    input.min = "-100";
    input.max = "100";
    input.step = "1";
    input.value = "0";
    row.appendChild(input);
    document.body.appendChild(row);
    input.getBoundingClientRect = () => ({ left: 0, right: 200, top: 0, bottom: 20, width: 200, height: 20, x: 0, y: 0, toJSON() {} }) as DOMRect;
    fingerSlider(input);
    const values: string[] = [];
    input.addEventListener("input", () => values.push(input.value));
    return { input, values };
  }

  it("drags with a finger that moves 12 px sideways", () => {
    const { input, values } = slider();
    finger("pointerdown", input, 100, 10);
    finger("pointermove", input, 112, 10);
    expect(values).toEqual(["12"]);
  });

  it("lets the page scroll when the finger moves 12 px down and 5 px sideways", () => {
    const { input, values } = slider();
    finger("pointerdown", input, 100, 10);
    finger("pointermove", input, 105, 22);
    finger("pointermove", input, 130, 22);
    expect(values).toEqual([]);
  });
});

describe("a pinch", () => {
  it("reports the change of the fingers' gap and of their centre", () => {
    const pane = document.createElement("div");
    document.body.appendChild(pane);
    const seen: Pinch[] = [];
    pinch(pane, (p) => seen.push(p));
    finger("pointerdown", pane, 100, 100, 1);
    finger("pointerdown", pane, 200, 100, 2);
    finger("pointermove", pane, 250, 100, 2);
    expect(seen).toEqual([{ scale: 1.5, centreX: 175, centreY: 100, moveX: 25, moveY: 0 }]);
    finger("pointerup", pane, 250, 100, 2);
    finger("pointermove", pane, 120, 100, 1);
    expect(seen).toHaveLength(1);
  });
});
