// The geometry of the cull review: each pile (or reason group) a heading
// and its photos in rows of equal cells, one section under the other; and
// which headings and cells lie near the visible part of the scroll area
// (two rows above and two below), the only ones put into the page.

import { columnsFor, overscanRows } from "./grid";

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
  row: number; // the photo's row in the table
  x: number;
  y: number; // from the section's top
}

// A section near the view: where it stands, how tall it is, and the cells
// of its rows near the view.
export interface DrawnSection {
  section: CullSection;
  top: number;
  height: number;
  cells: DrawnCell[];
}

// The sections that reach between `scroll` and `scroll + height` (offsets
// within the sections' box), with two rows of cells either side.
export function drawnCullSections(l: CullLayout, scroll: number, height: number): DrawnSection[] {
  const from = scroll - overscanRows * l.pitch;
  const to = scroll + height + overscanRows * l.pitch;
  const out: DrawnSection[] = [];
  for (const s of l.sections) {
    const bottom = s.rowsTop + s.rowCount * l.pitch;
    if (bottom < from || s.top > to) continue;
    const cells: DrawnCell[] = [];
    const first = Math.max(0, Math.floor((from - s.rowsTop) / l.pitch));
    const end = Math.min(s.rowCount, Math.ceil((to - s.rowsTop) / l.pitch));
    for (let r = first; r < end; r++) {
      for (let c = 0; c < l.columns; c++) {
        const k = r * l.columns + c;
        if (k >= s.section.rows.length) break;
        cells.push({ row: s.section.rows[k], x: c * (l.cellSize + cellGap), y: headHeight + r * l.pitch });
      }
    }
    out.push({ section: s.section, top: s.top, height: bottom - s.top - cellGap, cells });
  }
  return out;
}
