// Every write of a photograph's edit from the editing screen goes through
// one EditWriter. The panel's changes are saved 120 ms after the last one
// (a pause in a slider drag); a change of the stored edit that reads it
// first (a brush stroke, a lasso, a crop) waits for that pending save and
// for every earlier write to be answered, so no change is lost to a later
// write that started from an older edit. A change saved while the last
// save queued still waits its turn goes out in that save's place: a slow
// store holds back one value, not every value a dial passed through. The panel's working copy is read
// through the queue too, and remembers which stored edit it started from:
// when another write has changed the stored edit since, the pending save
// lays only what the panel changed onto the stored edit (`rebased`), so a
// stroke stored while a slider moved is kept. Each stored change is one entry
// of the undo history (quick changes merge there), and the picture's
// version is bumped only once the store has answered: bumped earlier, a
// preview asked for under the new version could show the old edit and stay
// cached under the new URL.

import { JsonText } from "../lib/ipc";

export const saveDelayMs = 120;

export interface WriterOps {
  getEdit(photoId: number): Promise<{ params: unknown } | null>;
  startingEdit(): Promise<unknown>;
  setEdit(photoId: number, params: unknown): Promise<unknown>;
  deleteEdit(photoId: number): Promise<unknown>;
  // `at` is when the change was made, not when the store answered it: a
  // slow answer must not split one drag into two undo steps.
  record(photoId: number, before: unknown, after: unknown, at: number): void;
  // A stored change reached the back end: pictures are asked for anew
  // (editVersion), and with `reload` the panel reads the edit again
  // (editRefresh), since the change did not come from its working copy.
  changed(reload: boolean): void;
  fail(e: unknown): void;
}

interface Pending {
  photoId: number;
  take: () => unknown;
}

// A save as it went out: the working copy then, and the base it came from.
interface Save {
  photoId: number;
  mine: unknown;
  at: number;
  base: Base | null;
  bump: boolean;
  onlyChanged: boolean;
}

// The save queued last, until its turn comes; `tail` is the queue's end
// right after it, to tell whether anything was queued behind it since.
interface Waiting {
  save: Save;
  done: Promise<void>;
  tail: Promise<unknown>;
}

// The stored edit the panel's working copy started from, in the panel's
// form, and the count of stores of that photograph when it was read. A
// pending save holds the base of the copy it was taken from.
interface Base {
  photoId: number;
  params: unknown;
  at: number;
}

type Json = Record<string, unknown>;
const isRecord = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const same = (a: unknown, b: unknown) => a === b || JSON.stringify(a) === JSON.stringify(b);
// A list whose items are records known by their `id` (layers, painted
// masks, spots): merged item by item.
const idList = (v: unknown): v is Json[] => Array.isArray(v) && v.every((x) => isRecord(x) && (typeof x.id === "number" || typeof x.id === "string"));

// What `mine` changed from `base`, laid onto `theirs`, where `theirs` is
// `base` as changed by another writer. Records merge field by field and
// lists of records with ids item by item (an item one side added or
// removed stays added or removed); any other value the working copy
// changed is taken from it, the rest from `theirs`.
export function rebased(base: unknown, mine: unknown, theirs: unknown): unknown {
  if (same(mine, base)) return theirs;
  if (isRecord(base) && isRecord(mine) && isRecord(theirs)) {
    const out: Json = { ...theirs };
    for (const k of new Set([...Object.keys(base), ...Object.keys(mine)])) {
      if (!(k in mine)) delete out[k];
      else out[k] = rebased(base[k], mine[k], theirs[k]);
    }
    return out;
  }
  if (idList(base) && idList(mine) && idList(theirs)) {
    const before = new Map(base.map((x) => [x.id, x]));
    const now = new Map(mine.map((x) => [x.id, x]));
    const out: unknown[] = [];
    for (const t of theirs) {
      const b = before.get(t.id);
      if (!now.has(t.id)) {
        if (b === undefined) out.push(t);
      } else out.push(b === undefined ? t : rebased(b, now.get(t.id), t));
    }
    const kept = new Set(theirs.map((x) => x.id));
    for (const m of mine) if (!before.has(m.id) && !kept.has(m.id)) out.push(m);
    return out;
  }
  return mine;
}

// A deep copy made once per save, with its JSON text for comparing.
// What was sent, fixed as its JSON text: the text is posted as it is and
// held for undo, and read back only by an undo that sends it again. (An
// edit with painted masks runs to megabytes; copying it into objects on
// every save held the page for tens of milliseconds.)
function snapshot(params: unknown): { params: JsonText; text: string } {
  const text = JSON.stringify(params);
  return { params: new JsonText(text), text };
}

