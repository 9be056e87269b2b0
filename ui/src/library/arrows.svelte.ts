// Whether the viewer hides its previous and next buttons ("1" under
// "lx.viewer-arrows-hidden"). The settings dialog edits it through a
// pending value that it commits or reverts with the dialog.

import { readStored, writeStored } from "../lib/storage";

const key = "lx.viewer-arrows-hidden";

class ArrowsPreference {
  stored = $state(readStored(key) === "1");
  pending = $state<boolean | null>(null);

  get hidden(): boolean {
    return this.pending ?? this.stored;
  }
  set(on: boolean): void {
    this.pending = on;
  }
  commit(): void {
    if (this.pending === null) return;
    this.stored = this.pending;
    writeStored(key, this.stored ? "1" : "0");
    this.pending = null;
  }
  revert(): void {
    this.pending = null;
  }
  get changed(): boolean {
    return this.pending !== null && this.pending !== this.stored;
  }
}

export const viewerArrows = new ArrowsPreference();
