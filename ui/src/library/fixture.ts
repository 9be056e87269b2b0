// Photo rows for the library's tests: every field at a plain value, the
// test's own changes laid over.

import type { PhotoRow } from "../lib/types";

export const row = (id: number, o: Partial<PhotoRow> = {}): PhotoRow => ({
  id, pair_key: `/card/img_${id}`, name: `IMG_${id}`, folder: "/card", has_raw: false, formats: ["JPG"], captured_at: null, camera: null, lens: null,
  width: 6000, height: 4000, sharpness: null, aesthetic: null, quality_score: 65, ingest_state: 7, grade: null, graded_by_user: false,
  verdict_reason: null, has_edit: false, edit_source: null, exported: false, faces: 0, faces_known: false, closed_eyes: 0, labels: [], ...o,
});

export const ids = (list: readonly { id: number }[]) => list.map((p) => p.id);
