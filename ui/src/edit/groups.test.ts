import { describe, expect, it } from "vitest";
import { emptyEdit } from "../lib/vocab";
import {
  animalMaskChoices, animalNote, dials, layerOperators, whiteBalance, animalsSummary, autoToneChange, bypassNames, cameraLookSummary, denoiseChoice, denoiseNotes, denoiseSummary, lookSwitched, detailsSummary, elementAbsence,
  elementsModelsHint, elementsSummary, isOff, isoMark, lensBlurFocusText, lensBlurShown, lensBlurSummary, lensSummary, lookStatusText, sendable,
  setOff, vignetteSummary, type Segmentation,
} from "./groups";

describe("switching a group off", () => {
  it("appends the group's names once and takes them all out again", () => {
    const off = setOff(["details", "sharpen"], ["details", "sharpen", "clarity"], true);
    expect(off).toEqual(["details", "sharpen", "clarity"]);
    expect(isOff(off, ["details", "sharpen", "clarity"])).toBe(true);
    expect(isOff(["details"], ["details", "sharpen"])).toBe(false);
    expect(setOff(["vignette", ...off], ["details", "sharpen", "clarity"], false)).toEqual(["vignette"]);
  });

  it("offers a layer only the operators a layer has", () => {
    expect(bypassNames(["details", "sharpen", "clarity"], true)).toEqual(["details", "sharpen", "clarity"]);
    expect(bypassNames(["vignette"], true)).toEqual([]);
    expect(isOff([], [])).toBe(false);
  });
});

describe("the sliders the back end's rows describe", () => {
  it.each([
    ["exposure", -3, 3, 0.05, ["exposure"]], ["contrast", -100, 100, 1, ["contrast"]], ["dehaze", -100, 100, 1, ["dehaze"]],
  ])("%s runs from %d to %d in steps of %d and switches off %o", (group, min, max, step, bypass) => {
    expect(dials[group]).toMatchObject({ min, max, step, def: 0, bypass });
  });

  it("gives white balance its range and the layers their operators", () => {
    expect(whiteBalance.temperature).toMatchObject({ min: 2500, max: 12000, step: 50, def: 6500 });
    expect(whiteBalance.tint).toMatchObject({ min: -100, max: 100, def: 0 });
    expect(layerOperators).toContain("denoise");
    expect(layerOperators).not.toContain("vignette");
  });
});

describe("the edit a save sends", () => {
  it("is as shot unless the white balance was set by hand", () => {
    const e = { ...emptyEdit(), wb_temp: 5000 };
    expect(sendable(e, false).wb_temp).toBeNull();
    expect(sendable(e, true).wb_temp).toBe(5000);
    expect(e.wb_temp).toBe(5000);
  });
});

describe("group summaries", () => {
  const zero = { detail: 0, contrast: 0 };
  it.each([
    ["camera look with lens", () => cameraLookSummary(80.4, 10), "80% · lens"],
    ["lens corrections alone", () => cameraLookSummary(0, 10), "lens only"],
    ["no camera look", () => cameraLookSummary(0, 0), "off"],
    ["denoise off", () => denoiseSummary(0, "ai", 40), "off"],
    ["denoise with detail", () => denoiseSummary(35, "ai", 20), "35 · ai based · detail 20"],
    ["idle sharpening", () => detailsSummary({ shadows: zero, midtones: zero, highlights: zero }, { amount: 0.004, radius: 1 }, 0), "off"],
    ["bands, sharpening and clarity", () => detailsSummary({ shadows: { detail: 5, contrast: 0 }, midtones: zero, highlights: { detail: 0, contrast: -3 } },
      { amount: 40, radius: 1 }, -12), "shadows, highlights, sharpen 40, clarity -12"],
    ["sharpening with no radius", () => detailsSummary({ shadows: zero, midtones: zero, highlights: zero }, { amount: 40, radius: 0 }, 0), "off"],
    ["a faint vignette", () => vignetteSummary(-0.4), "off"],
    ["a darkening vignette", () => vignetteSummary(-30), "darker 30"],
    ["barrel and fringes", () => lensSummary({ distortion: 5, ca_red: 0, ca_blue: 2 }), "barrel, fringing"],
    ["pincushion", () => lensSummary({ distortion: -5, ca_red: 0, ca_blue: 0 }), "pincushion"],
    ["elements untouched", () => elementsSummary({ water: 0.3, earth: 0, air: -0.4 }), "off"],
    ["water and sky", () => elementsSummary({ water: 20.4, earth: 0, air: -15 }), "water 20, air -15"],
    ["animals untouched", () => animalsSummary({ light: 0, detail: 0, texture: 0 }), "none"],
    ["animal light and coat", () => animalsSummary({ light: 12, detail: 0, texture: 30 }), "light +12 · coat 30"],
    ["animal darker with fur", () => animalsSummary({ light: -8, detail: 40, texture: 0 }), "light -8 · fur 40"],
    ["a lens blur below half", () => lensBlurSummary(0.4), "off"],
    ["a lens blur", () => lensBlurSummary(42.6), "43"],
    ["focus left to the subject", () => lensBlurFocusText(0), "Auto"],
    ["focus nearer", () => lensBlurFocusText(-20), "20 nearer"],
    ["focus farther", () => lensBlurFocusText(35), "35 farther"],
  ])("%s", (_, f, want) => {
    expect(f()).toBe(want);
  });
});

