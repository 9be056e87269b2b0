// The action key table: which physical keys run which photo actions, the
// user's overrides (stored under "lx.keybinds"), matching a key-down, the
// text a key is shown with, and the key-binding editor's draft.

export interface Binding {
  code: string;
  mod: boolean;
  shift: boolean;
  alt: boolean;
}

export interface Action {
  id: string;
  name: string;
  group: string;
  note: string;
  hold: boolean;
  defaults: Binding[];
}

export type Overrides = Record<string, Binding[]>;

const key = (code: string, mods: Partial<Binding> = {}): Binding => ({ code, mod: false, shift: false, alt: false, ...mods });

const ordinals = ["first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth", "eleventh", "twelfth"];

const act = (id: string, name: string, group: string, defaults: Binding[], note: string, hold = false): Action =>
  ({ id, name, group, note, hold, defaults });

// In table order, which is also the order of matching.
export const actions: readonly Action[] = [
  act("grade.perfect", "Perfect", "Grading", [key("Digit1"), key("Numpad1")], "Best first, so the number and the word always match."),
  act("grade.good", "Good", "Grading", [key("Digit2"), key("Numpad2")], "Worth keeping."),
  act("grade.poor", "Poor", "Grading", [key("Digit3"), key("Numpad3")], "Kept, but not shown to anyone."),
  act("grade.reject", "Reject", "Grading", [key("Digit4"), key("Numpad4")], "Out of the export, still in the library."),
  act("grade.clear", "Clear my grade", "Grading", [key("Digit5"), key("Numpad5")], "Back to the grade the app gave it."),
  ...ordinals.map((ordinal, i) =>
    act(`label.${i + 1}`, `Label ${i + 1}`, "Labels", [key(`F${i + 1}`)],
      `Puts the ${ordinal} label on the selected photograph, or takes it off.`)),
  act("compare.original", "Show the original", "Editing", [key("Backslash"), key("IntlBackslash")],
    "Hold it down to see the photo before your edits.", true),
  act("edit.open", "Edit this photo", "Library", [key("KeyE")], "Opens it in the editor. Works from the grid and from the preview."),
  act("view.bookmark", "Bookmark", "Library", [key("KeyB")],
    "Marks where you got to, so the toolbar can jump back. The same key takes it off."),
  act("photo.remove", "Remove from the library", "Library", [key("Delete")], "Forgets the photograph. The file stays on disk. Asks first."),
  act("photo.delete", "Delete from disk", "Library", [key("Delete", { shift: true })],
    "Erases the files. Asks first, and it is the one thing here that cannot be undone."),
  act("view.fullscreen", "Full screen", "View", [key("KeyF")],
    "The photo and nothing else. Panels slide away and come back when you reach for them; the same key leaves."),
  act("history.undo", "Undo", "History", [key("KeyZ", { mod: true })], "Edits, grades, labels and propagation, in the order they happened."),
  act("history.redo", "Redo", "History", [key("KeyZ", { mod: true, shift: true }), key("KeyY", { mod: true })],
    "Both of the usual keys work."),
];

export const groupOrder = ["View", "Library", "History", "Editing", "Grading", "Labels"] as const;

export const fixedGestures: readonly [string, string][] = [
  ["Esc", "Leave full screen, or close the viewer, a menu, or a panel."],
  ["Click", "Select a photograph. The grade and label keys act on the selection."],
  ["Ctrl-click", "Add a photograph to the selection, or take it back out."],
  ["Shift-click", "Select everything between it and the last one you clicked."],
  ["← ↑ → ↓ or W A S D", "Move: a tile at a time in the library, the next photo in the preview. In the editor, ← → along the filmstrip and ↑ ↓ through the scenes. Home and End go to the ends."],
  ["Double-click", "A photograph: the preview, or the editor - your choice under Appearance. A slider: back to its default. The preview: Fit ↔ 1:1."],
  ["Right-click", "The options menu for a photo."],
  ["Wheel", "Over the preview: zoom. Drag to pan."],
  ["Wheel-click", "Over the preview: fit it to the pane. Wheel-drag still pans."],
];

