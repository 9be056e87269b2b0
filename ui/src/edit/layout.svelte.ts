// The edit panel's layout as the page holds it: the committed layout (also
// in local storage) and, while the settings' layout editor is open, its
// editing copy. Toggles and moves act on the editing copy when there is
// one, else on the layout itself (without writing it); the panel shows the
// editing copy while one is open, so the editor previews its changes live.

import { readStored, writeStored } from "../lib/storage";
import * as L from "./layout";

class EditLayoutStore {
  layout = $state.raw<L.EditLayout>(L.readLayout(readStored(L.layoutKey)));
  editing = $state.raw<L.EditLayout | null>(null);

  get shown(): L.EditLayout {
    return this.editing ?? this.layout;
  }
  get visible(): L.ToolGroup[] {
    return L.visibleGroups(this.shown);
  }
  get ordered(): L.ToolGroup[] {
    return L.orderedGroups(this.shown);
  }
  get dirty(): boolean {
    return this.editing !== null && !L.sameLayout(this.editing, this.layout);
  }
  get isDefault(): boolean {
    return L.isDefaultLayout(this.shown);
  }
  get hiddenCount(): number {
    return L.hiddenCount(this.shown);
  }
  controlShown(id: string): boolean {
    return L.controlShown(this.shown, id);
  }
  groupShown(id: string): boolean {
    return !this.shown.hiddenGroups.includes(id);
  }

  reload(): void {
    this.layout = L.readLayout(readStored(L.layoutKey));
  }
  save(): void {
    writeStored(L.layoutKey, JSON.stringify(this.layout));
  }
  begin(): void {
    this.editing ??= this.layout;
  }
  apply(): void {
    if (this.editing === null) return;
    this.layout = this.editing;
    this.editing = null;
    this.save();
  }
  cancel(): void {
    this.editing = null;
  }
  reset(): void {
    if (this.editing !== null) this.editing = L.defaultLayout();
    else {
      this.layout = L.defaultLayout();
      this.save();
    }
  }
  #change(f: (l: L.EditLayout) => L.EditLayout): void {
    if (this.editing !== null) this.editing = f(this.editing);
    else this.layout = f(this.layout);
  }
  toggleGroup(id: string): void {
    this.#change((l) => L.toggleGroup(l, id));
  }
  toggleControl(id: string): void {
    this.#change((l) => L.toggleControl(l, id));
  }
  move(id: string, by: -1 | 1): void {
    this.#change((l) => L.moveGroup(l, id, by));
  }
}

export const editLayoutStore = new EditLayoutStore();
