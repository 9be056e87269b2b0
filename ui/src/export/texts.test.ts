import { afterEach, describe, expect, it, vi } from "vitest";
import { emptyNaming } from "../lib/vocab";
import {
  clashList, estimateLine, exportSizeText, foldLegacyNaming, insertToken, matchingPreset, numberedName, readNaming, withPreset,
} from "./texts";
import { Delayed } from "./delay";
import { formatNote, upscaleNote } from "./options";

describe("sizes", () => {
  const K = 1024, M = K * K, G = M * K;
  it.each([
    [0, "1 KB"], [100, "1 KB"], [850 * K, "850 KB"], [1023.6 * K, "1024 KB"], [M, "1.0 MB"], [9.94 * M, "9.9 MB"],
    [9.96 * M, "10 MB"], [12.3 * M, "12 MB"], [999 * M, "999 MB"], [G, "1.0 GB"], [15.5 * G, "16 GB"],
  ])("%d bytes read %s", (b, want) => expect(exportSizeText(b)).toBe(want));

  it("the estimate line for one and for many, measured and scaled", () => {
    expect(estimateLine({ per_photo: 2 * 1024 * 1024, total: 2 * 1024 * 1024, sampled: 1, photos: 1, extrapolated: false, long_edge: 0 }))
      .toEqual({ perPhoto: "2.0 MB", total: "2.0 MB", scope: " for it", measured: "- measured on one frame, so treat it as within a fifth of the truth." });
    expect(estimateLine({ per_photo: 512 * 1024, total: 40 * 1024 * 1024, sampled: 3, photos: 80, extrapolated: true, long_edge: 1600 }))
      .toMatchObject({ scope: " for all 80", measured: "- measured on 3 frames at preview size and scaled to 1600 px, so treat it as within a fifth of the truth." });
  });

  // An archive's count reads as the screen's other counts do.
  it.each([
    ["en-US", 50_000, " for all 50,000"], ["en-US", 500_000, " for all 500,000"], ["de-DE", 500_000, " for all 500.000"], ["en-US", 999, " for all 999"],
  ])("the estimate's count in %s: %d photographs", (locale, photos, scope) => {
    const e = { per_photo: 3 * 1024 * 1024, total: photos * 3 * 1024 * 1024, sampled: 5, photos, extrapolated: false, long_edge: 0 };
    expect(estimateLine(e, locale).scope).toBe(scope);
    expect(estimateLine(e, locale).total).toBe(exportSizeText(e.total));
  });
});

describe("folding older naming templates", () => {
  const n = (o: Record<string, string>) => ({ ...emptyNaming(), ...o });
  it.each([
    ["prefix, blank pattern, date after in parens", { prefix: "Trip", pattern: " ", date: "after", date_wrap: "parens" }, n({ pattern: "Trip{name}({date})", date_wrap: "parens" })],
    ["date before with underscore", { pattern: "x", date: "before", date_wrap: "underscore" }, n({ pattern: "{date}_x", date_wrap: "underscore" })],
    ["dash after, suffix", { suffix: "-web", date: "after", date_wrap: "dash" }, n({ pattern: "{name}-{date}-web", date_wrap: "dash" })],
    ["braces", { date: "before", date_wrap: "braces", date_format: "compact" }, n({ pattern: "{{date}}{name}", date_format: "compact", date_wrap: "braces" })],
    ["pattern holds the date already", { pattern: "{date} {name}", date: "before" }, n({ pattern: "{date} {name}", date: "before" })],
    ["a plain pattern is left alone", { pattern: "{name}" }, n({ pattern: "{name}" })],
    ["missing keys take the defaults", {}, emptyNaming()],
    ["a pattern with a prefix keeps both", { pattern: "a", prefix: "p" }, n({ pattern: "a", prefix: "p" })],
  ])("%s", (_, stored, want) => expect(foldLegacyNaming(stored)).toEqual(want));

  it("broken storage falls back to the default", () => {
    expect(readNaming("not json")).toEqual(emptyNaming());
    expect(readNaming('"text"')).toEqual(emptyNaming());
  });
});

describe("token insertion", () => {
  it.each([
    ["at the caret", "ab", 1, 1, "a{n}b", 4],
    ["over the selection", "abcd", 1, 3, "a{n}d", 4],
    ["appended without a field", "ab", null, null, "ab{n}", 5],
    ["a caret past the end is clamped", "ab", 9, 9, "ab{n}", 5],
  ] as [string, string, number | null, number | null, string, number][])("%s", (_, p, s, e, want, caret) => {
    expect(insertToken(p, "{n}", s, e)).toEqual({ pattern: want, caret });
  });
});

