// Keeps the page's photo table in step with the catalogue, and lets the
// page change its own copy of a photograph at once, before the command that
// stores the change has answered.
//
// Reloads ("syncs") ask `list_photos` for what changed since the version
// the page holds, in windows of at most `windowRows` changes, so a sync
// costs what changed rather than the size of the library; the first one
// (and one after a reply that says the version no longer applies) builds a
// new table from every window, in room made once for the total its first
// reply tells, and puts it in place whole at the end.
// - A window's rows come as columns (PhotoColumns in photo-table.ts): an
//   array per field, the texts that repeat as indices into small tables of
//   the reply, the pair keys and names as two joined texts with lengths.
//   At half a million photographs the windows as row objects made some
//   150-250 MB of garbage (text, objects, strings) that the collector took
//   only in bursts, while the list arrived; as columns a window parses into
//   a few dozen arrays, goes straight into the table's columns without a
//   record per row, and its joined names become the table's key texts as
//   they are. A photograph whose every change since the page last held
//   the whole list was of its verdict or labels comes as its verdict alone
//   (VerdictColumns), with its labels when they changed, written over the
//   row in place: after a grade or a label given to the whole library, and
//   its undo, that is every row, and as whole rows they were some 60 MB a
//   sync. What clearing each hand-set grade
//   brings back comes as columns too (AppGradeColumns): after a grade
//   given to the whole library every row has one, and as a record each
//   they were half a million objects and more than a quarter of the text
//   the last sync read.
// - The last windows hold the photographs changed while the list was read,
//   spread over the whole id range; they are merged into the room made for
//   the total in place, never into new columns (each such window once made
//   and copied all of them, some 50 MB at half a million).
// - The readers of the table are told once a sync has ended, not after each
//   window: they follow the table's serial and journal, so one pass takes
//   in every window's changes, and after a whole library's batch each of
//   its 25 windows cost every reader a pass over the library (the list,
//   its counts, the folders), a burst of work and garbage just as the
//   batch was stored. The page's own changes show meanwhile (patches).
// - Syncs never overlap: one asked for while another runs is run once after
//   it, however many were asked for meanwhile; when a local write is in
//   flight as the running one ends, it waits for the quiet sync below
//   instead of starting in the middle of a burst of keys.
// - A local change is a patch over one photograph, laid on the table at
//   once. The catalogue's own values of a patched photograph are kept aside
//   (its base) and every reply's values go there first; the patches are
//   laid over them again, in the order they were made, so a reply can never
//   put an older value over a newer change of the page's.
// - A patch lasts until its command has answered and a sync that started
//   after that answer has ended: that sync's view of the catalogue holds the
//   change. A patch whose command failed is taken off, the photograph shows
//   its base with the other patches over it, and the caller shows the error.
// - Writes of one photograph are sent one after the other in the order they
//   were made, so the catalogue ends with the last of them even though the
//   back end runs commands side by side.
// - After local writes, one sync follows once none is in flight and none
//   came for `quietMs`: a burst of keys costs one sync after it.
// - The patches of a batch (changeMany) are held as columns of the batch
//   (a Laid): the ids, the base and the change of each as an index into a
//   few shared records, and the state of each as a number. A whole
//   library's batch held a patch object and a map entry per photograph for
//   the minutes its commands took. A photograph may be held by the map and
//   by several batches at once (a key, then another on the whole library,
//   while the first one's commands still go): every patch and batch has a
//   number in the order they were made, each holder keeps the same base,
//   and the photograph shows the base with every change held laid over it
//   in that order.

import { PhotoTable, type PatchFields, type PhotoChanges } from "./photo-table";
import { Shared } from "./shared-records";
import type { Grade } from "./vocab";

export const windowRows = 20_000;
export const quietMs = 300;

export type Change =
  | { kind: "grade"; grade: Grade | null; byUser: boolean; reason: string | null }
  | { kind: "label"; label: number; on: boolean }
  | { kind: "edit"; hasEdit: boolean; source: "user" | "propagated" | null };

