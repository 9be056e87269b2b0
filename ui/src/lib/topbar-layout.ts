// The top bar's layouts, in the order it tries them: one row dropping ever
// more of the least important items, then two rows. The bar keeps the
// first layout whose rows fit.

export interface BarLayout {
  rows: 1 | 2;
  drop: 0 | 1 | 2 | 3 | 4;
  style: "full" | "two" | "compact";
  crush: boolean;
}

// Item priorities: 1 the "Analyzed ✓" mark, 2 the counts, 3 the model
// notices, 4 the missing-files button.
export function hiddenPriorities(l: Pick<BarLayout, "rows" | "drop">): number[] {
  if (l.rows === 2 && l.drop === 1) return [2];
  return Array.from({ length: l.drop }, (_, i) => i + 1);
}

export const oneRowLayouts: readonly BarLayout[] = [
  { rows: 1, drop: 0, style: "full", crush: false },
  { rows: 1, drop: 1, style: "full", crush: false },
  { rows: 1, drop: 2, style: "full", crush: false },
  { rows: 1, drop: 2, style: "full", crush: true },
  { rows: 1, drop: 3, style: "full", crush: true },
  { rows: 1, drop: 4, style: "full", crush: true },
];

// The first row's styles in two rows, then the second row's drop levels.
export const firstRowStyles: readonly Pick<BarLayout, "style" | "crush">[] = [
  { style: "two", crush: false },
  { style: "compact", crush: false },
  { style: "compact", crush: true },
];

// Works out the layout with a fit test that applies a layout and measures
// it: `fits(layout, "all")` for one row, `fits(layout, "first" | "second")`
// for the rows of two.
export function chooseLayout(fits: (l: BarLayout, row: "all" | "first" | "second") => boolean): BarLayout {
  for (const l of oneRowLayouts) if (fits(l, "all")) return l;
  let first = firstRowStyles[firstRowStyles.length - 1];
  for (const s of firstRowStyles) {
    if (fits({ rows: 2, drop: 0, ...s }, "first")) {
      first = s;
      break;
    }
  }
  for (const drop of [0, 1, 2, 3, 4] as const) {
    const l: BarLayout = { rows: 2, drop, ...first };
    if (fits(l, "second")) return l;
  }
  return { rows: 2, drop: 4, ...first };
}

// Whether a row fits: it does not scroll sideways and none of its visible
// children starts left of its own left edge (0.5 px of tolerance).
export function rowFits(row: HTMLElement): boolean {
  if (row.scrollWidth > row.clientWidth + 0.5) return false;
  const left = row.getBoundingClientRect().left;
  for (const c of Array.from(row.children)) {
    const r = c.getBoundingClientRect();
    if (r.width > 0 && r.left < left - 0.5) return false;
  }
  return true;
}
