// Focus for modal dialogs: the focus goes in when the dialog opens (to the
// element it names), Tab and Shift+Tab walk only its controls, and the
// focus returns to the element that had it before when the dialog closes.
//
// The browser moves the focus itself on every Tab but the two that would
// leave the dialog, which wrap from the last control to the first and back.
// So the engine keeps its own sense of keyboard focus, and the trap's idea
// of the controls only has to be right at the two ends. A wrap asks for the
// ring outright: after a dialog opened with the pointer the engine would
// otherwise carry the pointer's no-ring state over to a focus moved by
// script. Should the focus still get out (a control the list missed, a
// script), it is brought back in.
//
// Use as a Svelte action: <div role="dialog" use:trapFocus={{ initial: ".cancel" }}>.

import { isInside } from "./floating";
import { isTextField } from "./input";

const focusable = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), summary, [contenteditable="true"], [tabindex]:not([tabindex="-1"])';

// Whether the element is drawn: not under display: none or visibility:
// hidden, and not inside a closed <details> other than as its summary
// (WebKit gives such hidden content client rects of its own).
function drawn(el: HTMLElement): boolean {
  const closed = el.closest("details:not([open])");
  if (closed && !(el.tagName === "SUMMARY" && el.parentElement === closed)) {
    for (let d: Element | null = closed; d; d = d.parentElement?.closest("details:not([open])") ?? null) {
      const summary = d.querySelector(":scope > summary");
      if (!summary || !summary.contains(el)) return false;
    }
  }
  if (typeof el.checkVisibility === "function") return el.checkVisibility({ visibilityProperty: true } as CheckVisibilityOptions);
  return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
}

// The controls a keyboard can reach inside `root`, in document order.
export function focusableIn(root: Element): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(focusable)).filter((el) => {
    if (el.closest("[inert]") || el.getAttribute("tabindex") === "-1") return false;
    // A summary that is not the first of its details is no disclosure.
    if (el.tagName === "SUMMARY" && !(el.parentElement?.tagName === "DETAILS" && el.parentElement.querySelector(":scope > summary") === el)) return false;
    if ((el as HTMLButtonElement).disabled) return false;
    return drawn(el);
  });
}

// The stops of Tab inside `root`, in order: the controls above, with each
// group of named radio buttons one stop (its checked button, else its first),
// as the browser walks them.
export function tabStopsIn(root: Element): HTMLElement[] {
  const all = focusableIn(root);
  const groups = new Map<string, HTMLInputElement[]>();
  for (const el of all) {
    if (el instanceof HTMLInputElement && el.type === "radio" && el.name) {
      const key = `${el.form ? "f" : ""}${el.name}`;
      groups.set(key, [...(groups.get(key) ?? []), el]);
    }
  }
  return all.filter((el) => {
    if (!(el instanceof HTMLInputElement && el.type === "radio" && el.name)) return true;
    const group = groups.get(`${el.form ? "f" : ""}${el.name}`)!;
    const checked = group.find((r) => r.checked);
    return el === (checked ?? group[0]);
  });
}

// The open traps, innermost last: only the innermost keeps the focus.
const open: HTMLElement[] = [];

// Focus moved by a key: with the ring, however the page was used before.
export function focusByKey(el: HTMLElement): void {
  el.focus({ focusVisible: true } as FocusOptions);
}

