// The cull review's piles (what the app rejected, grouped by its reason;
// the weakest keepers; what the photographer rejected or rescued), their
// tally, and what a click on a photo does: reject it, remembering its grade,
// or take the rejection back to what it was.

import { BY_USER, gradeCodes, type PhotoTable } from "../lib/photo-table";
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

// The piles of the rows given (in their order). Two passes over the rows,
// one to count each pile and one to fill it, so the piles are made at
// their size: lists pushed to as they grow were some three times the
// weakest keepers' own size in garbage at every grade in the review, at
// hundreds of thousands of photographs.
export function cullPiles(t: PhotoTable, rows: ArrayLike<number>): Piles {
  const c = t.columns;
  const REJECT = gradeCodes.indexOf("reject");
  const POOR = gradeCodes.indexOf("poor");
  // Each reason's group, asked once per distinct reason text; groups are
  // numbered in order of their first photograph.
  const groupOfText = new Int32Array(t.textCount()).fill(-1);
  const names: string[] = [];
  const groupNumber = new Map<string, number>();
  const groupOf = (text: number): number => {
    let g = groupOfText[text];
    if (g < 0) {
      const name = reasonGroup(t.text(text));
      g = groupNumber.get(name) ?? -1;
      if (g < 0) {
        groupNumber.set(name, (g = names.length));
        names.push(name);
      }
      groupOfText[text] = g;
    }
    return g;
  };
  // The pile of row i: -1 none, 0 rejected by the user, 1 rescued, 2 the
  // weakest keepers, 3 + g the app's rejects of group g.
  const pileOf = (i: number): number => {
    const g = c.grade[i];
    if (g === 0) return -1;
    const byUser = (c.flags[i] & BY_USER) !== 0;
    if (g === REJECT) return byUser ? 0 : 3 + groupOf(c.reason[i]);
    if (byUser) return 1;
    return g === POOR ? 2 : -1;
  };
  const counts: number[] = [0, 0, 0];
  for (let k = 0; k < rows.length; k++) {
    const p = pileOf(rows[k]);
    if (p < 0) continue;
    while (counts.length <= p) counts.push(0);
    counts[p]++;
  }
  while (counts.length < 3 + names.length) counts.push(0);
  const lists = counts.map((n) => new Int32Array(n));
  const filled = new Int32Array(lists.length);
  for (let k = 0; k < rows.length; k++) {
    const i = rows[k];
    const p = pileOf(i);
    if (p >= 0) lists[p][filled[p]++] = i;
  }
  return {
    rejected: names.map((name, g) => ({ name, photos: lists[3 + g] })),
    userRejected: lists[0],
    rescued: lists[1],
    poor: lists[2],
  };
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