export interface Patch {
  id: number;
  change: Change;
  answered: number | null; // syncs started when its command answered
  seq: number; // the order the page's changes were made in
  // The photograph's base while this is its only patch (see Held).
  base?: Fields;
}

type Fields = PatchFields;

// A photograph with changes of the page's not yet held by the catalogue:
// the catalogue's values as last read (its base) and the patches laid
// over them, in the order they were made. One entry per photograph, in
// one map (a batch over half a million photographs spent most of its time
// on the map lookups), and a photograph with one patch, as every one of a
// batch has, keeps the patch alone with the base on it: a record and a
// list for each was a third of what a whole library's batch held.
class Held {
  constructor(public base: Fields, public patches: Patch[]) {}
}
type Entry = Held | Patch;

const patchesOf = (e: Entry): readonly Patch[] => (e instanceof Held ? e.patches : [e]);
const baseOf = (e: Entry): Fields => (e instanceof Held ? e.base : e.base!);

export interface SyncOps {
  list(since: string | null, limit: number): Promise<PhotoChanges>;
  // The table changed in place, or was replaced.
  changed(): void;
  failed(e: unknown): void;
  // A sync starts (the page's own clock marks it).
  started?(): void;
  // A sync ended that brought rows: previews may be there now.
  arrived?(): void;
  // A list read anew was put in place whole (the page's own clock marks it).
  listed?(): void;
  // A window was asked for, its reply arrived parsed, or was merged (the
  // page's own clock marks each, to see where a listing's time goes).
  window?(moment: "asked" | "answered" | "merged"): void;
}

function applyChange(f: Fields, c: Change): Fields {
  switch (c.kind) {
    case "grade":
      return { ...f, grade: c.grade, graded_by_user: c.byUser, verdict_reason: c.reason };
    case "label": {
      const has = f.labels.includes(c.label);
      if (has === c.on) return f;
      return { ...f, labels: c.on ? [...f.labels, c.label] : f.labels.filter((l) => l !== c.label) };
    }
    case "edit":
      return { ...f, has_edit: c.hasEdit, edit_source: c.source };
  }
}


// A slot's state in a Laid: not held there (never laid: not in the list;
// or dropped, settled, forgotten), laid with its command
// not answered, or else the number of syncs started when it answered.
const OUT = -1;
const FLYING = -2;

// The patches one changeMany laid, as columns (see the header).
export class Laid {
  readonly ids: Float64Array;
  readonly state: Int32Array;
  readonly bases: Uint32Array;
  readonly changes: Uint32Array;
  readonly baseList = new Shared<Fields>();
  readonly changeList = new Shared<Change>();
  live = 0; // slots held here
  // The ids sorted, each with its slot, made when first looked up.
  #keys: Float64Array | null = null;
  #byId: Map<number, number> | null = null;

  constructor(readonly count: number, readonly seq: number) {
    this.ids = new Float64Array(count);
    this.state = new Int32Array(count).fill(OUT);
    this.bases = new Uint32Array(count);
    this.changes = new Uint32Array(count);
  }

  base(k: number): Fields {
    return this.baseList.list[this.bases[k]];
  }

  change(k: number): Change {
    return this.changeList.list[this.changes[k]];
  }

  // Whether the k-th change is held.
  laid(k: number): boolean {
    return this.state[k] !== OUT;
  }