describe("automatic tone", () => {
  const answer = { ev: 0.4, blacks: -12, whites: 9, shadows: 20, highlights: -30, curve: [[0.25, 0.2], [0.75, 0.8]] as [number, number][], declined: null };
  it("applies only exposure and the end points for a fit, the shape too for a balance, and nothing when declined", () => {
    expect(autoToneChange(answer, "fit")).toEqual({ ev: 0.4, blacks: -12, whites: 9 });
    const balance = autoToneChange(answer, "balance")!;
    expect(balance).toEqual({ ev: 0.4, blacks: -12, whites: 9, shadows: 20, highlights: -30, curve: [[0.25, 0.2], [0.75, 0.8]] });
    expect(balance.curve).not.toBe(answer.curve);
    expect(autoToneChange({ ...answer, declined: "The tones already fill the range." }, "balance")).toBeNull();
  });
});

describe("the camera look's outcome and the grain mark", () => {
  it.each([
    ["matched", 100, "Histograms matched - this pair could not be read side by side, so the highlights are a guess."],
    ["no-target", 40, "No camera rendering found for this photo, so this is doing nothing."],
    ["already-rendered", 100, "This photo is the camera's own JPEG, so there is no look to apply."],
    ["fitted", 100, null],
    [null, 100, null],
    ["no-target", 0, null],
  ])("%s at amount %d", (status, amount, want) => {
    expect(lookStatusText(status, amount)).toBe(want);
  });

  it("marks a frame from ISO 1600", () => {
    expect(isoMark(1250)).toBeNull();
    expect(isoMark(null)).toBeNull();
    expect(isoMark(1600)?.mark).toBe("ISO 1600");
    expect(isoMark(6400)?.hint).toMatch(/grain/);
  });

  it("draws Lens blur with the depth add-on, or while a blur is set", () => {
    expect(lensBlurShown(true, 0)).toBe(true);
    expect(lensBlurShown(false, 0.4)).toBe(false);
    expect(lensBlurShown(false, 0.5)).toBe(true);
  });
});

const seg = (over: Partial<Segmentation>): Segmentation => ({ analysed: true, map_engine: "model", regions: [], presets: [], ...over });
const preset = (id: string) => ({ id, label: id, class_ids: [], coverage: 0.1 });

describe("what the Elements dials have to work on", () => {
  it("leaves every dial usable before the photograph is analysed", () => {
    for (const e of ["water", "earth", "air"] as const) {
      expect(elementAbsence(null, e)).toBeNull();
      expect(elementAbsence(seg({ analysed: false, map_engine: null }), e)).toBeNull();
    }
  });

  it("points a sky-only analysis at the models for water and earth, and keeps the sky usable", () => {
    const skyOnly = seg({ map_engine: "sky_only", presets: [preset("sky")] });
    expect(elementAbsence(skyOnly, "water")).toBe(elementsModelsHint);
    expect(elementAbsence(skyOnly, "earth")).toBe(elementsModelsHint);
    expect(elementAbsence(skyOnly, "air")).toBeNull();
  });

  it.each([
    ["water", [], "No water found in this photograph, so this has nothing to work on."],
    ["earth", ["sky", "water"], "No foliage or ground found in this photograph, so this has nothing to work on."],
    ["air", ["ground"], "No sky found in this photograph, so this has nothing to work on."],
    ["earth", ["vegetation"], null],
    ["earth", ["ground"], null],
    ["water", ["water"], null],
  ] as const)("%s with presets %j", (element, presets, want) => {
    expect(elementAbsence(seg({ presets: presets.map(preset) }), element)).toBe(want);
  });
});

