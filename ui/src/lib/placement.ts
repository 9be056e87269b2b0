// Where floating things go: drop-down lists and menus under their anchor,
// context menus at a point, tooltips beside their element. Pure geometry;
// the widgets measure and then apply what these answer.

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

export interface FloatOptions {
  align?: "start" | "end";
  side?: "below" | "above";
  matchWidth?: boolean;
  maxHeight?: number;
}

export const floatGap = 5;
export const floatEdge = 8;
export const floatMinHeight = 120;

export interface Placed {
  left: number;
  top: number;
  maxHeight: number;
  minWidth: number | null;
  side: "below" | "above";
}

// `width` and `height` are the floating element's own size (its content,
// widened by any overflow found inside it).
export function placeFloating(anchor: Rect, width: number, height: number, view: { width: number; height: number },
  o: FloatOptions = {}): Placed {
  const maxHeight = o.maxHeight ?? 420;
  const minWidth = o.matchWidth ? anchor.width : null;
  const w = Math.max(width, minWidth ?? 0);
  const wanted = o.align === "end" ? anchor.right - w : anchor.left;
  const left = Math.max(floatEdge, Math.min(wanted, view.width - floatEdge - w));
  const below = view.height - anchor.bottom - floatEdge - floatGap;
  const above = anchor.top - floatEdge - floatGap;
  let side: "below" | "above";
  if ((o.side ?? "below") === "below") side = height > below && above > below ? "above" : "below";
  else side = height > above && below > above ? "below" : "above";
  const room = side === "below" ? below : above;
  const max = Math.max(floatMinHeight, Math.min(maxHeight, room));
  const shown = Math.min(height, max);
  const top = side === "below" ? anchor.bottom + floatGap : anchor.top - floatGap - shown;
  return { left, top, maxHeight: max, minWidth, side };
}

// A context menu at a point: flipped left of the point when it would come
// within 6 px of the right edge, above it near the bottom.
export function placeMenu(x: number, y: number, width: number, height: number, view: { width: number; height: number }) {
  const edge = 6;
  let left = x;
  let top = y;
  if (left + width > view.width - edge) left = Math.max(edge, x - width);
  if (top + height > view.height - edge) top = Math.max(edge, y - height);
  return { left, top };
}

export const tipGap = 8;
export const tipMaxWidth = 320;

// A mouse tip: below the element, or above it when it would end within
// 8 px of the bottom and there is room above; centred on the pointer and
// kept 8 px inside the window.
export function placeTip(el: Rect, pointerX: number, width: number, height: number, view: { width: number; height: number }) {
  let top = el.bottom + tipGap;
  if (top + height > view.height - tipGap && el.top - tipGap - height >= tipGap) top = el.top - tipGap - height;
  const left = Math.max(tipGap, Math.min(pointerX - width / 2, view.width - tipGap - width));
  return { left, top };
}

// A finger tip: above the finger (its bottom 8 px above the lower of the
// element's top and 28 px above the finger) when it fits, else below the element.
export function placeTouchTip(el: Rect, fingerX: number, fingerY: number, width: number, height: number,
  view: { width: number; height: number }) {
  const bottom = Math.max(el.top, fingerY - 28) - tipGap;
  let top = bottom - height;
  if (top < tipGap) top = el.bottom + tipGap;
  const left = Math.max(tipGap, Math.min(fingerX - width / 2, view.width - tipGap - width));
  return { left, top };
}
