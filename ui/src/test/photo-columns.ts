// Rows as the program's windowed `list_photos` reply carries them (see
// PhotoColumns in lib/photo-table.ts), for tests that stand in for it.

import type { AppGrade, AppGradeColumns, PhotoColumns, VerdictColumns } from "../lib/photo-table";
import type { PhotoRow } from "../lib/types";

export function columnsOf(rows: readonly PhotoRow[]): PhotoColumns {
  const c: PhotoColumns = {
    texts: [null], format_lists: [[]], label_lists: [[]], id: [], key_dir: [], key_names: "", key_lengths: [], names: "",
    name_lengths: [], folder: [], has_raw: [], formats: [], captured_at: [], camera: [], lens: [], width: [], height: [],
    sharpness: [], aesthetic: [], quality_score: [], ingest_state: [], grade: [], graded_by_user: [], verdict_reason: [],
    has_edit: [], edit_source: [], exported: [], faces: [], faces_known: [], closed_eyes: [], labels: [],
  };
  const index = <T>(table: T[], key: (v: T) => string) => {
    const seen = new Map(table.map((v, i) => [key(v), i]));
    return (v: T) => {
      let i = seen.get(key(v));
      if (i === undefined) seen.set(key(v), (i = table.push(v) - 1));
      return i;
    };
  };
  const text = index(c.texts, (t) => JSON.stringify(t));
  const formats = index(c.format_lists, (l) => JSON.stringify(l));
  const labels = index(c.label_lists, (l) => JSON.stringify(l));
  const keys: string[] = [];
  const names: string[] = [];
  const bit = (b: boolean) => (b ? 1 : 0);
  for (const p of rows) {
    const slash = p.pair_key.lastIndexOf("/");
    c.id.push(p.id);
    c.key_dir.push(slash < 0 ? 0 : text(p.pair_key.slice(0, slash)));
    keys.push(p.pair_key.slice(slash + 1));
    c.key_lengths.push(p.pair_key.length - slash - 1);
    names.push(p.name);
    c.name_lengths.push(p.name.length);
    c.folder.push(text(p.folder));
    c.has_raw.push(bit(p.has_raw));
    c.formats.push(formats(p.formats));
    c.captured_at.push(p.captured_at);
    c.camera.push(text(p.camera));
    c.lens.push(text(p.lens));
    c.width.push(p.width);
    c.height.push(p.height);
    c.sharpness.push(p.sharpness);
    c.aesthetic.push(p.aesthetic);
    c.quality_score.push(p.quality_score);
    c.ingest_state.push(p.ingest_state);
    c.grade.push(text(p.grade));
    c.graded_by_user.push(bit(p.graded_by_user));
    c.verdict_reason.push(text(p.verdict_reason));
    c.has_edit.push(bit(p.has_edit));
    c.edit_source.push(text(p.edit_source));
    c.exported.push(bit(p.exported));
    c.faces.push(p.faces);
    c.faces_known.push(bit(p.faces_known));
    c.closed_eyes.push(p.closed_eyes);
    c.labels.push(labels(p.labels));
  }
  c.key_names = keys.join("");
  c.names = names.join("");
  return c;
}

// The index of a text in a reply's table of texts, added when new.
const texts = (table: (string | null)[]) => (t: string | null) => {
  let i = table.indexOf(t);
  if (i < 0) i = table.push(t) - 1;
  return i;
};

// App grades as the same reply carries them (AppGradeColumns).
export function appGradeColumnsOf(grades: readonly AppGrade[] = []): AppGradeColumns {
  const c: AppGradeColumns = { texts: [null], id: [], grade: [], reason: [] };
  const text = texts(c.texts);
  for (const g of grades) {
    c.id.push(g.id);
    c.grade.push(text(g.grade));
    c.reason.push(text(g.reason));
  }
  return c;
}

// The verdicts alone of rows the page holds (VerdictColumns), with their
// labels when any row has them (the back end's column is all or none).
type Narrow = Pick<PhotoRow, "id" | "grade" | "graded_by_user" | "verdict_reason"> & { labels?: readonly number[] };
export function verdictColumnsOf(rows: readonly Narrow[]): VerdictColumns {
  const c: VerdictColumns = { texts: [null], label_lists: [[]], id: [], grade: [], graded_by_user: [], verdict_reason: [], labels: [] };
  const text = texts(c.texts);
  const withLabels = rows.some((p) => p.labels !== undefined);
  for (const p of rows) {
    c.id.push(p.id);
    c.grade.push(text(p.grade));
    c.graded_by_user.push(p.graded_by_user ? 1 : 0);
    c.verdict_reason.push(text(p.verdict_reason));
    if (!withLabels) continue;
    const key = JSON.stringify(p.labels ?? []);
    let i = c.label_lists!.findIndex((l) => JSON.stringify(l) === key);
    if (i < 0) i = c.label_lists!.push([...(p.labels ?? [])]) - 1;
    c.labels!.push(i);
  }
  return c;
}
