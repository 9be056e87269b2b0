// Mouse or fingers, and full screen with panels that slide in from the
// edges. The root element's data-input mirrors the input kind for styles.

import { untrack } from "svelte";
import * as input from "../lib/input";
import { commandTable as cmd } from "../lib/commands";
import { isFullscreen, isMobileShell, setFullscreen } from "../lib/shell-ops";
import { readStored, writeStored } from "../lib/storage";

type Side = input.Side;
const sides: Side[] = ["top", "left", "right", "bottom"];

class InputState {
  kind = $state<"mouse" | "touch">("mouse");
  pretendTouch = $state(readStored("lx.pretend-touch") === "1");
  get touch(): boolean {
    return this.kind === "touch";
  }
}

export const inputState = new InputState();

function setKind(kind: "mouse" | "touch"): void {
  if (document.documentElement.dataset.input === kind && inputState.kind === kind) return;
  document.documentElement.dataset.input = kind;
  inputState.kind = kind;
}

// Hover styles never match while fingers are in use.
function setHoverStyles(on: boolean): void {
  for (const sheet of Array.from(document.styleSheets)) {
    let rules: CSSRuleList;
    try {
      rules = sheet.cssRules;
    } catch {
      continue;
    }
    const walk = (list: CSSRuleList) => {
      for (const rule of Array.from(list)) {
        if (rule instanceof CSSStyleRule) {
          if (rule.selectorText.includes(":hover")) {
            const next = on ? input.hoverOn(rule.selectorText) : input.hoverOff(rule.selectorText);
            if (next !== rule.selectorText) rule.selectorText = next;
          }
        } else if ("cssRules" in rule) {
          walk((rule as CSSGroupingRule).cssRules);
        }
      }
    };
    walk(rules);
  }
}

export function setPretendTouch(on: boolean): void {
  inputState.pretendTouch = on;
  writeStored("lx.pretend-touch", on ? "1" : "0");
  setKind(on ? "touch" : "mouse");
  setHoverStyles(!on);
}

// Follows the last pointer; returns the uninstaller.
export function installInputTracker(): () => void {
  if (inputState.pretendTouch) {
    setKind("touch");
    setHoverStyles(false);
  } else if (isMobileShell() && !document.documentElement.dataset.input) {
    setKind("touch");
  } else if (!document.documentElement.dataset.input) {
    setKind("mouse");
  }
  const seen = (e: PointerEvent) => setKind(input.isFinger(e.pointerType, inputState.pretendTouch) ? "touch" : "mouse");
  document.addEventListener("pointerdown", seen, true);
  document.addEventListener("pointermove", seen, true);
  return () => {
    document.removeEventListener("pointerdown", seen, true);
    document.removeEventListener("pointermove", seen, true);
  };
}

