// Focus for modal dialogs: the focus goes in when the dialog opens (to the
// element it names), Tab and Shift+Tab walk only its controls, and the
// focus returns to the element that had it before when the dialog closes.
//
// Use as a Svelte action: <div role="dialog" use:trapFocus={{ initial: ".cancel" }}>.

const focusable = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusableIn(root: Element): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(focusable)).filter((el) => !el.closest("[inert]") && el.getClientRects().length > 0);
}

export function trapFocus(node: HTMLElement, params: { initial?: string } = {}) {
  const opener = document.activeElement as HTMLElement | null;
  const first = () => (params.initial ? node.querySelector<HTMLElement>(params.initial) : null) ?? focusableIn(node)[0] ?? node;
  queueMicrotask(() => first().focus());
  const key = (e: KeyboardEvent) => {
    if (e.key !== "Tab") return;
    const items = focusableIn(node);
    if (!items.length) {
      e.preventDefault();
      return;
    }
    const i = items.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : i === items.length - 1 || i < 0 ? 0 : i + 1;
    e.preventDefault();
    items[next].focus();
  };
  node.addEventListener("keydown", key);
  return {
    destroy() {
      node.removeEventListener("keydown", key);
      if (opener && opener.isConnected) opener.focus();
    },
  };
}

// Escape for one overlay alone: caught first, on the window, and kept from
// every other handler. Returns the remover.
export function captureEscape(handler: () => void): () => void {
  const key = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopImmediatePropagation();
    handler();
  };
  window.addEventListener("keydown", key, true);
  return () => window.removeEventListener("keydown", key, true);
}
