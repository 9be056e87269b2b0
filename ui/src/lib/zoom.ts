// The interface scale: a percentage from 70 to 150 kept under "lx.scale",
// applied by the back end as the web view's zoom (which keeps the page's
// layout in CSS pixels), with CSS zoom as the fallback when that fails.

import { direct } from "./commands";
import { roundHalfAway } from "./numbers";
import { readStored, writeStored } from "./storage";
import { isMobileShell } from "./shell-ops";

export const minScale = 70;
export const maxScale = 150;
export const defaultScale = 100;
export const resizeSettleMs = 220;

export function readScale(text: string | null): number {
  if (text === null || text.trim() === "") return defaultScale;
  const n = Number(text);
  return Number.isFinite(n) && n >= minScale && n <= maxScale ? roundHalfAway(n) : defaultScale;
}

export const storedScale = () => readScale(readStored("lx.scale"));

// The mobile shell's viewport for a zoom factor.
export function viewportFor(factor: number, screenWidth: number): string {
  if (factor === 1) return "width=device-width, initial-scale=1.0";
  const w = roundHalfAway(screenWidth / factor);
  return `width=${w}, initial-scale=${factor}, minimum-scale=${factor}, maximum-scale=${factor}`;
}

// The factor the back end holds the web view at, once it took one: it puts
// the view back itself whenever its zoom moves, so the page need not. The
// factor asked for and not yet answered counts too: the new zoom resizes the
// page before the answer comes, and on a busy machine the settled resize can
// come first.
let heldByBackEnd: number | null = null;
let asked: number | null = null;

export async function applyScale(percent: number): Promise<void> {
  writeStored("lx.scale", String(percent));
  const factor = percent / 100;
  const root = document.documentElement;
  if (isMobileShell()) {
    document.querySelector('meta[name="viewport"]')?.setAttribute("content", viewportFor(factor, screen.width));
    return;
  }
  asked = factor;
  try {
    await direct.setInterfaceZoom(factor);
    heldByBackEnd = factor;
    root.style.removeProperty("zoom");
  } catch {
    heldByBackEnd = null;
    root.style.setProperty("zoom", String(factor));
  } finally {
    if (asked === factor) asked = null;
  }
}

export const applyStoredScale = () => applyScale(storedScale());

// After a run of window resizes: the stored scale again, unless the back
// end already holds the view at it. A change of scale resizes the page's
// viewport itself, and applying it again then would apply it twice; the
// mobile viewport and the CSS fallback follow the window only here.
export function reapplyStoredScale(): Promise<void> {
  const percent = storedScale();
  const factor = percent / 100;
  if (!isMobileShell() && (heldByBackEnd === factor || asked === factor)) return Promise.resolve();
  return applyScale(percent);
}

// Runs `apply` once, `wait` ms after the last of a run of calls.
export function settle(apply: () => void, wait = resizeSettleMs): { poke(): void; cancel(): void } {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return {
    poke() {
      clearTimeout(timer);
      timer = setTimeout(apply, wait);
    },
    cancel() {
      clearTimeout(timer);
    },
  };
}
