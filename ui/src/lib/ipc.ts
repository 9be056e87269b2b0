// The page's side of the command channel. A command is posted to the
// "quillmere" message handler as the JSON text of {cmd, args}, or the list
// of that text's pieces for a call of many megabytes (a text is
// handed over in one copy, where an object with many nested lists, such as
// an edit's painted strokes, is copied piece by piece on the page's main
// thread); the program answers with the
// command's JSON text, parsed here into its value (so every row of a list
// has its keys in one order), and a failure arrives as an Error whose
// message is the command's error text. A reply that can run to megabytes
// is parsed in slices when its command asks for it. Events from the
// program arrive through window.__QUILLMERE__.

import { parseInSlices } from "./json-slices";

export interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

type Listener = (payload: unknown) => void;

function handler(): MessageHandler {
  const h = (globalThis as any).webkit?.messageHandlers?.quillmere as MessageHandler | undefined;
  if (!h) throw new Error("the command channel is missing: the page is not running inside Quillmere");
  return h;
}

// A value already written as JSON text (an edit with thousands of painted
// points, say): an argument holding one is posted as that text, not written
// again, and anything else that writes it out reads the text back.
export class JsonText {
  readonly text: string;
  constructor(text: string) {
    this.text = text;
  }
  toJSON(): unknown {
    return JSON.parse(this.text);
  }
}

// The JSON text of a list the page never changes in place (an export
// plan's ids), written once and kept while the list lives: the name
// preview and the size estimate send the same half-million ids one after
// the other, and each writing of them is megabytes the page then collects.
const listTexts = new WeakMap<readonly unknown[], JsonText>();
export function listText(list: readonly unknown[]): JsonText {
  let text = listTexts.get(list);
  if (!text) listTexts.set(list, (text = new JsonText(JSON.stringify(list))));
  return text;
}

// Drops a list's text while the list lives on (a plan kept while its
// screen is away, which sends nothing until it comes back).
export function forgetListText(list: readonly unknown[]): void {
  listTexts.delete(list);
}

// The JSON text of a record, with the text of each field that is a
// JsonText put in as it is (JSON.stringify's result otherwise). The pieces
// are joined with "+", not by an array's join: the engine keeps such a sum
// as a chain of its pieces and writes it out once, when it is posted, where
// a join would copy a list's megabytes of text once more.
export function recordText(record: Record<string, unknown>): string {
  if (!Object.values(record).some((v) => v instanceof JsonText)) return JSON.stringify(record);
  return JsonPieces.ofRecord(record).text;
}

// The posted text of a command: JSON.stringify({cmd, args}), each argument
// that is a JsonText put in as it is.
export function commandText(cmd: string, args: Record<string, unknown>): string {
  if (!Object.values(args).some((v) => v instanceof JsonText)) return JSON.stringify({ cmd, args });
  return '{"cmd":' + JSON.stringify(cmd) + ',"args":' + recordText(args) + "}";
}

// What is posted in a KeyedMap's place: the ids' JSON text, the runs of
// their keys ([key, count, key, count, ...] as JSON text), each key's JSON
// text ("" for an id left out).
export interface PostedKeyedMap {
  ids: string;
  runs: string;
  texts: readonly string[];
}

// A map of JSON texts by id, {"id":text,...}, that the window writes out
// from what is posted in its place: each id of a list with the text of its
// key, in the list's order, an id whose key's text is "" left out. An
// archive's export map of subfolders is some 14 MB of text over a few
// thousand distinct values: posted so, it is the ids' text the request
// holds already (the one listText keeps), the runs of keys (photographs of
// one folder lie together) and each key's text once, and the map's text is
// never made on the page.
export class KeyedMap {
  constructor(readonly ids: readonly number[], readonly keys: ArrayLike<number>, readonly texts: readonly string[]) {}

  posted(): PostedKeyedMap {
    const runs: number[] = [];
    const keys = this.keys;
    for (let k = 0; k < keys.length; ) {
      let end = k + 1;
      while (end < keys.length && keys[end] === keys[k]) end++;
      runs.push(keys[k], end - k);
      k = end;
    }
    return { ids: listText(this.ids).text, runs: JSON.stringify(runs), texts: this.texts };
  }

  // The map as the window reads a posted one.
  static ofPosted(p: PostedKeyedMap): KeyedMap {
    const ids = JSON.parse(p.ids) as number[];
    const runs = JSON.parse(p.runs) as number[];
    const keys = new Int32Array(ids.length);
    for (let r = 0, at = 0; r < runs.length; at += runs[r + 1], r += 2) keys.fill(runs[r], at, at + runs[r + 1]);
    return new KeyedMap(ids, keys, p.texts);
  }

  // The map's JSON text, as the window writes it from what is posted: the
  // page itself never needs it (the tests' stand-in for the window does).
  text(): string {
    const { ids, keys, texts } = this;
    let out = "";
    for (let k = 0; k < ids.length; k++) {
      const t = texts[keys[k]];
      if (t) out += (out ? "," : "{") + JSON.stringify(String(ids[k])) + ":" + t;
    }
    return out ? out + "}" : "{}";
  }
}

type Piece = string | KeyedMap;

// A value's JSON text in pieces, never joined on the page: a command
// holding one (an archive's export request, tens of megabytes) is posted
// as the list of its text's pieces, which the program reads as one text,
// a KeyedMap among them posted as what the window writes it from. Joined
// here, the pieces would be written out once more as one text when
// posted, beside them. Posted, a command's pieces are let go (see
// `post`): a JsonPieces is posted once.
export class JsonPieces {
  #pieces: readonly Piece[];

