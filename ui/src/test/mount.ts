// Mounting page components in tests: each mounted into a fresh element of
// the document, all taken down together after the test.
import { flushSync, mount, unmount } from "svelte";

const mounted: Record<string, any>[] = [];

export function show<P extends Record<string, any>>(component: any, props: P): HTMLElement {
  const target = document.createElement("div");
  document.body.appendChild(target);
  mounted.push(mount(component, { target, props }));
  flushSync();
  return target;
}

export function unmountAll(): void {
  for (const c of mounted.splice(0)) unmount(c);
  document.body.innerHTML = "";
}

// Scrolls the element to `y` as a scroll by the user would, and lets the
// page catch up.
export function scrollAs(el: HTMLElement, y: number): void {
  el.scrollTop = y;
  el.dispatchEvent(new Event("scroll"));
  flushSync();
}
