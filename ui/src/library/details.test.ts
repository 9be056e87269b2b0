import { describe, expect, it } from "vitest";
import {
  apertureText, biasText, earned, extraRows, focalText, gradeLine, lost, orientationText, pixelsText, scoreRow, sectionTitle, shutterText,
  sizeText, stagesText, tagTitle, takenText, whiteBalanceText, worthALook, type PhotoMeta, type QualityMeasures,
} from "./details";

const q = (o: QualityMeasures = {}): QualityMeasures => ({
  tilt_deg: 0.2, tilt_confidence: 0.6, clipped_highlights: 0.01, clipped_shadows: 0.002, focus_on_subject: 0.9, tonal_range: 0.7,
  edge_contact: 0.2, blur_direction: 0.3, resolved_detail: 12.34, subject_sharpness: 80, colorfulness: 50, face_count: 0, face_area: 0,
  subject_x: 0.5, subject_y: 0.5, subject_scale: 0.2, ...o,
});

const meta = (o: Partial<PhotoMeta> = {}): PhotoMeta => ({
  id: 1, pair_key: "/c/a", name: "a", raw_path: null, jpeg_path: "/c/a.jpg", raw_bytes: null, jpeg_bytes: 3 * 1024 * 1024, width: 6000, height: 4000,
  megapixels: 24, orientation: 1, source_orientation: 1, captured_at: 1714572202, camera: "X", lens: null, iso: 200, shutter_s: 0.004,
  aperture: 2.8, focal_mm: 35, exposure_bias: -0.33, wb_temp_asshot: null, wb_tint_asshot: null, ev100: 10.2, sharpness: 400,
  aesthetic: 5.5, aesthetic_measured: true, quality: q(), quality_score: { total: 72.4, base: 70 }, p01: 0.01, p50: 0.2, p99: 0.9,
  mean_rgb: [0.2, 0.21, 0.19], grade: "good", graded_by_user: false, verdict_reason: null, embedding_dim: 512, ingest_state: 7, ...o,
});

describe("capture and image facts", () => {
  it.each([
    [0.004, "1/250 s"], [2.5, "2.5 s"], [1, "1.0 s"], [null, "-"], [0, "-"], [1 / 3, "1/3 s"],
  ])("shutter %s reads %s", (s, text) => expect(shutterText(s)).toBe(text));

  it("writes the capture time in UTC, whatever the zone", () => {
    expect(takenText(1714572202)).toBe("2024-05-01 14:03:22");
    expect(takenText(null)).toBe("-");
  });

  it("formats focal length, aperture, bias, pixels and file size", () => {
    expect([focalText(35.4), apertureText(2.8), biasText(-0.33), pixelsText({ width: 6000, height: 4000, megapixels: 24.0 }), sizeText(3 * 1024 * 1024)])
      .toEqual(["35 mm", "ƒ/2.8", "-0.3 EV", "6000×4000 · 24.0 MP", "(3.0 MB)"]);
  });

  it.each([
    [6, "90° CW", "applied to the preview"], [1, "normal", null], [0, "-", "rebuild previews to record it"], [9, "9", "applied to the preview"],
  ])("orientation %d reads %s", (o, value, note) => expect(orientationText(o)).toEqual({ value, note }));

  it("says why there is no as-shot white balance", () => {
    expect(whiteBalanceText(null, null, true)).toEqual({ value: "-", note: "rebuild previews to read it" });
    expect(whiteBalanceText(null, null, false)).toEqual({ value: "-", note: "no RAW to read it from" });
    expect(whiteBalanceText(5213.6, 3.25, true)).toEqual({ value: "5214 K, tint 3.3", note: null });
  });
});

describe("the analysis", () => {
  it.each([
    [{ grade: null }, "Ungraded · not measured yet"],
    [{ grade: "good" as const }, "Good · 72 / 100 · automatic"],
    [{ grade: "reject" as const, graded_by_user: true, verdict_reason: "blurred" }, "Reject · yours - blurred"],
  ])("grade line of %j", (o, text) => expect(gradeLine(meta(o))).toBe(text));

  it("bands each credit, marks values below 30, and names the head's bonus", () => {
    const e = earned({ total: 100, base: 104, aesthetic: 83, detail: 29, colour: 50, potential: 10 }, q({ clipped_highlights: 0.1 }), true)!;
    expect(e.head).toBe("104 / 100 + bonus");
    expect(e.rows.map((r) => [r.name, r.text, r.low, r.band])).toEqual([
      ["Aesthetic", "83", false, "striking"], ["Detail", "29", true, "soft"], ["Colour", "50", false, "rich"],
      ["Potential", "10", true, "little to work with"],
    ]);
    expect(earned({ total: 65, base: 65 }, null, false)).toBe(null);
    expect(earned({ total: 50, base: 50, potential: 5, detail: 60 }, q(), false)!.rows.at(-1)!.band).toBe("nothing much to fix");
  });

  it("faults costing 0.3 and 0.4 show empty bars, while the total reads −1", () => {
    const l = lost({ total: 60, base: 61, exposure: 0.3, focus: 0.4, tonality: 0, level: 0, framing: 0 }, q())!;
    expect(l.head).toBe("−1");
    expect(l.rows.slice(0, 2).map((r) => [r.text, r.fill])).toEqual([["0/25", 0], ["0/20", 0]]);
  });

  it("marks a fault at 40 % of its ceiling, with its reading", () => {
    const l = lost({ total: 60, base: 70, exposure: 10, level: 2 }, q({ clipped_highlights: 0.152, tilt_confidence: 0.1 }))!;
    expect(l.rows.map((r) => [r.name, r.text, r.marked, r.reading])).toEqual([
      ["Clipping", "−10/25", true, "15.2% blown"], ["Level", "−2/8", false, "no horizon to measure"],
    ]);
    expect(l.rows[0].valueTitle).toBe("15.2% blown · costs at most 25 points");
    expect(lost({ total: 60, base: 70, exposure: 0.2 }, q())!.head).toBe("nothing");
    expect(lost({ total: 60, base: 70 }, null)).toBe(null);
  });

  it("crushed shadows read as crushed when they outweigh the highlights", () => {
    expect(lost({ total: 1, base: 1, exposure: 3 }, q({ clipped_highlights: 0.01, clipped_shadows: 0.3 }))!.rows[0].reading).toBe("30.0% crushed");
  });
});

