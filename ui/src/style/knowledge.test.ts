import { describe, expect, it } from "vitest";
import {
  candidateLine, coverageRows, croppedPercent, dialMoved, geometryText, keywordSummaries, keywordSummariesInSlices, lastComponent, mean, median, signed, spread, staleSessions,
  type StyleKnowledge, type StylePair, type StyleSession,
} from "./knowledge";

const en = "en-GB";
const pair = (id: number, tags: string[], o: Partial<StylePair> = {}): StylePair => ({
  id, session_id: 1, source: `/raw/IMG_${id}.CR3`, finished: `/out/IMG_${id}.jpg`, reliable: true, rmse: 2, tags, crop_pct: null, angle_deg: null,
  peak_correlation: 0.9, fitted_edit: { ev: 0, contrast: 0, saturation: 0 }, ...o,
});

describe("signed numbers", () => {
  it.each([
    [0.004, 2, "0.00"],
    [-0.004, 2, "0.00"],
    [-0.3, 2, "\u22120.30"],
    [12.5, 0, "+13"],
    [-1.26, 1, "\u22121.3"],
    [0, 0, "0"],
  ])("%d with %d decimals reads %s", (v, d, text) => {
    expect(signed(v, d)).toBe(text);
  });
});

describe("the view's median and spread", () => {
  it.each([
    [[], 0],
    [[3], 3],
    [[5, 1, 3], 3],
    [[4, 1, 3, 2], 2.5],
  ])("median of %j is %d: the mean of the middle two for an even count", (values, m) => {
    expect(median(values)).toBe(m);
  });

  it("spreads as the population deviation, 0 below two values", () => {
    expect(spread([7])).toBe(0);
    expect(spread([1, 3])).toBe(1);
  });
});

describe("habits by keyword", () => {
  it("leaves out a keyword with one usable pair, and lists it as too few", () => {
    const pairs = [
      pair(1, ["sea", "sky"], { fitted_edit: { ev: 0.5, contrast: 10, wb_temp: 5000 } }),
      pair(2, ["sea"], { fitted_edit: { ev: -0.1, contrast: 20, wb_temp: 6000 }, rmse: 4 }),
      pair(3, ["sea"], { reliable: false }),
      pair(4, ["dog"], { fitted_edit: null }),
    ];
    const h = keywordSummaries(pairs, en);
    expect(h.summaries.map((s) => s.keyword)).toEqual(["sea"]);
    expect(h.tooFew).toEqual(["sky"]);
    const sea = h.summaries[0];
    expect(sea.pairs).toBe(2);
    expect(sea.dials.ev.mean).toBeCloseTo(0.2);
    expect(sea.dials.ev.spread).toBeCloseTo(0.3);
    expect(sea.dials.contrast).toEqual({ mean: 15, spread: 5 });
    expect(sea.temperature).toBe(5500);
    expect(sea.typical).toBe(3);
    expect(h.all.pairs).toBe(2);
  });

  it("summarises each keyword over its own pairs, whichever other keywords share them", () => {
    const tags = [["a", "b"], ["b"], ["c", "a"], ["a"]];
    const pairs = Array.from({ length: 12 }, (_, i) =>
      pair(i + 1, tags[i % 4], { rmse: 12 - i, reliable: i !== 5, fitted_edit: { ev: i / 4, saturation: i * i, wb_tint: -i } }));
    const h = keywordSummaries(pairs, en);
    expect(h.summaries.map((s) => s.keyword)).toEqual(["a", "b", "c"]);
    for (const s of [...h.summaries, h.all]) {
      const own = pairs.filter((p) => p.reliable && (s === h.all || p.tags.includes(s.keyword)));
      expect(s.pairs).toBe(own.length);
      for (const key of ["ev", "saturation", "wb_tint", "contrast"]) {
        const values = own.map((p) => Number(p.fitted_edit![key] ?? 0));
        expect(s.dials[key]).toEqual({ mean: mean(values), spread: spread(values) });
      }
      expect(s.typical).toBe(median(own.map((p) => p.rmse)));
    }
  });

  it("worked out a slice at a time, comes to the same habits, and to nothing once cancelled", async () => {
    const words = ["sea", "sky", "dog", "owl", "fog", "city"];
    const pairs = Array.from({ length: 40 }, (_, i) =>
      pair(i + 1, [words[i % 6], words[(i * 5) % 6]], { rmse: (i * 7) % 11, reliable: i % 9 !== 4, fitted_edit: { ev: (i % 5) / 3, clarity: i, wb_temp: 4000 + i * 10 } }));
    let clock = 0;
    let pauses = 0;
    const slow = { budgetMs: 2, now: () => clock++, pause: async () => void pauses++ };
    expect(await keywordSummariesInSlices(pairs, en, slow)).toEqual(keywordSummaries(pairs, en));
    expect(pauses).toBeGreaterThan(1);
    expect(await keywordSummariesInSlices(pairs, en, { ...slow, cancelled: () => true })).toBe(null);
  });

  it.each([
    [0, 0, false],
    [0.004, 0, false],
    [-0.005, 0.005, false],
    [-0.3, 0, true],
    [0.006, 0, true],
    [0, 0.006, true],
  ])("a dial with mean %d and spread %d moved: %s", (mean, spread, moved) => {
    expect(dialMoved({ mean, spread })).toBe(moved);
  });

  it("counts a missing dial as 0 and has no temperature without one", () => {
    const h = keywordSummaries([pair(1, ["a"], { fitted_edit: { wb_temp: 0 } }), pair(2, ["a"], { fitted_edit: {} })], en);
    expect(h.summaries[0].dials.vibrance).toEqual({ mean: 0, spread: 0 });
    expect(h.summaries[0].temperature).toBe(null);
  });
});

