// Mouse and fingers: the thresholds and decisions that let one interface
// work with either. Pure; the input store wires them to events.

export const longPressMs = 500;
export const moveTolerancePx = 10;
export const tapMaxMs = 400;
export const doubleTapMs = 320;
export const doubleTapPx = 28;
export const swallowMs = 900;
export const edgeZonePx = 32;
export const edgeSwipePx = 40;
export const swipeMinPx = 60;
export const swipeRatio = 1.5;
export const mouseEdgePx = 10;

export const isFinger = (pointerType: string, pretendTouch: boolean) => pretendTouch || pointerType !== "mouse";

// 1 (next) for a leftward swipe, -1 (previous) for a rightward one, 0 when
// the movement is too short or not sideways enough.
export function swipeDirection(start: { x: number; y: number }, end: { x: number; y: number }): -1 | 0 | 1 {
  const dx = end.x - start.x;
  const dy = end.y - start.y;
  if (Math.abs(dx) < swipeMinPx || Math.abs(dx) < swipeRatio * Math.abs(dy)) return 0;
  return dx < 0 ? 1 : -1;
}

// Ctrl + wheel over the viewer or editor.
export const wheelZoomFactor = (deltaY: number) => Math.exp(-deltaY / 100);

export type Side = "top" | "bottom" | "left" | "right";

// The edge a finger starts a swipe from: within 32 px, the strictly
// nearest wins, ties going to top, bottom, left, right in that order.
export function swipeEdge(x: number, y: number, width: number, height: number): Side | null {
  const d: [Side, number][] = [["top", y], ["bottom", height - y], ["left", x], ["right", width - x]];
  let best: [Side, number] | null = null;
  for (const e of d) if (e[1] <= edgeZonePx && (!best || e[1] < best[1])) best = e;
  return best ? best[0] : null;
}

// Whether a finger's move from the edge reveals that side: at least 40 px
// inwards and further inwards than across.
export function edgeSwipeReveals(side: Side, dx: number, dy: number): boolean {
  const inward = side === "top" ? dy : side === "bottom" ? -dy : side === "left" ? dx : -dx;
  const across = side === "top" || side === "bottom" ? Math.abs(dx) : Math.abs(dy);
  return inward >= edgeSwipePx && inward > across;
}

// The edges within 10 px of the mouse.
export function mouseEdges(x: number, y: number, width: number, height: number): Side[] {
  const out: Side[] = [];
  if (y <= mouseEdgePx) out.push("top");
  if (height - y <= mouseEdgePx) out.push("bottom");
  if (x <= mouseEdgePx) out.push("left");
  if (width - x <= mouseEdgePx) out.push("right");
  return out;
}

// A finger dragging a slider: the start value moved by the horizontal
// distance across the input's width, snapped to the step from min.
export function sliderValue(start: number, dx: number, min: number, max: number, step: number, width: number): number {
  const raw = start + (dx * (max - min)) / Math.max(1, width);
  const snapped = step > 0 ? min + Math.round((raw - min) / step) * step : raw;
  const clamped = Math.min(max, Math.max(min, snapped));
  // Keeps the step's own decimals: 0.1 steps give 0.3, not 0.30000000000000004.
  const decimals = (String(step).split(".")[1] ?? "").length;
  return Number(clamped.toFixed(Math.min(decimals, 10)));
}

// The selector of a style rule with hover switched off: ".lx-no-hover"
// after every ":hover" in the part before "::", and back.
export function hoverOff(selector: string): string {
  return selector.split(",").map((part) => {
    const at = part.indexOf("::");
    const head = at < 0 ? part : part.slice(0, at);
    const tail = at < 0 ? "" : part.slice(at);
    return head.replace(/:hover(?!\.lx-no-hover)/g, ":hover.lx-no-hover") + tail;
  }).join(",");
}

export const hoverOn = (selector: string) => selector.replaceAll(":hover.lx-no-hover", ":hover");

// The keys with which the web view would zoom itself.
export function isBrowserZoomKey(e: { ctrlKey: boolean; metaKey: boolean; altKey: boolean; key: string }): boolean {
  return (e.ctrlKey || e.metaKey) && !e.altKey && ["+", "=", "-", "_", "0"].includes(e.key);
}

// Whether a key-down comes from a text field, where photo keys rest.
export function isTextField(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName.toUpperCase();
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag !== "INPUT") return false;
  const type = ((el as HTMLInputElement).getAttribute("type") ?? "").toLowerCase() || "text";
  return ["text", "search", "email", "url", "tel", "password", "number", "date", "datetime-local", "month", "time", "week"]
    .includes(type);
}

// Where the web view's own context menu may show: over text to edit.
export function allowsContextMenu(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  const tag = el.tagName.toUpperCase();
  if (tag === "TEXTAREA") return true;
  if (el.getAttribute?.("contenteditable") === "true") return true;
  if (tag !== "INPUT") return false;
  const type = (el.getAttribute("type") ?? "").toLowerCase();
  return ["", "text", "password", "number", "search"].includes(type);
}