describe("the extra rows", () => {
  const row = (rows: ReturnType<typeof extraRows>, name: string) => rows.find((r) => r.name === name)!;

  it("faces: one with eyes closed, three with two closed, none without the face model", () => {
    const one = extraRows({ meta: meta({ quality: q({ face_count: 1, face_area: 0.123 }) }), closedEyes: 1, faceModelMissing: false });
    expect([row(one, "Faces").words, row(one, "Faces").marked]).toEqual(["largest fills 12.3% of the frame · eyes closed", true]);
    const three = extraRows({ meta: meta({ quality: q({ face_count: 3, face_area: 0.05 }) }), closedEyes: 2, faceModelMissing: false });
    expect(row(three, "Faces").words).toBe("largest fills 5.0% of the frame · 2 with eyes closed");
    const none = extraRows({ meta: meta(), closedEyes: 0, faceModelMissing: true });
    expect([row(none, "Faces").value, row(none, "Faces").fetchFaces]).toEqual(["0", true]);
    expect(row(extraRows({ meta: meta(), closedEyes: 0, faceModelMissing: false }), "Faces").words).toBe("no faces - subject is whatever stands out");
  });

  it("faces: a face model that is there but does not load says so, and no fetch is offered where none can be made", () => {
    const broken = row(extraRows({ meta: meta(), closedEyes: 0, faceModelMissing: true, faceModelBroken: "the file is empty" }), "Faces");
    expect([broken.words, broken.fetchFaces]).toEqual(["the face model does not load (the file is empty) - the subject is found by what stands out.", undefined]);
    const unfetchable = row(extraRows({ meta: meta(), closedEyes: 0, faceModelMissing: true, faceModelFetchable: false }), "Faces");
    expect([unfetchable.words, unfetchable.fetchFaces]).toEqual(["no face model - the subject is found by what stands out.", false]);
  });

  it.each([
    [{ tilt_deg: -4.26, tilt_confidence: 0.5 }, "-4.3°", "anticlockwise, 50% confident", true],
    [{ tilt_deg: 1, tilt_confidence: 0.2 }, "+1.0°", "no straight structure to measure - ignored", false],
  ])("tilt %j", (o, value, words, marked) => {
    const r = row(extraRows({ meta: meta({ quality: q(o) }), closedEyes: 0, faceModelMissing: false }), "Tilt");
    expect([r.value, r.words, r.marked]).toEqual([value, words, marked]);
  });

  it.each([[0.2, 0.2, "upper left"], [0.5, 0.5, "dead centre"], [0.7, 0.5, "middle right"], [0.5, 0.9, "lower centre"]])(
    "the subject at %d, %d is %s", (x, y, words) => {
      expect(row(extraRows({ meta: meta({ quality: q({ subject_x: x, subject_y: y }) }), closedEyes: 0, faceModelMissing: false }), "Subject at").words).toBe(words);
    });

  it("without quality measures: Sharpness and the stand-in Aesthetic, then the common rows", () => {
    const rows = extraRows({ meta: meta({ quality: null, aesthetic_measured: false, embedding_dim: null, p50: null, ingest_state: 3 }), closedEyes: 0, faceModelMissing: false });
    expect(rows.map((r) => [r.name, r.value, r.words])).toEqual([
      ["Sharpness", "400.0", ""], ["Aesthetic", "5.50", "stand-in"], ["Luminance", "-", ""], ["Mean RGB", "0.200 · 0.210 · 0.190", ""],
      ["Embedding", "not analyzed", ""], ["Stages", "EXIF, preview", ""],
    ]);
  });

  it("a dot while closed when the blur points one way", () => {
    expect([worthALook(q({ blur_direction: 0.81 })), worthALook(q({ blur_direction: 0.8 })), worthALook(null)]).toEqual([true, false, false]);
    expect(stagesText(0)).toBe("none");
  });
});

describe("keywords", () => {
  it.each([[2.5, "50% match · local"], [7, "100% match · local"], [-1, "0% match · local"]])("confidence %d", (c, title) =>
    expect(tagTitle(c, "local")).toBe(title));
  it("a score row: the cosine with its sign, sigma against the threshold", () => {
    expect(scoreRow({ tag: "dog", cos: 0.234, sigma: 2.04 }, 2)).toEqual({ tag: "dog", cos: "+23", failing: false, sigma: "2.0σ", over: true });
    expect(scoreRow({ tag: "cat", cos: -0.05, sigma: 1 }, 2)).toMatchObject({ cos: "-5", failing: true, over: false });
  });
  it("section heads are titled with their name in lower case", () => expect(sectionTitle("Capture", true)).toBe("Hide capture"));
});
