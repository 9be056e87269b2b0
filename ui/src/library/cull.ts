// The cull review's piles (what the app rejected, grouped by its reason;
// the weakest keepers; what the photographer rejected or rescued), their
// tally, and what a click on a photo does: reject it, remembering its grade,
// or take the rejection back to what it was.

import { BY_USER, CH_GRADE, gradeCodes, type PhotoTable } from "../lib/photo-table";
import type { PhotoRow } from "../lib/types";
import type { Grade } from "../lib/vocab";

// Piles and groups hold rows of the photo table, in the photos' order.
export interface CullGroup {
  name: string;
  photos: Int32Array;
}

export interface Piles {
  rejected: CullGroup[];
  userRejected: Int32Array;
  rescued: Int32Array;
  poor: Int32Array;
}

const NONE = new Int32Array(0);
export const emptyPiles = (): Piles => ({ rejected: [], userRejected: NONE, rescued: NONE, poor: NONE });

export function reasonGroup(reason: string | null): string {
  if (reason === null || reason === "") return "other";
  if (reason.startsWith("kept ")) return "burst duplicates";
  if (reason.startsWith("eyes closed")) return "eyes closed";
  return reason;
}

// The piles of the rows given (in their order), made at their size: each
// row's pile is noted in one pass and the piles are filled in a second.
// Lists pushed to as they grew were some three times the weakest keepers'
// own size in garbage at every grade in the review, at hundreds of
// thousands of photographs.
export function cullPiles(t: PhotoTable, rows: ArrayLike<number>): Piles {
  const c = t.columns;
  const REJECT = gradeCodes.indexOf("reject");
  const POOR = gradeCodes.indexOf("poor");
  // Each reason's group, asked once per distinct reason text; groups are
  // numbered in order of their first photograph.
  const groupOfText = new Int32Array(t.textCount()).fill(-1);
  const names: string[] = [];
  const groupNumber = new Map<string, number>();
  // Each row's pile: 0 none, 1 rejected by the user, 2 rescued, 3 the
  // weakest keepers, 4 + g the app's rejects of group g.
  const pileOf = new Int32Array(rows.length);
  for (let k = 0; k < rows.length; k++) {
    const i = rows[k];
    const g = c.grade[i];
    if (g === 0) continue;
    const byUser = (c.flags[i] & BY_USER) !== 0;
    if (g === REJECT) {
      if (byUser) pileOf[k] = 1;
      else {
        const text = c.reason[i];
        let group = groupOfText[text];
        if (group < 0) {
          const name = reasonGroup(t.text(text));
          group = groupNumber.get(name) ?? -1;
          if (group < 0) {
            groupNumber.set(name, (group = names.length));
            names.push(name);
          }
          groupOfText[text] = group;
        }
        pileOf[k] = 4 + group;
      }
    } else if (byUser) pileOf[k] = 2;
    else if (g === POOR) pileOf[k] = 3;
  }
  const sizes = new Int32Array(4 + names.length);
  for (let k = 0; k < rows.length; k++) sizes[pileOf[k]]++;
  sizes[0] = 0;
  const piles = Array.from(sizes, (n) => new Int32Array(n));
  const filled = new Int32Array(sizes.length);
  for (let k = 0; k < rows.length; k++) {
    const p = pileOf[k];
    if (p) piles[p][filled[p]++] = rows[k];
  }
  return {
    rejected: names.map((name, g) => ({ name, photos: piles[4 + g] })),
    userRejected: piles[1],
    rescued: piles[2],
    poor: piles[3],
  };
}

// The piles, kept while neither the rows nor a grade changed (a label
// given in the review moves no photograph between piles).
export class CullPiles {
  #table: PhotoTable | null = null;
  #structure = -1;
  #serial = -1;
  #rows: ArrayLike<number> | null = null;
  #piles: Piles = emptyPiles();

  of(t: PhotoTable, rows: ArrayLike<number>): Piles {
    if (t !== this.#table || t.structure !== this.#structure || rows !== this.#rows || t.changedSince(this.#serial, CH_GRADE)) {
      this.#piles = cullPiles(t, rows);
      this.#table = t;
      this.#structure = t.structure;
      this.#rows = rows;
    }
    this.#serial = t.serial;
    return this.#piles;
  }

  // Lets go of the piles (the review is closed).
  clear(): void {
    this.#table = null;
    this.#rows = null;
    this.#piles = emptyPiles();
  }
}

export const rejectedCount = (p: Piles) => p.rejected.reduce((n, g) => n + g.photos.length, 0);
export const pilesEmpty = (p: Piles) => !rejectedCount(p) && !p.userRejected.length && !p.rescued.length && !p.poor.length;

export function cullTally(p: Piles): string {
  let t = `${rejectedCount(p)} culled`;
  if (p.poor.length) t += ` · ${p.poor.length} weakest keepers`;
  if (p.userRejected.length) t += ` · ${p.userRejected.length} you rejected`;
  if (p.rescued.length) t += ` · ${p.rescued.length} you rescued`;
  return t;
}

export interface Remembered {
  grade: Grade | null;
  byUser: boolean;
}

export type CullAction = { kind: "set"; grade: Grade } | { kind: "clear" };

// A click on a photo of any pile. `memory` (photo id to what it was before
// the review rejected it) is changed as the click says.
export function cullClick(p: Pick<PhotoRow, "id" | "grade" | "graded_by_user">, memory: Map<number, Remembered>): CullAction {
  if (p.grade !== "reject") {
    memory.set(p.id, { grade: p.grade, byUser: p.graded_by_user });
    return { kind: "set", grade: "reject" };
  }
  const was = memory.get(p.id);
  memory.delete(p.id);
  if (was && was.grade !== null && was.grade !== "reject") return was.byUser ? { kind: "set", grade: was.grade } : { kind: "clear" };
  return { kind: "set", grade: "good" };
}
