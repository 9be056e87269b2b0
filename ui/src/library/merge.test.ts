import { describe, expect, it } from "vitest";
import {
  defaultMergeSettings, fitPreview, frameOrder, frameSizes, markedAnchor, mergeAnchor, mergeKinds, mismatchCount, mismatchNote, previewAnchor,
  readFrameFacts, samePreview, settingsShown, suggest, transitionsWord, type FrameFacts,
} from "./merge";

// One frame's facts, written as a record for the tables below.
interface Frame {
  id: number;
  captured_at: number | null;
  pair_key: string;
  orientation: number;
  width: number;
  height: number;
  exposure: number | null;
}
const frame = (id: number, o: Partial<Frame> = {}): Frame => ({
  id, captured_at: 1000, pair_key: `/s/IMG_${id}`, orientation: 1, width: 6000, height: 4000, exposure: 0, ...o,
});
// The frames as `frame_facts` answers them.
const facts = (frames: readonly Frame[]): FrameFacts => ({
  id: frames.map((f) => f.id), captured_at: frames.map((f) => f.captured_at), pair_key: frames.map((f) => f.pair_key),
  orientation: frames.map((f) => f.orientation), width: frames.map((f) => f.width), height: frames.map((f) => f.height),
  exposure: frames.map((f) => f.exposure),
});

describe("the suggestion", () => {
  it.each([
    ["1/100, 1/25, 1/400 at the same aperture and ISO", [frame(1, { exposure: 0 }), frame(2, { exposure: 2 }), frame(3, { exposure: -2 })], 0, { mode: "hdr", reason: "4 stops from darkest to brightest" }],
    ["one stop apart", [frame(1, { exposure: 0 }), frame(2, { exposure: 1 })], 0, { mode: "hdr", reason: "1 stop from darkest to brightest" }],
    ["five frames in 0.4 s", [1, 2, 3, 4, 5].map((i) => frame(i, { captured_at: 1000 })), 0, { mode: "noise", reason: "Taken in the same second" }],
    ["within 12.3 s", [frame(1, { captured_at: 1000 }), frame(2, { captured_at: 1012.3 })], 0, { mode: "noise", reason: "Taken within 13 seconds" }],
    ["over 40 s", [frame(1, { captured_at: 1000 }), frame(2, { captured_at: 1041 })], 0, { mode: "noise", reason: null }],
    ["a spread of 0.2 whatever the exposures", [frame(1, { exposure: 0 }), frame(2, { exposure: 3 })], 0.2, { mode: "panorama", reason: "Each one a step along from the last" }],
    ["a failed spread call goes on without it", [frame(1, { exposure: 0 }), frame(2, { exposure: 3 })], null, { mode: "hdr", reason: "3 stops from darkest to brightest" }],
    ["two thirds of a stop rounds to 1", [frame(1, { exposure: 0 }), frame(2, { exposure: 2 / 3 }), frame(3, { exposure: 4 / 3 })], 0, { mode: "hdr", reason: "1 stop from darkest to brightest" }],
    ["one frame without any exposure: by time", [frame(1, { exposure: null }), frame(2, { exposure: 5.6 })], 0, { mode: "noise", reason: "Taken in the same second" }],
    ["a missing time: noise without reason", [frame(1, { captured_at: null }), frame(2)], 0, { mode: "noise", reason: null }],
  ])("%s", (_, frames, spread, s) => expect(suggest(facts(frames), spread)).toEqual(s));

  it("nothing without metadata", () => {
    expect(suggest(null, 0.5)).toBe(null);
    expect(suggest(facts([]), 0.5)).toBe(null);
  });

  // More frames than a call can take arguments: a range worked out with
  // Math.max(...column) throws there.
  it("works a whole archive's bracket out", () => {
    const n = 300_000;
    const many = facts(Array.from({ length: n }, (_, i) => frame(i + 1, { exposure: (i % 7) / 2, captured_at: 1000 + i / n })));
    expect(suggest(many, 0)).toEqual({ mode: "hdr", reason: "3 stops from darkest to brightest" });
    many.exposure.fill(0);
    expect(suggest(many, 0)).toEqual({ mode: "noise", reason: "Taken in the same second" });
    const order = frameOrder(many.id, many);
    expect(order.length).toBe(n);
    expect(mismatchCount(frameSizes(many), new Set())).toBe(0);
  });
});