  // The slot of photograph id held here, or -1.
  slotOf(id: number): number {
    if (!this.#keys && !this.#byId) this.#index();
    let k = -1;
    if (this.#byId) k = this.#byId.get(id) ?? -1;
    else {
      // Each key is id * SLOTS + slot, sorted as numbers: the first key at
      // or above id * SLOTS is the photograph's if any is.
      const keys = this.#keys!;
      const low = id * SLOTS;
      let a = 0;
      let b = keys.length;
      while (a < b) {
        const m = (a + b) >>> 1;
        if (keys[m] < low) a = m + 1;
        else b = m;
      }
      // A photograph named twice is held by its later slot alone (see
      // changeMany); the earlier one is out.
      for (; a < keys.length && keys[a] - low < SLOTS; a++) if (this.state[keys[a] - low] !== OUT) k = keys[a] - low;
    }
    return k >= 0 && this.state[k] !== OUT ? k : -1;
  }

  #index(): void {
    const n = this.count;
    let packable = n < SLOTS;
    for (let k = 0; packable && k < n; k++) {
      const id = this.ids[k];
      packable = Number.isInteger(id) && id >= 0 && id < MAX_PACKED_ID;
    }
    if (packable) {
      const keys = new Float64Array(n);
      for (let k = 0; k < n; k++) keys[k] = this.ids[k] * SLOTS + k;
      this.#keys = keys.sort();
    } else {
      this.#byId = new Map();
      for (let k = 0; k < n; k++) if (this.state[k] !== OUT || !this.#byId.has(this.ids[k])) this.#byId.set(this.ids[k], k);
    }
  }
}
const SLOTS = 2 ** 21;
const OVERS_KEPT = 4096;
const MAX_PACKED_ID = 2 ** 32;

export class PhotoSync {
  table = new PhotoTable();
  #version: string | null = null;
  #generation = 0;
  #started = 0;
  #running: Promise<unknown> | null = null;
  #queued: { promise: Promise<unknown>; resolve: (failure: unknown) => void } | null = null;
  #held = new Map<number, Entry>();
  #runs: Laid[] = [];
  #seq = 0;
  #chains = new Map<number, Promise<unknown>>();
  #inFlight = 0;
  #quiet: ReturnType<typeof setTimeout> | null = null;

  constructor(private ops: SyncOps) {}

  get version(): string | null {
    return this.#version;
  }

  // How many syncs have started; for tests and the page's own clock.
  get syncsStarted(): number {
    return this.#started;
  }

  // A sync after the one running, if any; resolves once a sync that
  // started after this call has ended, with its failure (null: none).
  sync(): Promise<unknown> {
    if (!this.#running) {
      this.#running = this.#run();
      // A sync that waited for a burst's writes is this one.
      const q = this.#queued;
      this.#queued = null;
      if (q) void this.#running.then(q.resolve);
      return this.#running;
    }
    if (!this.#queued) {
      let resolve!: (failure: unknown) => void;
      const promise = new Promise<unknown>((r) => (resolve = r));
      this.#queued = { promise, resolve };
    }
    return this.#queued.promise;
  }

  // Puts a table in place as it is (a list the page was handed whole).
  replace(t: PhotoTable): void {
    this.table = t;
    this.#forget();
    this.ops.changed();
  }

  #forget(): void {
    this.#held.clear();
    for (const run of this.#runs) {
      run.state.fill(OUT);
      run.live = 0;
    }
    this.#runs = [];
    this.#inFlight = 0;
    if (this.#quiet) clearTimeout(this.#quiet);
    this.#quiet = null;
    if (this.#queued && !this.#running) void this.sync();
  }

  // Another library: nothing held applies; the next sync starts over.
  reset(): void {
    this.#generation++;
    this.#version = null;
    this.#forget();
    this.table = new PhotoTable();
    this.ops.changed();
  }

  async #run(): Promise<unknown> {
    const number = ++this.#started;
    this.ops.started?.();
    let failure: unknown = null;
    try {
      await this.#pull(number);
    } catch (e) {
      failure = e ?? "the photo list did not load";
      this.ops.failed(e);
    } finally {
      this.#running = null;
      // With a write in flight the quiet hold starts the queued sync once
      // the writes have answered (it always does: every write ends in
      // #written or #forget).
      if (this.#queued && this.#inFlight === 0) void this.sync();
    }
    return failure;
  }

  async #pull(number: number): Promise<void> {
    const generation = this.#generation;
    let fresh: PhotoTable | null = null;
    let version = this.#version;
    let news = false;
    for (;;) {
      this.ops.window?.("asked");
      const reply = await this.ops.list(version, windowRows);
      this.ops.window?.("answered");
      if (generation !== this.#generation) return;
      // Verdicts alone of a photograph the page does not hold: its copy is
      // not what the version says; the list is read anew.
      if (reply.verdicts?.id.length && (fresh ?? this.table).lacksAny(reply.verdicts.id)) {
        version = null;
        continue;
      }
      news ||= reply.photos.id.length > 0;
      if (reply.reset) {
        fresh = new PhotoTable();
        // Room for the whole list at once, rather than columns copied
        // into larger ones as the windows come.
        if (reply.total) fresh.reserve(reply.total);
      }
      version = reply.version;
      if (fresh) fresh.apply(reply, true);
      else {
        this.table.apply(reply);
        this.#rebase(this.table, reply.photos.id, number);
        if (reply.verdicts) this.#rebase(this.table, reply.verdicts.id, number);
      }
      this.ops.window?.("merged");
      if (!reply.more) break;
    }
    this.#version = version;
    if (fresh) {
      fresh.built();
      this.table = fresh;
      // Every photograph held, once (a photograph may be held in several places).
      const seen = new Uint8Array(fresh.size);
      const once = (id: number) => {
        const i = fresh.indexOf(id);
        if (i >= 0 && seen[i]) return;
        if (i >= 0) seen[i] = 1;
        this.#rebaseId(fresh, id, number);
      };
      for (const id of [...this.#held.keys()]) once(id);
      for (const run of this.#runs) for (let k = 0; k < run.count; k++) if (run.state[k] !== OUT) once(run.ids[k]);
      this.#prune();
      this.ops.listed?.();
    }
    this.#settle(number);
    this.ops.changed();
    if (news) this.ops.arrived?.();
  }

  // The catalogue's values of these photographs, as sync `number` read
  // them, become their bases, with their patches laid over them again.
  #rebase(t: PhotoTable, ids: Iterable<number>, number: number): void {
    if (!this.#held.size && !this.#runs.length) return;
    for (const id of ids) this.#rebaseId(t, id, number);
    this.#prune();
  }

  // A patch that answered before that sync started is held by the
  // catalogue's values now and goes at once: after a batch over a whole
  // library nearly every row of the sync's windows is one, and making each
  // a base and laying its patch again only for the end of the sync to take
  // them off held the page for seconds.
  #rebaseId(t: PhotoTable, id: number, number: number): void {
    const i = t.indexOf(id);
    const done = (answered: number | null) => answered !== null && answered < number;
    let left = 0;
    const e = this.#held.get(id);
    const patches = e ? patchesOf(e).filter((p) => i >= 0 && !done(p.answered)) : null;
    if (patches) left += patches.length;
    for (const run of this.#runs) {
      const k = run.live ? run.slotOf(id) : -1;
      if (k < 0) continue;
      const s = run.state[k];
      if (i < 0 || (s >= 0 && s < number)) {
        run.state[k] = OUT;
        run.live--;
      } else left++;
    }
    if (!left) {
      this.#held.delete(id);
      return;
    }
    const base = t.patchable(i);
    if (patches) this.#keep(id, base, patches);
    this.#setRunBases(id, base);
    this.#relay(t, i, id, base);
  }

  // Runs with nothing held are let go.
  #prune(): void {
    if (this.#runs.some((r) => r.live === 0)) this.#runs = this.#runs.filter((r) => r.live > 0);
  }

  // The photograph's base with every change held of it laid over, in the
  // order they were made.
  #shownOver(id: number, base: Fields): Fields {
    const e = this.#held.get(id);
    let f = base;
    if (!this.#runs.length) {
      if (e) for (const p of patchesOf(e)) f = this.#over(f, p.change);
      return f;
    }
    // Held by one batch alone, as every photograph of a whole library's
    // batch is while the next one is laid (an undo pressed before the
    // grade's sync ended): no list of changes made for it.
    if (!e) {
      let only: Laid | null = null;
      let slot = -1;
      let more = false;
      for (const run of this.#runs) {
        const k = run.live ? run.slotOf(id) : -1;
        if (k < 0) continue;
        if (only) more = true;
        only = run;
        slot = k;
      }
      if (!more) return only ? this.#over(f, only.change(slot)) : f;
    }
    const changes: [number, Change][] = [];
    if (e) for (const p of patchesOf(e)) changes.push([p.seq, p.change]);
    for (const run of this.#runs) {
      const k = run.live ? run.slotOf(id) : -1;
      if (k >= 0) changes.push([run.seq, run.change(k)]);
    }
    if (changes.length > 1) changes.sort((a, b) => a[0] - b[0]);
    for (const [, c] of changes) f = this.#over(f, c);
    return f;
  }

  // What a change shows over these values, made once for each pair (the
  // bases and changes of a batch are a handful of shared records, and so
  // then are the values shown): a record made for each photograph, and a
  // map for each in the memo, was a quarter of a gigabyte when an undo of
  // a whole library was laid over the grade still held. A bound on the
  // pairs kept.
  #overs = new Map<Fields, Map<Change, Fields>>();
  #oversKept = 0;
  // The last two pairs asked for (a batch laid over another asks for two
  // in turn), kept in fields: no record made for each.
  #lastF: (Fields | null)[] = [null, null];
  #lastC: (Change | null)[] = [null, null];
  #lastR: (Fields | null)[] = [null, null];
  #lastAt = 0;
  #over(f: Fields, c: Change): Fields {
    for (let n = 0; n < 2; n++) if (this.#lastF[n] === f && this.#lastC[n] === c) return this.#lastR[n]!;
    let byChange = this.#overs.get(f);
    if (!byChange) {
      if (this.#oversKept >= OVERS_KEPT) {
        this.#overs.clear();
        this.#oversKept = 0;
      }
      this.#overs.set(f, (byChange = new Map()));
    }
    let r = byChange.get(c);
    if (!r) {
      byChange.set(c, (r = applyChange(f, c)));
      this.#oversKept++;
    }
    const at = (this.#lastAt = 1 - this.#lastAt);
    this.#lastF[at] = f;
    this.#lastC[at] = c;
    this.#lastR[at] = r;
    return r;
  }

  #relay(t: PhotoTable, i: number, id: number, base: Fields): void {
    t.patch(i, this.#shownOver(id, base));
  }

  // The base a batch holds the photograph with, if one does.
  #runBase(id: number): Fields | null {
    for (const run of this.#runs) {
      const k = run.live ? run.slotOf(id) : -1;
      if (k >= 0) return run.base(k);
    }
    return null;
  }

  #setRunBases(id: number, base: Fields): void {
    for (const run of this.#runs) {
      const k = run.live ? run.slotOf(id) : -1;
      if (k >= 0) run.bases[k] = run.baseList.add(base);
    }
  }

  // Patches whose command answered before sync `number` started are held
  // by the catalogue now.
  #settle(number: number): void {
    const held = (p: Patch) => p.answered === null || p.answered >= number;
    const t = this.table;
    // forEach, and each photograph's values looked up once: after a batch
    // over half a million photographs this pass held the page for most of
    // a second.
    this.#held.forEach((e, id) => {
      if (!(e instanceof Held) && held(e)) return;
      const patches = patchesOf(e);
      let kept = 0;
      for (const p of patches) if (held(p)) kept++;
      if (kept === patches.length) return;
      const base = baseOf(e);
      this.#keep(id, base, kept ? patches.filter(held) : []);
      const i = t.indexOf(id);
      if (i >= 0) this.#relay(t, i, id, base);
    });
    for (const run of this.#runs) {
      const state = run.state;
      for (let k = 0; k < run.count; k++) {
        const s = state[k];
        if (s < 0 || s >= number) continue;
        state[k] = OUT;
        run.live--;
        const i = t.indexOf(run.ids[k]);
        if (i >= 0) this.#relay(t, i, run.ids[k], run.base(k));
      }
    }
    this.#prune();
  }