const byId = new Map(actions.map((a) => [a.id, a]));
export const actionById = (id: string) => byId.get(id);

export function sameBinding(a: Binding, b: Binding): boolean {
  return a.code === b.code && !!a.mod === !!b.mod && !!a.shift === !!b.shift && !!a.alt === !!b.alt;
}

export function effectiveBindings(action: Action, overrides: Overrides): Binding[] {
  return Object.hasOwn(overrides, action.id) ? overrides[action.id] : action.defaults;
}

// The stored overrides: only actions of the table, only entries with a
// non-empty text "code"; anything unreadable is dropped, not fatal.
export function parseOverrides(text: string | null): Overrides {
  if (!text) return {};
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return {};
  }
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return {};
  const out: Overrides = {};
  for (const action of actions) {
    const list = (raw as Record<string, unknown>)[action.id];
    if (!Array.isArray(list)) continue;
    out[action.id] = list
      .filter((b): b is Record<string, unknown> => !!b && typeof b === "object" && typeof b.code === "string" && b.code !== "")
      .map((b) => ({ code: b.code as string, mod: !!b.mod, shift: !!b.shift, alt: !!b.alt }));
  }
  return out;
}

export interface KeyLike {
  code: string;
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

// The binding a key-down stands for. With Ctrl or Command held, a key that
// types a letter counts as that letter's key whatever its place on the
// keyboard, so Ctrl+Z means undo on every layout.
export function eventBinding(e: KeyLike): Binding {
  const mod = e.ctrlKey || e.metaKey;
  const letter = mod && /^[a-z]$/i.test(e.key) ? `Key${e.key.toUpperCase()}` : e.code;
  return { code: letter, mod, shift: e.shiftKey, alt: e.altKey };
}

export function match(e: KeyLike, overrides: Overrides): string | null {
  const b = eventBinding(e);
  for (const a of actions) {
    if (a.hold) continue;
    if (effectiveBindings(a, overrides).some((x) => sameBinding(x, b))) return a.id;
  }
  return null;
}

// The hold action of a key event, by physical key alone.
export function matchHold(e: { code: string }, overrides: Overrides): string | null {
  for (const a of actions) {
    if (!a.hold) continue;
    if (effectiveBindings(a, overrides).some((x) => x.code === e.code)) return a.id;
  }
  return null;
}

const named: Record<string, string> = {
  Backslash: "\\", BracketLeft: "[", BracketRight: "]", Semicolon: ";", Quote: "'", Backquote: "`", Comma: ",",
  Period: ".", Slash: "/", Minus: "-", Equal: "=", Space: "Space", Enter: "Enter", Tab: "Tab", Backspace: "Backspace",
  Delete: "Del", Insert: "Ins", Home: "Home", End: "End", PageUp: "PgUp", PageDown: "PgDn", ArrowUp: "↑",
  ArrowDown: "↓", ArrowLeft: "←", ArrowRight: "→", NumpadAdd: "Num +", NumpadSubtract: "Num −",
  NumpadMultiply: "Num ×", NumpadDivide: "Num ÷", NumpadEnter: "Num Enter", NumpadDecimal: "Num .",
  NumpadEqual: "Num =", NumpadComma: "Num ,", Escape: "Esc", CapsLock: "Caps Lock", NumLock: "Num Lock",
  ScrollLock: "Scroll Lock", PrintScreen: "Print Screen", ContextMenu: "Menu",
  // The keys of international layouts, by where they sit: the one between
  // the left Shift and Z (< > on a German keyboard, \ | on a British one),
  // and the Japanese and Korean extras.
  IntlBackslash: "\\ (left of Z)", IntlRo: "Ro", IntlYen: "¥", Lang1: "Kana/Han", Lang2: "Eisu/Hanja",
};

// A key's name as the photographer reads it. Keys are known by where they
// sit (KeyboardEvent.code); one without a name of its own reads as its code
// in words ("AudioVolumeUp" as "Audio Volume Up"), never as a raw code.
export function keyText(code: string): string {
  let m: RegExpMatchArray | null;
  if ((m = code.match(/^Digit(\d)$/))) return m[1];
  if ((m = code.match(/^Numpad(\d)$/))) return `Num ${m[1]}`;
  if ((m = code.match(/^Key([A-Z])$/))) return m[1];
  return named[code] ?? code.replace(/([a-z])([A-Z0-9])/g, "$1 $2");
}

export const isApple = () => /Mac|iPhone|iPad/.test(globalThis.navigator?.platform ?? "");

export function bindingText(b: Binding, apple = isApple()): string {
  const mods = apple
    ? [b.mod && "⌘", b.shift && "⇧", b.alt && "⌥"].filter(Boolean).join("")
    : [b.mod && "Ctrl", b.shift && "Shift", b.alt && "Alt"].filter(Boolean).map((m) => `${m}+`).join("");
  return mods + keyText(b.code);
}

export function keyHint(actionId: string, overrides: Overrides, apple = isApple()): string | null {
  const a = byId.get(actionId);
  const first = a ? effectiveBindings(a, overrides)[0] : undefined;
  return first ? bindingText(first, apple) : null;
}

// The hint shown beside the label at list position i (0-based).
export function labelHint(i: number, overrides: Overrides, apple = isApple()): string | null {
  return i < 12 ? keyHint(`label.${i + 1}`, overrides, apple) : null;
}

// ---- the key-binding editor's draft ----

const modifierCodes = /^(Shift|Control|Alt|Meta|OS)(Left|Right)?$/;
export const isModifierCode = (code: string) => modifierCodes.test(code);

function draftBindings(draft: Overrides, a: Action): Binding[] {
  return effectiveBindings(a, draft);
}

// The first other action whose draft bindings hold an equal binding.
export function conflict(draft: Overrides, actionId: string, b: Binding): string | null {
  for (const a of actions) {
    if (a.id === actionId) continue;
    if (draftBindings(draft, a).some((x) => sameBinding(x, b))) return a.id;
  }
  return null;
}

// The key a capture records: the code alone for a hold action, else the
// binding the key-down stands for (a Ctrl shortcut by its printed letter).
export function capturedBinding(action: Action, e: KeyLike): Binding {
  return action.hold ? key(e.code) : eventBinding(e);
}

// Adds the key to an action; the binding leaves any other action holding
// it, whose id is returned so the editor can say so.
export function addBinding(draft: Overrides, actionId: string, e: KeyLike): { draft: Overrides; tookFrom: string | null } {
  const action = byId.get(actionId);
  if (!action) return { draft, tookFrom: null };
  const b = capturedBinding(action, e);
  const next: Overrides = { ...draft };
  let tookFrom: string | null = null;
  for (const a of actions) {
    if (a.id === actionId) continue;
    const list = draftBindings(next, a);
    if (list.some((x) => sameBinding(x, b))) {
      next[a.id] = list.filter((x) => !sameBinding(x, b));
      tookFrom ??= a.id;
    }
  }
  const own = draftBindings(next, action);
  next[actionId] = own.some((x) => sameBinding(x, b)) ? [...own] : [...own, b];
  return { draft: next, tookFrom };
}

export function removeBinding(draft: Overrides, actionId: string, b: Binding): Overrides {
  const action = byId.get(actionId);
  if (!action) return draft;
  return { ...draft, [actionId]: draftBindings(draft, action).filter((x) => !sameBinding(x, b)) };
}

export function resetAction(draft: Overrides, actionId: string): Overrides {
  const next = { ...draft };
  delete next[actionId];
  return next;
}

// Whether some action's effective bindings differ between two override sets.
export function bindingsDiffer(a: Overrides, b: Overrides): boolean {
  return actions.some((action) => {
    const x = effectiveBindings(action, a);
    const y = effectiveBindings(action, b);
    return x.length !== y.length || x.some((k, i) => !sameBinding(k, y[i]));
  });
}