export function trapFocus(node: HTMLElement, params: { initial?: string } = {}) {
  const opener = document.activeElement as HTMLElement | null;
  open.push(node);
  const innermost = () => open[open.length - 1] === node;
  const first = () => (params.initial ? node.querySelector<HTMLElement>(params.initial) : null) ?? tabStopsIn(node)[0] ?? node;
  queueMicrotask(() => {
    const el = first();
    if (el === node && !node.hasAttribute("tabindex")) node.tabIndex = -1;
    el.focus();
  });
  let lastInside: HTMLElement | null = null;

  const key = (e: KeyboardEvent) => {
    if (e.key !== "Tab" || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey || !innermost()) return;
    const stops = tabStopsIn(node);
    const active = document.activeElement as HTMLElement | null;
    if (!stops.length) {
      e.preventDefault();
      return;
    }
    const at = active ? stops.indexOf(active) : -1;
    if (e.shiftKey ? at === 0 || active === node : at === stops.length - 1) {
      e.preventDefault();
      focusByKey(stops[e.shiftKey ? stops.length - 1 : 0]);
    }
  };
  // Anything that takes the focus out of the dialog gives it back: to the
  // far end from where it left, or where it was.
  const guard = (e: FocusEvent) => {
    const target = e.target as HTMLElement;
    if (!innermost()) return;
    if (isInside(target, node)) {
      lastInside = target;
      return;
    }
    const stops = tabStopsIn(node);
    if (!stops.length) return;
    const from = lastInside?.isConnected ? lastInside : null;
    const before = (a: Node, b: Node) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
    // Out past the last stop: round to the first; back past the first: round to the last.
    if (!from || from === stops[stops.length - 1] || before(stops[stops.length - 1], from)) focusByKey(stops[0]);
    else if (from === stops[0] || before(from, stops[0])) focusByKey(stops[stops.length - 1]);
    else focusByKey(from);
  };
  node.addEventListener("keydown", key);
  document.addEventListener("focusin", guard, true);
  return {
    destroy() {
      node.removeEventListener("keydown", key);
      document.removeEventListener("focusin", guard, true);
      open.splice(open.indexOf(node), 1);
      if (opener && opener.isConnected) opener.focus();
    },
  };
}

// Tab out of a panel that floats at the end of the page (a drop-down list,
// a popover) goes on from the control it hangs from, as if the panel stood
// right after it: forward past the panel's last control to what follows the
// control, back past its first to the control itself. Answers whether the
// Tab leaves, so the caller closes the panel.
export function tabsOutOf(e: KeyboardEvent, panel: Element | null | undefined, anchor: HTMLElement | null | undefined): boolean {
  if (e.key !== "Tab" || e.ctrlKey || e.altKey || e.metaKey || !panel || !anchor) return false;
  const stops = tabStopsIn(panel);
  const at = stops.indexOf(document.activeElement as HTMLElement);
  if (e.shiftKey ? at > 0 : at >= 0 && at < stops.length - 1) return false;
  focusByKey(anchor);
  if (e.shiftKey) e.preventDefault();
  return true;
}

// The keyboard's way to a control's menu: the menu key, or Shift+F10, sends
// the focused control the contextmenu event a press of the secondary button
// would, at its middle, so every menu a right click opens opens by key too.
// Text fields keep the engine's own menu. Answers the event to send, or null.
export function menuKeyEvent(e: KeyboardEvent): MouseEvent | null {
  const menuKey = e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey);
  const el = e.target;
  if (!menuKey || e.repeat || !(el instanceof Element) || isTextField(el)) return null;
  const r = el.getBoundingClientRect();
  return new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 });
}

export function installMenuKey(): () => void {
  const key = (e: KeyboardEvent) => {
    const menu = menuKeyEvent(e);
    if (!menu) return;
    e.preventDefault();
    e.target!.dispatchEvent(menu);
  };
  window.addEventListener("keydown", key);
  return () => window.removeEventListener("keydown", key);
}

// Escape for one overlay alone: caught first, on the window, and kept from
// every other handler. Of several overlays open at once (a question over a
// dialog, the folder picker over the settings) the one opened last takes
// it, as it is the one in front. A handler that answers false leaves the
// key to the page (a drop-down list of its own to close, a key being
// recorded). Returns the remover.
const escapes: { handler: (e: KeyboardEvent) => boolean | void }[] = [];

function escapeKey(e: KeyboardEvent): void {
  const top = escapes[escapes.length - 1];
  if (e.key !== "Escape" || !top || top.handler(e) === false) return;
  e.preventDefault();
  e.stopImmediatePropagation();
}

export function captureEscape(handler: (e: KeyboardEvent) => boolean | void): () => void {
  const entry = { handler };
  if (!escapes.length) window.addEventListener("keydown", escapeKey, true);
  escapes.push(entry);
  return () => {
    const at = escapes.indexOf(entry);
    if (at < 0) return;
    escapes.splice(at, 1);
    if (!escapes.length) window.removeEventListener("keydown", escapeKey, true);
  };
}
