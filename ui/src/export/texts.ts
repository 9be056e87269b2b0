// The export view's own words and small rules: sizes, the estimate line,
// the folding of older naming templates, token insertion, the clash line
// and which preset the working options are.

import { fixed, grouped, plural, roundHalfAway } from "../lib/numbers";
import { readStored } from "../lib/storage";
import { emptyNaming, formatExtension, type FileNaming } from "../lib/vocab";

// Binary units; one decimal below 10 of the unit and none from 10 up;
// kilobytes whole, at least 1.
export function exportSizeText(bytes: number): string {
  const unit = (n: number, name: string) => {
    const one = Math.round(n * 10) / 10;
    return one >= 10 ? `${roundHalfAway(n)} ${name}` : `${fixed(n, 1)} ${name}`;
  };
  if (bytes >= 1024 ** 3) return unit(bytes / 1024 ** 3, "GB");
  if (bytes >= 1024 ** 2) return unit(bytes / 1024 ** 2, "MB");
  return `${Math.max(1, roundHalfAway(bytes / 1024))} KB`;
}

export interface SizeEstimate {
  per_photo: number;
  total: number;
  sampled: number;
  photos: number;
  extrapolated: boolean;
  long_edge: number;
}

// The estimate line in its pieces: the two sizes go in bold, the rest after
// them dimmed. Its counts are grouped like every other count on the screen.
export function estimateLine(e: SizeEstimate, locale?: string): { perPhoto: string; total: string; scope: string; measured: string } {
  const scope = e.photos === 1 ? " for it" : ` for all ${grouped(e.photos, locale)}`;
  let measured = `- measured on ${e.sampled === 1 ? "one frame" : `${grouped(e.sampled, locale)} frames`}`;
  if (e.extrapolated) measured += ` at preview size and scaled to ${e.long_edge} px`;
  measured += ", so treat it as within a fifth of the truth.";
  return { perPhoto: exportSizeText(e.per_photo), total: exportSizeText(e.total), scope, measured };
}

export const extensionText = (format: string) => `.${formatExtension(format)}`;
export const filesWord = (n: number) => plural(n, "file");

// ---- naming ----

export const NAMING_KEY = "lx-export-naming";

const dateToken = (wrap: string, before: boolean): string => {
  switch (wrap) {
    case "parens": return "({date})";
    case "brackets": return "[{date}]";
    case "braces": return "{{date}}";
    case "underscore": return before ? "{date}_" : "_{date}";
    case "dash": return before ? "{date}-" : "-{date}";
    default: return "{date}";
  }
};

// Older templates placed the date and the prefix and suffix beside the
// pattern; the page edits the pattern alone, so they are folded into it.
export function foldLegacyNaming(stored: unknown): FileNaming {
  const s = stored && typeof stored === "object" && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  const out = emptyNaming();
  for (const k of Object.keys(out) as (keyof FileNaming)[]) if (typeof s[k] === "string") out[k] = s[k] as string;
  const placed = out.date !== "none" && !out.pattern.includes("{date}");
  if (!placed && (out.pattern.trim() !== "" || (out.prefix === "" && out.suffix === ""))) return out;
  const pattern = out.prefix + (out.date === "before" ? dateToken(out.date_wrap, true) : "") +
    (out.pattern.trim() === "" ? "{name}" : out.pattern) + (out.date === "after" ? dateToken(out.date_wrap, false) : "") + out.suffix;
  return { ...out, pattern, prefix: "", suffix: "", date: "none" };
}

export function readNaming(text: string | null = readStored(NAMING_KEY)): FileNaming {
  try {
    return foldLegacyNaming(text === null ? null : JSON.parse(text));
  } catch {
    return emptyNaming();
  }
}

// The pattern with the token put in place of the selection (or appended
// when there is no field to take it from), and the caret after it.
export function insertToken(pattern: string, token: string, start: number | null = null, end: number | null = start): { pattern: string; caret: number } {
  const a = start === null ? pattern.length : Math.min(Math.max(start, 0), pattern.length);
  const b = end === null ? a : Math.min(Math.max(end, a), pattern.length);
  return { pattern: pattern.slice(0, a) + token + pattern.slice(b), caret: a + token.length };
}

export interface Clash {
  name: string;
  count: number;
}

// "a.jpg ×2, b.jpg ×3." — three listed means the back end cut the list.
export function clashList(clashes: readonly Clash[]): string {
  const body = clashes.map((c) => `${c.name} ×${c.count}`).join(", ");
  return clashes.length >= 3 ? `${body}, and more.` : `${body}.`;
}

// The name the second of a clash gets: "-2" before its last extension.
export function numberedName(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? name : `${name.slice(0, dot)}-2${name.slice(dot)}`;
}

// ---- presets ----

export interface Preset {
  name: string;
  options: unknown;
}

export function matchingPreset(presets: readonly Preset[], options: unknown): string | null {
  if (options == null) return null;
  const text = JSON.stringify(options);
  return presets.find((p) => JSON.stringify(p.options) === text)?.name ?? null;
}

// Saving under a name replaces any preset of that name and puts it last.
export function withPreset(presets: readonly Preset[], name: string, options: unknown): Preset[] {
  return [...presets.filter((p) => p.name !== name), { name, options: structuredClone(options) }];
}
