// The page's side of the command channel. A command is posted to the
// "quillmere" message handler as the JSON text of {cmd, args} (a text is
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
  let fields = "";
  for (const [k, v] of Object.entries(record)) {
    const text = v instanceof JsonText ? v.text : JSON.stringify(v);
    if (text !== undefined) fields = (fields ? fields + "," : fields) + JSON.stringify(k) + ":" + text;
  }
  return "{" + fields + "}";
}

// The posted text of a command: JSON.stringify({cmd, args}), each argument
// that is a JsonText put in as it is.
export function commandText(cmd: string, args: Record<string, unknown>): string {
  if (!Object.values(args).some((v) => v instanceof JsonText)) return JSON.stringify({ cmd, args });
  return '{"cmd":' + JSON.stringify(cmd) + ',"args":' + recordText(args) + "}";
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
    const posted = commandText(cmd, args);
    const answer = await handler().postMessage(posted);
    if (typeof answer !== "string") return answer as T;
    const last = o.reuse ? lastReplies.get(posted) : undefined;
    if (last && last.text === answer) return last.value as T;
    const value = o.sliced ? await parseInSlices(answer) : JSON.parse(answer);
    if (o.reuse) lastReplies.set(posted, { text: answer, value });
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
