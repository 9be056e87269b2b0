import { describe, expect, it } from "vitest";
import { emptyEdit } from "../lib/vocab";
import { bypassNames, isOff, sendable, setOff } from "./groups";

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
