// The marks of a photo tile: the grade badge with its words, the edit
// badge, the label badges and the tile's own title.

import type { PhotoLabel, PhotoRow } from "../lib/types";
import { gradeLabel } from "../lib/vocab";

export interface Badge {
  text: string;
  title: string;
  kind: "perfect" | "good" | "poor" | "reject" | "ungraded";
}

export function gradeBadge(p: Pick<PhotoRow, "grade" | "graded_by_user" | "verdict_reason">): Badge {
  if (p.grade === null) {
    return { text: "Ungraded", title: "Not measured yet - it is graded once the analysis reaches it", kind: "ungraded" };
  }
  const who = p.graded_by_user ? "Your grade" : "Automatic grade";
  return {
    text: gradeLabel(p.grade) + (p.graded_by_user ? " ·" : ""),
    title: p.verdict_reason ? `${who} - ${p.verdict_reason}` : who,
    kind: p.grade,
  };
}

export function editBadge(p: Pick<PhotoRow, "has_edit" | "edit_source">): string | null {
  if (!p.has_edit) return null;
  return p.edit_source === "user" ? "✎" : "✎→";
}

// The library's labels the photo carries, in the library's order.
export function carriedLabels(labels: readonly number[], library: readonly PhotoLabel[]): PhotoLabel[] {
  return library.filter((l) => labels.includes(l.id));
}

export interface LabelBadges {
  shown: string[];
  more: string | null; // "+n" for the labels beyond two
  title: string;
}

export function labelBadges(labels: readonly number[], library: readonly PhotoLabel[]): LabelBadges | null {
  const carried = carriedLabels(labels, library);
  if (!carried.length) return null;
  return {
    shown: carried.slice(0, 2).map((l) => l.name),
    more: carried.length > 2 ? `+${carried.length - 2}` : null,
    title: carried.map((l) => l.name).join(", "),
  };
}

export const formatsText = (formats: readonly string[]) => formats.join("+");

export function tileTitle(p: Pick<PhotoRow, "name" | "formats">): string {
  return p.formats.length ? `${p.name} · ${formatsText(p.formats)}` : p.name;
}

// Whether a picture of `width` × `height` fitted whole into a square of
// `side` reaches that square's rounded corners: its margin on the short
// side is less than `radius`. A tile clips its content to its rounded
// corners only then, for a clip shaped to the rounded border costs the
// page more than the rest of the tile's drawing at every scroll step, and
// a picture with a wider margin never meets the curve. Unknown sizes (no
// preview yet, a tile whose owner does not say its size) count as reaching
// the corners.
export function pictureReachesCorners(width: number, height: number, side: number, radius: number): boolean {
  if (!(width > 0 && height > 0 && side > 0)) return true;
  const margin = (side - (side * Math.min(width, height)) / Math.max(width, height)) / 2;
  return margin < radius;
}
