// A colour pick waiting for a click on the photograph: armed by a
// colour-pick button, answered by the editor's canvas, cancelled by Escape.

export interface ColourSample {
  r: number;
  g: number;
  b: number;
}

class ColourPick {
  what = $state<string | null>(null);
  #callback: ((s: ColourSample) => void) | null = null;
  active = $state(false);

  arm(what: string, callback: (s: ColourSample) => void): void {
    this.what = what;
    this.#callback = callback;
    this.active = true;
  }
  cancel(): void {
    this.what = null;
    this.#callback = null;
    this.active = false;
  }
  take(sample: ColourSample): void {
    const cb = this.#callback;
    this.cancel();
    cb?.(sample);
  }
}

export const colourPick = new ColourPick();