// Stops the web view's own zoom (Ctrl + wheel, Ctrl + plus/minus/zero):
// the interface scale is the page's to set.
export function installBrowserZoomGuard(): () => void {
  const wheel = (e: WheelEvent) => {
    if (e.ctrlKey) e.preventDefault();
  };
  const key = (e: KeyboardEvent) => {
    if (input.isBrowserZoomKey(e)) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  window.addEventListener("wheel", wheel, { capture: true, passive: false });
  window.addEventListener("keydown", key, { capture: true });
  return () => {
    window.removeEventListener("wheel", wheel, { capture: true });
    window.removeEventListener("keydown", key, { capture: true });
  };
}

// ---- full screen ----

class FullScreen {
  on = $state(false);
  edges = $state.raw<Record<Side, boolean>>({ top: false, left: false, right: false, bottom: false });
  hovered = $state<Side | null>(null);
  touched = $state<Side | null>(null);
  topPinned = $state(false);
  bottomPanels = $state(0);
  topStrips = $state.raw<Map<object, number>>(new Map());
  lifts = $state.raw<Map<Element, number>>(new Map());

  showing(side: Side): boolean {
    if (!this.on) return false;
    if (side === "top" && this.topPinned) return true;
    return this.edges[side] || this.hovered === side || this.touched === side;
  }
  get topHeight(): number {
    let h = 0;
    for (const v of this.topStrips.values()) h += v;
    return h;
  }
  hideAll(): void {
    this.edges = { top: false, left: false, right: false, bottom: false };
    this.hovered = null;
    this.touched = null;
  }
}

export const fullScreen = new FullScreen();

export async function toggleFullscreen(on = !fullScreen.on): Promise<void> {
  fullScreen.on = on;
  fullScreen.topPinned = false;
  fullScreen.hideAll();
  try {
    if (isMobileShell()) await cmd.setSystemBarsHidden(on);
    else await setFullscreen(on);
  } catch {
    console.warn("could not put the window into full screen");
  }
}

// Hides every showing panel (the Back action); answers whether any showed.
export function hidePanels(): boolean {
  if (!fullScreen.on || !sides.some((s) => fullScreen.showing(s))) return false;
  fullScreen.topPinned = false;
  fullScreen.hideAll();
  return true;
}

export function togglePin(): void {
  fullScreen.topPinned = !fullScreen.topPinned;
  if (!fullScreen.topPinned) fullScreen.edges = { ...fullScreen.edges, top: false };
}

export function revealBottom(): void {
  fullScreen.edges = { ...fullScreen.edges, bottom: true };
}

// A menu opening inside a dock lifts that dock above the others.
export function liftDock(from: Element | null): () => void {
  const dock = from?.closest(".edge");
  if (!dock) return () => {};
  // Called from effects: reading the map must not make them depend on it.
  const next = new Map(untrack(() => fullScreen.lifts));
  next.set(dock, (next.get(dock) ?? 0) + 1);
  fullScreen.lifts = next;
  dock.setAttribute("data-lift", "");
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const m = new Map(untrack(() => fullScreen.lifts));
    const n = (m.get(dock) ?? 1) - 1;
    if (n > 0) m.set(dock, n);
    else {
      m.delete(dock);
      dock.removeAttribute("data-lift");
    }
    fullScreen.lifts = m;
  };
}

// The edge handlers of full screen: the mouse at an edge or over a dock
// shows that side; a finger swipes in from an edge.
export function installEdgeHandlers(): () => void {
  let swipe: { side: Side; id: number; x: number; y: number } | null = null;
  const move = (e: MouseEvent) => {
    if (!fullScreen.on || inputState.pretendTouch) return;
    const near = input.mouseEdges(e.clientX, e.clientY, window.innerWidth, window.innerHeight);
    fullScreen.edges = { top: near.includes("top"), left: near.includes("left"), right: near.includes("right"), bottom: near.includes("bottom") };
    const dock = (e.target as Element | null)?.closest?.(".edge.full");
    fullScreen.hovered = (dock?.getAttribute("data-edge") as Side | null) ?? null;
  };
  const leave = () => fullScreen.hideAll();
  const down = (e: PointerEvent) => {
    if (!fullScreen.on || !input.isFinger(e.pointerType, inputState.pretendTouch)) return;
    const dock = (e.target as Element | null)?.closest?.(".edge.full");
    if (dock) {
      fullScreen.hideAll();
      fullScreen.touched = dock.getAttribute("data-edge") as Side;
      return;
    }
    fullScreen.hideAll();
    const side = input.swipeEdge(e.clientX, e.clientY, window.innerWidth, window.innerHeight);
    swipe = side ? { side, id: e.pointerId, x: e.clientX, y: e.clientY } : null;
  };
  const pmove = (e: PointerEvent) => {
    if (!swipe || e.pointerId !== swipe.id) return;
    if (input.edgeSwipeReveals(swipe.side, e.clientX - swipe.x, e.clientY - swipe.y)) {
      fullScreen.touched = swipe.side;
      swipe = null;
    }
  };
  const up = () => (swipe = null);
  // The shell's own full-screen changes arrive as a resize.
  const resized = () => {
    isFullscreen().then((on) => {
      if (on !== fullScreen.on) void toggleFullscreen(on);
    }, () => {});
  };
  document.addEventListener("mousemove", move);
  document.documentElement.addEventListener("mouseleave", leave);
  window.addEventListener("blur", leave);
  document.addEventListener("pointerdown", down, true);
  document.addEventListener("pointermove", pmove, true);
  document.addEventListener("pointerup", up, true);
  if (!isMobileShell()) window.addEventListener("resize", resized);
  return () => {
    document.removeEventListener("mousemove", move);
    document.documentElement.removeEventListener("mouseleave", leave);
    window.removeEventListener("blur", leave);
    document.removeEventListener("pointerdown", down, true);
    document.removeEventListener("pointermove", pmove, true);
    document.removeEventListener("pointerup", up, true);
    window.removeEventListener("resize", resized);
  };
}
