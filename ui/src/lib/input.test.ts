import { describe, expect, it } from "vitest";
import { allowsContextMenu, edgeSwipeReveals, hoverOff, hoverOn, isBrowserZoomKey, isTextField, sliderValue, swipeDirection, swipeEdge } from "./input";

const el = (tagName: string, attrs: Record<string, string> = {}, editable = false) =>
  ({ tagName, isContentEditable: editable, getAttribute: (k: string) => attrs[k] ?? null }) as unknown as HTMLElement;

describe("input decisions", () => {
  it.each([
    [el("INPUT"), true], [el("INPUT", { type: "Search" }), true], [el("INPUT", { type: "checkbox" }), false],
    [el("INPUT", { type: "range" }), false], [el("TEXTAREA"), true], [el("SELECT"), true], [el("DIV", {}, true), true],
    [el("BUTTON"), false], [null, false],
  ])("%o is a text field: %s", (target, yes) => {
    expect(isTextField(target)).toBe(yes);
  });

  it("lets the web view's own menu show only over text to edit", () => {
    expect(allowsContextMenu(el("INPUT", { type: "number" }))).toBe(true);
    expect(allowsContextMenu(el("INPUT", { type: "email" }))).toBe(false);
    expect(allowsContextMenu(el("DIV", { contenteditable: "true" }))).toBe(true);
    expect(allowsContextMenu(el("IMG"))).toBe(false);
  });

  it("drags a slider by the horizontal distance, snapped to the step and clamped", () => {
    expect(sliderValue(0, 12, -100, 100, 1, 200)).toBe(12);
    expect(sliderValue(0.5, 7, 0, 1, 0.1, 100)).toBe(0.6);
    expect(sliderValue(90, 100, -100, 100, 1, 200)).toBe(100);
  });

  it("reads swipes: leftward is next, short or steep is nothing", () => {
    expect(swipeDirection({ x: 200, y: 0 }, { x: 100, y: 10 })).toBe(1);
    expect(swipeDirection({ x: 100, y: 0 }, { x: 200, y: 10 })).toBe(-1);
    expect(swipeDirection({ x: 100, y: 0 }, { x: 150, y: 0 })).toBe(0);
    expect(swipeDirection({ x: 100, y: 0 }, { x: 200, y: 80 })).toBe(0);
  });

  it("starts an edge swipe from the strictly nearest edge within 32 px, ties to top first", () => {
    expect(swipeEdge(500, 10, 1000, 800)).toBe("top");
    expect(swipeEdge(10, 10, 1000, 800)).toBe("top");
    expect(swipeEdge(5, 10, 1000, 800)).toBe("left");
    expect(swipeEdge(500, 400, 1000, 800)).toBe(null);
    expect(edgeSwipeReveals("left", 45, 10)).toBe(true);
    expect(edgeSwipeReveals("left", 45, 50)).toBe(false);
    expect(edgeSwipeReveals("bottom", 3, -40)).toBe(true);
  });

  it("switches hover rules off and on again, leaving pseudo-elements alone", () => {
    const off = hoverOff(".a:hover .b, .c:hover::after");
    expect(off).toBe(".a:hover.lx-no-hover .b, .c:hover.lx-no-hover::after");
    expect(hoverOff(off)).toBe(off);
    expect(hoverOn(off)).toBe(".a:hover .b, .c:hover::after");
  });

  it("guards the web view's zoom keys", () => {
    const k = (key: string, mods: object = {}) => ({ ctrlKey: true, metaKey: false, altKey: false, key, ...mods });
    expect(["+", "=", "-", "_", "0"].every((key) => isBrowserZoomKey(k(key)))).toBe(true);
    expect(isBrowserZoomKey(k("0", { altKey: true }))).toBe(false);
    expect(isBrowserZoomKey(k("z"))).toBe(false);
  });
});