  // Keeps these patches of the photograph over its base (none: forgets it).
  #keep(id: number, base: Fields, patches: readonly Patch[]): Entry | null {
    if (!patches.length) {
      this.#held.delete(id);
      return null;
    }
    const e = patches.length === 1 ? Object.assign(patches[0], { base }) : new Held(base, [...patches]);
    this.#held.set(id, e);
    return e;
  }

  // ---- the page's own changes ----

  // Lays a change on the photograph at once; null when it is not in the list.
  change(id: number, change: Change): Patch | null {
    const t = this.table;
    const i = t.indexOf(id);
    if (i < 0) return null;
    const patch: Patch = { id, change, answered: null, seq: ++this.#seq };
    const e = this.#held.get(id);
    const base = e ? baseOf(e) : (this.#runs.length ? this.#runBase(id) : null) ?? t.patchable(i);
    this.#keep(id, base, e ? [...patchesOf(e), patch] : [patch]);
    this.#relay(t, i, id, base);
    this.#inFlight++;
    this.#told();
    return patch;
  }

  // Lays `count` changes at once, the k-th on photograph id(k), the table
  // told once: a change told per photograph costs the
  // page's readers of the list a pass each, which a selection of tens of
  // thousands turned into seconds of a frozen page. The changes are asked
  // for one by one, so a caller need not hold a list of them, and held as
  // the batch's columns; sendAt and dropFrom take the batch and an index.
  // A photograph named again takes the later change over the same base:
  // the last one wins, the earlier slot goes out, and both commands still
  // go, in the order they were made.
  // `rows`, when given, holds the k-th photograph's row in the table.
  changeMany(count: number, idOf: (k: number) => number, changeOf: (k: number) => Change, rows?: Int32Array): Laid {
    const run = new Laid(count, ++this.#seq);
    const t = this.table;
    const others = this.#runs.length > 0 || this.#held.size > 0;
    // Each row's slot in this batch, plus one (0: none yet).
    const slotAt = count > 4096 ? new Int32Array(t.size) : null;
    const slots = slotAt ? null : new Map<number, number>();
    for (let k = 0; k < count; k++) {
      const id = idOf(k);
      run.ids[k] = id;
      const i = rows ? rows[k] : t.indexOf(id);
      if (i < 0) continue;
      const change = changeOf(k);
      const before = (slotAt ? slotAt[i] : slots!.get(i) ?? 0) - 1;
      if (slotAt) slotAt[i] = k + 1;
      else slots!.set(i, k + 1);
      // A photograph already held keeps its base, and this change goes over
      // those held (the batch is not among the runs yet).
      let base: Fields | null = null;
      if (before >= 0) {
        base = run.base(before);
        run.state[before] = OUT;
        run.live--;
        this.#inFlight--;
      } else if (others) {
        const e = this.#held.get(id);
        base = e ? baseOf(e) : this.#runBase(id);
      }
      const shown = base ? (others ? this.#shownOver(id, base) : base) : (base = t.patchable(i));
      run.bases[k] = run.baseList.add(base);
      run.changes[k] = run.changeList.add(change);
      run.state[k] = FLYING;
      run.live++;
      t.patch(i, this.#over(shown, change));
      this.#inFlight++;
    }
    if (run.live) {
      this.#runs.push(run);
      this.#told();
    }
    return run;
  }

  // Sends the k-th command of a batch, as send does a patch's.
  sendAt<T>(run: Laid, k: number, command: () => Promise<T>): Promise<T> {
    // Out (a photograph named again later in the batch, or no longer
    // held): still after the photograph's earlier writes.
    if (run.state[k] !== FLYING) return this.#chained(run.ids[k], command);
    return this.#chained(run.ids[k], command).then(
      (v) => {
        if (run.state[k] === FLYING) {
          run.state[k] = this.#started;
          this.#written();
        }
        return v;
      },
      (e) => {
        if (this.#dropAt(run, k)) this.#told();
        throw e;
      },
    );
  }

  // Takes the k-th patch of a batch off; answers whether there was one.
  #dropAt(run: Laid, k: number): boolean {
    const s = run.state[k];
    if (s === OUT) return false;
    run.state[k] = OUT;
    run.live--;
    if (s === FLYING) this.#inFlight = Math.max(0, this.#inFlight - 1);
    const i = this.table.indexOf(run.ids[k]);
    if (i >= 0) this.#relay(this.table, i, run.ids[k], run.base(k));
    if (!run.live) this.#prune();
    return true;
  }

  // Takes off the batch's patches from the k-th on (commands never sent),
  // the table told once.
  dropFrom(run: Laid, from: number): void {
    let dropped = false;
    for (let k = from; k < run.count; k++) if (this.#dropAt(run, k)) dropped = true;
    if (dropped) this.#told();
  }

  #told(): void {
    this.ops.changed();
    this.#holdQuiet();
  }

  // The command after those of the same photograph asked for before it.
  #chained<T>(id: number, command: () => Promise<T>): Promise<T> {
    const before = this.#chains.get(id);
    const run = before ? before.then(command, command) : command();
    const tail = run.then(() => undefined, () => undefined);
    this.#chains.set(id, tail);
    void tail.then(() => {
      if (this.#chains.get(id) === tail) this.#chains.delete(id);
    });
    return run;
  }

  // Sends the patch's command after the writes of its photograph asked for
  // before it; the patch holds until the catalogue has it, or is taken off
  // when the command fails (the failure is thrown on).
  send<T>(patch: Patch, command: () => Promise<T>): Promise<T> {
    return this.#chained(patch.id, command).then(
      (v) => {
        this.answered(patch);
        return v;
      },
      (e) => {
        this.drop(patch);
        throw e;
      },
    );
  }

  // The patch's command answered: the next sync that starts holds it.
  answered(patch: Patch): void {
    if (patch.answered !== null) return;
    patch.answered = this.#started;
    this.#written();
  }

  // Takes the patch off (its command failed, or was never sent).
  drop(patch: Patch): void {
    this.dropMany([patch]);
  }

  // Takes the patches off, the table told once.
  dropMany(patches: readonly Patch[]): void {
    let dropped = false;
    for (const patch of patches) if (this.#dropOne(patch)) dropped = true;
    if (dropped) this.#told();
  }

  #dropOne(patch: Patch): boolean {
    const e = this.#held.get(patch.id);
    if (!e || !patchesOf(e).includes(patch)) return false;
    const base = baseOf(e);
    this.#keep(patch.id, base, patchesOf(e).filter((p) => p !== patch));
    const i = this.table.indexOf(patch.id);
    if (i >= 0) this.#relay(this.table, i, patch.id, base);
    if (patch.answered === null) this.#inFlight = Math.max(0, this.#inFlight - 1);
    return true;
  }

  #written(): void {
    this.#inFlight = Math.max(0, this.#inFlight - 1);
    this.#holdQuiet();
  }

  // One sync once no write is in flight and none came for `quietMs`.
  #holdQuiet(): void {
    if (this.#quiet) clearTimeout(this.#quiet);
    this.#quiet = null;
    if (this.#inFlight > 0) return;
    this.#quiet = setTimeout(() => {
      this.#quiet = null;
      if (this.#inFlight === 0) void this.sync();
    }, quietMs);
  }

  // Whether the photograph has a change of the page's not yet held.
  pending(id: number): boolean {
    return this.#held.has(id) || this.#runs.some((r) => r.live > 0 && r.slotOf(id) >= 0);
  }
}
