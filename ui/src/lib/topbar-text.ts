// The top bar's words: counts, the model notice, missing files, analysis
// status and the refresh button's explanation.

import { analysed, isKeeper } from "./vocab";
import type { MissingFiles, ModelsStatus, PhotoRow } from "./types";
import { lastComponent } from "./relocation";

export function counts(photos: readonly Pick<PhotoRow, "grade">[]) {
  const n = photos.length;
  const k = photos.filter((p) => isKeeper(p.grade)).length;
  return { text: `${n} photos · ${k} keepers `, title: `${n} photos, ${k} of them keepers` };
}

export type ModelNotice =
  | { kind: "fallback"; text: string; title: string }
  | { kind: "no-aesthetic"; text: string; title: string; label: string }
  | { kind: "reanalyze"; text: string; title: string };

export function modelNotice(m: ModelsStatus | null): ModelNotice | null {
  if (!m) return null;
  if (m.using_fallback_embedder)
    return { kind: "fallback", text: "⚠ ML models not active", title: "Smart features are running on a weak stand-in until the AI models are downloaded" };
  if (m.aesthetic_head === false)
    return { kind: "no-aesthetic", text: "⚠", label: "No aesthetic model installed",
      title: "The aesthetic model is missing from this installation, so half the quality score is not being given at all." };
  if (m.fallback_embeddings > 0)
    return { kind: "reanalyze", text: `ML ✓ · re-analyze ${m.fallback_embeddings}`,
      title: `${m.fallback_embeddings} photos were measured before the AI models were ready and have weak scores. Click to measure them properly - your grades and edits are kept. Keywords need this.` };
  if (m.stale_structure > 0)
    return { kind: "reanalyze", text: `ML ✓ · re-analyze ${m.stale_structure}`,
      title: `${m.stale_structure} photos were grouped into scenes before the scene model was installed. Click to measure them again - your grades and edits are kept.` };
  return null;
}

export function missingTitle(missing: MissingFiles): string {
  const n = missing.photos.length;
  let t = `${n} photographs have no file where the library left them`;
  if (missing.folders.length) t += ":\n" + missing.folders.map((f) => `${f.path} (${f.photos})`).join("\n");
  return `${t}\n\nEditing still works from the cached previews. Exporting them does not.\nClick to point the library at where they are now.`;
}

export function missingItem(folder: { path: string; photos: number }) {
  return {
    label: `Point “${lastComponent(folder.path)}” at its new place… (${folder.photos})`,
    title: `${folder.path} is not there. Tell the library where it is now - nothing is copied or moved on disk, and every grade, edit and scene is kept.`,
  };
}

export const gesture = (touch: boolean) => (touch ? "Press and hold" : "Right-click");

export function analysisStatus(photos: readonly Pick<PhotoRow, "ingest_state">[], measuring: boolean, touch: boolean) {
  const n = photos.length;
  const u = photos.filter((p) => !analysed(p.ingest_state)).length;
  if (u > 0)
    return { done: false, text: measuring ? "Analyzing…" : `${u} not analyzed`,
      title: `${u} of ${n} photos have never been measured, so they are not culled, grouped, ranked or keyworded. Click to measure just those - your grades and edits are kept.` };
  return { done: true, text: "Analyzed ✓",
    title: `Every photo here has been measured - scored, culled and grouped. ${gesture(touch)} to measure it again` };
}

export function refreshTitle(sources: readonly string[], touch: boolean): string {
  if (!sources.length) return "Nothing has been ingested into this library yet";
  return `Look again at ${sources.length === 1 ? "the folder" : "the folders"} this library was built from and take in anything new:\n` +
    sources.join("\n") + `\n\n${gesture(touch)} if they have moved.`;
}

export function sourceItem(path: string) {
  return {
    label: `Moved? Point ${lastComponent(path)} at its new place…`,
    title: `Tell the library where ${path} is now. Nothing is copied or moved on disk, and every grade, edit and scene is kept.`,
  };
}

export const fullscreenTitle = (on: boolean, touch: boolean) =>
  on ? "Leave full screen" : `Full screen: the photo and nothing else. ${touch ? "Swipe in from an edge" : "Move to an edge"} to bring a panel back`;