describe("reading the frames' facts", () => {
  const answer = (chunk: number[]) => facts(chunk.map((id) => frame(id, { captured_at: 2000 - id })));
  const ids = Array.from({ length: 7 }, (_, i) => 10 + i);

  it("asks a chunk at a time, each once the last answered, and joins the answers in order", async () => {
    const asked: number[][] = [];
    let inFlight = 0;
    let most = 0;
    const got = await readFrameFacts(ids, async (chunk) => {
      asked.push(chunk);
      most = Math.max(most, ++inFlight);
      await new Promise((r) => setTimeout(r, 1));
      inFlight--;
      return answer(chunk);
    }, () => true, 3);
    expect(asked).toEqual([[10, 11, 12], [13, 14, 15], [16]]);
    expect(most).toBe(1);
    expect(got).toEqual(answer(ids));
  });

  it.each([
    ["a call fails", (chunk: number[]) => (chunk[0] === 13 ? Promise.reject("no catalogue") : Promise.resolve(answer(chunk)))],
    ["a photograph is no longer there", (chunk: number[]) => Promise.resolve(answer(chunk.filter((id) => id !== 14)))],
    ["another photograph answers in its place", (chunk: number[]) => Promise.resolve(answer(chunk.map((id) => (id === 14 ? 99 : id))))],
    ["an answer comes out of order", (chunk: number[]) => Promise.resolve(answer([...chunk].reverse()))],
    ["a column is short", (chunk: number[]) => Promise.resolve({ ...answer(chunk), exposure: [] })],
  ])("none when %s", async (_, ask) => {
    expect(await readFrameFacts(ids, ask, () => true, 3)).toBe(null);
  });

  it("asks nothing more once the dialog closed", async () => {
    let open = true;
    const asked: number[][] = [];
    const got = await readFrameFacts(ids, async (chunk) => {
      asked.push(chunk);
      open = false;
      return answer(chunk);
    }, () => open, 3);
    expect(asked).toEqual([[10, 11, 12]]);
    expect(got).toBe(null);
  });
});

describe("frames", () => {
  it("orders by time then pair key once all metadata is there, else as received", () => {
    const frames = [frame(3, { captured_at: 5, pair_key: "/b" }), frame(1, { captured_at: 5, pair_key: "/a" }), frame(2, { captured_at: null })];
    expect(frameOrder([3, 1, 2], facts(frames))).toEqual([2, 1, 3]);
    expect(frameOrder([3, 1, 2], null)).toEqual([3, 1, 2]);
    // Equal times and keys keep the order received.
    const twins = [frame(5, { pair_key: "/a" }), frame(4, { pair_key: "/a" }), frame(6, { captured_at: 1, pair_key: "/z" })];
    expect(frameOrder([5, 4, 6], facts(twins))).toEqual([6, 5, 4]);
  });

  // The order as a comparison sort gives it (stable: ties keep the order received).
  const compared = (f: FrameFacts) => f.id.map((_, k) => k)
    .sort((a, b) => (f.captured_at[a] ?? 0) - (f.captured_at[b] ?? 0) || (f.pair_key[a] < f.pair_key[b] ? -1 : f.pair_key[a] > f.pair_key[b] ? 1 : 0))
    .map((k) => f.id[k]);
  // A pseudo-random sequence, the same every run.
  const draw = (seed: number) => () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
  const many = (n: number, times: number, keys: number, seed: number) => {
    const r = draw(seed);
    return Array.from({ length: n }, (_, i) => frame(1000 + ((i * 7919) % n), {
      captured_at: r() < 0.1 ? null : 1.6e9 + Math.floor(r() * times) / 4, pair_key: `/s/${["IMG_", "img_", "DSC", "é", "\u{1F600}", "Z"][i % 6]}${Math.floor(r() * keys)}`,
    }));
  };
  it.each([
    ["every time equal, keys in reverse", [3, 2, 1].map((i) => frame(i, { pair_key: `/s/${i}` }))],
    ["every time missing", [frame(4, { captured_at: null, pair_key: "/b" }), frame(2, { captured_at: null, pair_key: "/a" }), frame(9, { captured_at: null, pair_key: "/a" })]],
    ["a missing time is 0: before negative and after positive times", [frame(1, { captured_at: 3 }), frame(2, { captured_at: null }), frame(3, { captured_at: -2 }), frame(4, { captured_at: 0 })]],
    ["-0 and 0 tie, then by key", [frame(1, { captured_at: 0, pair_key: "/b" }), frame(2, { captured_at: -0, pair_key: "/a" })]],
    ["equal keys and times keep the order received", [frame(7, { pair_key: "/a" }), frame(3, { pair_key: "/a" }), frame(5, { pair_key: "/a" })]],
    ["fractions of a second and huge times", [frame(1, { captured_at: 1e15 + 0.5 }), frame(2, { captured_at: 1e15 }), frame(3, { captured_at: 1.6e9 + 0.001 }), frame(4, { captured_at: 1.6e9 })]],
    ["keys by code unit, not by collation or case", ["/s/b", "/s/B", "/s/é", "/s/e", "/s/\u{1F600}", "/s/\uFFFD", "/s/10", "/s/9"].map((k, i) => frame(i + 1, { pair_key: k }))],
    ["all times distinct", [5, 1, 4, 2, 3].map((i) => frame(i, { captured_at: i * 10 }))],
    ["2,000 frames, many sharing a time and a key", many(2000, 300, 40, 1)],
    ["2,000 frames, two times, few keys", many(2000, 2, 5, 2)],
    ["2,000 frames, times mostly apart", many(2000, 1e6, 1e6, 3)],
  ])("the order of %s is the comparison's", (_, frames) => {
    const f = facts(frames);
    expect(frameOrder(f.id, f)).toEqual(compared(f));
  });

  it("a landscape frame among turned portrait frames of the same sensor is the odd size", () => {
    const frames = facts([frame(1, { orientation: 1 }), frame(2, { orientation: 6 }), frame(3, { orientation: 6 }), frame(4, { orientation: 8 })]);
    const sizes = frameSizes(frames);
    expect(mismatchCount(sizes, new Set())).toBe(1);
    expect(mismatchCount(sizes, new Set([1, 4]))).toBe(0);
    expect(mismatchCount(sizes, new Set([2, 3]))).toBe(1); // one landscape and one turned portrait
    // Frames left out and put back again: the tally made once is as it was.
    expect(mismatchCount(sizes, new Set([2, 3, 4]))).toBe(0);
    expect(mismatchCount(sizes, new Set())).toBe(1);
    // An id that is not one of the frames changes nothing.
    expect(mismatchCount(sizes, new Set([99]))).toBe(1);
    expect(mismatchCount(frameSizes(null), new Set())).toBe(0);
    // A pixel's difference counts, at any size.
    expect(mismatchCount(frameSizes(facts([frame(1), frame(2), frame(3, { height: 4001 })])), new Set())).toBe(1);
    expect(mismatchCount(frameSizes(facts([frame(1, { width: 3e6 }), frame(2, { width: 3e6 }), frame(3, { width: 3e6, height: 4001 })])), new Set())).toBe(1);
    expect(mismatchNote(1, "hdr")).toBe("One photo is a different size from the rest and will be left out.");
    expect(mismatchNote(2, "noise")).toBe("2 photos are a different size from the rest and will be left out.");
    expect(mismatchNote(2, "panorama")).toBe(null);
  });

  it("making B the anchor and leaving B out: no anchor asked, the preview's marked and sent", () => {
    const included = [1, 3];
    expect(previewAnchor("hdr", 2, included)).toBe(null);
    expect(markedAnchor("hdr", 2, 3)).toBe(3);
    expect(mergeAnchor("hdr", 2, included, 3)).toBe(3);
    expect(mergeAnchor("hdr", 1, included, 3)).toBe(1);
    expect(mergeAnchor("panorama", 1, included, 3)).toBe(null);
    expect(markedAnchor("mosaic", 1, 3)).toBe(null);
  });
});

