// A JSON text of megabytes parsed a piece at a time (the style knowledge
// of thousands of pairs, say): JSON.parse of the whole holds the page's
// main thread for tens of milliseconds, where pieces of it, with the page
// running between them, never do. The value is the one JSON.parse gives,
// keys in the same order, and a text JSON.parse refuses is refused with
// JSON.parse's own error.
//
// How: a container longer than a piece is split at its own commas (strings
// skipped, nesting counted); runs of short members are parsed together as
// one small container, long ones are split again. Every character is then
// either white space or punctuation the split has looked at, or inside a
// text handed to JSON.parse, so nothing JSON.parse would refuse gets
// through.

import { pauseForPage, sliceBudgetMs, type SliceOptions } from "./slices";

export interface JsonSliceOptions extends SliceOptions {
  // Characters parsed in one go at most (and scanned between two looks at
  // the clock).
  piece?: number;
  // A text up to this long is parsed at once: a millisecond or so.
  atOnce?: number;
}

export const jsonPiece = 1 << 16;
export const jsonAtOnce = 1 << 18;

// JSON's own white space; String.prototype.trim takes more than JSON.parse allows.
const isSpace = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
const QUOTE = 0x22, BACKSLASH = 0x5c, COMMA = 0x2c, COLON = 0x3a;
const OPEN_ARRAY = 0x5b, CLOSE_ARRAY = 0x5d, OPEN_OBJECT = 0x7b, CLOSE_OBJECT = 0x7d;

class Refused extends Error {}

// The index just past the closing quote of the string opening at `at`.
function stringEnd(text: string, at: number): number {
  let k = at;
  for (;;) {
    k = text.indexOf('"', k + 1);
    if (k < 0) throw new Refused();
    let slashes = 0;
    while (text.charCodeAt(k - 1 - slashes) === BACKSLASH) slashes++;
    if (slashes % 2 === 0) return k + 1;
  }
}

// Sets a member as JSON.parse does: an own data property (even one named
// "__proto__"), a repeated key keeping its first place and its last value.
function put(target: Record<string, unknown>, key: string, value: unknown): void {
  Object.defineProperty(target, key, { value, writable: true, enumerable: true, configurable: true });
}

export async function parseInSlices(text: string, o: JsonSliceOptions = {}): Promise<unknown> {
  const piece = Math.max(1, o.piece ?? jsonPiece);
  if (text.length <= Math.max(piece, o.atOnce ?? jsonAtOnce)) return JSON.parse(text);
  const budget = o.budgetMs ?? sliceBudgetMs;
  const now = o.now ?? (() => performance.now());
  const pause = o.pause ?? pauseForPage;
  let started = now();
  const breathe = async () => {
    if (now() - started < budget) return;
    await pause();
    started = now();
  };

  // The members of the container whose brackets stand at `open` and
  // `close`: [start, end) of each, white space trimmed.
  async function members(open: number, close: number): Promise<[number, number][]> {
    const out: [number, number][] = [];
    let depth = 0;
    let start = open + 1;
    let scanned = 0;
    for (let k = open + 1; k < close; k++) {
      const c = text.charCodeAt(k);
      if (c === QUOTE) {
        const end = stringEnd(text, k);
        scanned += end - k;
        k = end - 1;
      } else if (c === OPEN_ARRAY || c === OPEN_OBJECT) {
        depth++;
      } else if (c === CLOSE_ARRAY || c === CLOSE_OBJECT) {
        if (--depth < 0) throw new Refused();
      } else if (c === COMMA && depth === 0) {
        out.push([start, k]);
        start = k + 1;
      }
      if (++scanned >= piece) {
        scanned = 0;
        await breathe();
      }
    }
    if (depth !== 0) throw new Refused();
    out.push([start, close]);
    const trimmed = out.map(([a, b]): [number, number] => {
      while (a < b && isSpace(text.charCodeAt(a))) a++;
      while (b > a && isSpace(text.charCodeAt(b - 1))) b--;
      return [a, b];
    });
    // "[]" and "[ ]" hold nothing; any other empty member is a stray comma.
    if (trimmed.length === 1 && trimmed[0][0] === trimmed[0][1]) return [];
    if (trimmed.some(([a, b]) => a === b)) throw new Refused();
    return trimmed;
  }

  // Runs of members, each run short enough to parse in one go or a single
  // long member.
  function runs(list: [number, number][]): [number, number][][] {
    const out: [number, number][][] = [];
    let run: [number, number][] = [];
    for (const m of list) {
      if (run.length && m[1] - run[0][0] > piece) {
        out.push(run);
        run = [];
      }
      run.push(m);
    }
    if (run.length) out.push(run);
    return out;
  }

  async function value(a: number, b: number): Promise<unknown> {
    if (b - a <= piece) {
      await breathe();
      return JSON.parse(text.slice(a, b));
    }
    const first = text.charCodeAt(a);
    const last = text.charCodeAt(b - 1);
    if (first === OPEN_ARRAY && last === CLOSE_ARRAY) {
      const out: unknown[] = [];
      for (const run of runs(await members(a, b - 1))) {
        const [s, e] = [run[0][0], run.at(-1)![1]];
        if (run.length === 1 && e - s > piece) out.push(await value(s, e));
        else {
          await breathe();
          for (const v of JSON.parse(`[${text.slice(s, e)}]`) as unknown[]) out.push(v);
        }
      }
      return out;
    }
    if (first === OPEN_OBJECT && last === CLOSE_OBJECT) {
      const out: Record<string, unknown> = {};
      for (const run of runs(await members(a, b - 1))) {
        const [s, e] = [run[0][0], run.at(-1)![1]];
        if (run.length === 1 && e - s > piece) {
          if (text.charCodeAt(s) !== QUOTE) throw new Refused();
          const keyEnd = stringEnd(text, s);
          let k = keyEnd;
          while (k < e && isSpace(text.charCodeAt(k))) k++;
          if (text.charCodeAt(k) !== COLON) throw new Refused();
          k++;
          while (k < e && isSpace(text.charCodeAt(k))) k++;
          if (k === e) throw new Refused();
          const key = JSON.parse(text.slice(s, keyEnd));
          if (typeof key !== "string") throw new Refused();
          put(out, key, await value(k, e));
        } else {
          await breathe();
          const part = JSON.parse(`{${text.slice(s, e)}}`) as Record<string, unknown>;
          for (const key of Object.keys(part)) put(out, key, part[key]);
        }
      }
      return out;
    }
    // A long string or number: one piece after all.
    await breathe();
    return JSON.parse(text.slice(a, b));
  }

  let a = 0;
  let b = text.length;
  while (a < b && isSpace(text.charCodeAt(a))) a++;
  while (b > a && isSpace(text.charCodeAt(b - 1))) b--;
  try {
    return await value(a, b);
  } catch (e) {
    if (e instanceof Refused || e instanceof SyntaxError) return JSON.parse(text);
    throw e;
  }
}
