import { describe, expect, it } from "vitest";
import * as h from "./history";

function recordingOps(failOn?: string) {
  const calls: string[] = [];
  const op = (name: string) => async (...args: unknown[]) => {
    const text = `${name}(${args.map((a) => JSON.stringify(a)).join(",")})`;
    if (failOn && text.startsWith(failOn)) throw new Error(`${name} failed`);
    calls.push(text);
  };
  const ops: h.ReplayOps = {
    write: async (count, write) => {
      for (let k = 0; k < count; k++) {
        const w = write(k);
        if (w.op === "setGrade") await op("set_grade")(w.photoId, w.grade);
        else if (w.op === "clearGrade") await op("clear_grade")(w.photoId);
        else await op("set_photo_label")(w.photoId, w.labelId, w.on);
      }
    },
    setEdit: op("set_edit"),
    deleteEdit: op("delete_edit"), restoreEdit: op("restore_edit"), bumpEdits: () => void calls.push("bump"),
    reloadPhotos: op("reload"), loadAll: op("loadAll"),
  };
  return { calls, ops };
}

describe("recording", () => {
  it("merges quick changes to one photo's edit and starts anew after 1.5 s or for another photo", () => {
    const s = h.emptyHistory();
    h.recordEdit(s, 1, null, { ev: 1 }, 0);
    h.recordEdit(s, 1, { ev: 1 }, { ev: 2 }, 500);
    h.recordEdit(s, 1, { ev: 2 }, { ev: 3 }, 1000);
    expect(s.undo).toEqual([{ kind: "edit", photoId: 1, before: null, after: { ev: 3 }, at: 1000 }]);
    h.recordEdit(s, 1, { ev: 3 }, { ev: 4 }, 3000);
    h.recordEdit(s, 2, null, { ev: 1 }, 3100);
    h.recordEdit(s, 1, { ev: 4 }, { ev: 5 }, 3200);
    expect(s.undo.map((e) => (e.kind === "edit" ? [e.photoId, e.before, e.after] : e.kind))).toEqual([
      [1, null, { ev: 3 }], [1, { ev: 3 }, { ev: 4 }], [2, null, { ev: 1 }], [1, { ev: 4 }, { ev: 5 }],
    ]);
  });

  it("records a batch of one as its entry and of none as nothing", () => {
    const s = h.emptyHistory();
    h.recordBatch(s, { op: "label", ids: new Float64Array(0), labelId: 2, before: false });
    h.recordBatch(s, { op: "label", ids: Float64Array.of(1), labelId: 2, before: false });
    expect(s.undo).toEqual([{ kind: "label", photoId: 1, labelId: 2, before: false }]);
    h.recordPropagation(s, 1, []);
    h.recordBulk(s, "paste look", []);
    expect(s.undo).toHaveLength(1);
  });

  it("empties the redo list with any new entry", async () => {
    const s = h.emptyHistory();
    const { ops } = recordingOps();
    h.record(s, { kind: "ungrade", photoId: 1, before: "good" });
    await h.undo(s, ops);
    expect(s.redo).toHaveLength(1);
    h.recordEdit(s, 1, null, {}, 0);
    expect(s.redo).toEqual([]);
  });
});

