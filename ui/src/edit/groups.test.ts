import { describe, expect, it } from "vitest";
import { emptyEdit } from "../lib/vocab";
import { autoToneChange, bypassNames, cameraLookSummary, denoiseSummary, detailsSummary, isOff, lensSummary, sendable, setOff, vignetteSummary } from "./groups";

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
