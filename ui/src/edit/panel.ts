// The edit panel's own actions that are more than a field: the one-photo
// export button, "Use my style" and spreading the look across a scene.
// Texts and choices only; the panel runs the commands.

import { extensionText } from "../export/texts";

// ---- the one-photo export ----

export function exportButton(format: string, folder: string, busy: boolean): { label: string; title: string } {
  return {
    label: busy ? "Exporting…" : `Export this photo (${extensionText(format || "jpeg")})`,
    title: folder ? `Straight into ${folder}, with the defaults from Settings › Export.`
      : "Asks where to put it, then writes it with the defaults from Settings › Export.",
  };
}

// ---- Use my style ----

export interface StyleCoverage {
  samples: number;
  analysed: boolean;
  covered: string[];
  missing: string[];
}

export const myStyleApplied = "Applied - Ctrl+Z to undo.";

// The button's title: what the learned style can say about this photograph.
export function myStyleTitle(c: StyleCoverage | null): string {
  const head = "Your own look, learned from your exports.";
  if (!c) return head;
  let line: string;
  if (!c.samples) line = "Nothing learned yet.";
  else if (!c.analysed) line = "This photo is not analysed yet.";
  else if (!c.covered.length && !c.missing.length) line = "No keywords, so matched on its light alone.";
  else if (!c.missing.length) line = "Full match.";
  else if (!c.covered.length) line = "Rough match: your overall style.";
  else line = `Partial match: nothing yet for ${c.missing.slice(0, 2).join(", ")}.`;
  return `${head} ${line}`;
}

// ---- Apply style to group ----

export interface SpreadQuestion {
  title: string;
  body: string;
  detail: string;
  confirm: string;
  alternative: string | null;
}

// What to ask before spreading over members that carry hand edits; null
// when none does (the spread then keeps every edit of their own).
export function spreadQuestion(others: number, handEdited: number): SpreadQuestion | null {
  if (handEdited <= 0) return null;
  const untouched = others - handEdited;
  const them = handEdited === 1 ? "One of the" : `${handEdited} of the`;
  return {
    title: "Some photographs here have edits of their own",
    body: `${them} ${others} other ${others === 1 ? "photograph" : "photographs"} in this scene ${handEdited === 1 ? "was" : "were"} edited by hand. `
      + "Applying the style to them replaces the look you gave them.",
    detail: "Crops and straightening are kept either way, and Ctrl+Z puts the old looks back."
      + (untouched <= 0 ? " Nothing else in the scene is untouched, so leaving them alone would apply the style to nothing." : ""),
    confirm: `Apply to all ${others}`,
    alternative: untouched > 0 ? `Only the untouched (${untouched})` : null,
  };
}

export const spreadDone = (applied: number) => `Style applied to ${applied} ${applied === 1 ? "photo" : "photos"}`;

// The other members of the scene the photograph belongs to (none when it is
// in no scene of more than one).
export function sceneMates(scenes: readonly { members: number[] }[], photoId: number): number[] {
  const s = scenes.find((g) => g.members.includes(photoId));
  return s && s.members.length > 1 ? s.members.filter((m) => m !== photoId) : [];
}

// The layer the dials adjust, kept only while the edit still has it.
export const layerStillThere = <T>(id: T | null, layers: readonly { id: unknown }[] | undefined): T | null =>
  id !== null && (layers ?? []).some((l) => l.id === id) ? id : null;
