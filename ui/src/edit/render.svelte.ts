// Which picture of the current edit the canvas shows: the quick preview
// while the photographer is changing things, the full render once 300 ms
// have passed without a change. After a quiet spell a single change asks
// for the new render at once and keeps showing the last one for up to
// 1.2 s while it comes.

export const quietMs = 300;
export const keepMs = 1200;

export class RenderRefresh {
  requested = $state(0);
  loaded = $state(false);
  failed = $state<number | null>(null);
  #lastChange = -Infinity;
  #loadedVersion: number | null = null;
  #wait: ReturnType<typeof setTimeout> | null = null;
  #keep: ReturnType<typeof setTimeout> | null = null;

  #clear(): void {
    if (this.#wait !== null) clearTimeout(this.#wait);
    if (this.#keep !== null) clearTimeout(this.#keep);
    this.#wait = this.#keep = null;
  }

  // A photograph opened: its render of `version` is asked for at once.
  reset(version: number): void {
    this.#clear();
    this.requested = version;
    this.loaded = false;
    this.failed = null;
    this.#loadedVersion = null;
    this.#lastChange = -Infinity;
  }

  versionChanged(version: number, now = Date.now()): void {
    const quiet = now - this.#lastChange > quietMs;
    this.#lastChange = now;
    this.#clear();
    if (quiet && this.loaded) {
      this.requested = version;
      this.#keep = setTimeout(() => {
        if (this.#loadedVersion !== version) this.loaded = false;
      }, keepMs);
      return;
    }
    this.loaded = false;
    this.#wait = setTimeout(() => {
      this.#wait = null;
      this.requested = version;
    }, quietMs);
  }

  renderLoaded(version: number): void {
    if (version !== this.requested) return;
    this.#loadedVersion = version;
    this.loaded = true;
  }

  renderFailed(version: number): void {
    if (version !== this.requested) return;
    this.loaded = false;
    this.failed = version;
  }

  // Whether the full render of `version` is the one on show.
  current(version: number): boolean {
    return this.loaded && this.requested === version;
  }

  stop(): void {
    this.#clear();
  }
}
