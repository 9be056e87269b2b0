// While a dial moves, the canvas follows the hand. The panel's working edit
// goes to the quick preview in the request itself, without waiting for the
// 120 ms pause that saves it. One picture is asked for at a time: when it
// arrives (or fails) the working edit as it is by then is asked for next,
// so the picture keeps up at the develop's own pace and the latest value
// always wins. Painted masks stay out of the request (they run to
// megabytes, and the page changes them only by storing the edit, so the
// stored ones are the working ones).
//
// The working picture gives way to the stored edit's pictures once a
// stored change has come with nothing of the panel's left unsaved and
// nothing asked for still on its way; the save carries the same dials, so
// its preview is the picture already made.

export class LivePicture {
  // The picture the canvas shows instead of the stored edit's; null: none.
  url = $state<string | null>(null);
  // The long edge the pictures are asked at: the canvas's, as the full
  // render's (0: the proxy's own size, for a picture shown larger).
  edge = 0;
  #make: (photoId: number, editText: string, edge: number) => string;
  #photo: number | null = null;
  #take: (() => unknown) | null = null;
  #changed = false;
  #waiting: string | null = null;
  #ending = false;

  constructor(make: (photoId: number, editText: string, edge: number) => string) {
    this.#make = make;
  }

  // A change of the working edit of `photoId`; `take` answers that edit as
  // it is when its picture is asked for.
  changed(photoId: number, take: () => unknown): void {
    if (photoId !== this.#photo) this.reset(photoId);
    this.#take = take;
    this.#changed = true;
    this.#ending = false;
    if (this.#waiting === null) this.#ask();
  }

  #ask(): void {
    if (this.#photo === null || !this.#take) return;
    const { painted: _, ...rest } = this.#take() as Record<string, unknown>;
    this.#changed = false;
    const url = this.#make(this.#photo, JSON.stringify(rest), this.edge);
    // Back to the very picture on show (a dial returned to its value): no
    // load comes for it, and none is needed.
    if (url === this.url) return;
    this.#waiting = url;
    this.url = url;
  }

  // The canvas's picture `src` arrived (`ok`) or failed.
  arrived(src: string, ok: boolean): void {
    if (src !== this.#waiting) return;
    this.#waiting = null;
    if (!ok) {
      // The stored edit's pictures show again; the next change tries anew.
      this.url = null;
      this.#changed = false;
      this.#ending = false;
      return;
    }
    if (this.#changed) this.#ask();
    else if (this.#ending) this.url = null;
  }

  // A stored change of the photograph came; `pending` tells whether the
  // panel still holds a change it has not saved.
  stored(pending: boolean): void {
    if (this.url === null || pending) return;
    if (this.#waiting !== null || this.#changed) this.#ending = true;
    else this.url = null;
  }

  // Another photograph, or none: nothing of the last one is shown.
  reset(photoId: number | null): void {
    this.url = null;
    this.#photo = photoId;
    this.#take = null;
    this.#changed = false;
    this.#waiting = null;
    this.#ending = false;
  }
}
