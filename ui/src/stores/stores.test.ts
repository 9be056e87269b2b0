import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeChannel, settle } from "../test/fake-channel";
import { appStore, libraryChange, loadAll, reloadPhotos } from "./app.svelte";
import { editHistory, gradeMany, clearGrades, toggleLabel, undo, redo, pasteLook, clearHistory, forgetRemoved, recordEdit, setBeforeHistoryStep, setEditQueue } from "./actions.svelte";
import { commandTable as cmd } from "../lib/commands";
import { closeGuard } from "../lib/close-guard.svelte";
import { EditWriter } from "../edit/writer";
import { handleJobEvent } from "./jobs.svelte";
import { firstLoad } from "./startup";
import { activeLibraryId, setActiveLibrary, thumbUrl } from "../lib/photo-url";
import type { JobEvent, PhotoRow } from "../lib/types";
import type { Grade } from "../lib/vocab";

const ids24 = Array.from({ length: 24 }, (_, k) => k + 1);
const shownIds = () => appStore.table.rowsInOrder().map((p) => p.id);

const row = (id: number, o: Partial<PhotoRow> = {}): PhotoRow => ({
  id, pair_key: `/card/img_${id}`, name: `IMG_${id}`, folder: "/card", has_raw: false, formats: ["JPG"], captured_at: null, camera: null, lens: null,
  width: 60, height: 40, sharpness: null, aesthetic: null, quality_score: 65, ingest_state: 6, grade: null, graded_by_user: false,
  verdict_reason: null, has_edit: false, edit_source: null, exported: false, faces: 0, faces_known: false, closed_eyes: 0, labels: [], ...o,
});

const libs = (id = "default") => ({ active: { id, name: id, temporary: false, opened_at: 1 }, libraries: [{ id, name: id, temporary: false, opened_at: 1 }] });

// A back end whose loaders all answer, with the photos given.
function backEnd(photos: PhotoRow[]) {
  return fakeChannel({
    list_libraries: () => libs(), list_photos: () => photos, get_app_settings: () => ({ labels: [{ id: 7, name: "Client" }] }),
    get_groups: () => [], models_status: () => null, learned_style_available: () => false, get_bookmark: () => null,
    missing_files: () => ({ photos: [], folders: [] }),
  });
}

beforeEach(() => {
  appStore.setPhotos([]);
  appStore.error = null;
  appStore.jobs = new Map();
  clearHistory();
  setActiveLibrary("");
});

afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as any).webkit;
});

describe("the first load", () => {
  it("tries again while the state is not managed, clearing the error before each try", async () => {
    let tries = 0;
    const channel = backEnd([]);
    channel.set("list_libraries", () => (++tries < 3 ? Promise.reject("state not managed for field `state` on command `list_libraries`") : libs()));
    const waits: number[] = [];
    const errorsBeforeWait: (string | null)[] = [];
    await firstLoad(async (ms) => {
      waits.push(ms);
      errorsBeforeWait.push(appStore.error);
    });
    expect(waits).toEqual([500, 1500]);
    expect(errorsBeforeWait.every((e) => e?.includes("not managed"))).toBe(true);
    expect(appStore.error).toBe(null);
    expect(appStore.libraries?.active.id).toBe("default");
    expect(thumbUrl(3)).toBe("photo://thumb/3?lib=default");
  });

  it("tries again when another loader's failure was the last text written", async () => {
    let registered = false;
    const channel = backEnd([]);
    const late = (answer: () => unknown) => () => (registered ? answer() : Promise.reject("state not managed for field `state` on command `x`"));
    channel.set("list_libraries", late(() => libs()));
    channel.set("list_photos", late(() => []));
    channel.set("models_status", () => Promise.reject("not built yet"));
    const waits: number[] = [];
    const errorsBeforeWait: (string | null)[] = [];
    await firstLoad(async (ms) => {
      waits.push(ms);
      errorsBeforeWait.push(appStore.error);
      registered = waits.length === 2;
    });
    expect(waits).toEqual([500, 1500]);
    // While starting, the bar says so, whichever loader failed last.
    expect(errorsBeforeWait.every((e) => e?.includes("not managed"))).toBe(true);
    expect(appStore.error).toBe("not built yet");
  });

  it("gives up after the fifth retry, leaving the last error on screen", async () => {
    const channel = backEnd([]);
    channel.set("list_libraries", () => Promise.reject("state not managed for field `state`"));
    const waits: number[] = [];
    await firstLoad(async (ms) => void waits.push(ms));
    expect(waits).toEqual([500, 1500, 3000, 6000, 10_000]);
    expect(appStore.error).toMatch(/not managed/);
  });
});

