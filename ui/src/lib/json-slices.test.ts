// A JSON text parsed in slices gives exactly what JSON.parse gives (the
// same values, keys in the same order, own "__proto__" members), refuses
// exactly what JSON.parse refuses, and gives the page its main thread back
// when a slice's budget is spent.
import { afterEach, describe, expect, it, vi } from "vitest";
import { parseInSlices } from "./json-slices";

const same = (a: unknown, b: unknown) => {
  expect(JSON.stringify(a)).toBe(JSON.stringify(b));
  // Key order and own "__proto__" members, which stringify alone would not show.
  const shape = (v: unknown): unknown =>
    v && typeof v === "object"
      ? Array.isArray(v) ? v.map(shape) : Object.keys(v).map((k) => [k, Object.getPrototypeOf(v) === Object.prototype, shape((v as any)[k])])
      : v;
  expect(shape(a)).toEqual(shape(b));
};

const refusedBy = (text: string) => {
  try {
    JSON.parse(text);
    return null;
  } catch (e) {
    return (e as Error).constructor;
  }
};

// Seeded random JSON values, with strings that hold what the split must
// step over: quotes, backslashes, brackets, commas, colons, non-ASCII.
function generated(seed: number, depth = 0): unknown {
  let s = seed;
  const rnd = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
  const leaf = (): unknown => {
    const pick = Math.floor(rnd() * 6);
    const bits = ['"', "\\", "[", "]", "{", "}", ",", ":", "é", "\u2028", "a", " ", "\n"];
    if (pick === 0) return Array.from({ length: Math.floor(rnd() * 6) }, () => bits[Math.floor(rnd() * bits.length)]).join("");
    if (pick === 1) return Math.round((rnd() - 0.5) * 1e6) / 997;
    if (pick === 2) return rnd() > 0.5;
    if (pick === 3) return null;
    if (pick === 4) return -1e-7 * rnd();
    return Math.floor(rnd() * 100);
  };
  const node = (d: number): unknown => {
    if (d > 4 || rnd() < 0.3) return leaf();
    const n = Math.floor(rnd() * 6);
    if (rnd() < 0.5) return Array.from({ length: n }, () => node(d + 1));
    const o: Record<string, unknown> = {};
    for (let i = 0; i < n; i++) o[["a", "b,c", 'q"', "[", "__x", String(i)][Math.floor(rnd() * 6)] + i] = node(d + 1);
    return o;
  };
  return node(depth);
}

const valid = [
  "[]", "{}", " [ ] ", "\t{\n}\r\n", "0", "-1.5e-7", '"a,b]c"', "null", "true",
  '[1,2,3,[4,[5,[6]]],{"a":[7,8],"b":{"c":[9]}}]',
  ' { "a" : 1 , "b" : [ 1 , 2 ] , "c" : { "d" : "e" } } ',
  '["\\"]", "\\\\", "\\\\\\"", "]},{[", "\\u005d"]',
  '{"__proto__":{"x":1},"y":[{"__proto__":[1]}]}',
  '{"k":1,"k":2,"j":[3],"k":[4,5]}',
  '{"é":"\u2028","\\ud83d\\ude00":[1e308,-0,0.1]}',
  JSON.stringify(Array.from({ length: 300 }, (_, i) => ({ id: i, tags: ["a", `b${i}`], edit: { ev: i / 7, c: null } }))),
  JSON.stringify({ summary: { n: 3, rejected: [] }, sessions: [{ id: 1 }], pairs: Array.from({ length: 200 }, (_, i) => ({ id: i, s: "x\"]," + i })) }),
  JSON.stringify([[[[[[[[[[["deep"]]]]]]]]]]]),
  ...Array.from({ length: 40 }, (_, i) => JSON.stringify(generated(i + 1))),
];

