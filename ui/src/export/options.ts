// The export options as the page holds them, and the notes the option
// panels show beside them: what a format keeps, what gets written into the
// file, and what an upscale costs.

import { exportFormats, type ExportFormatInfo } from "../lib/vocab";

export interface WatermarkOptions {
  enabled: boolean;
  path: string;
  placement: string;
  width_pct: number;
  opacity_pct: number;
  margin_pct: number;
}

export interface MetadataOptions {
  keep_exif: boolean;
  strip_gps: boolean;
  creator: string;
  copyright: string;
  title: string;
  description: string;
  keywords: boolean;
  rating: boolean;
}

export interface ExportOptions {
  format: string;
  jpeg_quality: number;
  jpeg_chroma: string;
  png_compression: string;
  tiff_compression: string;
  long_edge: number;
  watermark: WatermarkOptions;
  metadata: MetadataOptions;
  upscale_on: boolean;
  upscale: number | null;
  upscale_model: string;
}

// A format the table does not know is treated as its first row.
export const formatInfo = (format: string): ExportFormatInfo => exportFormats.find((f) => f.value === format) ?? exportFormats[0];
export const carriesXmp = (format: string) => format === "jpeg" || format === "png";

export function formatNote(o: Pick<ExportOptions, "format" | "jpeg_chroma">): string[] {
  const f = formatInfo(o.format);
  const out = [f.lossless ? "Lossless - nothing is thrown away, and the file is several times the size of a JPEG."
    : "Lossy - a much smaller file, at the cost of a little quality."];
  if (!f.lossless && o.jpeg_chroma === "full") out.push("Full colour keeps the colour detail at hard edges, for about a fifth more file.");
  out.push(f.carriesExif ? "Capture data is carried over where the photograph has a JPEG sibling to take it from."
    : "Capture data (camera, lens, time) is not carried into this format.");
  if (f.value === "webp") out.push("WebP is written lossless only: the lossy encoder is a C library this app does not carry.");
  return out;
}

export const hasXmpLines = (m: MetadataOptions) =>
  [m.creator, m.copyright, m.title, m.description].some((t) => t.trim() !== "") || m.keywords || m.rating;

// Whether the photographer's lines have nowhere to go in this format.
export const xmpLost = (m: MetadataOptions, format: string) => hasXmpLines(m) && !carriesXmp(format);

export function metadataNotes(m: MetadataOptions, format: string): string[] {
  const out: string[] = [];
  if (!formatInfo(format).carriesExif) out.push("This format carries no capture data at all, so there is nothing to keep or strip.");
  else if (m.keep_exif) {
    out.push("Capture time, camera, lens and exposure are copied from the photograph's JPEG sibling where it has one.");
    if (m.strip_gps) out.push("The location comes out - the one field that can put somebody's home on a map.");
  } else out.push("Nothing of the camera's is carried: the delivered file will not say when or with what it was taken.");
  if (hasXmpLines(m) && carriesXmp(format)) out.push("The lines above are written as XMP, which is where Bridge, Lightroom and stock libraries look for them.");
  if (m.rating && carriesXmp(format)) {
    out.push("Perfect goes out as five stars, good as four, poor as three and reject as one; a photograph nobody has graded is left unrated rather than given a guess.");
  }
  return out;
}

// ---- upscale ----

// The scale as the slider shows it: at least 1.1, 2 when unset, two
// decimals at most without trailing zeros.
export const shownScale = (upscale: number | null | undefined) => Math.max(1.1, upscale ?? 2);
export const scaleText = (s: number) => `${String(Number(s.toFixed(2)))}×`;

export function upscaleNote(o: Pick<ExportOptions, "upscale_on" | "upscale" | "long_edge">, model: string | null): string {
  if (!o.upscale_on) return "Off - the photo keeps its own size.";
  if (model === null) return "The upscaler is missing from this installation.";
  const s = shownScale(o.upscale);
  const text = `Each side ${String(Number(s.toFixed(2)))}× as long, ${String(Number((s * s).toFixed(1)))} times the pixels. ` +
    (model === "upscaler-fast" ? "About a minute and a half for a 24-megapixel photo on a four-core processor, whatever the scale."
      : "Without a graphics card this takes hours a photo - the fast model is the one for a laptop.");
  return o.long_edge !== 0 ? `${text} The size limit still applies, and a photo already that size is not upscaled.` : text;
}

// A binary reply (a JSON array of byte values) as an object address; the
// caller releases it.
export function bytesUrl(reply: unknown, type: string): string {
  const bytes = Uint8Array.from(reply instanceof Uint8Array ? reply : Array.isArray(reply) ? (reply as number[]) : []);
  return URL.createObjectURL(new Blob([bytes], { type }));
}
