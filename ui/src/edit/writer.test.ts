// The one writer of a photograph's edit against a fake store whose answers
// the test releases: saves after a pause, merged undo entries, and no
// change lost when quick writes overlap.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as history from "../lib/history";
import { EditWriter, rebased, saveDelayMs } from "./writer";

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
  const onReload: (() => void)[] = [];
  const failures: unknown[] = [];
  const reads = { n: 0 };
  const refusing = { on: false };
  const later = <T>(v: () => T) => new Promise<T>((resolve, reject) => setTimeout(() => {
    try {
      resolve(v());
    } catch (e) {
      reject(e);
    }
  }, answerAfterMs));
  const writer = new EditWriter({
    getEdit: (id) => later(() => {
      reads.n++;
      return stored.has(id) ? { params: structuredClone(stored.get(id)!) } : null;
    }),
    startingEdit: () => later(() => ({ ev: 0, strokes: [] })),
    setEdit: (id, params) => later(() => {
      if (refusing.on) throw new Error("disk full");
      sent.push({ photoId: id, params: carried<Edit>(params) });
      stored.set(id, carried<Edit>(params));
      return null;
    }),
    deleteEdit: (id) => later(() => stored.delete(id)),
    // What an undo would send back.
    record: (id, before, after, at) => history.recordEdit(h, id, carried(before), carried(after), at),
    changed: (reload) => {
      version++;
      if (reload) {
        refresh++;
        for (const f of onReload) f();
      }
    },
    fail: (e) => failures.push(e),
  });
  return { stored, sent, h, writer, failures, refusing, onReload, reads, version: () => version, refresh: () => refresh };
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

// A working copy read the way the edit panel reads it: through the
// writer, after storing what is pending, and again whenever a change came
// from elsewhere; inputs are taken while it reads.
function trackedPanel(s: ReturnType<typeof fakeStore>, photoId: number) {
  let edit: Edit = { ev: 0, strokes: [] };
  let generation = 0;
  const load = async () => {
    const mine = ++generation;
    for (;;) {
      if (s.writer.pendingPhoto !== null) await s.writer.saveNow();
      const { record, at } = await s.writer.read(photoId);
      if (mine !== generation) return;
      if (s.writer.pendingPhoto !== null) continue;
      edit = (record?.params as Edit) ?? { ev: 0, strokes: [] };
      s.writer.track(photoId, edit, at);
      return;
    }
  };
  s.onReload.push(() => void load());
  return {
    load,
    set(ev: number) {
      edit = { ...edit, ev };
      s.writer.schedule(photoId, () => edit);
    },
    get edit() {
      return edit;
    },
  };
}

