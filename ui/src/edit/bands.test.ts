import { describe, expect, it } from "vitest";
import { newColourRange } from "../lib/vocab";
import { addBand, addGreyTint, bandHueTrack, bandName, canAddBand, colourSummary, pickedHue, pickedShift } from "./bands";

const hue = (h: number) => newColourRange("hue", h);

describe("colour bands", () => {
  it("gives a new band the first named hue clear of the others", () => {
    expect(addBand([hue(0), hue(30), hue(55)]).at(-1)!.hue).toBe(120);
    expect(addBand([hue(350)]).at(-1)!.hue).toBe(30);
    expect(addBand([]).at(-1)).toMatchObject({ target: "hue", hue: 0, range: 30, opacity: 100, enabled: true });
  });

  it("pairs a second grey tint, cool in the shadows, with the untouched warm one moved to the highlights", () => {
    const first = addGreyTint([]);
    expect(first[0]).toMatchObject({ target: "neutrals", hue: 40, saturation: 25, tone: 50 });
    const both = addGreyTint(first);
    expect(both.map((b) => [b.hue, b.tone, b.tone_range])).toEqual([[40, 80, 45], [215, 20, 45]]);
    expect(bandName(both[1])).toBe("Greys → Blues");
  });

  it("stops adding at eight bands", () => {
    let bands = [hue(0)];
    while (canAddBand(bands)) bands = addBand(bands);
    expect(bands).toHaveLength(8);
    expect(canAddBand(bands.slice(1))).toBe(true);
  });

  it("summarises the bands", () => {
    expect(colourSummary([])).toBe("none");
    expect(colourSummary([hue(0)])).toBe("1 band");
    expect(colourSummary([hue(0), { ...hue(30), enabled: false }, hue(60)])).toBe("2 of 3");
  });

  it("takes a hue from a sample, turns a band toward one, and refuses a grey spot", () => {
    expect(pickedHue({ r: 210, g: 42, b: 34 })).toEqual({ hue: 3 });
    expect(pickedShift(hue(350), { r: 210, g: 42, b: 34 })).toEqual({ shift: 13 });
    expect(pickedShift(hue(10), { r: 34, g: 42, b: 210 })).toEqual({ shift: -133 });
    expect(pickedHue({ r: 120, g: 122, b: 119 })).toHaveProperty("error");
  });
});

describe("the Hue slider's track", () => {
  it("runs the hue wheel in 13 stops 30 degrees apart around the band's hue, wrapping at 360", () => {
    const stops = bandHueTrack(20);
    expect(stops).toHaveLength(13);
    expect(stops[0]).toBe("hsl(200 70% 55%)");
    expect(stops[6]).toBe("hsl(20 70% 55%)");
    expect(stops[7]).toBe("hsl(50 70% 55%)");
    expect(stops[12]).toBe("hsl(200 70% 55%)");
    expect(bandHueTrack(340)[8]).toBe("hsl(40 70% 55%)");
  });
});