describe("replaying", () => {
  it("undoes a grade given over the application's own by clearing, and redoes it by setting", async () => {
    const s = h.emptyHistory();
    const { calls, ops } = recordingOps();
    h.record(s, { kind: "grade", photoId: 4, before: "poor", after: "perfect", beforeByUser: false });
    h.record(s, { kind: "grade", photoId: 5, before: "poor", after: "good", beforeByUser: true });
    await h.undo(s, ops);
    await h.undo(s, ops);
    await h.redo(s, ops);
    expect(calls).toEqual(['set_grade(5,"poor")', "reload()", "clear_grade(4)", "reload()", 'set_grade(4,"perfect")', "reload()"]);
  });

  it("undoes a batch in reverse order with one reload, and redoes it in order", async () => {
    const s = h.emptyHistory();
    const { calls, ops } = recordingOps();
    h.recordBatch(s, { op: "grade", ids: Float64Array.of(1, 2, 3), before: new Uint8Array(3).fill(h.gradeBefore(null, false)), after: "good" });
    await h.undo(s, ops);
    expect(calls).toEqual(["clear_grade(3)", "clear_grade(2)", "clear_grade(1)", "reload()"]);
    calls.length = 0;
    await h.redo(s, ops);
    expect(calls).toEqual(['set_grade(1,"good")', 'set_grade(2,"good")', 'set_grade(3,"good")', "reload()"]);
  });

  it("undoes a pasted look by restoring each photo's whole edit, also one that had none", async () => {
    const s = h.emptyHistory();
    const { calls, ops } = recordingOps();
    const rec = { photo_id: 7, params: { ev: 1 }, source: "propagated" as const, source_key_photo_id: 3 };
    h.recordBulk(s, "paste look on 3 photos", [
      { photoId: 6, before: null, after: { ev: 2 }, beforeEdit: null },
      { photoId: 7, before: { ev: 1 }, after: { ev: 2 }, beforeEdit: rec },
      { photoId: 8, before: null, after: { ev: 2 }, beforeEdit: null },
    ]);
    expect([h.stepEdits(s, "undo"), h.stepEdits(s, "redo")]).toEqual([[6, 7, 8], []]);
    await h.undo(s, ops);
    expect([h.stepEdits(s, "undo"), h.stepEdits(s, "redo")]).toEqual([[], [6, 7, 8]]);
    // The members go side by side: each one's write, then a bump for each.
    expect(calls).toEqual(["restore_edit(6,null)", `restore_edit(7,${JSON.stringify(rec)})`, "restore_edit(8,null)", "bump", "bump", "bump", "loadAll()"]);
    calls.length = 0;
    await h.redo(s, ops);
    expect(calls).toEqual(['set_edit(6,{"ev":2})', 'set_edit(7,{"ev":2})', 'set_edit(8,{"ev":2})', "bump", "bump", "bump", "loadAll()"]);
  });

  it("replays an edit to nothing as a deletion and a propagation through whole records", async () => {
    const s = h.emptyHistory();
    const { calls, ops } = recordingOps();
    h.recordEdit(s, 2, null, { ev: 1 }, 0);
    h.recordPropagation(s, 2, [{ photoId: 3, before: null, after: null }]);
    await h.undo(s, ops);
    await h.undo(s, ops);
    expect(calls).toEqual(["restore_edit(3,null)", "bump", "loadAll()", "delete_edit(2)", "bump", "reload()"]);
  });

  it("leaves both lists as they were when a replay fails part-way, and refuses while busy", async () => {
    const s = h.emptyHistory();
    const { calls, ops } = recordingOps("set_grade(2");
    h.recordBatch(s, { op: "ungrade", ids: Float64Array.of(1, 2, 3), before: new Uint8Array(3).fill(h.gradeBefore("good", false)) });
    const failure = await h.undo(s, ops);
    expect(String(failure)).toMatch(/set_grade failed/);
    expect([s.undo.length, s.redo.length, s.busy]).toEqual([1, 0, false]);
    expect(calls).toEqual(['set_grade(3,"good")']);
    // A pasted look's undo failing part-way: the rest are not started, the
    // whole entry stays to be undone again, and nothing is reloaded.
    const pasted = h.emptyHistory();
    const bulk = recordingOps("restore_edit(3");
    h.recordBulk(pasted, "paste look on 20 photos", Array.from({ length: 20 }, (_, k) => ({ photoId: k + 1, before: null, after: { ev: 1 }, beforeEdit: null })));
    expect(String(await h.undo(pasted, bulk.ops))).toMatch(/restore_edit failed/);
    expect([pasted.undo.length, pasted.redo.length]).toEqual([1, 0]);
    expect(bulk.calls.filter((c) => c.startsWith("restore_edit")).length).toBeLessThan(3 + 8);
    expect(bulk.calls).not.toContain("loadAll()");
    s.busy = true;
    expect(h.canUndo(s)).toBe(false);
    expect(await h.undo(s, ops)).toBe(null);
    expect(calls).toHaveLength(1);
  });
});
