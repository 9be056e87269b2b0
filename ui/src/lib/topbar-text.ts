// The top bar's words: counts, the model notice, missing files, analysis
// status and the refresh button's explanation.

import { isKeeper } from "./vocab";
import { gradeCodes, type PhotoTable } from "./photo-table";
import type { MissingFiles, ModelsStatus } from "./types";
import { lastComponent } from "./relocation";
import { counted, grouped, plural } from "./numbers";

// Over the page's photo table: counted per grade code, then by grade.
export function counts(t: PhotoTable) {
  const n = t.size;
  let k = 0;
  gradeCodes.forEach((g, code) => {
    if (isKeeper(g)) k += t.gradeCount(code);
  });
  return { text: `${counted(n, "photo")} · ${counted(k, "keeper")} `, title: `${counted(n, "photo")}, ${grouped(k)} of them ${plural(k, "a keeper", "keepers")}` };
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
    return { kind: "reanalyze", text: `ML ✓ · re-analyze ${grouped(m.fallback_embeddings)}`,
      title: `${counted(m.fallback_embeddings, "photo")} ${plural(m.fallback_embeddings, "was", "were")} measured before the AI models were ready and ${plural(m.fallback_embeddings, "has a weak score", "have weak scores")}. Click to measure ${plural(m.fallback_embeddings, "it", "them")} properly - your grades and edits are kept. Keywords need this.` };
  if (m.stale_structure > 0)
    return { kind: "reanalyze", text: `ML ✓ · re-analyze ${grouped(m.stale_structure)}`,
      title: `${counted(m.stale_structure, "photo")} ${plural(m.stale_structure, "was", "were")} grouped into scenes before the scene model was installed. Click to measure ${plural(m.stale_structure, "it", "them")} again - your grades and edits are kept.` };
  return null;
}

export function missingTitle(missing: MissingFiles): string {
  const n = missing.photos.length;
  let t = `${counted(n, "photograph")} ${plural(n, "has", "have")} no file where the library left ${plural(n, "it", "them")}`;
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

export function analysisStatus(t: PhotoTable, measuring: boolean, touch: boolean) {
  const n = t.size;
  const u = t.unanalysedCount;
  if (u > 0)
    return { done: false, text: measuring ? "Analyzing…" : `${grouped(u)} not analyzed`,
      title: `${grouped(u)} of ${counted(n, "photo")} ${plural(u, "has", "have")} never been measured, so ${plural(u, "it is", "they are")} not culled, grouped, ranked or keyworded. Click to measure just ${plural(u, "that one", "those")} - your grades and edits are kept.` };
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

// The views' names, on their buttons and as the heading of the screen shown.
export const viewNames = { library: "Library", groups: "Edit", export: "Export" } as const;