describe("coverage", () => {
  const pairs = [pair(1, ["sea", "sky"]), pair(2, ["sea"]), pair(3, ["sky"], { reliable: false }), pair(4, ["dog"])];
  const counts = [{ tag: "sea", photos: 3 }, { tag: "city", photos: 9 }, { tag: "fog", photos: 0 }];
  const rows = (scope: "learned" | "library" | "all", order: "thick" | "common" | "thin") =>
    coverageRows(pairs, counts, ["owl", "sea"], scope, order, en).map((r) => `${r.keyword}:${r.photos}/${r.pairs}`);

  it.each([
    ["learned", "thick", ["sea:3/2", "sky:0/2", "dog:0/1"]],
    ["library", "common", ["city:9/0", "sea:3/2"]],
    ["all", "thin", ["city:9/0", "owl:0/0", "dog:0/1", "sea:3/2", "sky:0/2"]],
  ] as const)("%s keywords in %s order", (scope, order, expected) => {
    expect(rows(scope, order)).toEqual(expected);
  });
});

describe("small texts", () => {
  it.each([
    [12.4, -1.26, "crop 12%, \u22121.3°"],
    [12.4, 0.04, "crop 12%"],
    [null, 3, "full frame"],
  ])("geometry of crop %s and angle %s", (crop, angle, text) => {
    expect(geometryText(crop, angle)).toBe(text);
  });

  it("rounds the cropped share to whole per cent", () => {
    expect(croppedPercent(1, 3)).toBe(33);
    expect(croppedPercent(0, 0)).toBe(0);
  });

  it("lists twelve candidates and counts the rest, with the notes that apply", () => {
    const list = Array.from({ length: 13 }, (_, i) => ({ source: `C:\\raw\\IMG_${i}.CR3`, finished: `/out/IMG_${i}-Edit.jpg`,
      has_sibling: i > 0, source_is_raw: i !== 5 }));
    const line = candidateLine(list);
    expect(line.found).toBe("Found 13 pairs");
    expect(line.notes).toEqual(["1 start from a JPEG because there is no RAW for that frame", "1 have no camera JPEG beside them"]);
    expect(line.shown).toHaveLength(12);
    expect(line.shown[0]).toBe("IMG_0.CR3 → IMG_0-Edit.jpg");
    expect(line.more).toBe(1);
    expect(candidateLine(list.slice(0, 1)).found).toBe("Found 1 pair");
  });

  it("takes a path's last ordinary component", () => {
    expect(lastComponent("/a/b/")).toBe("b");
    expect(lastComponent("D:\\shoots\\2024")).toBe("2024");
  });

  it("re-reads only stale folders that have a folder and are not the library's", () => {
    const s = (id: number, o: Partial<StyleSession>): StyleSession => ({ id, name: `s${id}`, source_dir: "/raw", learned_at: 0, pairs: 1,
      reliable: 1, median_rmse: 1, tags: [], elements: true, enabled: true, library: false, stale: 1, ...o });
    const k = { sessions: [s(1, {}), s(2, { stale: 0 }), s(3, { source_dir: "" }), s(4, { library: true })] } as StyleKnowledge;
    expect(staleSessions(k).map((x) => x.id)).toEqual([1]);
  });
});
