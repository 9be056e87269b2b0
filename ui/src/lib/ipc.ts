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

const decoder = new TextDecoder();

// A value's JSON text in pieces, never joined on the page: a command
// holding one (an archive's export request, tens of megabytes) is posted
// as the list of its text's pieces, which the program reads as one text.
// Joined here, the pieces would be written out once more as one text when
// posted, beside them.
export class JsonPieces {
  constructor(readonly pieces: readonly string[]) {}

  // The fields of a record as JSON.stringify writes them (and leaves them
  // out), each JsonPieces or JsonText put in as it is.
  static ofRecord(record: Record<string, unknown>): JsonPieces {
    const pieces: string[] = [];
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
    return new JsonPieces(pieces.filter((p) => p.length > 0));
  }

  // The pieces summed with "+", as recordText sums its own.
  get text(): string {
    let text = "";
    for (const p of this.pieces) text += p;
    return text;
  }

  toJSON(): unknown {
    return JSON.parse(this.text);
  }
}

// Writes a JSON text as UTF-8 into one small buffer, turned into a piece of
// text each time it fills: a text of many megabytes (an export's map of
// subfolders) made without a buffer or a text of its size. `room(n)` gives
// the buffer with room for n more bytes from `at`, which the caller moves
// past what it wrote; a piece ends only where `room` was asked, so never
// inside a character.
export class JsonWriter {
  readonly #pieces: string[] = [];
  #buffer: Uint8Array;
  at = 0;

  constructor(readonly pieceSize = 1 << 18) {
    this.#buffer = new Uint8Array(pieceSize);
  }

  room(n: number): Uint8Array {
    if (this.at + n > this.#buffer.length) {
      this.#flush();
      if (n > this.#buffer.length) this.#buffer = new Uint8Array(n);
    }
    return this.#buffer;
  }

  done(): JsonPieces {
    this.#flush();
    return new JsonPieces(this.#pieces);
  }

  #flush(): void {
    if (this.at) this.#pieces.push(decoder.decode(this.#buffer.subarray(0, this.at)));
    this.at = 0;
  }
}

// A JsonText argument this long or longer (an archive's list of ids, some
// 3.4 MB at half a million photographs) goes as a piece of its own: the
// text summed around it would be written out once more when posted, at
// each name preview and size estimate.
export const PIECES_FROM = 1 << 20;

// What a command posts: its text, or the pieces of its text when an
// argument is JsonPieces or a JsonText of PIECES_FROM or more.
export function commandMessage(cmd: string, args: Record<string, unknown>): string | string[] {
  const large = (v: unknown) => v instanceof JsonPieces || (v instanceof JsonText && v.text.length >= PIECES_FROM);
  if (!Object.values(args).some(large)) return commandText(cmd, args);
  return [...JsonPieces.ofRecord({ cmd, args: JsonPieces.ofRecord(args) }).pieces];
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

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, o: InvokeOptions = {}): Promise<T> {
  try {
    const posted = commandMessage(cmd, args);
    const answer = await handler().postMessage(posted);
    if (typeof answer !== "string") return answer as T;
    const reused = o.reuse && typeof posted === "string";
    const last = reused ? lastReplies.get(posted) : undefined;
    if (last && last.text === answer) return last.value as T;
    const value = o.sliced ? await parseInSlices(answer) : JSON.parse(answer);
    if (reused) lastReplies.set(posted, { text: answer, value });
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