export class EditWriter {
  #ops: WriterOps;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #pending: Pending | null = null;
  #tail: Promise<unknown> = Promise.resolve();
  #saved = new Map<number, { params: JsonText; text: string } | null>();
  // Stores per photograph, counted so the panel can tell whether the
  // stored edit is still the one its working copy started from.
  #stores = new Map<number, number>();
  #base: Base | null = null;
  #waiting: Waiting | null = null;
  // Photographs written by a `run` job: their last stored edit is read
  // again before the next entry of the history takes it as its "before".
  #unknown = new Set<number>();

  constructor(ops: WriterOps) {
    this.#ops = ops;
  }

  // The edit as last stored (null: none), the "before" of the next entry.
  lastSaved(photoId: number): unknown {
    return this.#saved.get(photoId)?.params ?? null;
  }
  setLastSaved(photoId: number, params: unknown): void {
    this.#saved.set(photoId, params === null ? null : snapshot(params));
    this.#unknown.delete(photoId);
  }

  #count(photoId: number): number {
    return this.#stores.get(photoId) ?? 0;
  }

  // Reads the stored edit after every earlier write, for a working copy:
  // `at` is handed back to `track` with the copy made from it.
  read(photoId: number): Promise<{ record: { params: unknown } | null; at: number }> {
    return this.#enqueue(async () => {
      const record = await this.#ops.getEdit(photoId);
      this.setLastSaved(photoId, record ? record.params : null);
      return { record, at: this.#count(photoId) };
    });
  }

  // The working copy the panel's saves come from started from `base` (in
  // the form its saves take), read as `at` of `read` answered.
  track(photoId: number, base: unknown, at: number): void {
    this.#base = { photoId, params: base, at };
  }

  get pendingPhoto(): number | null {
    return this.#pending?.photoId ?? null;
  }

  // A change of the working edit: `take` answers the edit to send (read
  // when the save goes out, so the latest change is in it).
  schedule(photoId: number, take: () => unknown): void {
    if (this.#pending && this.#pending.photoId !== photoId) void this.saveNow();
    this.#pending = { photoId, take };
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.saveNow();
    }, saveDelayMs);
  }

  // Drops the pending save (Paste and Reset write their own edit).
  cancel(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    this.#pending = null;
  }

  // Sends the pending save now, as its timer would.
  saveNow(): Promise<void> {
    return this.#sendPending(true, false);
  }

  // Sends the pending save when it changes the stored edit, without asking
  // for new pictures (what follows will).
  flush(): Promise<void> {
    return this.#sendPending(false, true);
  }

  // Resolves once every write queued so far has been answered.
  settled(): Promise<void> {
    return this.#tail.then(() => {});
  }

  #sendPending(bump: boolean, onlyChanged: boolean): Promise<void> {
    const p = this.#pending;
    this.cancel();
    if (!p) return this.settled();
    const save: Save = {
      photoId: p.photoId,
      mine: p.take(),
      at: Date.now(),
      base: this.#base?.photoId === p.photoId ? this.#base : null,
      bump,
      onlyChanged,
    };
    // A save of the same photograph still waiting its turn, with nothing
    // queued behind it, takes this change instead of one more save behind
    // it: the change is newer, and storing every value a dial passed
    // through while a slow store answers put the last one many stores
    // behind (a dozen key presses waited for a dozen stores).
    const waiting = this.#waiting;
    if (waiting && waiting.save.photoId === save.photoId && this.#tail === waiting.tail) {
      waiting.save = { ...save, bump: bump || waiting.save.bump, onlyChanged: onlyChanged && waiting.save.onlyChanged };
      return waiting.done;
    }
    const entry = { save } as Waiting;
    entry.done = this.#enqueue(() => {
      if (this.#waiting === entry) this.#waiting = null;
      return this.#send(entry.save);
    });
    entry.tail = this.#tail;
    this.#waiting = entry;
    return entry.done;
  }

  async #send({ photoId, mine, at, base, bump, onlyChanged }: Save): Promise<void> {
    if (base && base.at !== this.#count(photoId)) {
      // Another write changed the stored edit after the working copy was
      // read: only the panel's own changes go onto it, and the panel reads
      // the result. Once that is stored, the copy's changes up to now are
      // in the stored edit, and the base's fields become the copy as sent:
      // a later save of the same copy lays on what changed since (a dial
      // moved back to where the copy started is a change of its own, not a
      // field left to the stored edit). Its count stays: the copy still
      // lacks the other write until the panel reads it, so a later save is
      // laid on too, never sent whole.
      if (same(mine, base.params)) return;
      let theirs: unknown;
      try {
        const record = await this.#ops.getEdit(photoId);
        this.setLastSaved(photoId, record ? record.params : null);
        theirs = record ? record.params : await this.#ops.startingEdit();
      } catch (e) {
        this.#ops.fail(e);
        return;
      }
      if (await this.#store(photoId, snapshot(rebased(base.params, mine, theirs)), "reload", at)) base.params = mine;
      return;
    }
    const sent = snapshot(mine);
    if (onlyChanged && this.#saved.get(photoId)?.text === sent.text) return;
    // The copy now starts from what it stored. The base is changed in
    // place, so a save queued behind this one sees it; a copy read again
    // meanwhile has a base of its own, and a save from before that read
    // keeps the one it was made from.
    if ((await this.#store(photoId, sent, bump ? "version" : "none", at)) && base) {
      base.params = mine;
      base.at = this.#count(photoId);
    }
  }

  async #store(photoId: number, sent: { params: JsonText; text: string }, tell: "none" | "version" | "reload", at: number): Promise<boolean> {
    try {
      if (this.#unknown.has(photoId)) {
        const record = await this.#ops.getEdit(photoId);
        this.setLastSaved(photoId, record ? record.params : null);
      }
      await this.#ops.setEdit(photoId, sent.params);
    } catch (e) {
      this.#ops.fail(e);
      return false;
    }
    this.#ops.record(photoId, this.lastSaved(photoId), sent.params, at);
    this.#saved.set(photoId, sent);
    this.#stores.set(photoId, this.#count(photoId) + 1);
    if (tell !== "none") this.#ops.changed(tell === "reload");
    return true;
  }

  #enqueue<T>(job: () => Promise<T>): Promise<T> {
    const run = this.#tail.then(job, job);
    this.#tail = run.catch(() => {});
    return run;
  }

  // Deletes the photograph's edit after every earlier write (Reset); the
  // pending save is dropped.
  remove(photoId: number): Promise<boolean> {
    this.cancel();
    const at = Date.now();
    return this.#enqueue(async () => {
      try {
        await this.#ops.deleteEdit(photoId);
      } catch (e) {
        this.#ops.fail(e);
        return false;
      }
      this.#ops.record(photoId, this.lastSaved(photoId), null, at);
      this.#saved.set(photoId, null);
      this.#stores.set(photoId, this.#count(photoId) + 1);
      this.#ops.changed(true);
      return true;
    });
  }

  // Reads the stored edit (the starting edit when there is none), changes
  // it with `change` and stores it, after the pending save and every
  // earlier write have been answered. `change` answers the new edit, or
  // null to store nothing, and is told whether an edit was stored (Paste
  // lays a look onto none). Answers whether something was stored.
  async mutate(photoId: number, change: (params: any, stored: boolean) => unknown | null | Promise<unknown | null>): Promise<boolean> {
    await this.flush();
    const at = Date.now();
    return this.#enqueue(async () => {
      let next: unknown;
      try {
        const record = await this.#ops.getEdit(photoId);
        const params = record ? record.params : await this.#ops.startingEdit();
        this.setLastSaved(photoId, record ? record.params : null);
        next = await change(JSON.parse(JSON.stringify(params)), record !== null);
      } catch (e) {
        this.#ops.fail(e);
        return false;
      }
      if (next === null) return false;
      return this.#store(photoId, snapshot(next), "reload", at);
    });
  }

  // Runs `job`, which writes the edits of `photoIds` by itself (a look
  // pasted from the library), after the pending save and every earlier
  // write, and before any later one. Its writes count as changes from
  // elsewhere: the panel's copy of those photographs is rebased, and their
  // stored edit is read again before it becomes a "before". Only the
  // photographs the writer has read or stored are noted: of any other it
  // holds nothing to be stale, and a look pasted on a whole library left
  // an entry of a map and of a set for every photograph.
  async run<T>(photoIds: readonly number[], job: () => Promise<T>): Promise<T> {
    await this.flush();
    return this.#enqueue(async () => {
      try {
        return await job();
      } finally {
        if (this.#saved.size)
          for (const id of photoIds) {
            if (!this.#saved.has(id)) continue;
            this.#stores.set(id, this.#count(id) + 1);
            this.#unknown.add(id);
          }
      }
    });
  }
}
