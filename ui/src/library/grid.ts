// The geometry of the virtual grid: equal square cells in rows, of which
// only the rows near the visible part (two above and two below) are drawn;
// the pool of cells that draws them; keeping a focused cell in view;
// keeping the place when the width changes.

export const overscanRows = 2;

export function columnsFor(width: number, cell: number, gap: number): number {
  return Math.max(1, Math.floor((width + gap) / (cell + gap)));
}

export interface Layout {
  columns: number;
  rowHeight: number;
  rows: number;
  contentHeight: number;
  first: number; // first drawn row
  end: number; // the row after the last drawn one
}

export function layout(n: number, width: number, height: number, scroll: number, cell: number, gap: number): Layout {
  const columns = columnsFor(width, cell, gap);
  const rowHeight = cell + gap;
  const rows = Math.ceil(n / columns);
  const first = Math.max(0, Math.floor(scroll / rowHeight) - overscanRows);
  const end = Math.min(rows, Math.ceil((scroll + height) / rowHeight) + overscanRows);
  return { columns, rowHeight, rows, contentHeight: rows * rowHeight, first, end };
}

export interface Placed {
  index: number;
  x: number;
  y: number;
}

// The cells of the drawn rows (none past the last item).
export function drawnCells(l: Layout, n: number, cell: number, gap: number): Placed[] {
  const out: Placed[] = [];
  for (let row = l.first; row < l.end; row++) {
    for (let col = 0; col < l.columns; col++) {
      const index = row * l.columns + col;
      if (index >= n) break;
      out.push({ index, x: col * (cell + gap), y: row * l.rowHeight });
    }
  }
  return out;
}

// The grid draws its cells with a fixed pool of them, each cell kept in the
// page and pointed at another item as the scroll moves on, so a scroll makes
// no elements (each tile made and dropped was some 45 KB of garbage for the
// web process to collect). The pool holds `poolRows` rows: as many as the
// drawn window can ever span in a viewport of this height. Its rows start at
// the window's first row, held inside the list, and its cell `s` shows the
// one index of those rows that is `s` modulo the pool's size: a scroll by a
// row points only that row's cells elsewhere, and no cell moves in the page.
export function poolRows(height: number, rowHeight: number): number {
  return Math.ceil(Math.max(0, height) / rowHeight) + 1 + 2 * overscanRows;
}

// What each cell of the pool shows: an item's index, or -1 (past the last
// item). `first` is the drawn window's first row.
export function pooledCells(first: number, columns: number, n: number, rowsInPool: number): number[] {
  const size = rowsInPool * columns;
  const rows = Math.ceil(n / columns);
  const from = Math.max(0, Math.min(first, rows - rowsInPool)) * columns;
  const out = new Array<number>(Math.min(size, n));
  for (let s = 0; s < out.length; s++) {
    const index = from + ((((s - from) % size) + size) % size);
    out[s] = index < n ? index : -1;
  }
  return out;
}

export const largestScroll = (l: Pick<Layout, "rows" | "rowHeight">, height: number) => Math.max(0, l.rows * l.rowHeight - height);

// The scroll that brings the focused cell into view (with a row of margin
// when the viewport is taller than three rows), or null to stay put.
export function focusScroll(focus: number, l: Pick<Layout, "columns" | "rows" | "rowHeight">, height: number, scroll: number): number | null {
  const top = Math.floor(focus / l.columns) * l.rowHeight;
  const bottom = top + l.rowHeight;
  const margin = height > 3 * l.rowHeight ? l.rowHeight : 0;
  if (top - margin < scroll) return Math.max(0, top - margin);
  if (bottom + margin > scroll + height) return Math.min(largestScroll(l, height), bottom + margin - height);
  return null;
}

export interface Anchor {
  index: number;
  offset: number; // its row's top minus the scroll
}

// Before a width change: the focused cell when its row is visible, else the
// first cell of the first visible row.
export function widthAnchor(reference: number, n: number, l: Pick<Layout, "columns" | "rowHeight">, height: number, scroll: number): Anchor | null {
  if (n <= 0) return null;
  const firstRow = Math.floor(scroll / l.rowHeight);
  const lastRow = Math.floor((scroll + height - 1) / l.rowHeight);
  let index: number;
  if (reference >= 0 && reference < n) {
    const row = Math.floor(reference / l.columns);
    index = row >= firstRow && row <= lastRow ? reference : Math.min(firstRow * l.columns, n - 1);
  } else {
    index = Math.min(firstRow * l.columns, n - 1);
  }
  return { index, offset: Math.floor(index / l.columns) * l.rowHeight - scroll };
}

// After the width changed the column count: the scroll that puts the
// anchor's row at the same height on screen.
export function anchoredScroll(a: Anchor, l: Pick<Layout, "columns" | "rows" | "rowHeight">, height: number): number {
  return Math.min(largestScroll(l, height), Math.max(0, Math.floor(a.index / l.columns) * l.rowHeight - a.offset));
}

// Whether a press at (x, y) inside the scroll area is within its client box
// (not on a scroll bar).
export const inClientArea = (x: number, y: number, clientWidth: number, clientHeight: number) =>
  x >= 0 && y >= 0 && x < clientWidth && y < clientHeight;
