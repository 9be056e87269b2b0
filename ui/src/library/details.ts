// What the photo details say about one photo: the capture, image and file
// facts in their formats, the grade line, the score broken into what it
// earned and what it lost with their bands and readings, the optional raw
// measurements, and the keyword chips and scores. Pure: the component only
// lays these out.

import { fixed, roundHalfAway } from "../lib/numbers";
import { confidencePercent, gradeLabel, scoreMaxima, type Grade } from "../lib/vocab";

export interface QualityMeasures {
  tilt_deg?: number | null;
  tilt_confidence?: number | null;
  clipped_highlights?: number | null;
  clipped_shadows?: number | null;
  focus_on_subject?: number | null;
  tonal_range?: number | null;
  edge_contact?: number | null;
  blur_direction?: number | null;
  resolved_detail?: number | null;
  subject_sharpness?: number | null;
  colorfulness?: number | null;
  face_count?: number | null;
  face_area?: number | null;
  subject_x?: number | null;
  subject_y?: number | null;
  subject_scale?: number | null;
}

export interface ScoreParts {
  total: number;
  base: number;
  aesthetic?: number | null;
  detail?: number | null;
  colour?: number | null;
  potential?: number | null;
  exposure?: number | null;
  focus?: number | null;
  level?: number | null;
  framing?: number | null;
  tonality?: number | null;
}

export interface PhotoMeta {
  id: number;
  pair_key: string;
  name: string;
  raw_path: string | null;
  jpeg_path: string | null;
  raw_bytes: number | null;
  jpeg_bytes: number | null;
  width: number;
  height: number;
  megapixels: number;
  orientation: number;
  source_orientation: number;
  captured_at: number | null;
  camera: string | null;
  lens: string | null;
  iso: number | null;
  shutter_s: number | null;
  aperture: number | null;
  focal_mm: number | null;
  exposure_bias: number | null;
  wb_temp_asshot: number | null;
  wb_tint_asshot: number | null;
  ev100: number | null;
  sharpness: number | null;
  aesthetic: number | null;
  aesthetic_measured: boolean;
  quality: QualityMeasures | null;
  quality_score: ScoreParts | null;
  p01: number | null;
  p50: number | null;
  p99: number | null;
  mean_rgb: [number, number, number] | null;
  grade: Grade | null;
  graded_by_user: boolean;
  verdict_reason: string | null;
  embedding_dim: number | null;
  ingest_state: number;
}

const dash = "-";
const has = (v: number | null | undefined): v is number => typeof v === "number" && Number.isFinite(v);
const pct = (v: number, decimals: number) => `${fixed(v * 100, decimals)}%`;

// ---- capture ----

