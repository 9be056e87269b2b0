// The display preferences as the page holds them: each a committed value
// (what the views read) and, while the settings dialog edits it, an
// uncommitted one. Committing writes local storage.

import { readStored, writeStored } from "../lib/storage";
import { floatToolsPref, originalViewPref, scoreDetailPref, sidePanelWidth, slimPanelPref, type PrefCodec } from "./display";

export class DisplayPref<T> {
  value = $state.raw<T>(undefined as T);
  pending = $state.raw<T | null>(null);

  constructor(private codec: PrefCodec<T>) {
    this.value = codec.read(readStored(codec.key));
  }
  // What the settings dialog shows.
  get shown(): T {
    return this.pending ?? this.value;
  }
  get changed(): boolean {
    return this.pending !== null && this.codec.write(this.pending) !== this.codec.write(this.value);
  }
  stage(v: T): void {
    this.pending = v;
  }
  commit(): void {
    if (this.pending === null) return;
    this.value = this.pending;
    this.pending = null;
    writeStored(this.codec.key, this.codec.write(this.value));
  }
  revert(): void {
    this.pending = null;
  }
}

export const displayPrefs = {
  originalView: new DisplayPref(originalViewPref),
  floatTools: new DisplayPref(floatToolsPref),
  scoreDetail: new DisplayPref(scoreDetailPref),
  slimPanel: new DisplayPref(slimPanelPref),
};

// The page's side-panel width follows the slim-panel preference.
export function applySidePanelWidth(): void {
  document.documentElement.style.setProperty("--side-panel", `${sidePanelWidth(displayPrefs.slimPanel.value)}px`);
}
