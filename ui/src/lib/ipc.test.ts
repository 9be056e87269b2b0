import { afterEach, describe, expect, it } from "vitest";
import { JsonPieces, JsonText, PIECES_FROM, commandText, deliver, invoke, listText, listen } from "./ipc";

function install(postMessage: (m: any) => Promise<unknown>) {
  (globalThis as any).webkit = { messageHandlers: { quillmere: { postMessage } } };
}

afterEach(() => {
  delete (globalThis as any).webkit;
});

describe("the command channel", () => {
  it("posts the name and arguments as one JSON text and answers the value", async () => {
    const sent: unknown[] = [];
    install(async (m) => {
      sent.push(m);
      return [{ id: "default" }];
    });
    await expect(invoke("list_libraries", { a: 1 })).resolves.toEqual([{ id: "default" }]);
    expect(sent).toEqual([JSON.stringify({ cmd: "list_libraries", args: { a: 1 } })]);
  });

  it.each([
    ["an edit given as its text", { photoId: 3, params: new JsonText('{"ev":1.5,"painted":[{"id":1,"strokes":[[0.1,0.2]]}]}') }],
    ["a text beside values JSON leaves out", { a: undefined, f: () => 1, params: new JsonText("null"), at: new Date(0) }],
    ["a text nested deeper, written out by value", { list: [new JsonText('{"k":[1,2]}')], name: 'a "quoted" name' }],
    ["a list's kept text with the arguments JSON leaves out", { photoIds: listText([5, 3, 9, 3]), naming: { pattern: "{n}" }, options: undefined, last: false }],
    ["an empty list's text last", { options: null, photoIds: listText([]) }],
  ])("posts %s as the same text JSON.stringify would", async (_, args) => {
    const sent: string[] = [];
    install(async (m) => void sent.push(m));
    await invoke("set_edit", args);
    const plain = JSON.parse(JSON.stringify(args));
    expect(JSON.parse(sent[0])).toEqual({ cmd: "set_edit", args: plain });
    expect(sent[0]).toBe(JSON.stringify({ cmd: "set_edit", args: plain }));
    expect(commandText("set_edit", args)).toBe(sent[0]);
  });

  it("posts each list's own ids, however often and in whatever order its text is asked for", async () => {
    const sent: string[] = [];
    install(async (m) => void sent.push(m));
    const a = Array.from({ length: 5000 }, (_, i) => 3 * i + 1);
    const b = a.slice(0, 4999);
    const c = [...a];
    for (const list of [a, b, a, c, b]) await invoke("estimate_export_size", { photoIds: listText(list), options: null });
    expect(sent.map((m) => JSON.parse(m).args.photoIds)).toEqual([a, b, a, c, b]);
    expect(sent[0]).toBe(JSON.stringify({ cmd: "estimate_export_size", args: { photoIds: a, options: null } }));
    expect(listText(a)).toBe(listText(a));
    expect(listText(c)).not.toBe(listText(a));
  });

  // Texts JSON must escape or that are not ASCII, a list's kept text, a
  // text put in as it is, pieces within pieces, fields JSON leaves out.
  const wide = { name: 'Été \\ "q" 日本 🎞', folders: ["/m/CARD2/Ω", "🎞🎞"], lone: "a\ud800b", n: 12.5, none: null, gone: undefined };
  it.each([
    ["plain values", { a: 1, b: "x", c: [1, 2], d: undefined, e: false }],
    ["wide texts", wide],
    ["a kept list's text and a text put in as it is", { photoIds: listText([9, 0, 123456789]), subdirs: new JsonText('{"9":["É/日本 🎞"]}') }],
    ["pieces within pieces", { req: JsonPieces.ofRecord({ x: new JsonPieces(["[", '"Ω"', "]"]), y: {}, z: JsonPieces.ofRecord({}) }), last: 1 }],
    ["pieces only", { only: new JsonPieces(['{"a":', "[1,", "2]}"]) }],
    ["nothing", {}],
  ])("posts a command holding pieces, with %s, as the pieces of the text JSON.stringify writes", async (_, args) => {
    const sent: unknown[] = [];
    install(async (m) => void sent.push(m));
    await invoke("export_photos", { req: JsonPieces.ofRecord(args) });
    expect(Array.isArray(sent[0])).toBe(true);
    const text = (sent[0] as string[]).join("");
    expect(text).toBe(JSON.stringify({ cmd: "export_photos", args: { req: JSON.parse(JSON.stringify(args)) } }));
    expect(JsonPieces.ofRecord(args).text).toBe(JSON.stringify(JSON.parse(JSON.stringify(args))));
  });

  it("lets go of a command's pieces once they are posted, and of nothing a string command holds", async () => {
    const sent: unknown[] = [];
    install(async (m) => void sent.push(m));
    const req = new JsonPieces(['{"a":', "[1,", "2]}"]);
    const ids = listText([1, 2, 3]);
    await invoke("export_photos", { req, ids });
    expect(JSON.parse((sent[0] as string[]).join(""))).toEqual({ cmd: "export_photos", args: { req: { a: [1, 2] }, ids: [1, 2, 3] } });
    expect(req.pieces).toEqual([]);
    expect(ids.text).toBe("[1,2,3]");
  });

  it("posts a list's kept text of a megabyte or more as a piece of its own, and a shorter one inside the text", async () => {
    const sent: unknown[] = [];
    install(async (m) => void sent.push(m));
    const long = Array.from({ length: PIECES_FROM / 7 + 1 }, (_, i) => 1_000_000 + i);
    const short = long.slice(0, 1000);
    for (const list of [long, short]) await invoke("preview_names", { photoIds: listText(list), naming: { pattern: "{n}" }, options: null });
    const args = (list: number[]) => ({ cmd: "preview_names", args: { photoIds: list, naming: { pattern: "{n}" }, options: null } });
    expect((sent[0] as string[]).join("")).toBe(JSON.stringify(args(long)));
    expect((sent[0] as string[]).some((p) => p === listText(long).text)).toBe(true);
    expect(sent[1]).toBe(JSON.stringify(args(short)));
  });

  it("parses an answer that arrives as JSON text, as the program sends it", async () => {
    install(async () => JSON.stringify([{ id: 3, name: "a \"quoted\" name" }, null, "text"]));
    await expect(invoke("list_photos")).resolves.toEqual([{ id: 3, name: 'a "quoted" name' }, null, "text"]);
    install(async () => JSON.stringify("just a text"));
    await expect(invoke("get_text")).resolves.toBe("just a text");
  });

  it("gives the same value again for a reused call whose reply text has not changed, and a new one when it has", async () => {
    let reply = JSON.stringify({ pairs: [{ id: 1 }] });
    install(async () => reply);
    const first = await invoke("style_sessions", {}, { reuse: true });
    expect(await invoke("style_sessions", {}, { reuse: true })).toBe(first);
    expect(await invoke("style_sessions", {}, { reuse: true, sliced: true })).toBe(first);
    // Another call's reply, or a call not asking for it, is parsed anew.
    const other = await invoke("style_sessions", { x: 1 }, { reuse: true });
    expect(other).toEqual(first);
    expect(other).not.toBe(first);
    expect(await invoke("style_sessions")).not.toBe(first);
    reply = JSON.stringify({ pairs: [{ id: 2 }] });
    const changed = await invoke("style_sessions", {}, { reuse: true });
    expect(changed).toEqual({ pairs: [{ id: 2 }] });
    expect(await invoke("style_sessions", {}, { reuse: true })).toBe(changed);
  });

  it("turns every kind of refusal into an Error carrying the command's text", async () => {
    for (const refusal of ["Command nope not found", new Error("Command nope not found")]) {
      install(() => Promise.reject(refusal));
      await expect(invoke("nope")).rejects.toThrow(/^Command nope not found$/);
    }
  });

  it("fails clearly outside the program", async () => {
    await expect(invoke("list_libraries")).rejects.toThrow(/not running inside Quillmere/);
  });

  it("delivers events only to current listeners, and a failing listener does not stop the others", () => {
    const got: unknown[] = [];
    const stop = listen("job", (p) => got.push(p));
    listen("job", () => {
      throw new Error("broken");
    });
    deliver("job", { job_id: 1 });
    stop();
    deliver("job", { job_id: 2 });
    expect(got).toEqual([{ job_id: 1 }]);
  });
});
