// Fingers made to act like a mouse where the interface needs it: menu
// triggers that act on release, a long press that opens the context menu,
// two taps that double-click, and range inputs dragged sideways. Svelte
// actions; with a mouse they stay out of the way.

import * as input from "./input";
import { inputState } from "../stores/input.svelte";

const finger = (e: PointerEvent) => input.isFinger(e.pointerType, inputState.pretendTouch);

// Runs `act` at once for a mouse, and on release of the same finger unless
// it moved more than 10 px (the page scrolled instead).
export function tapToAct(node: HTMLElement, act: (e: PointerEvent) => void) {
  let run = act;
  let press: { id: number; x: number; y: number } | null = null;
  const down = (e: PointerEvent) => {
    if (e.button !== 0) return;
    if (!finger(e)) return run(e);
    press = { id: e.pointerId, x: e.clientX, y: e.clientY };
  };
  const up = (e: PointerEvent) => {
    if (!press || e.pointerId !== press.id) return;
    const moved = Math.hypot(e.clientX - press.x, e.clientY - press.y) > input.moveTolerancePx;
    press = null;
    if (!moved) run(e);
  };
  node.addEventListener("pointerdown", down);
  node.addEventListener("pointerup", up);
  return {
    update: (next: (e: PointerEvent) => void) => (run = next),
    destroy() {
      node.removeEventListener("pointerdown", down);
      node.removeEventListener("pointerup", up);
    },
  };
}

export interface HoldOptions {
  enabled?: boolean;
  taps?: boolean;
  menu?: boolean;
}

// A long press gives the element a context menu at the press point; two
// taps give it a double click. The browser's own of those are swallowed
// while pretending touch and just after the page made one.
export function hold(node: HTMLElement, options: HoldOptions = {}) {
  let o = { enabled: true, taps: true, menu: true, ...options };
  let timer: ReturnType<typeof setTimeout> | undefined;
  let press: { id: number; x: number; y: number; at: number } | null = null;
  let lastTap: { x: number; y: number; at: number } | null = null;
  let madeUntil = 0;
  const mark = () => (o.menu && o.enabled ? node.setAttribute("data-hold", "") : node.removeAttribute("data-hold"));
  mark();

  const swallowNextClick = () => {
    const until = Date.now() + input.swallowMs;
    const eat = (e: MouseEvent) => {
      document.removeEventListener("click", eat, true);
      if (Date.now() <= until) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    document.addEventListener("click", eat, true);
    setTimeout(() => document.removeEventListener("click", eat, true), input.swallowMs);
  };

  const synth = (type: "contextmenu" | "dblclick", x: number, y: number) => {
    madeUntil = Date.now() + input.swallowMs;
    node.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: type === "contextmenu" ? 2 : 0 }));
  };

  const down = (e: PointerEvent) => {
    if (!o.enabled || !finger(e)) return;
    press = { id: e.pointerId, x: e.clientX, y: e.clientY, at: Date.now() };
    if (o.menu) {
      timer = setTimeout(() => {
        if (!press) return;
        synth("contextmenu", press.x, press.y);
        swallowNextClick();
        press = null;
      }, input.longPressMs);
    }
  };
  const move = (e: PointerEvent) => {
    if (press && e.pointerId === press.id && Math.hypot(e.clientX - press.x, e.clientY - press.y) > input.moveTolerancePx) {
      clearTimeout(timer);
      press = null;
    }
  };
  const up = (e: PointerEvent) => {
    clearTimeout(timer);
    if (!press || e.pointerId !== press.id) return;
    const tap = Date.now() - press.at <= input.tapMaxMs && Math.hypot(e.clientX - press.x, e.clientY - press.y) <= input.moveTolerancePx;
    press = null;
    if (!tap || !o.taps) return;
    const now = Date.now();
    if (lastTap && now - lastTap.at <= input.doubleTapMs && Math.hypot(e.clientX - lastTap.x, e.clientY - lastTap.y) <= input.doubleTapPx) {
      lastTap = null;
      synth("dblclick", e.clientX, e.clientY);
    } else {
      lastTap = { x: e.clientX, y: e.clientY, at: now };
    }
  };
  const cancel = () => {
    clearTimeout(timer);
    press = null;
  };
  const swallow = (e: Event) => {
    if (!e.isTrusted) return;
    if (inputState.pretendTouch || Date.now() < madeUntil) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  };
  node.addEventListener("pointerdown", down);
  node.addEventListener("pointermove", move);
  node.addEventListener("pointerup", up);
  node.addEventListener("pointercancel", cancel);
  node.addEventListener("contextmenu", swallow, true);
  node.addEventListener("dblclick", swallow, true);
  return {
    update(next: HoldOptions) {
      o = { enabled: true, taps: true, menu: true, ...next };
      mark();
    },
    destroy() {
      clearTimeout(timer);
      node.removeEventListener("pointerdown", down);
      node.removeEventListener("pointermove", move);
      node.removeEventListener("pointerup", up);
      node.removeEventListener("pointercancel", cancel);
      node.removeEventListener("contextmenu", swallow, true);
      node.removeEventListener("dblclick", swallow, true);
    },
  };
}

