// Which rows of a long scrolled list to draw: those in view and a margin
// either side, the rest stood in for by two spacers of their height. Rows
// may wrap, so each row's height is the one measured once it was drawn and
// a guess until then; the window is worked out again after each measuring,
// so a guess only ever misplaces rows outside the margin.

export interface RowWindow {
  first: number; // the first row drawn
  end: number; // one past the last row drawn
  before: number; // px above the first drawn row
  after: number; // px below the last drawn row
}

// `heights` are every row's heights in order; `top` the list's scroll
// offset, or null to stand at the end (a list following its newest row).
export function rowWindow(heights: readonly number[], top: number | null, viewHeight: number, margin: number): RowWindow {
  let total = 0;
  for (const h of heights) total += h;
  const at = Math.max(0, Math.min(top ?? Infinity, total - viewHeight));
  const from = at - margin;
  const to = at + viewHeight + margin;
  let first = 0;
  let before = 0;
  while (first < heights.length && before + heights[first] <= from) before += heights[first++];
  let end = first;
  let bottom = before;
  while (end < heights.length && bottom < to) bottom += heights[end++];
  return { first, end, before, after: total - bottom };
}

// Row heights keyed by row, measured from the drawn rows and forgotten when
// the list's width changes (that rewraps them).
export class RowHeights<K> {
  #known = new Map<K, number>();
  #width = -1;
  guess: number;

  constructor(guess: number) {
    this.guess = guess;
  }

  of(keys: readonly K[]): number[] {
    return keys.map((k) => this.#known.get(k) ?? this.guess);
  }

  // Takes the drawn rows' heights; answers whether any differed from what
  // the window was worked out with.
  measured(width: number, rows: Iterable<[K, number]>): boolean {
    let changed = false;
    if (width !== this.#width) {
      this.#width = width;
      if (this.#known.size) changed = true;
      this.#known.clear();
    }
    for (const [k, h] of rows) {
      if (h <= 0) continue;
      if ((this.#known.get(k) ?? this.guess) !== h) changed = true;
      this.#known.set(k, h);
    }
    return changed;
  }

  // Drops the heights of rows no longer held.
  keep(keys: Iterable<K>): void {
    const held = new Set(keys);
    for (const k of this.#known.keys()) if (!held.has(k)) this.#known.delete(k);
  }
}

// The window of a list of rows of one height: `top` is the visible part's
// offset from the list's top (negative while the list starts below it),
// `margin` rows either side are drawn too.
export function fixedWindow(count: number, rowHeight: number, top: number, viewHeight: number, margin: number): RowWindow {
  const first = Math.max(0, Math.min(count, Math.floor(top / rowHeight) - margin));
  const end = Math.max(first, Math.min(count, Math.ceil((top + viewHeight) / rowHeight) + margin));
  return { first, end, before: first * rowHeight, after: (count - end) * rowHeight };
}

// What a windowed list is told of the part of it in view: `start`, the
// visible part's offset from the list's start along its axis (negative
// while the list starts below or right of it), and `length`, its extent.
export type SeenPart = (start: number, length: number) => void;

export interface ViewFollower {
  measure(): void; // tells again at once (after the list was scrolled by code)
  stop(): void;
}

// Follows the part of `list` its scroller shows (`scroller` null: the
// window; the list may be its own scroller) and tells `seen` at once and
// after each scroll of the scroller and each change of its size: what a
// list drawn by fixedWindow reads its window from.
export function followView(list: HTMLElement, scroller: HTMLElement | null, seen: SeenPart, axis: "x" | "y" = "y"): ViewFollower {
  const y = axis === "y";
  const measure = () => {
    if (scroller === list) {
      seen(y ? list.scrollTop : list.scrollLeft, y ? list.clientHeight : list.clientWidth);
      return;
    }
    const l = list.getBoundingClientRect();
    if (!scroller) {
      seen(y ? -l.top : -l.left, y ? window.innerHeight : window.innerWidth);
      return;
    }
    // The scroller's inner edge: its box less its border.
    const s = scroller.getBoundingClientRect();
    seen(y ? s.top + scroller.clientTop - l.top : s.left + scroller.clientLeft - l.left, y ? scroller.clientHeight : scroller.clientWidth);
  };
  const target: HTMLElement | Window = scroller ?? window;
  target.addEventListener("scroll", measure, { passive: true });
  const observer = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
  if (scroller) observer?.observe(scroller);
  else window.addEventListener("resize", measure);
  measure();
  return {
    measure,
    stop() {
      target.removeEventListener("scroll", measure);
      window.removeEventListener("resize", measure);
      observer?.disconnect();
    },
  };
}

// The nearest ancestor that scrolls, or null (the document does).
export function scrollParent(el: Element): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if (o === "auto" || o === "scroll") return p;
  }
  return null;
}
