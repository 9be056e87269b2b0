// The key table's live state: the user's overrides (loaded once, changed
// only by committing the key-binding editor's draft or a reset), and that
// editor's draft while it is open.

import * as keys from "../lib/keys";
import { readStored, writeStored } from "../lib/storage";

class KeyTable {
  overrides = $state.raw<keys.Overrides>(keys.parseOverrides(readStored("lx.keybinds")));
  draft = $state.raw<keys.Overrides | null>(null);
  capturing = $state<string | null>(null);

  match(e: keys.KeyLike): string | null {
    return keys.match(e, this.overrides);
  }
  matchHold(e: { code: string }): string | null {
    return keys.matchHold(e, this.overrides);
  }
  hint(actionId: string): string | null {
    return keys.keyHint(actionId, this.overrides);
  }
  labelHint(i: number): string | null {
    return keys.labelHint(i, this.overrides);
  }

  // ---- the editor's draft ----
  begin(): void {
    this.draft ??= { ...this.overrides };
  }
  commit(): void {
    if (this.draft === null) return;
    this.overrides = this.draft;
    writeStored("lx.keybinds", JSON.stringify(this.overrides));
    this.draft = null;
    this.capturing = null;
  }
  discard(): void {
    this.draft = null;
    this.capturing = null;
  }
  get dirty(): boolean {
    return this.draft !== null && JSON.stringify(this.draft) !== JSON.stringify(this.overrides);
  }
  get changed(): boolean {
    return this.draft !== null && keys.bindingsDiffer(this.draft, this.overrides);
  }
  bindingsOf(actionId: string): keys.Binding[] {
    const a = keys.actionById(actionId);
    return a ? keys.effectiveBindings(a, this.draft ?? this.overrides) : [];
  }
  conflictOf(actionId: string, b: keys.Binding): string | null {
    return keys.conflict(this.draft ?? this.overrides, actionId, b);
  }
  // A key pressed while capturing: modifiers alone are ignored, Escape
  // ends the capture. Answers the action the key was taken from, if any.
  capture(e: keys.KeyLike): string | null {
    if (!this.capturing || !this.draft) return null;
    if (keys.isModifierCode(e.code)) return null;
    if (e.code === "Escape" || e.key === "Escape") {
      this.capturing = null;
      return null;
    }
    const { draft, tookFrom } = keys.addBinding(this.draft, this.capturing, e);
    this.draft = draft;
    this.capturing = null;
    return tookFrom;
  }
  remove(actionId: string, b: keys.Binding): void {
    if (this.draft) this.draft = keys.removeBinding(this.draft, actionId, b);
  }
  reset(actionId: string): void {
    if (this.draft) this.draft = keys.resetAction(this.draft, actionId);
  }
  resetAll(): void {
    if (this.draft) this.draft = {};
  }
}

export const keyTable = new KeyTable();
