// The library view's own state rules: the stored tile size and side panel,
// which grade chips are offered, moving the selection with the keys, and
// what revealing a photo does to the filters.

import { counted } from "../lib/numbers";
import { moveIndex, range, restrict, single, type Move, type Selection } from "../lib/selection";
import { emptyLabelFilter, labelFilterIsEmpty, type GradeFilter } from "./filters";
import type { Filters } from "./shown";

// ---- tile size ----

export type TileSize = "S" | "M" | "L" | "XL";
export const tileSizes: readonly TileSize[] = ["S", "M", "L", "XL"];
export const tilePx: Record<TileSize, number> = { S: 120, M: 176, L: 248, XL: 340 };

export const readTileSize = (text: string | null): TileSize => (tileSizes as readonly string[]).includes(text ?? "") ? (text as TileSize) : "M";

// Large tiles show the "mid" picture, small ones the thumbnail.
export const tileQuality = (size: TileSize): "thumb" | "mid" => (size === "L" || size === "XL" ? "mid" : "thumb");

// ---- side panel ----

// "1" shows it, any other stored value hides it; unset, it shows when the
// photos lie in more than one folder.
export function folderTreeShown(stored: string | null, distinctFolders: number): boolean {
  return stored === null ? distinctFolders > 1 : stored === "1";
}

// ---- grade chips ----

export function offeredGradeChips(current: GradeFilter, counts: Record<GradeFilter, number>): GradeFilter[] {
  const all: GradeFilter[] = ["all", "keepers", "perfect", "good", "poor", "reject", "ungraded"];
  return all.filter((g) => g !== "ungraded" || current === "ungraded" || counts.ungraded > 0);
}

// ---- keys ----

// The selection after a move key over the shown list: from the cursor (with
// Shift) or the selected photo; a reference off the list selects the first
// shown photo; with Shift a range from the anchor, else the one photo.
export function keyMove(move: Move, shift: boolean, s: Selection, shown: readonly number[], columns: number): Selection | null {
  if (!shown.length) return null;
  const reference = shift ? (s.cursor ?? s.anchor) : s.anchor;
  const at = reference === null ? -1 : shown.indexOf(reference);
  if (at < 0) return single(shown[0]);
  const to = moveIndex(move, at, shown.length, columns)!;
  return shift ? range(s, shown[to], shown) : single(shown[to]);
}

// The selection narrowed to what is shown, or null when nothing changes
// (applied only when the anchor or the number of ids changed).
export function narrowSelection(s: Selection, shown: readonly number[] | ((id: number) => boolean)): Selection | null {
  const next = restrict(s, shown);
  return next.anchor !== s.anchor || next.ids.length !== s.ids.length ? next : null;
}

// ---- reveal ----

// A photo asked to be revealed that the filters hide: the grade filter goes
// back to "all" and the label, folder and keyword filters are emptied (sort
// and narrowing stay). Answers the filters unchanged when nothing needs to.
export function revealFilters(f: Filters, inStore: boolean, shown: boolean): Filters {
  if (!inStore || shown) return f;
  if (f.grade === "all" && labelFilterIsEmpty(f.labels) && f.folder.path === null && f.keyword === null) return f;
  return { ...f, grade: "all", labels: emptyLabelFilter(), folder: { ...f.folder, path: null }, keyword: null };
}

// ---- texts ----

export const photosText = (n: number) => counted(n, "photograph");

export function nothingShownText(folderPicked: boolean): string {
  return `No photograph matches these filters${folderPicked ? " in this folder" : ""}.`;
}