// A range input dragged sideways by a finger; a vertical move lets the
// page scroll. Two taps send a double click (the slider's reset).
export function fingerSlider(inputEl: HTMLInputElement) {
  const parent = inputEl.parentElement!;
  inputEl.setAttribute("data-finger", "");
  parent.style.touchAction = "pan-y";
  let drag: { id: number; x: number; y: number; start: number; dragging: boolean; at: number } | null = null;
  let lastTap: { x: number; y: number; at: number } | null = null;

  const down = (e: PointerEvent) => {
    if (!finger(e) || inputEl.disabled) return;
    if ((e.target as Element).closest("button")) return;
    const r = inputEl.getBoundingClientRect();
    const near = e.clientX >= r.left - 10 && e.clientX <= r.right + 10 && e.clientY >= r.top - 10 && e.clientY <= r.bottom + 10;
    if (!near) return;
    drag = { id: e.pointerId, x: e.clientX, y: e.clientY, start: Number(inputEl.value), dragging: false, at: Date.now() };
  };
  const move = (e: PointerEvent) => {
    if (!drag || e.pointerId !== drag.id) return;
    const dx = e.clientX - drag.x;
    const dy = e.clientY - drag.y;
    if (!drag.dragging) {
      if (Math.abs(dy) > input.moveTolerancePx && Math.abs(dy) >= Math.abs(dx)) {
        drag = null;
        return;
      }
      if (Math.abs(dx) <= input.moveTolerancePx) return;
      drag.dragging = true;
      parent.setPointerCapture?.(e.pointerId);
    }
    e.preventDefault();
    const v = input.sliderValue(drag.start, dx, Number(inputEl.min || 0), Number(inputEl.max || 100),
      Number(inputEl.step || 1), inputEl.getBoundingClientRect().width);
    if (String(v) !== inputEl.value) {
      inputEl.value = String(v);
      inputEl.dispatchEvent(new Event("input", { bubbles: true }));
    }
  };
  const up = (e: PointerEvent) => {
    if (!drag || e.pointerId !== drag.id) return;
    const was = drag;
    drag = null;
    if (was.dragging) {
      inputEl.dispatchEvent(new Event("change", { bubbles: true }));
      return;
    }
    const now = Date.now();
    if (lastTap && now - lastTap.at <= input.doubleTapMs && Math.hypot(e.clientX - lastTap.x, e.clientY - lastTap.y) <= input.doubleTapPx) {
      lastTap = null;
      inputEl.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    } else {
      lastTap = { x: e.clientX, y: e.clientY, at: now };
    }
  };
  parent.addEventListener("pointerdown", down, true);
  parent.addEventListener("pointermove", move, true);
  parent.addEventListener("pointerup", up, true);
  return {
    destroy() {
      parent.removeEventListener("pointerdown", down, true);
      parent.removeEventListener("pointermove", move, true);
      parent.removeEventListener("pointerup", up, true);
    },
  };
}

export interface Pinch {
  scale: number; // the gap between the fingers now over the gap before
  centreX: number;
  centreY: number;
  moveX: number; // how far the centre moved since the last report
  moveY: number;
}

// Two fingers on the element: each move reports the change of their gap
// and of their centre (the viewer and the editor zoom and pan with it).
// Gaps under 1 px are ignored.
export function pinch(node: HTMLElement, onpinch: (p: Pinch) => void) {
  let report = onpinch;
  const fingers = new Map<number, { x: number; y: number }>();
  let last: { gap: number; x: number; y: number } | null = null;
  const measure = () => {
    const [a, b] = [...fingers.values()];
    return { gap: Math.hypot(a.x - b.x, a.y - b.y), x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
  };
  const down = (e: PointerEvent) => {
    if (e.pointerType === "mouse") return;
    fingers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    last = fingers.size === 2 ? measure() : null;
  };
  const move = (e: PointerEvent) => {
    if (!fingers.has(e.pointerId)) return;
    fingers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    if (fingers.size !== 2 || !last) return;
    const now = measure();
    if (now.gap < 1 || last.gap < 1) return;
    report({ scale: now.gap / last.gap, centreX: now.x, centreY: now.y, moveX: now.x - last.x, moveY: now.y - last.y });
    last = now;
  };
  const up = (e: PointerEvent) => {
    fingers.delete(e.pointerId);
    last = null;
  };
  node.addEventListener("pointerdown", down);
  node.addEventListener("pointermove", move);
  node.addEventListener("pointerup", up);
  node.addEventListener("pointercancel", up);
  return {
    update: (next: (p: Pinch) => void) => (report = next),
    destroy() {
      node.removeEventListener("pointerdown", down);
      node.removeEventListener("pointermove", move);
      node.removeEventListener("pointerup", up);
      node.removeEventListener("pointercancel", up);
    },
  };
}
