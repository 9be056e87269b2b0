// The photo-click preferences: what a double click on a photo does, and
// whether the viewer shows its filmstrip.

import { readStored, writeStored } from "../lib/storage";

export type DoubleClick = "preview" | "edit" | "none";

export const doubleClickChoices: readonly { value: DoubleClick; label: string; note: string }[] = [
  { value: "preview", label: "Full preview", note: "The photo as large as the window allows. Arrow keys walk the grid, the wheel zooms." },
  { value: "edit", label: "Go to the editor", note: "Straight to the editor, with this photo open." },
  { value: "none", label: "Nothing", note: "Just selects, like a single click." },
];

export function parseDoubleClick(text: string | null): DoubleClick {
  return text === "edit" || text === "none" ? text : "preview";
}

class PhotoClickPrefs {
  doubleClick = $state<DoubleClick>(parseDoubleClick(readStored("lx.gallery-dblclick")));
  strip = $state(readStored("lx.viewer-strip") === "1");
  pending = $state<DoubleClick | null>(null);

  get shown(): DoubleClick {
    return this.pending ?? this.doubleClick;
  }
  get pendingDiffers(): boolean {
    return this.pending !== null && this.pending !== this.doubleClick;
  }
  commit(): void {
    if (this.pending === null) return;
    this.doubleClick = this.pending;
    writeStored("lx.gallery-dblclick", this.pending);
    this.pending = null;
  }
  discard(): void {
    this.pending = null;
  }
  setStrip(on: boolean): void {
    this.strip = on;
    writeStored("lx.viewer-strip", on ? "1" : "0");
  }
}

export const photoClick = new PhotoClickPrefs();