describe("the clash line", () => {
  it.each([
    [[{ name: "a.jpg", count: 2 }], "a.jpg ×2."],
    [[{ name: "a.jpg", count: 2 }, { name: "b.jpg", count: 3 }], "a.jpg ×2, b.jpg ×3."],
    [[{ name: "a", count: 2 }, { name: "b", count: 2 }, { name: "c", count: 2 }], "a ×2, b ×2, c ×2, and more."],
  ])("%j", (c, want) => expect(clashList(c)).toBe(want));

  it.each([["IMG_1.jpg", "IMG_1-2.jpg"], ["a.b.tif", "a.b-2.tif"], ["noext", "noext"]])("%s is written as %s", (a, b) => expect(numberedName(a)).toBe(b));
});

describe("presets", () => {
  const a = { format: "jpeg", jpeg_quality: 90 };
  const b = { format: "png", jpeg_quality: 90 };
  it("the first preset equal to the options is the chosen one, and a change deselects it", () => {
    const presets = [{ name: "web", options: a }, { name: "print", options: b }, { name: "web2", options: a }];
    expect(matchingPreset(presets, { ...a })).toBe("web");
    expect(matchingPreset(presets, { ...a, jpeg_quality: 91 })).toBeNull();
    expect(matchingPreset(presets, null)).toBeNull();
  });
  it("saving under an existing name replaces it at the end, as a copy", () => {
    const opts = { ...b };
    const list = withPreset([{ name: "web", options: a }, { name: "print", options: a }], "web", opts);
    opts.format = "tiff";
    expect(list).toEqual([{ name: "print", options: a }, { name: "web", options: b }]);
  });
});

describe("the delayed asks", () => {
  afterEach(() => vi.useRealTimers());

  it("five changes within the wait ask once, with the last", async () => {
    vi.useFakeTimers();
    const d = new Delayed<string>(140);
    const ask = vi.fn(async () => "x");
    const take = vi.fn();
    for (let i = 0; i < 5; i++) {
      d.schedule(ask, take);
      await vi.advanceTimersByTimeAsync(20);
    }
    expect(ask).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(139);
    expect(ask).toHaveBeenCalledTimes(1);
    expect(take).toHaveBeenCalledWith("x");
  });

  it("an answer arriving after a newer request or a cancel is dropped", async () => {
    vi.useFakeTimers();
    const d = new Delayed<number>(400);
    let release!: (n: number) => void;
    const take = vi.fn();
    const fail = vi.fn();
    d.schedule(() => new Promise<number>((r) => (release = r)), take, fail);
    await vi.advanceTimersByTimeAsync(400);
    const first = release;
    d.schedule(async () => 2, take, fail);
    first(1);
    await vi.advanceTimersByTimeAsync(400);
    expect(take.mock.calls).toEqual([[2]]);
    d.schedule(() => Promise.reject(new Error("late")), take, fail);
    await vi.advanceTimersByTimeAsync(400);
    expect(fail).toHaveBeenCalledTimes(1);
    d.schedule(async () => 3, take, fail);
    await vi.advanceTimersByTimeAsync(400 - 1);
    d.cancel();
    await vi.advanceTimersByTimeAsync(10);
    expect(take.mock.calls).toEqual([[2]]);
    expect(d.pending).toBe(false);
  });
});

describe("format and upscale notes", () => {
  it.each([
    ["jpeg", "full", ["Lossy", "Full colour", "Capture data is carried"]],
    ["tiff", "full", ["Lossless", "Capture data (camera"]],
    ["webp", "standard", ["Lossless", "Capture data is carried", "WebP is written lossless only"]],
    ["bmp", "standard", ["Lossy", "Capture data is carried"]],
  ])("%s with %s chroma", (format, chroma, starts) => {
    const note = formatNote({ format, jpeg_chroma: chroma });
    expect(note.map((s, i) => s.startsWith(starts[i]))).toEqual(starts.map(() => true));
    expect(note).toHaveLength(starts.length);
  });

  it.each([
    [{ upscale_on: false, upscale: 2, long_edge: 0 }, "upscaler-fast", "Off - the photo keeps its own size."],
    [{ upscale_on: true, upscale: 2, long_edge: 0 }, null, "The upscaler is missing from this installation."],
    [{ upscale_on: true, upscale: 1.5, long_edge: 0 }, "upscaler-fast", "Each side 1.5× as long, 2.3 times the pixels. About a minute"],
    [{ upscale_on: true, upscale: null, long_edge: 1600 }, "upscaler", "Each side 2× as long, 4 times the pixels. Without a graphics card"],
    [{ upscale_on: true, upscale: 0.5, long_edge: 0 }, "upscaler", "Each side 1.1× as long, 1.2 times the pixels."],
  ])("%j with %s", (o, model, start) => expect(upscaleNote(o, model).startsWith(start)).toBe(true));

  it("a size limit is mentioned only with one", () => {
    expect(upscaleNote({ upscale_on: true, upscale: 2, long_edge: 1600 }, "upscaler")).toMatch(/The size limit still applies/);
    expect(upscaleNote({ upscale_on: true, upscale: 2, long_edge: 0 }, "upscaler")).not.toMatch(/size limit/);
  });
});
