// The floating placement shared by drop-down lists and menus: the element
// moves to the end of the body (so no ancestor clips it), is positioned
// fixed under or over its anchor, and follows scrolls, resizes and its own
// size changes. A click inside it counts as inside its anchor.
//
// Use as a Svelte action: <div use:floating={{ anchor, align: "end" }}>.

import { inNextFrame } from "./next-frame";
import { placeFloating, type FloatOptions } from "./placement";

export interface FloatingParams extends FloatOptions {
  anchor: HTMLElement | null | undefined;
}

const anchors = new WeakMap<Element, HTMLElement>();

// Whether `target` lies inside `root`, counting floating elements as part
// of the element they hang from.
export function isInside(target: EventTarget | null, root: Element | null | undefined): boolean {
  let node = target as Node | null;
  while (node && root) {
    if (root.contains(node)) return true;
    let el: Element | null = node instanceof Element ? node : node.parentElement;
    while (el && !anchors.has(el)) el = el.parentElement;
    node = el ? anchors.get(el)! : null;
  }
  return false;
}

export function floating(node: HTMLElement, params: FloatingParams) {
  let p = params;
  document.body.appendChild(node);
  Object.assign(node.style, {
    position: "fixed", zIndex: "1000", visibility: "hidden", overflowY: "auto", maxWidth: "calc(100vw - 16px)",
    left: "0px", top: "0px",
  });

  const place = () => {
    const anchor = p.anchor;
    if (!anchor) return;
    anchors.set(node, anchor);
    const a = anchor.getBoundingClientRect();
    node.style.maxHeight = "none";
    node.style.minWidth = p.matchWidth ? `${a.width}px` : "";
    let width = node.offsetWidth;
    for (const child of Array.from(node.querySelectorAll("*"))) width = Math.max(width, (child as HTMLElement).scrollWidth ?? 0);
    const height = node.scrollHeight;
    const placed = placeFloating(a, width, height, { width: window.innerWidth, height: window.innerHeight }, p);
    Object.assign(node.style, {
      left: `${placed.left}px`, top: `${placed.top}px`, maxHeight: `${placed.maxHeight}px`, visibility: "visible",
    });
  };

  const onScroll = (e: Event) => {
    if (e.target !== node) place();
  };
  window.addEventListener("scroll", onScroll, true);
  window.addEventListener("resize", place);
  // A change of the element's own size is followed in the next frame, not
  // in the observer's callback: placing sets the element's height limit,
  // and a size changed while the observer delivers is one it cannot
  // deliver in that frame (the page then logs "ResizeObserver loop
  // completed with undelivered notifications" at each change of a menu's
  // counts).
  const later = inNextFrame(place);
  const resize = typeof ResizeObserver === "function" ? new ResizeObserver(later.soon) : null;
  resize?.observe(node);
  place();

  return {
    update(next: FloatingParams) {
      p = next;
      place();
    },
    destroy() {
      window.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("resize", place);
      resize?.disconnect();
      later.cancel();
      anchors.delete(node);
      node.remove();
    },
  };
}
