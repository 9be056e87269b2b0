// The geometry of the cull review: each pile (or reason group) a heading
// and its photos in rows of equal cells, one section under the other; and
// which headings and cells lie near the visible part of the scroll area
// (two rows above and two below), the only ones put into the page; the
// pool of cells each pile draws them with, as the grid does (grid.ts); and
// where the keyboard goes among the photographs, the review being one stop
// of Tab with the arrows moving within it.

import { columnsFor, overscanRows, poolRows, pooledCells } from "./grid";

export interface CullSection {
  key: string;
  name: string;
  rows: Int32Array; // rows of the photo table
  hint: string;
  title?: string;
  scoreTitle?: string;
}

export const headHeight = 30; // the heading's line and the space under it
export const sectionGap = 18;
export const cellGap = 8;
export const scoreHeight = 19; // the score line under a cell, with its gap

export interface PlacedSection {
  section: CullSection;
  top: number; // the heading's top
  rowsTop: number;
  rowCount: number;
}

export interface CullLayout {
  columns: number;
  cellSize: number;
  pitch: number; // from one row of cells to the next
  sections: PlacedSection[];
  height: number;
}

export function cullLayout(sections: readonly CullSection[], width: number, cellSize: number): CullLayout {
  const columns = columnsFor(width, cellSize, cellGap);
  const pitch = cellSize + scoreHeight + cellGap;
  const placed: PlacedSection[] = [];
  let y = 0;
  for (const section of sections) {
    const rowCount = Math.ceil(section.rows.length / columns);
    placed.push({ section, top: y, rowsTop: y + headHeight, rowCount });
    y += headHeight + rowCount * pitch - cellGap + sectionGap;
  }
  return { columns, cellSize, pitch, sections: placed, height: Math.max(0, y - sectionGap) };
}

export interface DrawnCell {
  index: number; // the photo's place in its section
  row: number; // the photo's row in the table
  x: number;
  y: number; // from the section's top
}

// A cell of a pile's pool: the photograph it is pointed at, and whether it
// is drawn (its row is near the view, or it holds the keyboard's place).
export interface PooledCell extends DrawnCell {
  drawn: boolean;
}

// A section near the view: where it stands, how tall it is, and its pool
// of cells. The pool's size stays the
// same while the section stays near the view and keeps its photographs: a
// scroll points the cells of the rows it brings in at their photographs
// (cell `s` the one of the pool's rows that is `s` modulo its size), so it
// makes no elements; a last cell holds the keyboard's place when that is
// away from the view (null otherwise, and past a pile's last photograph).
// A section away from the view that holds the keyboard's place has that
// one cell.
export interface DrawnSection {
  at: number; // the section's place among the sections
  section: CullSection;
  top: number;
  height: number;
  first: number; // the first row near the view, and the row after the last
  end: number;
  pool: (PooledCell | null)[];
}

// A photograph's place in the review: its section and its index there.
export interface CullSpot {
  section: number;
  index: number;
}

function cellOf(l: CullLayout, s: PlacedSection, k: number): DrawnCell {
  const r = Math.floor(k / l.columns);
  return { index: k, row: s.section.rows[k], x: (k % l.columns) * (l.cellSize + cellGap), y: headHeight + r * l.pitch };
}

// The sections that reach between `scroll` and `scroll + height` (offsets
// within the sections' box), with two rows of cells either side; and the
// cell of `keep` wherever it is, so the photograph holding the keyboard's
// focus stays in the page when the view scrolls away from it.
export function drawnCullSections(l: CullLayout, scroll: number, height: number, keep: CullSpot | null = null): DrawnSection[] {
  const from = scroll - overscanRows * l.pitch;
  const to = scroll + height + overscanRows * l.pitch;
  // As many rows as the window from `from` to `to` can span.
  const rowsInPool = poolRows(height, l.pitch);
  const out: DrawnSection[] = [];
  l.sections.forEach((s, at) => {
    const bottom = s.rowsTop + s.rowCount * l.pitch;
    const n = s.section.rows.length;
    const kept = keep?.section === at && keep.index < n ? keep.index : -1;
    const near = !(bottom < from || s.top > to);
    if (!near && kept < 0) return;
    const first = near ? Math.max(0, Math.floor((from - s.rowsTop) / l.pitch)) : 0;
    const end = near ? Math.min(s.rowCount, Math.ceil((to - s.rowsTop) / l.pitch)) : 0;
    const isDrawn = (k: number) => k >= first * l.columns && k < Math.min(end * l.columns, n);
    let pool: (PooledCell | null)[];
    if (!near) pool = [{ ...cellOf(l, s, kept), drawn: true }];
    else {
      const indices = pooledCells(first, l.columns, n, rowsInPool);
      pool = indices.map((k) => (k < 0 ? null : { ...cellOf(l, s, k), drawn: isDrawn(k) || k === kept }));
      pool.push(kept >= 0 && !indices.includes(kept) ? { ...cellOf(l, s, kept), drawn: true } : null);
    }
    out.push({ at, section: s.section, top: s.top, height: bottom - s.top - cellGap, first, end, pool });
  });
  return out;
}