describe("the load sequence", () => {
  it("keeps quiet about the bookmark and missing files, and shows any other failure", async () => {
    const channel = backEnd([row(1)]);
    channel.set("get_bookmark", () => Promise.reject("no bookmark table"));
    channel.set("missing_files", () => Promise.reject("no disk"));
    await loadAll();
    expect(appStore.error).toBe(null);
    expect([appStore.bookmark, appStore.missing]).toEqual([null, { photos: [], folders: [] }]);
    channel.set("get_groups", () => Promise.reject("catalogue is locked"));
    await loadAll();
    expect(appStore.error).toBe("catalogue is locked");
    expect(shownIds()).toEqual([1]);
  });

  it("starts afresh after a library change and names the new library in picture URLs", async () => {
    backEnd([row(1)]);
    appStore.selectedPhoto = 1;
    appStore.selection = [1, 2];
    appStore.slice = [1];
    await libraryChange(async () => ({ id: "trip 2", name: "Trip", temporary: false, opened_at: 2 }));
    expect([appStore.selectedPhoto, appStore.selection, appStore.slice]).toEqual([null, [], []]);
    // The reload's list_libraries answers "default": the id that stays is the active library's.
    expect(activeLibraryId()).toBe("default");
  });
});

describe("photo actions and their history", () => {
  it("grades five photos, two already so by the user, as one batch of three that undoes in reverse with one reload", async () => {
    const photos = [row(1), row(2, { grade: "good", graded_by_user: true }), row(3, { grade: "poor", graded_by_user: true }), row(4, { grade: "good", graded_by_user: true }), row(5)];
    const channel = backEnd(photos);
    channel.set("set_grade", () => null);
    channel.set("clear_grade", () => null);
    appStore.setPhotos(photos);
    await gradeMany([5, 4, 3, 2, 1], "good");
    expect(channel.calls.filter((c) => c.cmd === "set_grade").map((c) => c.args.photoId)).toEqual([1, 3, 5]);
    expect(editHistory.undo).toHaveLength(1);
    expect(editHistory.undo[0].kind).toBe("batch");
    channel.reset();
    await undo();
    expect(channel.calls.map((c) => [c.cmd, c.args.photoId ?? null])).toEqual([
      ["clear_grade", 5], ["set_grade", 3], ["clear_grade", 1], ["list_photos", null],
    ]);
    expect(channel.calls.find((c) => c.args.photoId === 3)?.args.grade).toBe("poor");
    expect([editHistory.undo.length, editHistory.redo.length]).toEqual([0, 1]);
  });

  it("grades a large selection at once: a refusal stops the commands after it, their changes come off, and what was stored is the undo step", async () => {
    const photos = Array.from({ length: 60 }, (_, k) => row(k + 1, { grade: "good" }));
    const channel = backEnd(photos);
    // The catalogue: a stored grade is there for the reload that follows.
    channel.set("set_grade", ({ photoId, grade }) => {
      if (photoId === 20) return Promise.reject("photo 20 is gone");
      photos[photoId - 1] = { ...photos[photoId - 1], grade, graded_by_user: true };
      return null;
    });
    appStore.setPhotos(photos);
    const done = gradeMany(photos.map((p) => p.id), "poor");
    // Every copy shows the grade before any command has answered.
    expect(photos.every((p) => appStore.photo(p.id)!.grade === "poor")).toBe(true);
    await done;
    await vi.waitFor(() => expect(channel.names()).toContain("list_photos"));
    await settle(50);
    const sent = channel.calls.filter((c) => c.cmd === "set_grade").map((c) => c.args.photoId as number);
    expect(sent).toContain(20);
    expect(sent.length).toBeLessThan(60);
    expect(appStore.error).toBe("photo 20 is gone");
    // The page shows what the catalogue holds, photo by photo.
    expect(photos.map((p) => appStore.photo(p.id)!.grade)).toEqual(photos.map((p) => p.grade));
    const stored = photos.filter((p) => p.graded_by_user).map((p) => p.id);
    expect(stored).toEqual(sent.filter((id) => id !== 20).sort((a, b) => a - b));
    const step = editHistory.undo[0];
    expect(step.kind === "batch" ? [...step.ids] : []).toEqual(stored);
  });

  it("holds the window's close until every grade of a batch has answered, and lets it go when a refusal stops the rest", async () => {
    const photos = Array.from({ length: 40 }, (_, k) => row(k + 1, { grade: "good" }));
    const channel = backEnd(photos);
    const waiting: (() => void)[] = [];
    channel.set("set_grade", ({ photoId }) =>
      photoId === 30 ? Promise.reject("photo 30 is gone") : new Promise<null>((ok) => waiting.push(() => ok(null))));
    appStore.setPhotos(photos);
    const held = () => closeGuard.holdClose();
    const done = gradeMany(photos.map((p) => p.id), "poor");
    await settle(10);
    expect(closeGuard.owed).toBe(40);
    expect(held()).toBe(true);
    closeGuard.keepOpen();
    // Answered in turns until the refusal stops the batch.
    let finished = false;
    void done.then(() => (finished = true));
    for (let turn = 0; turn < 1000 && !finished; turn++) {
      for (const ok of waiting.splice(0)) ok();
      await settle(20);
    }
    await done;
    expect(appStore.error).toBe("photo 30 is gone");
    expect(closeGuard.owed).toBe(0);
    expect(held()).toBe(false);
  });

  it("undoes a batch on every photo's copy at once, before the commands answer", async () => {
    const photos = Array.from({ length: 30 }, (_, k) => row(k + 1, { grade: "good", graded_by_user: true }));
    const channel = backEnd(photos);
    channel.set("set_grade", () => null);
    appStore.setPhotos(photos);
    await gradeMany(photos.map((p) => p.id), "reject");
    const waiting: (() => void)[] = [];
    channel.set("set_grade", () => new Promise<null>((ok) => waiting.push(() => ok(null))));
    const undone = undo();
    await settle();
    expect(photos.every((p) => appStore.photo(p.id)!.grade === "good")).toBe(true);
    while (waiting.length) {
      waiting.splice(0).forEach((answer) => answer());
      await settle();
    }
    await undone;
    expect(channel.calls.filter((c) => c.cmd === "set_grade" && c.args.grade === "good")).toHaveLength(30);
    expect([editHistory.undo.length, editHistory.redo.length]).toEqual([0, 1]);
  });

  // A catalogue that stores what the commands write, keeping each
  // photograph's application grade beside the hand-set one (clearing
  // brings it back); `refused` names a photograph whose write fails.
  function catalogue(photos: PhotoRow[], app: Map<number, Grade | null>) {
    const channel = backEnd(photos);
    const state = { refused: null as number | null };
    const write = (id: number, change: Partial<PhotoRow>) => {
      if (id === state.refused) return Promise.reject(`photo ${id} is locked`);
      photos[id - 1] = { ...photos[id - 1], ...change };
      return null;
    };
    channel.set("set_grade", ({ photoId, grade }) => write(photoId, { grade, graded_by_user: true }));
    channel.set("clear_grade", ({ photoId }) => write(photoId, { grade: app.get(photoId) ?? null, graded_by_user: false }));
    channel.set("set_photo_label", ({ photoId, labelId, on }) => {
      const labels = photos[photoId - 1].labels.filter((l) => l !== labelId);
      return write(photoId, { labels: on ? [...labels, labelId] : labels });
    });
    return state;
  }

  it.each([
    ["a grade", () => gradeMany(ids24, "perfect")],
    ["cleared grades", () => clearGrades(ids24)],
    ["a label", () => toggleLabel(ids24, 7)],
  ])("undoes %s on many photos to exactly what each had, redoes it, and keeps for undo exactly what a refusal midway let through", async (_, act) => {
    // Unset, the application's poor, a hand-set good, a hand-set perfect
    // over the application's reject; some with the label already.
    const kinds: [Grade | null, boolean, Grade | null][] = [[null, false, null], ["poor", false, "poor"], ["good", true, null], ["perfect", true, "reject"]];
    const original = ids24.map((id) => row(id, { grade: kinds[id % 4][0], graded_by_user: kinds[id % 4][1], labels: id % 3 ? [] : [7] }));
    const app = new Map(ids24.map((id) => [id, kinds[id % 4][2]]));
    const state = (rows: readonly PhotoRow[]) => rows.map((p) => [p.id, p.grade, p.graded_by_user, [...p.labels]]);
    const shown = () => state(ids24.map((id) => appStore.photo(id)!));
    const photos = [...original];
    const cat = catalogue(photos, app);
    appStore.setPhotos(photos);
    await act();
    await reloadPhotos();
    const acted = state(photos);
    expect(acted).not.toEqual(state(original));
    await undo();
    await reloadPhotos();
    expect(state(photos)).toEqual(state(original));
    expect(shown()).toEqual(state(original));
    await redo();
    await reloadPhotos();
    expect(state(photos)).toEqual(acted);
    expect(shown()).toEqual(acted);

    // Anew, with one photograph's write refused midway: the step holds
    // exactly the photographs whose write was stored, and its undo puts
    // back exactly those.
    clearHistory();
    photos.splice(0, photos.length, ...original);
    appStore.setPhotos(photos);
    cat.refused = 14;
    await act();
    await reloadPhotos();
    expect(appStore.error).toBe("photo 14 is locked");
    const changed = ids24.filter((id) => JSON.stringify(state([photos[id - 1]])) !== JSON.stringify(state([original[id - 1]])));
    expect(changed.length).toBeGreaterThan(0);
    const step = editHistory.undo[0];
    expect(step.kind === "batch" ? [...step.ids] : []).toEqual(changed);
    expect(shown()).toEqual(state(photos));
    cat.refused = null;
    await undo();
    await reloadPhotos();
    expect(state(photos)).toEqual(state(original));
  });

  it("leaves a batch's step to be undone again when its undo is refused midway, and the second undo restores every photo", async () => {
    const original = ids24.map((id) => row(id, { grade: id % 2 ? "good" : null, graded_by_user: id % 2 === 1 }));
    const photos = [...original];
    const cat = catalogue(photos, new Map());
    appStore.setPhotos(photos);
    await gradeMany(ids24, "reject");
    await reloadPhotos();
    cat.refused = 10;
    appStore.error = null;
    await undo();
    await reloadPhotos();
    expect(appStore.error).toBe("photo 10 is locked");
    expect([editHistory.undo.length, editHistory.redo.length]).toEqual([1, 0]);
    // The page shows what the catalogue holds, part undone.
    expect(ids24.map((id) => appStore.photo(id)!.grade)).toEqual(photos.map((p) => p.grade));
    expect(photos.some((p) => p.grade === "reject")).toBe(true);
    cat.refused = null;
    await undo();
    await reloadPhotos();
    expect(photos.map((p) => [p.grade, p.graded_by_user])).toEqual(original.map((p) => [p.grade, p.graded_by_user]));
    expect([editHistory.undo.length, editHistory.redo.length]).toEqual([0, 1]);
  });

  it("adds a label only where it is missing, and takes it off when every photo has it", async () => {
    const photos = [row(1, { labels: [7] }), row(2), row(3)];
    const channel = backEnd(photos);
    channel.set("set_photo_label", () => null);
    appStore.setPhotos(photos);
    await toggleLabel([1, 2, 3], 7);
    expect(channel.calls.map((c) => [c.args.photoId, c.args.on])).toEqual([[2, true], [3, true]]);
    expect(appStore.table.rowsInOrder().every((p) => p.labels.includes(7))).toBe(true);
    channel.reset();
    await toggleLabel([1, 2, 3], 7);
    expect(channel.calls.map((c) => [c.args.photoId, c.args.on])).toEqual([[1, false], [2, false], [3, false]]);
  });

  it("puts a label back and reloads when the back end refuses it", async () => {
    const photos = [row(1)];
    const channel = backEnd(photos);
    channel.set("set_photo_label", () => Promise.reject("photo 1 is gone"));
    appStore.setPhotos(photos);
    await toggleLabel([1], 7);
    await settle();
    expect(appStore.photo(1)!.labels).toEqual([]);
    expect(appStore.error).toBe("photo 1 is gone");
    expect(channel.names()).toContain("list_photos");
    expect(editHistory.undo).toEqual([]);
  });

  it("pastes a look on three photos as one entry that restores each whole previous edit", async () => {
    const own = { photo_id: 2, params: { ev: 1 }, source: "propagated", source_key_photo_id: 9 };
    const channel = backEnd([row(1), row(2), row(3)]);
    channel.set("get_edit", ({ photoId }) => (photoId === 2 ? own : null));
    channel.set("look_onto", ({ look }) => ({ ...look, pasted: true }));
    channel.set("set_edit", () => null);
    channel.set("restore_edit", () => null);
    appStore.copiedEdit = { ev: 2 } as any;
    await pasteLook([1, 2, 3]);
    expect(editHistory.undo[0]).toMatchObject({ kind: "bulk", label: "paste look on 3 photos" });
    channel.reset();
    await undo();
    expect(channel.calls.filter((c) => c.cmd === "restore_edit").map((c) => [c.args.photoId, c.args.edit])).toEqual([[1, null], [2, own], [3, null]]);
  });

  it("pastes a look on a batch through the editor's writer, one photograph open with a change pending, and the undo puts back each one's old edit exactly", async () => {
    const photos = Array.from({ length: 30 }, (_, k) => row(k + 1));
    const channel = backEnd(photos);
    const record = (id: number, params: unknown, source = "user") => ({ photo_id: id, params, source, source_key_photo_id: source === "user" ? null : 9 });
    const edits = new Map<number, ReturnType<typeof record>>([[2, record(2, { ev: 1 })], [5, record(5, { ev: 3, strokes: [1] })], [7, record(7, { ev: 2 }, "propagated")]]);
    channel.set("get_edit", ({ photoId }) => edits.get(photoId) ?? null);
    channel.set("starting_edit", () => ({ ev: 0 }));
    channel.set("look_onto", ({ look, own }) => ({ ...look, own: own?.ev ?? null }));
    channel.set("set_edit", ({ photoId, params }) => {
      edits.set(photoId, record(photoId, params));
      return null;
    });
    channel.set("restore_edit", ({ photoId, edit }) => {
      if (edit) edits.set(photoId, edit);
      else edits.delete(photoId);
      return null;
    });
    const writer = new EditWriter({
      getEdit: (id) => cmd.getEdit(id), startingEdit: () => cmd.startingEdit(), setEdit: (id, params) => cmd.setEdit(id, params),
      deleteEdit: (id) => cmd.deleteEdit(id), record: (id, before, after, at) => recordEdit(id, before, after, at), changed: () => {}, fail: (e) => appStore.fail(e),
    });
    setEditQueue((ids, job) => writer.run(ids, job));
    setBeforeHistoryStep(() => writer.saveNow());
    try {
      appStore.setPhotos(photos);
      // Photo 5 is open in the editor, a dial moved and not yet saved.
      const { record: read, at } = await writer.read(5);
      writer.track(5, read!.params, at);
      writer.schedule(5, () => ({ ev: 4, strokes: [1] }));
      await pasteLook(photos.map((p) => p.id));
      const before = new Map([[2, record(2, { ev: 1 })], [5, record(5, { ev: 4, strokes: [1] })], [7, record(7, { ev: 2 }, "propagated")]]);
      expect(edits.get(5)!.params).toEqual({ ev: 2, own: 4 });
      expect(edits.size).toBe(30);
      // The open photograph's next change goes onto the pasted look, and
      // its undo goes back to that look.
      writer.schedule(5, () => ({ ev: 5, strokes: [1] }));
      await writer.saveNow();
      expect(edits.get(5)!.params).toEqual({ ev: 5, own: 4 });
      await undo();
      expect(edits.get(5)!.params).toEqual({ ev: 2, own: 4 });
      await undo();
      expect([...edits].sort((a, b) => a[0] - b[0])).toEqual([...before].sort((a, b) => a[0] - b[0]));
      await undo();
      expect(edits.get(5)!.params).toEqual({ ev: 3, strokes: [1] });
    } finally {
      setEditQueue((_ids, job) => job());
      setBeforeHistoryStep(async () => {});
    }
  });

  it("pastes a look on a batch whose photographs had edits of their own or none, and undo and redo put back each one's whole edit exactly", async () => {
    const photos = Array.from({ length: 50 }, (_, k) => row(k + 1));
    const channel = backEnd(photos);
    const record = (id: number, params: unknown, source = "user") => ({ photo_id: id, params, source, source_key_photo_id: source === "user" ? null : 9 });
    // Every third its own edit, every fifth one propagated from a key photograph, the rest none.
    const edits = new Map<number, ReturnType<typeof record>>();
    for (const p of photos) if (p.id % 3 === 0) edits.set(p.id, record(p.id, { ev: p.id / 10, strokes: [p.id] }, p.id % 5 === 0 ? "propagated" : "user"));
    const snapshot = () => new Map([...edits].map(([id, e]) => [id, structuredClone(e)]));
    channel.set("get_edit", ({ photoId }) => edits.get(photoId) ?? null);
    channel.set("look_onto", ({ look, own }) => ({ ...look, own: own?.ev ?? null }));
    channel.set("set_edit", ({ photoId, params }) => (edits.set(photoId, record(photoId, params)), null));
    channel.set("delete_edit", ({ photoId }) => (edits.delete(photoId), null));
    channel.set("restore_edit", ({ photoId, edit }) => (edit ? edits.set(photoId, edit) : edits.delete(photoId), null));
    appStore.setPhotos(photos);
    appStore.copiedEdit = { ev: 2 } as any;
    const before = snapshot();
    await pasteLook(photos.map((p) => p.id));
    const pasted = snapshot();
    expect(pasted.size).toBe(50);
    for (const p of photos) expect(pasted.get(p.id)!.params).toEqual({ ev: 2, own: (before.get(p.id)?.params as { ev: number } | undefined)?.ev ?? null });
    expect(editHistory.undo).toHaveLength(1);
    await undo();
    expect(snapshot()).toEqual(before);
    await redo();
    expect(snapshot()).toEqual(pasted);
    await undo();
    expect(snapshot()).toEqual(before);
    expect(appStore.error).toBe(null);
  });

  it("pastes a look on many photos a few at a time, each photo's commands in turn, the first failure stopping the rest", async () => {
    const photos = Array.from({ length: 40 }, (_, k) => row(k + 1));
    const channel = backEnd(photos);
    let running = 0;
    let most = 0;
    const slow = async <T>(value: T) => {
      most = Math.max(most, ++running);
      await new Promise((ok) => setTimeout(ok, 1));
      running--;
      return value;
    };
    channel.set("get_edit", ({ photoId }) => slow({ photo_id: photoId, params: { ev: photoId }, source: "user", source_key_photo_id: null }));
    channel.set("look_onto", ({ look, own }) => slow({ ...look, own: own.ev }));
    channel.set("set_edit", ({ photoId }) => (photoId === 12 ? Promise.reject("photo 12 is gone") : slow(null)));
    channel.set("restore_edit", () => null);
    appStore.copiedEdit = { ev: 2 } as any;
    await pasteLook(photos.map((p) => p.id));
    expect(most).toBeGreaterThan(1);
    expect(most).toBeLessThanOrEqual(8);
    expect(appStore.error).toBe("photo 12 is gone");
    const sent = (name: string) => channel.calls.filter((c) => c.cmd === name).map((c) => c.args.photoId as number);
    // Each photo: its edit read, then its new edit written, with its own look.
    const order = channel.calls.filter((c) => c.cmd !== "look_onto").map((c) => `${c.cmd}:${c.args.photoId}`);
    for (const id of sent("set_edit")) expect(order.indexOf(`get_edit:${id}`)).toBeLessThan(order.indexOf(`set_edit:${id}`));
    expect(channel.calls.filter((c) => c.cmd === "set_edit").every((c) => c.args.params.own === c.args.photoId)).toBe(true);
    // None started after the failure but those already running.
    expect(sent("get_edit").length).toBeLessThan(12 + 8);
    const stored = sent("set_edit").filter((id) => id !== 12);
    expect(stored).toContain(11);
    const step = editHistory.undo[0];
    expect(step).toMatchObject({ kind: "bulk", label: `paste look on ${stored.length} photos` });
    expect(step.kind === "bulk" ? Array.from(step.ids) : []).toEqual([...stored].sort((a, b) => a - b));
    channel.reset();
    await undo();
    expect(channel.calls.filter((c) => c.cmd === "restore_edit").map((c) => c.args.photoId).sort((a, b) => a - b)).toEqual([...stored].sort((a, b) => a - b));
    expect([editHistory.undo.length, editHistory.redo.length]).toEqual([0, 1]);
    // The redo writes again each photo's own result of the look.
    channel.reset();
    await redo();
    const again = channel.calls.filter((c) => c.cmd === "set_edit");
    expect(again.map((c) => c.args.photoId as number).sort((a, b) => a - b)).toEqual([...stored].sort((a, b) => a - b));
    expect(again.every((c) => c.args.params.own === c.args.photoId)).toBe(true);
  });

  it("forgets removed photos: the bookmark, the viewer and the selection", () => {
    appStore.setPhotos([row(1), row(2), row(3)]);
    appStore.bookmark = 2;
    appStore.viewerPhoto = 2;
    appStore.selectedPhoto = 2;
    appStore.selection = [1, 2, 3];
    forgetRemoved([2]);
    expect([appStore.bookmark, appStore.viewerPhoto, appStore.selectedPhoto, appStore.selection]).toEqual([null, null, 1, [1, 3]]);
  });
});

