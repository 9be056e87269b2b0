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

// The piles of the rows given (in their order).
export function cullPiles(t: PhotoTable, rows: ArrayLike<number>): Piles {
  const c = t.columns;
  const REJECT = gradeCodes.indexOf("reject");
  const POOR = gradeCodes.indexOf("poor");
  // Each reason's group, asked once per distinct reason.
  const groupOf = new Map<number, string>();
  const groups = new Map<string, number[]>();
  const userRejected: number[] = [];
  const rescued: number[] = [];
  const poor: number[] = [];
  for (let k = 0; k < rows.length; k++) {
    const i = rows[k];
    const g = c.grade[i];
    if (g === 0) continue;
    const byUser = (c.flags[i] & BY_USER) !== 0;
    if (g === REJECT) {
      if (byUser) userRejected.push(i);
      else {
        let name = groupOf.get(c.reason[i]);
        if (name === undefined) groupOf.set(c.reason[i], (name = reasonGroup(t.text(c.reason[i]))));
        let list = groups.get(name);
        if (!list) groups.set(name, (list = []));
        list.push(i);
      }
    } else if (byUser) rescued.push(i);
    else if (g === POOR) poor.push(i);
  }
  return {
    rejected: [...groups].map(([name, list]) => ({ name, photos: Int32Array.from(list) })),
    userRejected: Int32Array.from(userRejected),
    rescued: Int32Array.from(rescued),
    poor: Int32Array.from(poor),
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
