import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { row } from "../library/fixture";
import { PhotoSync, quietMs, windowRows } from "./photo-sync";
import type { AppGrade, PhotoChanges } from "./photo-table";
import type { PhotoRow } from "./types";
import { appGradeColumnsOf, columnsOf, verdictColumnsOf } from "../test/photo-columns";
import type { Grade } from "./vocab";

// A catalogue behind a fake `list_photos`: its rows, a change number per
// row, and replies that can be held back to stand for a slow back end.
// With `narrow` a row whose changes since the version asked with were all
// of its verdict or labels comes as its verdict alone, as the back end
// sends it, with the labels of every such row once any of them changed.
class Catalogue {
  rows = new Map<number, PhotoRow>();
  changed = new Map<number, number>();
  rowChanged = new Map<number, number>();
  labelChanged = new Map<number, number>();
  gone = new Map<number, number>();
  seq = 0;
  narrow = false;
  asked: (string | null)[] = [];
  replies: PhotoChanges[] = [];
  hold: Promise<void> | null = null;

  // A row written, or only its verdict or labels.
  put(p: PhotoRow, only: "verdict" | "labels" | null = null) {
    this.rows.set(p.id, p);
    this.changed.set(p.id, ++this.seq);
    if (!only || !this.rowChanged.has(p.id)) this.rowChanged.set(p.id, this.seq);
    if (only === "labels") this.labelChanged.set(p.id, this.seq);
    this.gone.delete(p.id);
  }

  label(id: number, labels: number[]) {
    this.put({ ...this.rows.get(id)!, labels }, "labels");
  }

  remove(id: number) {
    this.rows.delete(id);
    this.changed.delete(id);
    this.rowChanged.delete(id);
    this.gone.set(id, ++this.seq);
  }

  grade(id: number, grade: Grade | null, byUser: boolean) {
    this.put({ ...this.rows.get(id)!, grade, graded_by_user: byUser }, "verdict");
  }

  // What clearing a hand-set grade brings back, by photograph.
  app = new Map<number, AppGrade>();

  clear(id: number) {
    const a = this.app.get(id)!;
    this.put({ ...this.rows.get(id)!, grade: a.grade, graded_by_user: false, verdict_reason: a.reason }, "verdict");
  }

  async list(since: string | null, limit: number): Promise<PhotoChanges> {
    this.asked.push(since);
    const after = since === null ? 0 : Number(since);
    // What the catalogue holds when the call arrives is what it answers.
    const now = this.seq;
    const changed = [...this.rows.values()].filter((p) => this.changed.get(p.id)! > after).map((p) => ({ ...p }));
    const alone = (p: PhotoRow) => this.narrow && after > 0 && this.rowChanged.get(p.id)! <= after;
    const removed = [...this.gone].filter(([, seq]) => seq > after).map(([id]) => id);
    if (this.hold) await this.hold;
    expect(changed.length).toBeLessThanOrEqual(limit);
    const app = changed.filter((p) => p.graded_by_user && this.app.has(p.id)).map((p) => this.app.get(p.id)!);
    const narrow = changed.filter(alone);
    const withLabels = narrow.some((p) => (this.labelChanged.get(p.id) ?? 0) > after);
    const verdicts = verdictColumnsOf(narrow.map(({ id, grade, graded_by_user, verdict_reason, labels }) =>
      (withLabels ? { id, grade, graded_by_user, verdict_reason, labels } : { id, grade, graded_by_user, verdict_reason })));
    const reply = { version: String(now), reset: since === null, more: false, photos: columnsOf(changed.filter((p) => !alone(p))),
      removed, verdicts, app_grades: appGradeColumnsOf(app) };
    this.replies.push(reply);
    return reply;
  }
}

let cat: Catalogue;
let sync: PhotoSync;
let changes = 0;
const failures: unknown[] = [];
const shown = (id: number) => {
  const i = sync.table.indexOf(id);
  return i < 0 ? undefined : sync.table.row(i);
};
// A command that answers when told to, writing the catalogue first.
function command(write: () => void) {
  let answer!: () => void;
  let refuse!: (e: unknown) => void;
  const sent = { done: false, run: () => new Promise<null>((ok, no) => {
    sent.done = true;
    answer = () => {
      write();
      ok(null);
    };
    refuse = no;
  }) };
  return { sent, answer: () => answer(), refuse: (e: unknown) => refuse(e) };
}

