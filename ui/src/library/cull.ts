// The cull review's piles (what the app rejected, grouped by its reason;
// the weakest keepers; what the photographer rejected or rescued), their
// tally, and what a click on a photo does: reject it, remembering its grade,
// or take the rejection back to what it was.

import type { PhotoRow } from "../lib/types";
import type { Grade } from "../lib/vocab";

export interface CullGroup {
  name: string;
  photos: PhotoRow[];
}

export interface Piles {
  rejected: CullGroup[];
  userRejected: PhotoRow[];
  rescued: PhotoRow[];
  poor: PhotoRow[];
}

export function reasonGroup(reason: string | null): string {
  if (reason === null || reason === "") return "other";
  if (reason.startsWith("kept ")) return "burst duplicates";
  if (reason.startsWith("eyes closed")) return "eyes closed";
  return reason;
}

export function cullPiles(photos: readonly PhotoRow[]): Piles {
  const groups = new Map<string, PhotoRow[]>();
  const piles: Piles = { rejected: [], userRejected: [], rescued: [], poor: [] };
  for (const p of photos) {
    if (p.grade === null) continue;
    if (p.grade === "reject") {
      if (p.graded_by_user) piles.userRejected.push(p);
      else {
        const name = reasonGroup(p.verdict_reason);
        let g = groups.get(name);
        if (!g) groups.set(name, (g = []));
        g.push(p);
      }
    } else if (p.graded_by_user) piles.rescued.push(p);
    else if (p.grade === "poor") piles.poor.push(p);
  }
  piles.rejected = [...groups].map(([name, list]) => ({ name, photos: list }));
  return piles;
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
