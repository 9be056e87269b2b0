// The dials as the back end's rows describe them (dial-schema.json, written
// from those rows and held equal to them by a back-end test): each number
// dial's slider range, step and default, the operator a group's eye
// switches off, and the threshold below which a dial is at rest. The edit
// panel's sliders read their ranges here, never from numbers of their own.

import dialSchema from "./dial-schema.json";

export interface SliderRange {
  min: number;
  max: number;
  step: number;
  def: number;
}

interface Row {
  default?: number;
  min?: number;
  max?: number;
  step?: number;
  op?: string;
  fields?: Record<string, Row>;
  item?: Record<string, Row>;
}

const editRows = dialSchema.edit as Record<string, Row>;

// The row of the edit's dial at `path`: a member ("contrast"), a member of
// a record it holds ("vignette.size", "portrait.clothes.tops.hue") or of
// each item of a list ("colors.hue").
function rowAt(path: string): Row | undefined {
  const [head, ...rest] = path.split(".");
  let row: Row | undefined = editRows[head];
  for (const name of rest) row = (row?.fields ?? row?.item)?.[name];
  return row;
}

// The slider of the dial at `path`; a path without one is a fault of the
// page, said at once.
export function sliderOf(path: string): SliderRange {
  const r = rowAt(path);
  if (!r || r.min === undefined || r.max === undefined || r.step === undefined) throw new Error(`no slider for ${path}`);
  return { min: r.min, max: r.max, step: r.step, def: r.default ?? 0 };
}

// The operator whose eye switches the dial at `path` off (none: no eye).
export function operatorOf(path: string): string | undefined {
  return rowAt(path)?.op;
}

// The default edit and layer records as the back end writes them: every
// member, in the record's order. The page's new edits and layers start
// from copies of them, and its record types are read from them.
export const neutral = dialSchema.neutral;

// The operators a mask layer can switch off for itself.
export const layerOperators: readonly string[] = dialSchema.layer_operators;

// A dial does nothing to the picture while its magnitude is below the
// threshold the back end's gates use (a NaN is never at rest); a missing
// dial is at its default 0.
export const atRest = (v: number | null | undefined) => Math.abs(v ?? 0) < dialSchema.at_rest;