beforeEach(async () => {
  vi.useFakeTimers();
  cat = new Catalogue();
  for (let id = 1; id <= 4; id++) cat.put(row(id, { captured_at: id }));
  changes = 0;
  failures.length = 0;
  sync = new PhotoSync({ list: (s, l) => cat.list(s, l), changed: () => changes++, failed: (e) => failures.push(e) });
  await sync.sync();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("syncing the photo list", () => {
  it("asks only for what changed since the version it holds, in windows", async () => {
    expect(cat.asked).toEqual([null]);
    expect(sync.table.size).toBe(4);
    cat.grade(2, "poor", true);
    await sync.sync();
    expect(cat.asked).toEqual([null, "4"]);
    expect(shown(2)!.grade).toBe("poor");
    expect(windowRows).toBeGreaterThan(0);
  });

  it("reads a new list in windows into room made once for the total the first told, and shows it whole at the end", async () => {
    const rows = Array.from({ length: 7 }, (_, k) => row(k + 1, { captured_at: 100 - k }));
    const windows = [rows.slice(0, 3), rows.slice(3, 6), rows.slice(6)];
    const seen: number[] = [];
    const s = new PhotoSync({
      list: async (since) => {
        const k = since === null ? 0 : Number(since);
        seen.push(s.table.size);
        return { version: String(k + 1), reset: k === 0, more: k < 2, total: k === 0 ? 7 : null, photos: columnsOf(windows[k]), removed: [], app_grades: appGradeColumnsOf() };
      },
      changed: () => {}, failed: (e) => failures.push(e),
    });
    await s.sync();
    // Nothing of it shows until the whole list is there.
    expect(seen).toEqual([0, 0, 0]);
    expect(Array.from(s.table.order, (i) => s.table.id(i))).toEqual([7, 6, 5, 4, 3, 2, 1]);
    expect(s.table.columns.id.length).toBe(7);
    expect(failures).toEqual([]);
  });

  it("takes in changes read in several windows and tells the list's readers once, at the end, with every window's rows in", async () => {
    const rows = Array.from({ length: 6 }, (_, k) => row(k + 1, { captured_at: k }));
    // The first reply is the list anew; then three windows of changed grades.
    const windows = [[rows[0], rows[1]], [rows[2], rows[3]], [rows[4], rows[5]]].map((w, n) => w.map((p) => ({ ...p, grade: (["perfect", "good", "poor"] as Grade[])[n] })));
    let told = 0;
    const serials: number[] = [];
    const s = new PhotoSync({
      list: async (since) => {
        if (since === null) return { version: "0", reset: true, more: false, total: 6, photos: columnsOf(rows), removed: [], app_grades: appGradeColumnsOf() };
        const k = Number(since);
        return { version: String(k + 1), reset: false, more: k < 2, total: null, photos: columnsOf(windows[k]), removed: [], app_grades: appGradeColumnsOf() };
      },
      changed: () => {
        told++;
        serials.push(s.table.serial);
      },
      failed: (e) => failures.push(e),
    });
    await s.sync();
    const first = s.table.serial;
    told = 0;
    await s.sync();
    expect(told).toBe(1);
    expect(Array.from({ length: 6 }, (_, k) => s.table.row(s.table.indexOf(k + 1)).grade)).toEqual(["perfect", "perfect", "good", "good", "poor", "poor"]);
    // A reader that follows the serial sees the grades changed since it last read.
    expect(s.table.changedSince(first, ~0)).toBe(true);
    expect(serials.at(-1)).toBe(s.table.serial);
    expect(failures).toEqual([]);
  });

  it("reads verdicts alone where only they changed, whole rows where more did, and drops what left", async () => {
    cat.narrow = true;
    cat.grade(1, "perfect", true);
    cat.put({ ...cat.rows.get(2)!, camera: "Z" });
    cat.grade(2, "poor", true);
    cat.grade(3, "good", true);
    cat.remove(3);
    cat.put({ ...cat.rows.get(4)!, labels: [5] });
    await sync.sync();
    const reply = cat.replies.at(-1)!;
    expect(reply.verdicts!.id).toEqual([1]);
    expect([...reply.photos.id].sort()).toEqual([2, 4]);
    expect(reply.removed).toEqual([3]);
    for (const id of [1, 2, 4]) expect(shown(id)).toEqual(cat.rows.get(id));
    expect(shown(3)).toBeUndefined();
    // And back: the verdict alone again, the row as the catalogue holds it.
    cat.grade(1, null, false);
    await sync.sync();
    expect(cat.replies.at(-1)!.verdicts!.id).toEqual([1]);
    expect(cat.replies.at(-1)!.photos.id).toEqual([]);
    expect(shown(1)).toEqual(cat.rows.get(1));
  });

  it("reads labels with the verdicts alone where only those changed, and keeps its own where no label did", async () => {
    cat.narrow = true;
    cat.label(1, [5]);
    cat.grade(2, "good", true);
    cat.label(3, [2]);
    cat.put({ ...cat.rows.get(3)!, camera: "Z" });
    await sync.sync();
    let reply = cat.replies.at(-1)!;
    expect(reply.verdicts!.id).toEqual([1, 2]);
    expect(reply.verdicts!.labels).toHaveLength(2);
    expect(reply.photos.id).toEqual([3]);
    for (const id of [1, 2, 3, 4]) expect(shown(id)).toEqual(cat.rows.get(id));
    // A grade alone: no labels come, and those held stay.
    cat.grade(1, "poor", true);
    await sync.sync();
    reply = cat.replies.at(-1)!;
    expect([reply.verdicts!.id, reply.verdicts!.labels]).toEqual([[1], []]);
    expect(shown(1)).toEqual({ ...cat.rows.get(1), labels: [5] });
    // Every label taken off.
    cat.label(1, []);
    await sync.sync();
    expect(cat.replies.at(-1)!.verdicts!.labels).toHaveLength(1);
    expect(shown(1)).toEqual(cat.rows.get(1));
  });

  it("reads the list anew when verdicts alone name a photograph it does not hold", async () => {
    const replies: PhotoChanges[] = [
      { version: "1", reset: true, more: false, photos: columnsOf([row(1), row(2)]), removed: [], app_grades: appGradeColumnsOf() },
      { version: "2", reset: false, more: false, photos: columnsOf([]), removed: [],
        verdicts: verdictColumnsOf([{ id: 1, grade: "good", graded_by_user: true, verdict_reason: null },
          { id: 7, grade: "good", graded_by_user: true, verdict_reason: null }]), app_grades: appGradeColumnsOf() },
      { version: "3", reset: true, more: false, photos: columnsOf([row(1, { grade: "good", graded_by_user: true }), row(2), row(7)]),
        removed: [], app_grades: appGradeColumnsOf() },
    ];
    const asked: (string | null)[] = [];
    const s = new PhotoSync({
      list: async (since) => (asked.push(since), replies[asked.length - 1]), changed: () => {}, failed: (e) => failures.push(e),
    });
    await s.sync();
    await s.sync();
    expect(asked).toEqual([null, "1", null]);
    expect(s.version).toBe("3");
    expect([1, 2, 7].map((id) => s.table.row(s.table.indexOf(id)).grade)).toEqual(["good", null, null]);
    expect(failures).toEqual([]);
  });

  it("never overlaps: what is asked for while one runs is one sync after it", async () => {
    let release!: () => void;
    cat.hold = new Promise((r) => (release = r));
    const first = sync.sync();
    const second = sync.sync();
    const third = sync.sync();
    await vi.advanceTimersByTimeAsync(0);
    expect(cat.asked).toHaveLength(2);
    cat.hold = null;
    release();
    await Promise.all([first, second, third]);
    expect(cat.asked).toHaveLength(3);
  });
  it("a sync asked for while one runs waits for a burst's writes to answer, then runs once", async () => {
    let release!: () => void;
    cat.hold = new Promise((r) => (release = r));
    const running = sync.sync();
    const asked = sync.sync();
    // A key comes while the first sync is out.
    const c = command(() => cat.grade(2, "poor", true));
    const written = sync.send(sync.change(2, { kind: "grade", grade: "poor", byUser: true, reason: null })!, c.sent.run);
    cat.hold = null;
    release();
    await running;
    await vi.advanceTimersByTimeAsync(quietMs * 3);
    // Not in the middle of the burst: its write is still out.
    expect(cat.asked).toHaveLength(2);
    c.answer();
    await written;
    await vi.advanceTimersByTimeAsync(quietMs);
    await asked;
    expect(cat.asked).toHaveLength(3);
    expect(shown(2)).toMatchObject({ grade: "poor", graded_by_user: true });
    await vi.advanceTimersByTimeAsync(quietMs * 3);
    expect(cat.asked).toHaveLength(3);
  });

  it("a sync waiting for a burst runs when the library is put aside", async () => {
    let release!: () => void;
    cat.hold = new Promise((r) => (release = r));
    const running = sync.sync();
    const asked = sync.sync();
    const c = command(() => cat.grade(2, "poor", true));
    void sync.send(sync.change(2, { kind: "grade", grade: "poor", byUser: true, reason: null })!, c.sent.run).catch(() => {});
    cat.hold = null;
    release();
    await running;
    await vi.advanceTimersByTimeAsync(0);
    expect(cat.asked).toHaveLength(2);
    sync.reset();
    await asked;
    expect(cat.asked).toHaveLength(3);
  });
});

describe.each([
  ["as whole rows", false],
  ["as verdicts alone where only those changed", true],
])("the page's own changes, with the catalogue's answered %s", (_, narrow) => {
  beforeEach(() => {
    cat.narrow = narrow;
  });

  it("show at once, and a reply read before the command answered does not put the old value back", async () => {
    const c = command(() => cat.grade(3, "perfect", true));
    const patch = sync.change(3, { kind: "grade", grade: "perfect", byUser: true, reason: null })!;
    expect(shown(3)).toMatchObject({ grade: "perfect", graded_by_user: true });
    const written = sync.send(patch, c.sent.run);
    // A reload runs before the write has reached the catalogue.
    cat.put({ ...cat.rows.get(3)!, camera: "moved on" });
    await sync.sync();
    expect(shown(3)).toMatchObject({ grade: "perfect", camera: "moved on" });
    c.answer();
    await written;
    // Held until a sync that started after the answer has ended.
    await vi.advanceTimersByTimeAsync(quietMs);
    expect(sync.pending(3)).toBe(false);
    expect(shown(3)).toMatchObject({ grade: "perfect", graded_by_user: true });
  });

  it("a label shows at once, and replies read before its command answered do not take it off", async () => {
    const c = command(() => cat.label(2, [...cat.rows.get(2)!.labels, 5]));
    const patch = sync.change(2, { kind: "label", label: 5, on: true })!;
    expect(shown(2)!.labels).toEqual([5]);
    const written = sync.send(patch, c.sent.run);
    // Replies before the write reached the catalogue: a grade alone, then
    // another label given elsewhere.
    cat.grade(2, "good", true);
    await sync.sync();
    expect(shown(2)).toMatchObject({ grade: "good", labels: [5] });
    cat.label(2, [7]);
    await sync.sync();
    expect(shown(2)).toMatchObject({ grade: "good", labels: [7, 5] });
    c.answer();
    await written;
    await vi.advanceTimersByTimeAsync(quietMs);
    expect(sync.pending(2)).toBe(false);
    expect(shown(2)).toEqual(cat.rows.get(2));
    expect(shown(2)!.labels).toEqual([7, 5]);
  });

  it("send the writes of one photograph one after the other, so the catalogue ends with the last", async () => {
    const sent: string[] = [];
    const grades: Grade[] = ["perfect", "good", "poor"];
    const commands = grades.map((g) => command(() => {
      sent.push(g);
      cat.grade(1, g, true);
    }));
    const done = grades.map((g, k) => {
      const p = sync.change(1, { kind: "grade", grade: g, byUser: true, reason: null })!;
      return sync.send(p, commands[k].sent.run);
    });
    expect(shown(1)!.grade).toBe("poor");
    await vi.advanceTimersByTimeAsync(0);
    expect(commands.map((c) => c.sent.done)).toEqual([true, false, false]);
    commands[0].answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(commands.map((c) => c.sent.done)).toEqual([true, true, false]);
    // A reply that holds the first grade only: the page still shows the last.
    await sync.sync();
    expect(shown(1)!.grade).toBe("poor");
    commands[1].answer();
    await vi.advanceTimersByTimeAsync(0);
    commands[2].answer();
    await Promise.all(done);
    await vi.advanceTimersByTimeAsync(quietMs);
    expect(sent).toEqual(grades);
    expect(cat.rows.get(1)!.grade).toBe("poor");
    expect(shown(1)!.grade).toBe("poor");
    expect(sync.pending(1)).toBe(false);
  });

  it("a burst of writes costs one sync after it", async () => {
    const before = cat.asked.length;
    for (let k = 0; k < 10; k++) {
      const id = (k % 4) + 1;
      const grade: Grade = k % 2 ? "good" : "poor";
      const p = sync.change(id, { kind: "grade", grade, byUser: true, reason: null })!;
      await sync.send(p, async () => cat.grade(id, grade, true));
      await vi.advanceTimersByTimeAsync(quietMs / 2);
    }
    expect(cat.asked.length).toBe(before);
    await vi.advanceTimersByTimeAsync(quietMs);
    expect(cat.asked.length).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(10 * quietMs);
    expect(cat.asked.length).toBe(before + 1);
  });

  it("a refused write comes off again, leaving the changes made after it", async () => {
    const refused = command(() => {});
    const a = sync.change(2, { kind: "label", label: 5, on: true })!;
    const b = sync.change(2, { kind: "grade", grade: "reject", byUser: true, reason: null })!;
    const first = sync.send(a, refused.sent.run);
    const second = sync.send(b, async () => cat.grade(2, "reject", true));
    expect(shown(2)).toMatchObject({ labels: [5], grade: "reject" });
    await vi.advanceTimersByTimeAsync(0);
    refused.refuse("photo 2 is gone");
    await expect(first).rejects.toBe("photo 2 is gone");
    await second;
    expect(shown(2)).toMatchObject({ labels: [], grade: "reject" });
  });

  it("lays a batch of changes and takes it off again with one word to the list's readers each", async () => {
    const before = changes;
    const ids = [1, 2, 9, 3];
    const laid = sync.changeMany(ids.length, (k) => ids[k], () => ({ kind: "grade", grade: "reject", byUser: true, reason: null }));
    // A photograph not in the list has no patch.
    expect(ids.map((id, k) => (laid.laid(k) ? id : null))).toEqual([1, 2, null, 3]);
    expect([1, 2, 3, 4].map((id) => shown(id)!.grade)).toEqual(["reject", "reject", "reject", null]);
    expect(changes - before).toBe(1);
    sync.dropFrom(laid, 0);
    expect([1, 2, 3].map((id) => shown(id)!.grade)).toEqual([null, null, null]);
    expect([1, 2, 3].some((id) => sync.pending(id))).toBe(false);
    expect(changes - before).toBe(2);
    // Nothing is in flight any more: the quiet sync comes.
    const started = sync.syncsStarted;
    await vi.advanceTimersByTimeAsync(quietMs + 1);
    expect(sync.syncsStarted).toBe(started + 1);
  });

  it("holds a batch's changes over older replies, after and before the photographs' own writes, until the catalogue has them", async () => {
    // Photo 3 has a label of its own on the way when the batch comes.
    const label3 = command(() => cat.label(3, [5]));
    const own3 = sync.send(sync.change(3, { kind: "label", label: 5, on: true })!, label3.sent.run);
    const ids = [1, 2, 3, 4];
    const batch = ids.map((id) => command(() => cat.grade(id, "reject", true)));
    const laid = sync.changeMany(ids.length, (k) => ids[k], () => ({ kind: "grade", grade: "reject", byUser: true, reason: null }));
    const sent = ids.map((_, k) => sync.sendAt(laid, k, batch[k].sent.run).then(() => "stored", (e) => e));
    // A key on photo 2 after the batch: its command waits for the batch's.
    const good2 = command(() => cat.grade(2, "good", true));
    const own2 = sync.send(sync.change(2, { kind: "grade", grade: "good", byUser: true, reason: null })!, good2.sent.run);
    const view = () => ids.map((id) => [shown(id)!.grade, shown(id)!.labels]);
    const expected = [["reject", []], ["good", []], ["reject", [5]], ["reject", []]];
    expect(view()).toEqual(expected);
    await vi.advanceTimersByTimeAsync(0);
    expect([batch[1].sent.done, good2.sent.done, batch[2].sent.done]).toEqual([true, false, false]);
    // Replies read before the changes were stored put none of them back.
    batch[0].answer();
    batch[1].answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(good2.sent.done).toBe(true);
    await sync.sync();
    expect(view()).toEqual(expected);
    // The refused one shows the catalogue's grade again; the rest stay.
    batch[3].refuse("photo 4 is locked");
    label3.answer();
    await own3;
    await vi.advanceTimersByTimeAsync(0);
    batch[2].answer();
    good2.answer();
    await own2;
    expect(await Promise.all(sent)).toEqual(["stored", "stored", "stored", "photo 4 is locked"]);
    expect(view()).toEqual([["reject", []], ["good", []], ["reject", [5]], [null, []]]);
    await vi.advanceTimersByTimeAsync(quietMs + 1);
    expect(ids.some((id) => sync.pending(id))).toBe(false);
    expect(view()).toEqual(ids.map((id) => [cat.rows.get(id)!.grade, cat.rows.get(id)!.labels]));
    expect(view()).toEqual([["reject", []], ["good", []], ["reject", [5]], [null, []]]);
  });

  it("keeps what clearing brings back from the replies, and a clear over a reply still holding the hand-set grade shows the clear", async () => {
    const ids = [1, 2, 3, 4];
    const brings = { grade: "good" as const, reason: "sharpest of 3" };
    for (const id of ids) cat.app.set(id, { id, ...brings });
    const appOf = (id: number) => sync.table.appGrade(sync.table.indexOf(id));
    // A grade on the whole list, stored, then read back.
    const batch = ids.map((id) => command(() => cat.grade(id, "perfect", true)));
    const laid = sync.changeMany(ids.length, (k) => ids[k], () => ({ kind: "grade", grade: "perfect", byUser: true, reason: null }));
    const sent = ids.map((_, k) => sync.sendAt(laid, k, batch[k].sent.run));
    await vi.advanceTimersByTimeAsync(0);
    for (const b of batch) b.answer();
    await Promise.all(sent);
    await vi.advanceTimersByTimeAsync(quietMs + 1);
    expect(ids.some((id) => sync.pending(id))).toBe(false);
    expect(ids.map(appOf)).toEqual(ids.map(() => brings));
    // Photo 2's grade cleared; a reply read before the clear is stored
    // holds the hand-set grade still, and its app grade.
    const a = appOf(2)!;
    const clear = command(() => cat.clear(2));
    const cleared = sync.send(sync.change(2, { kind: "grade", grade: a.grade, byUser: false, reason: a.reason })!, clear.sent.run);
    cat.put({ ...cat.rows.get(2)!, camera: "moved on" });
    await sync.sync();
    expect(shown(2)).toMatchObject({ grade: "good", graded_by_user: false, verdict_reason: "sharpest of 3", camera: "moved on" });
    clear.answer();
    await cleared;
    await vi.advanceTimersByTimeAsync(quietMs + 1);
    expect(sync.pending(2)).toBe(false);
    expect(shown(2)).toMatchObject({ grade: "good", graded_by_user: false, verdict_reason: "sharpest of 3" });
    expect(ids.map(appOf)).toEqual([brings, null, brings, brings]);
  });

  it("lays a batch naming a photograph twice with the last change over the first's base, its commands in order", async () => {
    const grade = (g: Grade) => ({ kind: "grade" as const, grade: g, byUser: true, reason: null });
    // [ids, grades, the k-th command refused (or none), what shows after the answers, after the sync]
    const cases: [number[], Grade[], number | null, (Grade | null)[], (Grade | null)[]][] = [
      [[1, 2, 1], ["perfect", "good", "poor"], null, ["poor", "good", null], ["poor", "good", null]],
      [[1, 1, 1], ["perfect", "good", "poor"], null, ["poor", null, null], ["poor", null, null]],
      // The later one refused: its change comes off, the first base shows
      // until the sync brings what the catalogue stored (the first).
      [[1, 2, 1], ["perfect", "good", "poor"], 2, [null, "good", null], ["perfect", "good", null]],
      [[3, 1, 3, 2, 3], ["reject", "good", "perfect", "good", "poor"], null, ["good", "good", "poor"], ["good", "good", "poor"]],
    ];
    for (const [ids, grades, refused, answered, synced] of cases) {
      for (const id of [1, 2, 3]) cat.grade(id, null, false);
      await sync.sync();
      await vi.advanceTimersByTimeAsync(quietMs + 1);
      const stored: string[] = [];
      const commands = ids.map((id, k) => command(() => {
        stored.push(`${id}:${grades[k]}`);
        cat.grade(id, grades[k], true);
      }));
      const laid = sync.changeMany(ids.length, (k) => ids[k], (k) => grade(grades[k]));
      const view = () => [1, 2, 3].map((id) => shown(id)!.grade);
      const last = new Map(ids.map((id, k) => [id, grades[k]]));
      expect(view()).toEqual([1, 2, 3].map((id) => last.get(id) ?? null));
      const sent = ids.map((_, k) => sync.sendAt(laid, k, commands[k].sent.run).then(() => "stored", (e) => e));
      // Answered in turn: a photograph's later command starts only after its earlier one answered.
      for (let k = 0; k < ids.length; k++) {
        await vi.advanceTimersByTimeAsync(0);
        expect(commands[k].sent.done).toBe(true);
        for (let j = k + 1; j < ids.length; j++) if (ids[j] === ids[k]) expect(commands[j].sent.done).toBe(false);
        if (k === refused) commands[k].refuse(`photo ${ids[k]} is locked`);
        else commands[k].answer();
      }
      expect(await Promise.all(sent)).toEqual(ids.map((id, k) => (k === refused ? `photo ${id} is locked` : "stored")));
      expect(stored).toEqual(ids.flatMap((id, k) => (k === refused ? [] : [`${id}:${grades[k]}`])));
      expect(view()).toEqual(answered);
      await vi.advanceTimersByTimeAsync(quietMs + 1);
      expect([1, 2, 3].some((id) => sync.pending(id))).toBe(false);
      expect(view()).toEqual(synced);
      expect(view()).toEqual([1, 2, 3].map((id) => cat.rows.get(id)!.grade));
    }
  });

  it("lays a batch over another still on its way, in the order they were made, and takes off only what failed", async () => {
    const reject = (id: number) => command(() => cat.grade(id, "reject", true));
    const label = (id: number) => command(() => cat.label(id, [5]));
    const first = [1, 2, 3];
    const second = [2, 3, 4];
    const a = first.map(reject);
    const b = second.map(label);
    const laidA = sync.changeMany(3, (k) => first[k], () => ({ kind: "grade", grade: "reject", byUser: true, reason: null }));
    const sentA = first.map((_, k) => sync.sendAt(laidA, k, a[k].sent.run).catch((e) => e));
    const laidB = sync.changeMany(3, (k) => second[k], () => ({ kind: "label", label: 5, on: true }));
    const sentB = second.map((_, k) => sync.sendAt(laidB, k, b[k].sent.run).catch((e) => e));
    // The second grade of photo 3 is the newest change and shows.
    const good3 = command(() => cat.grade(3, "good", true));
    const own3 = sync.send(sync.change(3, { kind: "grade", grade: "good", byUser: true, reason: null })!, good3.sent.run);
    const view = () => [1, 2, 3, 4].map((id) => [shown(id)!.grade, shown(id)!.labels]);
    expect(view()).toEqual([["reject", []], ["reject", [5]], ["good", [5]], [null, [5]]]);
    await vi.advanceTimersByTimeAsync(0);
    // Each photograph's writes go in the order they were made.
    expect([b[0].sent.done, b[2].sent.done, good3.sent.done]).toEqual([false, true, false]);
    a[1].refuse("photo 2 is locked");
    await vi.advanceTimersByTimeAsync(0);
    expect(b[0].sent.done).toBe(true);
    expect(view()).toEqual([["reject", []], [null, [5]], ["good", [5]], [null, [5]]]);
    await sync.sync();
    expect(view()).toEqual([["reject", []], [null, [5]], ["good", [5]], [null, [5]]]);
    a[0].answer();
    a[2].answer();
    await vi.advanceTimersByTimeAsync(0);
    for (const c of b) c.answer();
    await vi.advanceTimersByTimeAsync(0);
    good3.answer();
    await Promise.all([...sentA, ...sentB, own3]);
    await vi.advanceTimersByTimeAsync(quietMs + 1);
    expect([1, 2, 3, 4].some((id) => sync.pending(id))).toBe(false);
    expect(view()).toEqual([1, 2, 3, 4].map((id) => [cat.rows.get(id)!.grade, cat.rows.get(id)!.labels]));
    expect(view()).toEqual([["reject", []], [null, [5]], ["good", [5]], [null, [5]]]);
  });

  it("start over for another library, with nothing of the old one held", async () => {
    sync.change(1, { kind: "grade", grade: "good", byUser: true, reason: null });
    sync.reset();
    expect(sync.table.size).toBe(0);
    await sync.sync();
    expect(cat.asked.at(-1)).toBe(null);
    expect(sync.pending(1)).toBe(false);
    expect(shown(1)!.grade).toBe(null);
  });
});