  constructor(pieces: readonly Piece[]) {
    this.#pieces = pieces;
  }

  get pieces(): readonly Piece[] {
    return this.#pieces;
  }

  // Lets go of the pieces: the window holds its copy of them once posted.
  release(): void {
    this.#pieces = [];
  }

  // The fields of a record as JSON.stringify writes them (and leaves them
  // out), each JsonPieces or JsonText put in as it is.
  static ofRecord(record: Record<string, unknown>): JsonPieces {
    const pieces: Piece[] = [];
    // The short text since the last piece put in as it is.
    let head = "";
    let fields = 0;
    for (const [k, v] of Object.entries(record)) {
      const value = v instanceof JsonPieces || v instanceof JsonText ? v : JSON.stringify(v);
      if (value === undefined) continue;
      head += (fields++ ? "," : "{") + JSON.stringify(k) + ":";
      if (typeof value === "string") {
        head += value;
        continue;
      }
      pieces.push(head);
      head = "";
      if (value instanceof JsonText) pieces.push(value.text);
      else pieces.push(...value.pieces);
    }
    pieces.push(fields ? head + "}" : "{}");
    return new JsonPieces(pieces.filter((p) => typeof p !== "string" || p.length > 0));
  }

  // The pieces summed with "+", as recordText sums its own.
  get text(): string {
    let text = "";
    for (const p of this.#pieces) {
      if (typeof p === "string") text += p;
      else text += p.text();
    }
    return text;
  }

  toJSON(): unknown {
    return JSON.parse(this.text);
  }
}

// A JsonText argument this long or longer (an archive's list of ids, some
// 3.4 MB at half a million photographs) goes as a piece of its own: the
// text summed around it would be written out once more when posted, at
// each name preview and size estimate.
export const PIECES_FROM = 1 << 20;

// What a command posts: its text, or the pieces of its text when an
// argument is JsonPieces or a JsonText of PIECES_FROM or more (a KeyedMap
// among them as what the window writes it from).
export function commandMessage(cmd: string, args: Record<string, unknown>): string | (string | PostedKeyedMap)[] {
  const large = (v: unknown) => v instanceof JsonPieces || (v instanceof JsonText && v.text.length >= PIECES_FROM);
  if (!Object.values(args).some(large)) return commandText(cmd, args);
  return JsonPieces.ofRecord({ cmd, args: JsonPieces.ofRecord(args) }).pieces.map((p) => (typeof p === "string" ? p : p.posted()));
}

// The text of a posted message as the window reads it: a string, or a
// list of pieces joined, a posted KeyedMap written out.
export function postedText(message: string | readonly (string | PostedKeyedMap)[]): string {
  if (typeof message === "string") return message;
  return message.map((p) => (typeof p === "string" ? p : KeyedMap.ofPosted(p).text())).join("");
}

export interface InvokeOptions {
  // The reply is parsed a piece at a time, the page running between pieces.
  sliced?: boolean;
  // A reply whose text is the one the same call answered last gives that
  // same value again, read-only: nothing is parsed, and nothing worked out
  // from it needs working out anew.
  reuse?: boolean;
}

const lastReplies = new Map<string, { text: string; value: unknown }>();

// Posts a command: its answer, and its text when the answer may be reused.
// A command posted as pieces (an archive's export request, tens of
// megabytes) is held by nothing on the page once posted, its JsonPieces
// arguments let go of theirs: the window copied them as they were posted,
// and kept until the answer (or beyond, by whoever made the request) they
// would stay the page's until a collection after that.
function post(cmd: string, args: Record<string, unknown>, reuse: boolean): { answer: Promise<unknown>; text: string | null } {
  const message = commandMessage(cmd, args);
  const answer = handler().postMessage(message);
  if (typeof message === "string") return { answer, text: reuse ? message : null };
  for (const v of Object.values(args)) if (v instanceof JsonPieces) v.release();
  return { answer, text: null };
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, o: InvokeOptions = {}): Promise<T> {
  try {
    const posted = post(cmd, args, o.reuse === true);
    const answer = await posted.answer;
    if (typeof answer !== "string") return answer as T;
    const key = posted.text;
    const last = key === null ? undefined : lastReplies.get(key);
    if (last && last.text === answer) return last.value as T;
    // A large answer's parse is measured on the page's own clock.
    const large = answer.length >= PIECES_FROM;
    const parsing = large ? performance.now() : 0;
    const value = o.sliced ? await parseInSlices(answer) : JSON.parse(answer);
    if (large) performance.measure(`ipc:parse ${cmd}`, { start: parsing, detail: answer.length });
    if (key !== null) lastReplies.set(key, { text: answer, value });
    return value as T;
  } catch (e) {
    // WebKit rejects with the error text itself (a string) or an Error.
    throw new Error(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
  }
}

const listeners = new Map<string, Set<Listener>>();

export function listen(event: string, listener: Listener): () => void {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(listener);
  return () => set!.delete(listener);
}

// Called by the program for each event it sends to the page.
export function deliver(event: string, payload: unknown): void {
  for (const l of listeners.get(event) ?? []) {
    try {
      l(payload);
    } catch (e) {
      console.error(`listener of ${event} failed`, e);
    }
  }
}

(globalThis as any).__QUILLMERE__ = { event: deliver };
