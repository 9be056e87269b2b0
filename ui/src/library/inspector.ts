// The rules of the inspector's controls: which photos a grade or label goes
// on, the grade buttons' titles and the line beneath them, the labels the
// adder offers and the chips' titles.

import type { PhotoTable } from "../lib/photo-table";
import type { PhotoLabel, PhotoRow } from "../lib/types";
import type { Grade } from "../lib/vocab";

// The whole selection when it holds more than one id and includes the
// photo; otherwise the photo alone.
export function inspectorTargets(photoId: number, selection: readonly number[]): readonly number[] {
  return selection.length > 1 && selection.includes(photoId) ? selection : [photoId];
}

export const gradeOrder: readonly Grade[] = ["perfect", "good", "poor", "reject"];

const descriptions: Record<Grade, string> = {
  reject: "Cull it. Excluded from grouping, the album slice and export.",
  poor: "Kept, but not worth returning to.",
  good: "Worth keeping.",
  perfect: "As good as this camera and this moment got.",
};

export function gradeButtonTitle(g: Grade, p: Pick<PhotoRow, "grade" | "graded_by_user">, key: string | null): string {
  let t = descriptions[g];
  if (p.grade === g && !p.graded_by_user) t += " The app's grade - pick another if it is wrong";
  if (key) t += ` (${key})`;
  return t;
}

export type GradeNote =
  | { kind: "several"; text: string }
  | { kind: "yours"; text: string }
  | { kind: "ungraded"; text: string }
  | { kind: "automatic"; text: string };

export function gradeNote(targets: number, p: Pick<PhotoRow, "grade" | "graded_by_user">): GradeNote {
  if (targets > 1) return { kind: "several", text: `${targets} selected - a grade goes on all of them.` };
  if (p.graded_by_user) return { kind: "yours", text: "Your grade - kept through re-organize." };
  if (p.grade === null) return { kind: "ungraded", text: "Ungraded - not measured yet." };
  return { kind: "automatic", text: "Automatic - click to override." };
}

// The label lists the targets carry, each once (targets not in the table
// left out): read from the table's columns, as a selection of the whole
// library made a record of every photograph at each change of the list.
export function targetLabels(t: PhotoTable, ids: readonly number[]): { labels: readonly number[] }[] {
  const seen = new Uint8Array(t.listCount());
  const column = t.columns.labels;
  const out: { labels: readonly number[] }[] = [];
  for (const id of ids) {
    const i = t.indexOf(id);
    if (i < 0 || seen[column[i]]) continue;
    seen[column[i]] = 1;
    out.push({ labels: t.labelsOf(i) });
  }
  return out;
}

export function automaticTitle(key: string | null): string {
  return `Go back to the grade the app worked out${key ? ` (${key})` : ""}`;
}

// The library's labels that not every target already carries, in library
// order, each with its place in the library (for its key).
export function labelsToAdd(library: readonly PhotoLabel[], targets: readonly ({ labels: readonly number[] } | undefined)[]): { label: PhotoLabel; index: number }[] {
  const present = targets.filter((t): t is { labels: readonly number[] } => !!t);
  return library.map((label, index) => ({ label, index })).filter(({ label }) => !present.every((t) => t.labels.includes(label.id)));
}

export function chipTitle(name: string, key: string | null): string {
  return key ? `${name} - click or ${key} to remove` : `${name} - click to remove`;
}