describe("where the Animals dials work", () => {
  const masks = [{ id: 2, name: "Dog" }];
  const regions = (...cov: number[]) => cov.map((coverage, i) => ({ class_id: 126 + i, label: "animal", coverage }));

  it.each([
    ["a chosen mask", 2, null, "drawn", "Working from Dog, which you drew."],
    ["a chosen mask since deleted", 5, null, "gone", "The mask this was using is gone. Pick another above."],
    ["no segmentation read yet", null, null, "looking", "Looking for an animal in this photograph."],
    ["no animal found", null, seg({ regions: [{ class_id: 2, label: "sky", coverage: 0.6 }] }), "none", undefined],
    ["a small animal, its regions added", null, seg({ regions: regions(0.01, 0.004) }), "small", "The animal found covers only 1.4% of the frame, so little of this may be seen."],
    ["an animal in a quarter of the frame", null, seg({ regions: regions(0.254) }), "inside", "These work inside the animal found, 25% of the frame."],
  ] as const)("%s", (_, maskId, s, kind, text) => {
    const note = animalNote(maskId, masks, s);
    expect(note.kind).toBe(kind);
    if (text) expect(note.text).toBe(text);
    if (kind === "none") expect("link" in note && note.link).toMatch(/Masks tab/);
  });

  it("offers the drawn masks that are neither empty nor a garment's touch-up", () => {
    const painted = [
      { id: 1, name: "Cat", strokes: [{}] },
      { id: 2, name: "Empty" },
      { id: 3, name: "Tops touch-up", strokes: [{}] },
      { id: 4, strokes: [{}] },
    ];
    expect(animalMaskChoices(painted, [3, null])).toEqual([{ id: 1, name: "Cat" }, { id: 4, name: "Mask 4" }]);
  });
});

describe("the camera look's switch", () => {
  it("brings back the amount it had, 100 the first time, and the default when the memory is 0", () => {
    // A photograph opened with the look off: the first switch-on starts at 100.
    let mem = 100;
    let step = lookSwitched(true, 0, mem, 60);
    expect(step).toEqual({ camera_look: 100, remembered: 100 });
    // Set to 35, off, on again: 35 comes back.
    step = lookSwitched(false, 35, step.remembered, 60);
    expect(step).toEqual({ camera_look: 0, remembered: 35 });
    expect(lookSwitched(true, 0, step.remembered, 60).camera_look).toBe(35);
    // Off while already 0 keeps what was remembered.
    expect(lookSwitched(false, 0, 35, 60).remembered).toBe(35);
    mem = 0;
    expect(lookSwitched(true, 0, mem, 60).camera_look).toBe(60);
  });
});

describe("the Denoise methods and notes", () => {
  const none = { denoise_model: false, yond_model: false };
  const both = { denoise_model: true, yond_model: true };
  it.each([
    ["AI without its model", "ai", none, { label: "AI Based", mark: " (no model)", title: "The AI denoise model is not installed - this method falls back to Standard." }],
    ["AI with its model", "ai", both, { label: "AI Based", mark: "", title: expect.stringContaining("learned model") }],
    ["AI before the models are known", "ai", null, { label: "AI Based", mark: "" }],
    ["Advanced is never marked", "yond", none, { label: "Advanced", mark: "" }],
  ] as const)("button: %s", (_, id, models, want) => {
    expect(denoiseChoice(id, models)).toMatchObject(want);
  });
  const reread = "Each change re-reads the raw file - give it a moment. Photos with no raw file get a lighter version of the same clean-up.";
  it.each([
    ["nothing at amount 0", 0, "ai", none, []],
    ["AI without its model", 20, "ai", none, ["No denoise model installed - this frame is being cleaned by the standard method instead."]],
    ["AI with its model", 20, "ai", both, []],
    ["Advanced with its model", 20, "yond", both, [reread]],
    ["Advanced without its optional model", 20, "yond", none, [reread, "Using the built-in version - the optional model for this mode is not installed."]],
    ["Standard", 20, "wavelet", none, []],
  ] as const)("notes: %s", (_, amount, method, models, want) => {
    expect(denoiseNotes(amount, method, models)).toEqual(want);
  });
});