describe("kinds and settings", () => {
  it("four common kinds first", () => {
    expect(mergeKinds.filter((k) => k.common).map((k) => k.mode)).toEqual(["hdr", "panorama", "focus", "noise"]);
  });
  it.each([
    ["mean", ["align"]], ["hdr", ["align", "hold_movement"]], ["focus", ["align", "transitions"]],
    ["panorama", ["projection", "even_exposure", "crop"]], ["mosaic", ["even_exposure", "crop"]],
  ] as const)("%s shows %j", (mode, shown) => expect(settingsShown(mode)).toEqual(shown));
  it.each([[1, "Crisp"], [2, "Crisp"], [3, "Medium"], [5, "Medium"], [6, "Soft"], [8, "Soft"]])("transitions %d read %s", (v, w) =>
    expect(transitionsWord(v)).toBe(w));
  it("fits the preview inside the stage in whole pixels", () => {
    expect(fitPreview(3000, 2000, 900, 700)).toEqual({ width: 900, height: 600 });
    expect(fitPreview(1000, 3000, 900, 700)).toEqual({ width: 233, height: 700 });
  });
});

describe("the preview asked again", () => {
  const q = (frames: number[], o: Partial<{ mode: "hdr" | "noise"; anchor: number | null; transitions: number }> = {}) =>
    ({ frames, mode: o.mode ?? "hdr", anchor: o.anchor ?? null, s: { ...defaultMergeSettings(), transitions: o.transitions ?? 2 } });
  // The back end orders the frames itself: only what changes its answer asks anew.
  it.each([
    ["the same frames sorted", q([3, 1, 2]), q([1, 2, 3]), true],
    ["a repeated frame counted", q([1, 1, 2]), q([1, 2, 2]), false],
    ["a frame left out", q([1, 2, 3]), q([1, 2]), false],
    ["another frame", q([1, 2, 3]), q([1, 2, 4]), false],
    ["another kind", q([1, 2]), q([1, 2], { mode: "noise" }), false],
    ["another anchor", q([1, 2]), q([1, 2], { anchor: 2 }), false],
    ["another setting", q([1, 2]), q([1, 2], { transitions: 3 }), false],
  ] as const)("%s: %s", (_, a, b, same) => {
    expect(samePreview(a, b)).toBe(same);
    expect(samePreview(b, a)).toBe(same);
  });
});