describe("job events", () => {
  const ev = (o: Partial<JobEvent>): JobEvent => ({ job_id: 4, job_kind: "ingest", phase: "progress", done: 0, total: 100, message: null, stage: "previews", ...o });

  it("reload the photos on new tenths, load everything at the end and drop the job after its time", async () => {
    vi.useFakeTimers();
    const channel = backEnd([row(1)]);
    for (const done of [5, 9, 10, 19, 20]) {
      handleJobEvent(ev({ done }));
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(channel.names().filter((n) => n === "list_photos")).toHaveLength(2);
    handleJobEvent(ev({ phase: "done", message: null }));
    await vi.advanceTimersByTimeAsync(0);
    expect(channel.names()).toContain("list_libraries");
    expect(appStore.jobs.get(4)?.phase).toBe("done");
    await vi.advanceTimersByTimeAsync(5_999);
    expect(appStore.jobs.has(4)).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(appStore.jobs.has(4)).toBe(false);
  });

  it("keep an error 30 s and a finished export 15 s", async () => {
    vi.useFakeTimers();
    backEnd([]);
    handleJobEvent(ev({ job_id: 8, phase: "error", message: "disk full" }));
    handleJobEvent(ev({ job_id: 9, job_kind: "export", phase: "done" }));
    await vi.advanceTimersByTimeAsync(15_000);
    expect([appStore.jobs.has(8), appStore.jobs.has(9)]).toEqual([true, false]);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(appStore.jobs.has(8)).toBe(false);
  });

  it("keep showing the last message when a later event has none", () => {
    backEnd([]);
    handleJobEvent(ev({ job_id: 5, phase: "started", message: "IMG_1.CR3" }));
    handleJobEvent(ev({ job_id: 5, message: null, done: 3 }));
    expect(appStore.jobs.get(5)).toMatchObject({ message: "IMG_1.CR3", done: 3 });
  });
});
