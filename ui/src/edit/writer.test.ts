// The one writer of a photograph's edit against a fake store whose answers
// the test releases: saves after a pause, merged undo entries, and no
// change lost when quick writes overlap.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as history from "../lib/history";
import { EditWriter, saveDelayMs } from "./writer";

interface Edit {
  ev: number;
  strokes: number[];
}

// An edit as the channel carries it: the writer hands over JSON text.
const carried = <T>(v: unknown) => (v === null ? null : JSON.parse(JSON.stringify(v))) as T;

function fakeStore(answerAfterMs = 0) {
  const stored = new Map<number, Edit>();
  const sent: { photoId: number; params: Edit }[] = [];
  const h = history.emptyHistory();
  let version = 0;
  let refresh = 0;
  const failures: unknown[] = [];
  const refusing = { on: false };
  const later = <T>(v: () => T) => new Promise<T>((resolve, reject) => setTimeout(() => {
    try {
      resolve(v());
    } catch (e) {
      reject(e);
    }
  }, answerAfterMs));
  const writer = new EditWriter({
    getEdit: (id) => later(() => (stored.has(id) ? { params: structuredClone(stored.get(id)!) } : null)),
    startingEdit: () => later(() => ({ ev: 0, strokes: [] })),
    setEdit: (id, params) => later(() => {
      if (refusing.on) throw new Error("disk full");
      sent.push({ photoId: id, params: carried<Edit>(params) });
      stored.set(id, carried<Edit>(params));
      return null;
    }),
    deleteEdit: (id) => later(() => stored.delete(id)),
    // What an undo would send back.
    record: (id, before, after) => history.recordEdit(h, id, carried(before), carried(after)),
    changed: (reload) => {
      version++;
      if (reload) refresh++;
    },
    fail: (e) => failures.push(e),
  });
  return { stored, sent, h, writer, failures, refusing, version: () => version, refresh: () => refresh };
}

// A working edit as the panel keeps it, changed and scheduled per input.
function panel(s: ReturnType<typeof fakeStore>, photoId: number) {
  let edit: Edit = { ev: 0, strokes: [] };
  return {
    set(ev: number) {
      edit = { ...edit, ev };
      s.writer.schedule(photoId, () => edit);
    },
    get edit() {
      return edit;
    },
  };
}

const addStroke = (s: ReturnType<typeof fakeStore>, photoId: number, n: number) =>
  s.writer.mutate(photoId, (e: Edit) => ({ ...e, strokes: [...e.strokes, n] }));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("saving the panel's changes", () => {
  it("sends one save per pause of a drag and keeps one undo entry while the pauses are short", async () => {
    const s = fakeStore();
    const p = panel(s, 7);
    let ev = 0;
    // Three bursts of input 16 ms apart, each followed by a 300 ms pause.
    for (let burst = 0; burst < 3; burst++) {
      for (let i = 0; i < 20; i++) {
        p.set((ev += 0.05));
        await vi.advanceTimersByTimeAsync(16);
      }
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(s.sent.map((x) => x.params.ev)).toEqual([1, 2, 3].map((k) => expect.closeTo(k, 9)));
    expect(s.h.undo).toHaveLength(1);
    expect(s.h.undo[0]).toMatchObject({ kind: "edit", photoId: 7, before: null, after: { ev: expect.closeTo(3, 9) } });
    expect(s.version()).toBe(3);
  });

  it("starts a new undo entry after a pause of 1.5 s or more", async () => {
    const s = fakeStore();
    const p = panel(s, 7);
    p.set(1);
    await vi.advanceTimersByTimeAsync(1600);
    p.set(2);
    await vi.advanceTimersByTimeAsync(200);
    expect(s.h.undo.map((e) => e.kind === "edit" && [e.before, e.after])).toEqual([
      [null, { ev: 1, strokes: [] }], [{ ev: 1, strokes: [] }, { ev: 2, strokes: [] }]]);
  });

  it("stores a change on the photograph it was made for when another opens 50 ms later", async () => {
    const s = fakeStore();
    const first = panel(s, 1);
    first.set(0.5);
    await vi.advanceTimersByTimeAsync(50);
    const second = panel(s, 2);
    second.set(-1);
    await vi.advanceTimersByTimeAsync(200);
    expect(s.stored.get(1)?.ev).toBe(0.5);
    expect(s.stored.get(2)?.ev).toBe(-1);
  });

  it("bumps the picture's version only once the store has answered", async () => {
    const s = fakeStore(40);
    panel(s, 3).set(1);
    await vi.advanceTimersByTimeAsync(saveDelayMs + 20);
    expect(s.version()).toBe(0);
    await vi.advanceTimersByTimeAsync(30);
    expect(s.stored.get(3)?.ev).toBe(1);
    expect(s.version()).toBe(1);
  });

  it("keeps the stored edit as the next entry's before when a save fails", async () => {
    const s = fakeStore();
    const p = panel(s, 4);
    p.set(1);
    await vi.advanceTimersByTimeAsync(200);
    s.refusing.on = true;
    p.set(2);
    await vi.advanceTimersByTimeAsync(200);
    expect(s.failures).toHaveLength(1);
    s.refusing.on = false;
    await vi.advanceTimersByTimeAsync(2000);
    p.set(3);
    await vi.advanceTimersByTimeAsync(200);
    const last = s.h.undo[s.h.undo.length - 1];
    expect(last).toMatchObject({ before: { ev: 1 }, after: { ev: 3 } });
  });

  it("flushes only a change the store does not have, without a new picture", async () => {
    const s = fakeStore();
    const p = panel(s, 5);
    p.set(1);
    await vi.advanceTimersByTimeAsync(200);
    const flushed = async () => {
      const f = s.writer.flush();
      await vi.advanceTimersByTimeAsync(10);
      await f;
    };
    s.writer.schedule(5, () => p.edit);
    await flushed();
    expect(s.sent).toHaveLength(1);
    p.set(2);
    await flushed();
    expect(s.sent.map((x) => x.params.ev)).toEqual([1, 2]);
    expect(s.version()).toBe(1);
  });
});

describe("writes that read the stored edit first", () => {
  it("keeps both of two strokes drawn 20 ms apart", async () => {
    const s = fakeStore(30);
    const a = addStroke(s, 9, 1);
    await vi.advanceTimersByTimeAsync(20);
    const b = addStroke(s, 9, 2);
    await vi.advanceTimersByTimeAsync(500);
    expect(await a).toBe(true);
    expect(await b).toBe(true);
    expect(s.stored.get(9)?.strokes).toEqual([1, 2]);
    expect(s.refresh()).toBe(2);
  });

  it("keeps a slider change followed within 120 ms by a stroke", async () => {
    const s = fakeStore(30);
    const p = panel(s, 9);
    p.set(1.5);
    await vi.advanceTimersByTimeAsync(40);
    const stroke = addStroke(s, 9, 1);
    await vi.advanceTimersByTimeAsync(500);
    await stroke;
    expect(s.stored.get(9)).toEqual({ ev: 1.5, strokes: [1] });
    // The slider's save went out once, before the stroke read the edit.
    expect(s.sent.map((x) => x.params)).toEqual([{ ev: 1.5, strokes: [] }, { ev: 1.5, strokes: [1] }]);
  });

  it("stores nothing when the change answers null", async () => {
    const s = fakeStore();
    const done = s.writer.mutate(9, () => null);
    await vi.advanceTimersByTimeAsync(10);
    expect(await done).toBe(false);
    expect(s.sent).toHaveLength(0);
  });
});
