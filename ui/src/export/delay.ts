// One wait before asking the back end, shared by the name preview, the
// size estimate and the watermark preview: a newer change drops the
// pending timer, and a generation number drops an answer that arrives
// after a newer request (or after `cancel`, when the view goes away).

export class Delayed<T> {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private generation = 0;

  constructor(private readonly ms: number) {}

  // After the wait, `ask`; its answer goes to `take`, its failure to `fail`,
  // unless a later `schedule` or `cancel` came first.
  schedule(ask: () => Promise<T>, take: (answer: T) => void, fail: (error: unknown) => void = () => {}): void {
    this.cancel();
    const mine = this.generation;
    this.timer = setTimeout(() => {
      this.timer = null;
      ask().then((a) => mine === this.generation && take(a), (e) => mine === this.generation && fail(e));
    }, this.ms);
  }

  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.generation++;
  }

  get pending(): boolean {
    return this.timer !== null;
  }
}

export const NAMES_WAIT_MS = 140;
export const ESTIMATE_WAIT_MS = 400;
export const WATERMARK_WAIT_MS = 200;

// The last answer of a preview command, with the list of ids (by
// identity, held weakly) and the text of the other arguments it was asked
// with: the screen opened again over the same plan, nothing else changed,
// shows it without sending the whole list again.
export class LastAnswer<T> {
  #ids: WeakRef<readonly number[]> | null = null;
  #key = "";
  #answer: T | null = null;

  of(ids: readonly number[], key: string): T | null {
    return this.#ids?.deref() === ids && key === this.#key ? this.#answer : null;
  }

  keep(ids: readonly number[], key: string, answer: T): void {
    this.#ids = new WeakRef(ids);
    this.#key = key;
    this.#answer = answer;
  }
}