async function loadedPanel(s: ReturnType<typeof fakeStore>, photoId: number) {
  const p = trackedPanel(s, photoId);
  const read = p.load();
  await vi.advanceTimersByTimeAsync(500);
  await read;
  return p;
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

  it("keeps a drag one undo entry when the store answers its saves seconds apart", async () => {
    const s = fakeStore(2000);
    const p = panel(s, 7);
    p.set(1);
    await vi.advanceTimersByTimeAsync(200);
    p.set(2);
    await vi.advanceTimersByTimeAsync(200);
    p.set(3);
    await vi.advanceTimersByTimeAsync(10_000);
    // The save of 2 was still waiting behind the first store when 3 came:
    // 3 went in its place.
    expect(s.sent.map((x) => x.params.ev)).toEqual([1, 3]);
    expect(s.h.undo.map((e) => e.kind === "edit" && [e.before, e.after])).toEqual([[null, { ev: 3, strokes: [] }]]);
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

describe("a panel change and canvas writes in any order", () => {
  type Step = { at: number; act: "stroke" | "slide"; n: number };
  const cases: { name: string; steps: Step[]; kept: Edit; answerMs?: number }[] = [
    { name: "a slider moved while a stroke is being stored", steps: [{ at: 0, act: "stroke", n: 1 }, { at: 10, act: "slide", n: 1.5 }], kept: { ev: 1.5, strokes: [1] } },
    { name: "a stroke 40 ms after a slider", steps: [{ at: 0, act: "slide", n: 1.5 }, { at: 40, act: "stroke", n: 1 }], kept: { ev: 1.5, strokes: [1] } },
    { name: "two strokes 20 ms apart", steps: [{ at: 0, act: "stroke", n: 1 }, { at: 20, act: "stroke", n: 2 }], kept: { ev: 0, strokes: [1, 2] } },
    { name: "a slider, a stroke, the slider again while it is stored", steps: [{ at: 0, act: "slide", n: 1 }, { at: 10, act: "stroke", n: 1 }, { at: 60, act: "slide", n: 2 }],
      kept: { ev: 2, strokes: [1] } },
    { name: "a stroke, a slider, another stroke behind the slider's save", steps: [{ at: 0, act: "stroke", n: 1 }, { at: 10, act: "slide", n: 0.5 }, { at: 150, act: "stroke", n: 2 }],
      kept: { ev: 0.5, strokes: [1, 2] } },
    { name: "a slider dragged on across two strokes being stored", steps: [{ at: 0, act: "stroke", n: 1 }, { at: 10, act: "slide", n: 0.2 }, { at: 40, act: "stroke", n: 2 },
      { at: 50, act: "slide", n: 0.4 }, { at: 100, act: "slide", n: 0.6 }], kept: { ev: 0.6, strokes: [1, 2] } },
    // The slider's save goes out while the panel reads the stroke's edit:
    // it still starts from the copy it was made from.
    { name: "a slider moved while the panel reads a stroke's edit slowly", steps: [{ at: 0, act: "stroke", n: 1 }, { at: 650, act: "slide", n: 1 }],
      kept: { ev: 1, strokes: [1] }, answerMs: 200 },
  ];
  it.each(cases)("keeps everything: $name", async ({ steps, kept, answerMs = 30 }) => {
    const s = fakeStore(answerMs);
    const p = await loadedPanel(s, 9);
    let now = 0;
    for (const step of steps) {
      await vi.advanceTimersByTimeAsync(step.at - now);
      now = step.at;
      if (step.act === "stroke") void addStroke(s, 9, step.n);
      else p.set(step.n);
    }
    await vi.advanceTimersByTimeAsync(4000);
    expect(s.stored.get(9)).toEqual(kept);
    // The panel's copy has been read again and holds the same.
    expect(p.edit).toEqual(kept);
    expect(s.failures).toEqual([]);
  });

  it("lays the panel's change onto a look written by another job, and takes the edit stored after it as the next before", async () => {
    const s = fakeStore(30);
    const p = await loadedPanel(s, 9);
    p.set(1);
    await vi.advanceTimersByTimeAsync(50);
    // A look pasted from the library while the slider's save is pending.
    const pasted = s.writer.run([9], async () => {
      await new Promise((r) => setTimeout(r, 30));
      s.stored.set(9, { ...s.stored.get(9)!, strokes: [7] });
    });
    await vi.advanceTimersByTimeAsync(10);
    p.set(2);
    await vi.advanceTimersByTimeAsync(500);
    await pasted;
    expect(s.sent[0].params).toEqual({ ev: 1, strokes: [] });
    expect(s.stored.get(9)).toEqual({ ev: 2, strokes: [7] });
    await vi.advanceTimersByTimeAsync(1600);
    p.set(3);
    await vi.advanceTimersByTimeAsync(500);
    const last = s.h.undo[s.h.undo.length - 1];
    expect(last).toMatchObject({ before: { ev: 2, strokes: [7] }, after: { ev: 3, strokes: [7] } });
  });

  it("sends saves queued behind a slow store as they are, reading nothing more", async () => {
    const s = fakeStore(200);
    const p = await loadedPanel(s, 9);
    const read = s.reads.n;
    p.set(1);
    await vi.advanceTimersByTimeAsync(130);
    p.set(2);
    await vi.advanceTimersByTimeAsync(130);
    p.set(3);
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.sent.map((x) => x.params.ev)).toEqual([1, 2, 3]);
    expect([s.reads.n - read, s.refresh()]).toEqual([0, 0]);
  });

  it("stores nothing over another write when the panel's copy has no change of its own", async () => {
    const s = fakeStore(30);
    const p = await loadedPanel(s, 9);
    void addStroke(s, 9, 1);
    await vi.advanceTimersByTimeAsync(10);
    p.set(0);
    await vi.advanceTimersByTimeAsync(500);
    expect(s.sent.map((x) => x.params)).toEqual([{ ev: 0, strokes: [1] }]);
  });
});

describe("a working copy's changes laid onto an edit changed elsewhere", () => {
  const layer = (id: number, o: Record<string, unknown> = {}) => ({ id, name: `L${id}`, params: { ev: 0, sat: 0 }, ...o });
  it.each([
    { name: "unchanged copy: the other write's edit", base: { ev: 0, s: [1] }, mine: { ev: 0, s: [1] }, theirs: { ev: 0, s: [1, 2] }, out: { ev: 0, s: [1, 2] } },
    { name: "fields merged, the copy's value wins where both changed", base: { ev: 0, tint: 0, s: [] }, mine: { ev: 1, tint: 3, s: [] },
      theirs: { ev: 0, tint: 5, s: [4] }, out: { ev: 1, tint: 3, s: [4] } },
    { name: "nested records field by field", base: { portrait: { skin: 0, touch: null } }, mine: { portrait: { skin: 20, touch: null } },
      theirs: { portrait: { skin: 0, touch: 3 } }, out: { portrait: { skin: 20, touch: 3 } } },
    { name: "a field the other write added stays", base: { ev: 0 }, mine: { ev: 1 }, theirs: { ev: 0, painted: [{ id: 1 }] }, out: { ev: 1, painted: [{ id: 1 }] } },
    { name: "layers by id: a dial on one, a layer added elsewhere", base: { layers: [layer(1)] },
      mine: { layers: [layer(1, { params: { ev: 1, sat: 0 } })] },
      theirs: { layers: [layer(1, { name: "Sky" }), layer(2)] },
      out: { layers: [layer(1, { name: "Sky", params: { ev: 1, sat: 0 } }), layer(2)] } },
    { name: "layers by id: one removed here, one removed there", base: { layers: [layer(1), layer(2), layer(3)] },
      mine: { layers: [layer(1), layer(3, { params: { ev: 0, sat: 5 } })] },
      theirs: { layers: [layer(1), layer(2)] }, out: { layers: [layer(1)] } },
    { name: "an item added here goes after the others", base: { retouch: [{ id: 1 }] }, mine: { retouch: [{ id: 1 }, { id: 3 }] },
      theirs: { retouch: [{ id: 1 }, { id: 2 }] }, out: { retouch: [{ id: 1 }, { id: 2 }, { id: 3 }] } },
    { name: "a plain list is the copy's", base: { disabled: [] }, mine: { disabled: ["wb"] }, theirs: { disabled: ["dehaze"] }, out: { disabled: ["wb"] } },
  ])("$name", ({ base, mine, theirs, out }) => {
    expect(rebased(base, mine, theirs)).toEqual(out);
  });
});
