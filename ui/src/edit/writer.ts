// Every write of a photograph's edit from the editing screen goes through
// one EditWriter. The panel's changes are saved 120 ms after the last one
// (a pause in a slider drag); a change of the stored edit that reads it
// first (a brush stroke, a lasso, a crop) waits for that pending save and
// for every earlier write to be answered, so no change is lost to a later
// write that started from an older edit. Each stored change is one entry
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
  record(photoId: number, before: unknown, after: unknown): void;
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

  constructor(ops: WriterOps) {
    this.#ops = ops;
  }

  // The edit as last stored (null: none), the "before" of the next entry.
  lastSaved(photoId: number): unknown {
    return this.#saved.get(photoId)?.params ?? null;
  }
  setLastSaved(photoId: number, params: unknown): void {
    this.#saved.set(photoId, params === null ? null : snapshot(params));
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
    const sent = snapshot(p.take());
    return this.#enqueue(async () => {
      if (onlyChanged && this.#saved.get(p.photoId)?.text === sent.text) return;
      await this.#store(p.photoId, sent, bump ? "version" : "none");
    });
  }

  async #store(photoId: number, sent: { params: JsonText; text: string }, tell: "none" | "version" | "reload"): Promise<boolean> {
    try {
      await this.#ops.setEdit(photoId, sent.params);
    } catch (e) {
      this.#ops.fail(e);
      return false;
    }
    this.#ops.record(photoId, this.lastSaved(photoId), sent.params);
    this.#saved.set(photoId, sent);
    if (tell !== "none") this.#ops.changed(tell === "reload");
    return true;
  }

  #enqueue<T>(job: () => Promise<T>): Promise<T> {
    const run = this.#tail.then(job, job);
    this.#tail = run.catch(() => {});
    return run;
  }

  // Stores `params` as the photograph's edit after every earlier write
  // (Paste, a crop, a quarter turn); the panel reads it again.
  async write(photoId: number, params: unknown): Promise<boolean> {
    await this.flush();
    const sent = snapshot(params);
    return this.#enqueue(() => this.#store(photoId, sent, "reload"));
  }

  // Deletes the photograph's edit after every earlier write (Reset); the
  // pending save is dropped.
  remove(photoId: number): Promise<boolean> {
    this.cancel();
    return this.#enqueue(async () => {
      try {
        await this.#ops.deleteEdit(photoId);
      } catch (e) {
        this.#ops.fail(e);
        return false;
      }
      this.#ops.record(photoId, this.lastSaved(photoId), null);
      this.#saved.set(photoId, null);
      this.#ops.changed(true);
      return true;
    });
  }

  // Reads the stored edit (the starting edit when there is none), changes
  // it with `change` and stores it, after the pending save and every
  // earlier write have been answered. `change` answers the new edit, or
  // null to store nothing. Answers whether something was stored.
  async mutate(photoId: number, change: (params: any) => unknown | null): Promise<boolean> {
    await this.flush();
    return this.#enqueue(async () => {
      let params: unknown;
      try {
        const record = await this.#ops.getEdit(photoId);
        params = record ? record.params : await this.#ops.startingEdit();
        this.setLastSaved(photoId, record ? record.params : null);
      } catch (e) {
        this.#ops.fail(e);
        return false;
      }
      const next = change(JSON.parse(JSON.stringify(params)));
      if (next === null) return false;
      return this.#store(photoId, snapshot(next), "reload");
    });
  }
}