const invalid = [
  "", " ", "[", "]", "{", "[1,]", "[,1]", "[1,,2]", "[1 2]", '{"a":1,}', '{"a" 1}', '{"a":}', '{a:1}', '{"a":1 "b":2}',
  "[1]]", "[[1]", '{"a":[1}', '[1}', "[1] [2]", '["a]', '["\\"]', '["\t"]', "[\u00a01]", "[1]\u00a0", "\ufeff[1]",
  "[01]", "[1.]", "[.5]", "[+1]", "[NaN]", '{"a":1}}', '{"a":{"b":1}', "[true false]", '[""""]', '{"a":1,"a"}',
  '[1,2,3,4,5,6,7,8,9,{"a":[1,2,3],"b":[4,5,6}]',
];

afterEach(() => vi.restoreAllMocks());

describe("parseInSlices", () => {
  it.each([1, 2, 7, 64, 1 << 16])("gives JSON.parse's value for every valid text, in pieces of %d", async (piece) => {
    const wants = valid.map((t) => JSON.parse(t));
    const parse = vi.spyOn(JSON, "parse");
    for (const [i, text] of valid.entries()) {
      const want = wants[i];
      parse.mockClear();
      const got = await parseInSlices(text, { piece, atOnce: 0, pause: async () => {} });
      same(got, want);
      // Taken in pieces, not by falling back to the whole text.
      if (text.length > piece + 2 && /^\s*[[{]/.test(text)) expect(parse.mock.calls.some(([t]) => t === text), text).toBe(false);
    }
  });

  it.each([1, 3, 16, 1 << 16])("refuses what JSON.parse refuses, with its error, in pieces of %d", async (piece) => {
    for (const text of invalid) {
      const want = refusedBy(text);
      expect(want, text).not.toBe(null);
      await expect(parseInSlices(text, { piece, atOnce: 0, pause: async () => {} }), text).rejects.toBeInstanceOf(want!);
    }
  });

  it("agrees with JSON.parse on every cut and on flipped characters of a text", async () => {
    const text = JSON.stringify({ a: [1, { b: "c,]" }, [2, 3]], "d\"": { e: [null, true, -0.5e3] }, f: "\\" });
    const swaps = ["", ",", "]", "[", "}", "{", '"', "\\", ":", " ", "x", "1", "\u00a0"];
    const texts = [...Array.from({ length: text.length }, (_, i) => text.slice(0, i)),
      ...Array.from({ length: text.length }, (_, i) => swaps.map((c) => text.slice(0, i) + c + text.slice(i + 1))).flat()];
    for (const t of texts) {
      const refused = refusedBy(t);
      const sliced = parseInSlices(t, { piece: 4, atOnce: 0, pause: async () => {} });
      if (refused) await expect(sliced, t).rejects.toBeInstanceOf(refused);
      else same(await sliced, JSON.parse(t));
    }
  });

  it("pauses each time the budget is spent, and parses a short text at once", async () => {
    let clock = 0;
    let paused = 0;
    const text = JSON.stringify(Array.from({ length: 2000 }, (_, i) => ({ id: i, name: `pair ${i}` })));
    const got = await parseInSlices(text, {
      piece: 1024, atOnce: 0, budgetMs: 4, now: () => (clock += 1), pause: async () => void paused++,
    });
    same(got, JSON.parse(text));
    expect(paused).toBeGreaterThan(10);
    paused = 0;
    await parseInSlices(JSON.stringify(Array.from({ length: 1000 }, (_, i) => ({ id: i }))), { now: () => (clock += 100), pause: async () => void paused++ });
    expect(paused).toBe(0);
  });

  it("gives the page a task between slices", async () => {
    let clock = 0;
    const order: string[] = [];
    setTimeout(() => order.push("page"), 0);
    const text = JSON.stringify(Array.from({ length: 50 }, (_, i) => i));
    const done = parseInSlices(text, { piece: 8, atOnce: 0, budgetMs: 1, now: () => (clock += 1) }).then(() => order.push("parsed"));
    await done;
    expect(order).toEqual(["page", "parsed"]);
  });
});