// Whether two drawings put the same cells in the same places (a scroll
// within a row changes nothing the page shows).
export function sameCullDrawing(a: readonly DrawnSection[], b: readonly DrawnSection[]): boolean {
  if (a.length !== b.length) return false;
  for (let k = 0; k < a.length; k++) {
    const x = a[k], y = b[k];
    if (x.at !== y.at || x.section !== y.section || x.top !== y.top || x.height !== y.height || x.first !== y.first || x.end !== y.end ||
        x.pool.length !== y.pool.length) return false;
    for (let s = 0; s < x.pool.length; s++) {
      const p = x.pool[s], q = y.pool[s];
      if (p === null || q === null ? p !== q : p.row !== q.row || p.index !== q.index || p.x !== q.x || p.y !== q.y || p.drawn !== q.drawn) return false;
    }
  }
  return true;
}

// The place of a section's key, else of its place among the sections (the
// pile the keyboard was in has gone: the one that took its place), with the
// index kept within the section. Null when there is nothing to review.
export function cullSpotFor(l: CullLayout, key: string, section: number, index: number): CullSpot | null {
  const n = l.sections.length;
  if (!n) return null;
  let at = l.sections.findIndex((s) => s.section.key === key);
  if (at < 0) at = Math.min(Math.max(section, 0), n - 1);
  return { section: at, index: Math.min(Math.max(index, 0), l.sections[at].section.rows.length - 1) };
}

// Where a key takes the keyboard from `from`, as in a grid: the arrows to
// the next photograph on either side (on across the piles) and to the same
// column a row up or down (into the last row of the pile above or the first
// of the pile below at a pile's edge, the nearest cell where that row is
// short); Page Up and Page Down `page` rows; Home and End the first and the
// last photograph. At an edge the place stays. Null for any other key.
export function cullStep(l: CullLayout, from: CullSpot, key: string, page = 1): CullSpot | null {
  const n = l.sections.length;
  const count = (s: number) => l.sections[s].section.rows.length;
  const cols = l.columns;
  const down = ({ section, index }: CullSpot): CullSpot => {
    const rows = Math.ceil(count(section) / cols);
    if (Math.floor(index / cols) + 1 < rows) return { section, index: Math.min(index + cols, count(section) - 1) };
    if (section + 1 < n) return { section: section + 1, index: Math.min(index % cols, count(section + 1) - 1) };
    return { section, index };
  };
  const up = ({ section, index }: CullSpot): CullSpot => {
    if (index >= cols) return { section, index: index - cols };
    if (section > 0) {
      const last = Math.ceil(count(section - 1) / cols) - 1;
      return { section: section - 1, index: Math.min(last * cols + (index % cols), count(section - 1) - 1) };
    }
    return { section, index };
  };
  const times = (step: (s: CullSpot) => CullSpot, k: number) => {
    let at = from;
    for (let i = 0; i < k; i++) at = step(at);
    return at;
  };
  switch (key) {
    case "ArrowRight":
      if (from.index + 1 < count(from.section)) return { section: from.section, index: from.index + 1 };
      return from.section + 1 < n ? { section: from.section + 1, index: 0 } : from;
    case "ArrowLeft":
      if (from.index > 0) return { section: from.section, index: from.index - 1 };
      return from.section > 0 ? { section: from.section - 1, index: count(from.section - 1) - 1 } : from;
    case "ArrowDown":
      return down(from);
    case "ArrowUp":
      return up(from);
    case "PageDown":
      return times(down, Math.max(1, page));
    case "PageUp":
      return times(up, Math.max(1, page));
    case "Home":
      return { section: 0, index: 0 };
    case "End":
      return { section: n - 1, index: count(n - 1) - 1 };
    default:
      return null;
  }
}

// The place the keyboard comes back to when it is not in the review: `at`
// while its cell is in view, else the first cell wholly in view (the view
// was scrolled away by other means), else `at`.
export function cullSpotInView(l: CullLayout, at: CullSpot, scroll: number, height: number): CullSpot {
  const cellHeight = l.pitch - cellGap;
  const top = (s: number, k: number) => l.sections[s].rowsTop + Math.floor(k / l.columns) * l.pitch;
  const inView = (s: number, k: number) => top(s, k) >= scroll && top(s, k) + cellHeight <= scroll + height;
  if (inView(at.section, at.index)) return at;
  for (let s = 0; s < l.sections.length; s++) {
    const p = l.sections[s];
    if (p.rowsTop + p.rowCount * l.pitch < scroll) continue;
    const row = Math.max(0, Math.ceil((scroll - p.rowsTop) / l.pitch));
    const k = row * l.columns;
    if (k < p.section.rows.length && inView(s, k)) return { section: s, index: k };
    if (p.top > scroll + height) break;
  }
  return at;
}