// The capture time written in UTC: the camera's clock as it was, not moved
// into the viewer's time zone.
export function takenText(seconds: number | null): string {
  if (!has(seconds)) return dash;
  const d = new Date(seconds * 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())} ${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}`;
}

export const focalText = (mm: number | null) => (has(mm) ? `${fixed(mm, 0)} mm` : dash);
export const apertureText = (f: number | null) => (has(f) ? `ƒ/${fixed(f, 1)}` : dash);
export const isoText = (iso: number | null) => (has(iso) ? String(iso) : dash);
export const biasText = (ev: number | null) => (has(ev) ? `${fixed(ev, 1)} EV` : dash);
export const ev100Text = (ev: number | null) => (has(ev) ? fixed(ev, 1) : dash);

export function shutterText(s: number | null): string {
  if (!has(s) || s <= 0) return dash;
  return s >= 1 ? `${fixed(s, 1)} s` : `1/${roundHalfAway(1 / s)} s`;
}

// ---- image ----

export const pixelsText = (m: Pick<PhotoMeta, "width" | "height" | "megapixels">) => `${m.width}×${m.height} · ${fixed(m.megapixels, 1)} MP`;

const orientationNames: Record<number, string> = {
  1: "normal", 2: "mirrored", 3: "180°", 4: "mirrored, 180°", 5: "mirrored, 90° CW", 6: "90° CW", 7: "mirrored, 90° CCW", 8: "90° CCW",
};

export function orientationText(o: number): { value: string; note: string | null } {
  if (o === 0) return { value: dash, note: "rebuild previews to record it" };
  return { value: orientationNames[o] ?? String(o), note: o === 1 ? null : "applied to the preview" };
}

export function whiteBalanceText(temp: number | null, tint: number | null, hasRaw: boolean): { value: string; note: string | null } {
  if (!has(temp)) return { value: dash, note: hasRaw ? "rebuild previews to read it" : "no RAW to read it from" };
  return { value: `${roundHalfAway(temp)} K${has(tint) ? `, tint ${fixed(tint, 1)}` : ""}`, note: null };
}

export const sizeText = (bytes: number | null) => (has(bytes) ? `(${fixed(bytes / 1024 / 1024, 1)} MB)` : "");

// ---- analysis ----

export function gradeLine(m: Pick<PhotoMeta, "grade" | "graded_by_user" | "verdict_reason" | "quality_score">): string {
  let t = gradeLabel(m.grade);
  if (m.grade === null) t += " · not measured yet";
  else {
    if (m.quality_score && m.grade !== "reject") t += ` · ${fixed(m.quality_score.total, 0)} / 100`;
    t += m.graded_by_user ? " · yours" : " · automatic";
  }
  if (m.verdict_reason) t += ` - ${m.verdict_reason}`;
  return t;
}

export interface CreditRow {
  name: string;
  value: number;
  text: string;
  low: boolean;
  band: string;
  title: string;
}

function band(v: number, steps: [number, string][], below: string): string {
  for (const [at, word] of steps) if (v >= at) return word;
  return below;
}

const creditTitles = {
  aestheticMeasured: "How much the app's own eye likes this photograph, on a scale anchored where real ones sit: 3 of its 1-10 is 0 here and 7 is 100. Worth 50 points.",
  aestheticNot: "Not scored: the aesthetic head is not installed, so there is no opinion to spend the 50 points on and detail and colour divide them instead. The number below it is the stand-in heuristic, which measures contrast and saturation and is only used to order frames inside a burst.",
  detail: "How much the photograph resolves, measured at half the preview's size so a camera's own sharpening does not read as detail, and scaled by how many pixels the file has. Worth 38 points.",
  colour: "How colourful the frame is: black and white scores 0, a muted but coloured frame about 23, an ordinary one 59. Worth 12 points.",
  potential: "How much of what this frame is losing an edit could win back: exposure placement, contrast, colour, a tilted horizon. A bonus of up to 10 points, so nothing is marked down for having nothing to fix.",
};

export function earned(s: ScoreParts | null, q: QualityMeasures | null, aestheticMeasured: boolean): { head: string; rows: CreditRow[] } | null {
  if (!s || ![s.aesthetic, s.detail, s.colour, s.potential].some(has)) return null;
  const rows: CreditRow[] = [];
  const row = (name: string, v: number, b: string, title: string) =>
    rows.push({ name, value: v, text: fixed(v, 0), low: v < 30, band: b, title });
  if (has(s.aesthetic)) {
    row("Aesthetic", s.aesthetic, band(s.aesthetic, [[82, "striking"], [62, "strong"], [38, "ordinary"]], "flat"),
      aestheticMeasured ? creditTitles.aestheticMeasured : creditTitles.aestheticNot);
  }
  if (has(s.detail)) {
    row("Detail", s.detail, band(s.detail, [[80, "biting"], [60, "sharp"], [40, "acceptable"], [20, "soft"]], "very soft"), creditTitles.detail);
  }
  if (has(s.colour)) row("Colour", s.colour, band(s.colour, [[75, "vivid"], [50, "rich"], [25, "muted"]], "near-monochrome"), creditTitles.colour);
  if (has(s.potential)) {
    const rough = (q?.clipped_highlights ?? 0) > 0.08 || (q?.clipped_shadows ?? 0) > 0.25 || (has(s.detail) && s.detail < 35);
    row("Potential", s.potential,
      band(s.potential, [[70, "much to win back"], [40, "worth an evening"], [20, "a little to gain"]], rough ? "little to work with" : "nothing much to fix"),
      creditTitles.potential);
  }
  return { head: `${fixed(s.base, 0)} / 100${s.base > 100 ? " + bonus" : ""}`, rows };
}

export interface FaultRow {
  name: string;
  cost: number;
  ceiling: number;
  fill: number; // 0 to 1
  text: string;
  marked: boolean;
  reading: string;
  valueTitle: string;
  title: string;
}

const faultTitles: Record<string, string> = {
  exposure: "Blown and crushed pixels, as fractions of the frame. 1% blown is free; 5% costs about 6 points, 15% about 14, and the full 25 waits for 40%. Crushed blacks cost at most 8 - they are usually a choice.",
  focus: "Sharpness on the subject over sharpness frame-wide, counting only tiles with detail to resolve - a smooth sky cannot be out of focus. 0.85 is free, 0.35 costs all 20 points.",
  tonality: "How much of the tonal range the frame spans, p01 to p99. Above 85% costs nothing; a flat frame - haze, a grey sky, a missed exposure - costs up to 12 points.",
  level: "How far the frame's straight structure sits off level: half a degree is free, five degrees costs all 8. Ignored below 25% confidence rather than guessed at.",
  framing: "How much of the subject sits in the frame's border band. A landscape with no single subject lands near 23% by geometry, so nothing is charged below 35%.",
};

function reading(kind: string, q: QualityMeasures): string {
  switch (kind) {
    case "exposure": {
      const h = q.clipped_highlights;
      const s = q.clipped_shadows;
      if (!has(h) && !has(s)) return dash;
      return (h ?? 0) >= (s ?? 0) ? `${fixed((h ?? 0) * 100, 1)}% blown` : `${fixed((s ?? 0) * 100, 1)}% crushed`;
    }
    case "focus": return has(q.focus_on_subject) ? `${fixed(q.focus_on_subject, 2)}× on subject` : dash;
    case "tonality": return has(q.tonal_range) ? `${fixed(q.tonal_range * 100, 0)}% of range` : dash;
    case "level":
      if ((q.tilt_confidence ?? 0) < 0.25) return "no horizon to measure";
      return has(q.tilt_deg) ? `${fixed(Math.abs(q.tilt_deg), 1)}° off level` : dash;
    case "framing": return has(q.edge_contact) ? `${fixed(q.edge_contact * 100, 0)}% into border` : dash;
  }
  return dash;
}

const faults: [keyof typeof scoreMaxima, string][] = [
  ["exposure", "Clipping"], ["focus", "Focus"], ["tonality", "Tonality"], ["level", "Level"], ["framing", "Framing"],
];

export function lost(s: ScoreParts | null, q: QualityMeasures | null): { head: string; rows: FaultRow[] } | null {
  if (!s || !q) return null;
  let sum = 0;
  const rows: FaultRow[] = [];
  for (const [kind, name] of faults) {
    const cost = s[kind];
    if (!has(cost)) continue;
    sum += cost;
    const ceiling = scoreMaxima[kind];
    const r = reading(kind, q);
    const none = cost < 0.5;
    rows.push({
      name, cost, ceiling, fill: none ? 0 : Math.min(1, cost / ceiling), reading: r,
      text: none ? `0/${ceiling}` : `−${fixed(cost, 0)}/${ceiling}`, marked: !none && cost >= 0.4 * ceiling,
      valueTitle: `${r} · costs at most ${ceiling} points`, title: faultTitles[kind],
    });
  }
  return { head: sum > 0.5 ? `−${fixed(sum, 0)}` : "nothing", rows };
}

// ---- the extra rows ----

export interface ExtraRow {
  name: string;
  title: string;
  value: string;
  words: string;
  marked?: boolean;
  fetchFaces?: boolean; // the words end with the "Fetch it" link
}

const positionWords = (x: number, y: number) => {
  const h = x < 0.38 ? "left" : x > 0.62 ? "right" : "centre";
  const v = y < 0.38 ? "upper" : y > 0.62 ? "lower" : "middle";
  return h === "centre" && v === "middle" ? "dead centre" : `${v} ${h}`;
};

export interface ExtraInput {
  meta: PhotoMeta;
  closedEyes: number;
  faceModelMissing: boolean; // the model status is known and lacks the face model
  // Why the face model's file, which is there, does not load; and whether
  // this build can fetch a missing one (a build without a download
  // address cannot, and offers no link that would do nothing).
  faceModelBroken?: string | null;
  faceModelFetchable?: boolean;
}

export function extraRows({ meta, closedEyes, faceModelMissing, faceModelBroken = null, faceModelFetchable = true }: ExtraInput): ExtraRow[] {
  const q = meta.quality;
  const rows: ExtraRow[] = [];
  const one = (v: number | null | undefined) => (has(v) ? fixed(v, 1) : dash);
  if (q) {
    rows.push({ name: "Subject detail", title: "Sharpness measured on the subject rather than wherever the frame is busiest. A different scale from the whole-frame figure below.", value: one(q.subject_sharpness), words: "measured on the subject" });
    rows.push({ name: "Whole-frame sharpness", title: "Sharpness over the whole frame, at the preview's own size. This is what the blur cull is measured against.", value: one(meta.sharpness), words: "against the blur floor in Settings" });
    if (has(q.resolved_detail) && q.resolved_detail > 0) {
      rows.push({ name: "Resolved detail", title: "The same measure at half size, which is what the Detail credit is scored on. A camera's sharpening lives at the pixel and is averaged away here; what the lens resolved is not.", value: fixed(q.resolved_detail, 1), words: "what survives at half size" });
    }
    rows.push({
      name: "Aesthetic",
      title: meta.aesthetic_measured
        ? "The raw aesthetic prediction. The credit above anchors 3 at nothing earned and 7 at everything, and lifts a frame the camera rendered dark before reading it."
        : "The fallback heuristic: contrast and saturation, standing in because the aesthetic head is not installed. It orders frames within a burst and is not spent as the aesthetic credit.",
      value: has(meta.aesthetic) ? fixed(meta.aesthetic, 2) : dash,
      words: meta.aesthetic_measured ? "of ~1-10" : "contrast stand-in, not the head",
    });
    const c = q.colorfulness;
    rows.push({
      name: "Colorfulness", title: "How colourful the frame is.", value: one(c),
      words: has(c) ? band(c, [[82, "extremely colourful"], [59, "quite colourful"], [45, "averagely colourful"], [33, "moderately colourful"], [15, "slightly colourful"]], "not colourful") : dash,
    });
    const faces = q.face_count ?? 0;
    const facesTitle = "Faces found. When there is one, it becomes the subject that sharpness and focus are measured on. A face with its eyes shut loses the frame its place to one of the same moment where they are open.";
    if (faces > 0) {
      let words = `largest fills ${fixed((q.face_area ?? 0) * 100, 1)}% of the frame`;
      if (closedEyes > 0) words += ` · ${faces === 1 ? "eyes closed" : `${closedEyes} with eyes closed`}`;
      rows.push({ name: "Faces", title: facesTitle, value: String(faces), words, marked: closedEyes > 0 });
    } else if (faceModelBroken) {
      rows.push({ name: "Faces", title: facesTitle, value: "0", words: `the face model does not load (${faceModelBroken}) - the subject is found by what stands out.`, marked: closedEyes > 0 });
    } else if (faceModelMissing) {
      rows.push({ name: "Faces", title: facesTitle, value: "0", words: "no face model - the subject is found by what stands out.", marked: closedEyes > 0, fetchFaces: faceModelFetchable });
    } else {
      rows.push({ name: "Faces", title: facesTitle, value: "0", words: "no faces - subject is whatever stands out", marked: closedEyes > 0 });
    }
    const blur = q.blur_direction;
    rows.push({
      name: "Directional blur", title: "How much of the softness smears one way - the sign of camera shake. Only meaningful within a burst, since architecture leans one way too.",
      value: has(blur) ? pct(blur, 0) : dash, words: has(blur) && blur > 0.8 ? "points one way - shake rather than depth of field" : "mixed directions",
      marked: has(blur) && blur > 0.8,
    });
    const tilt = q.tilt_deg;
    const conf = q.tilt_confidence ?? 0;
    rows.push({
      name: "Tilt", title: "How far off level the frame is, and how much straight structure backs that up. Below 25% it is ignored.",
      value: has(tilt) ? `${tilt >= 0 ? "+" : ""}${fixed(tilt, 1)}°` : dash,
      words: conf < 0.25 ? "no straight structure to measure - ignored" : `${(tilt ?? 0) >= 0 ? "clockwise" : "anticlockwise"}, ${fixed(conf * 100, 0)}% confident`,
      marked: has(tilt) && Math.abs(tilt) > 3 && conf > 0.4,
    });
    const edge = q.edge_contact;
    rows.push({
      name: "Edge contact", title: "How much of the subject runs off the edge of the frame. Feeds the Framing fault above.",
      value: has(edge) ? pct(edge, 0) : dash, words: has(edge) && edge > 0.35 ? "subject against the edge" : "subject clear of the edges",
      marked: has(edge) && edge > 0.35,
    });
    if (has(q.subject_x) && has(q.subject_y)) {
      rows.push({
        name: "Subject at", title: "Where the subject sits in the frame. Shown, never scored - a composition is not a mistake.",
        value: `${pct(q.subject_x, 0)}, ${pct(q.subject_y, 0)}`, words: positionWords(q.subject_x, q.subject_y),
      });
    }
    const size = q.subject_scale;
    rows.push({
      name: "Subject size", title: "How much of the frame the subject fills. Shown, not scored - a small subject in a wide landscape is a choice.",
      value: has(size) ? pct(size, 1) : dash, words: !has(size) ? dash : size > 0.4 ? "fills the frame" : size > 0.12 ? "prominent" : "small in the frame",
    });
    const range = q.tonal_range;
    rows.push({
      name: "Tonal range", title: "How much of the range from black to white the frame uses. Feeds the Tonality fault above.",
      value: has(range) ? pct(range, 0) : dash, words: !has(range) ? dash : range >= 0.85 ? "full range" : range >= 0.6 ? "most of the range" : "flat",
    });
    rows.push({
      name: "Clipping", title: "How much of the frame is blown to white or crushed to black. Feeds the Clipping fault above.",
      value: `${fixed((q.clipped_highlights ?? 0) * 100, 1)}% high · ${fixed((q.clipped_shadows ?? 0) * 100, 1)}% low`, words: "",
    });
  } else {
    rows.push({ name: "Sharpness", title: "Sharpness over the whole frame", value: one(meta.sharpness), words: "" });
    rows.push({
      name: "Aesthetic",
      title: meta.aesthetic_measured ? "LAION aesthetic predictor over the CLIP embedding, roughly 1-10" : "The fallback contrast heuristic - the aesthetic head is not installed",
      value: has(meta.aesthetic) ? fixed(meta.aesthetic, 2) : dash, words: meta.aesthetic_measured ? "" : "stand-in",
    });
  }
  const three = (v: number | null) => (has(v) ? fixed(v, 3) : dash);
  rows.push({
    name: "Luminance", title: "How dark, middling and bright this photo is. These are the anchors a style or a propagated edit is matched against.",
    value: has(meta.p50) ? `p01 ${three(meta.p01)} · p50 ${three(meta.p50)} · p99 ${three(meta.p99)}` : dash, words: "",
  });
  rows.push({ name: "Mean RGB", title: "", value: meta.mean_rgb ? meta.mean_rgb.map((v) => fixed(v, 3)).join(" · ") : dash, words: "" });
  rows.push({ name: "Embedding", title: "", value: has(meta.embedding_dim) ? `${meta.embedding_dim}-dim` : "not analyzed", words: "" });
  rows.push({ name: "Stages", title: "Which stages of the import have finished for this photo", value: stagesText(meta.ingest_state), words: "" });
  return rows;
}

export function stagesText(state: number): string {
  const done = [state & 1 ? "EXIF" : "", state & 2 ? "preview" : "", state & 4 ? "analyzed" : ""].filter(Boolean);
  return done.length ? done.join(", ") : "none";
}

// A dot on the closed switch when something in the extra rows is worth a look.
export const worthALook = (q: QualityMeasures | null) => has(q?.blur_direction) && q!.blur_direction! > 0.8;

// ---- keywords ----

export const tagTitle = (confidence: number, source: string) => `${confidencePercent(confidence)}% match · ${source}`;

export interface TagScore {
  tag: string;
  cos: number;
  sigma: number;
}

export function scoreRow(s: TagScore, minSigma: number) {
  const c = roundHalfAway(s.cos * 100);
  return { tag: s.tag, cos: `${s.cos >= 0 ? "+" : ""}${c}`, failing: s.cos < 0, sigma: `${fixed(s.sigma, 1)}σ`, over: s.sigma >= minSigma };
}

export const sigmaTitle = (minSigma: number) =>
  `How far above this library's average this keyword scores. The threshold is ${fixed(minSigma, 1)}.`;

// Section heads: "Hide capture" / "Show capture".
export const sectionTitle = (name: string, open: boolean) => `${open ? "Hide" : "Show"} ${name.toLowerCase()}`;
