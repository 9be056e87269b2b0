import { describe, expect, it } from "vitest";
import { actions, addBinding, bindingText, conflict, keyHint, keyText, labelHint, match, matchHold, parseOverrides, removeBinding, resetAction, type KeyLike } from "./keys";

const press = (code: string, key: string, mods: Partial<KeyLike> = {}): KeyLike =>
  ({ code, key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods });

describe("matching a key-down", () => {
  it.each([
    ["Digit1", "1", {}, "grade.perfect"],
    ["Numpad4", "4", {}, "grade.reject"],
    ["F12", "F12", {}, "label.12"],
    ["Delete", "Delete", {}, "photo.remove"],
    ["Delete", "Delete", { shiftKey: true }, "photo.delete"],
    ["KeyZ", "z", { ctrlKey: true }, "history.undo"],
    ["KeyZ", "Z", { ctrlKey: true, shiftKey: true }, "history.redo"],
    ["KeyY", "y", { metaKey: true }, "history.redo"],
    // A German layout: the physical key KeyZ types "y", so Ctrl with it is redo.
    ["KeyZ", "y", { ctrlKey: true }, "history.redo"],
    ["KeyY", "z", { ctrlKey: true }, "history.undo"],
    ["KeyE", "e", {}, "edit.open"],
    ["KeyE", "e", { altKey: true }, null],
    ["Digit1", "1", { ctrlKey: true }, null],
    ["Backslash", "\\", {}, null], // a hold action only
  ])("%s (%s, %o) runs %s", (code, key, mods, action) => {
    expect(match(press(code, key, mods), {})).toBe(action);
  });

  it("finds hold actions by physical key whatever the modifiers", () => {
    expect(matchHold({ code: "IntlBackslash" }, {})).toBe("compare.original");
    expect(matchHold({ code: "KeyE" }, {})).toBe(null);
  });

  it("follows the user's overrides: an empty list unbinds", () => {
    const o = parseOverrides(JSON.stringify({ "grade.good": [] }));
    expect(match(press("Digit2", "2"), o)).toBe(null);
    expect(match(press("Numpad2", "2"), o)).toBe(null);
    expect(match(press("Digit1", "1"), o)).toBe("grade.perfect");
  });
});

describe("stored overrides", () => {
  it.each([
    ["not JSON", "{", {}],
    ["a list", "[]", {}],
    ["unknown ids dropped", JSON.stringify({ "no.such": [{ code: "KeyQ" }] }), {}],
    ["malformed entries dropped, flags made booleans", JSON.stringify({ "edit.open": [{ code: "" }, 3, { code: "KeyQ", mod: 1 }] }),
      { "edit.open": [{ code: "KeyQ", mod: true, shift: false, alt: false }] }],
    ["a non-list entry ignored", JSON.stringify({ "edit.open": { code: "KeyQ" } }), {}],
  ])("%s", (_, text, overrides) => {
    expect(parseOverrides(text)).toEqual(overrides);
  });
});

describe("key texts", () => {
  it.each([
    [{ code: "KeyZ", mod: true, shift: true, alt: false }, false, "Ctrl+Shift+Z"],
    [{ code: "KeyZ", mod: true, shift: true, alt: false }, true, "⌘⇧Z"],
    [{ code: "Numpad3", mod: false, shift: false, alt: false }, false, "Num 3"],
    [{ code: "Delete", mod: false, shift: true, alt: false }, false, "Shift+Del"],
    [{ code: "NumpadSubtract", mod: false, shift: false, alt: true }, false, "Alt+Num −"],
    [{ code: "F7", mod: false, shift: false, alt: false }, false, "F7"],
    [{ code: "Backquote", mod: false, shift: false, alt: false }, false, "`"],
    [{ code: "IntlBackslash", mod: false, shift: false, alt: false }, false, "\\ (left of Z)"],
    [{ code: "Escape", mod: false, shift: true, alt: false }, false, "Shift+Esc"],
    [{ code: "AudioVolumeUp", mod: false, shift: false, alt: false }, false, "Audio Volume Up"],
    [{ code: "BrowserBack", mod: true, shift: false, alt: false }, false, "Ctrl+Browser Back"],
  ])("%o shows as %s", (b, apple, text) => {
    expect(bindingText(b, apple)).toBe(text);
  });

  it("gives every key of the default table a readable name, never a raw code", () => {
    for (const a of actions)
      for (const b of a.defaults) expect(keyText(b.code), `${a.id}: ${b.code}`).not.toMatch(/^(Key|Digit|Numpad|Intl|Arrow|Bracket|Page|Backquote|Backslash|Semicolon|Quote|Period|Slash|Minus|Equal|Comma)/);
  });

  it("hints the first effective binding, and only for the first twelve labels", () => {
    expect(keyHint("history.redo", {}, false)).toBe("Ctrl+Shift+Z");
    expect(keyHint("grade.good", { "grade.good": [] }, false)).toBe(null);
    expect(labelHint(0, {}, false)).toBe("F1");
    expect(labelHint(12, {}, false)).toBe(null);
  });
});

describe("the key-binding editor's draft", () => {
  it("binding F1 to Good takes it off the first label and says so", () => {
    const { draft, tookFrom } = addBinding({}, "grade.good", press("F1", "F1"));
    expect(tookFrom).toBe("label.1");
    expect(draft["label.1"]).toEqual([]);
    expect(draft["grade.good"].map((b) => b.code)).toEqual(["Digit2", "Numpad2", "F1"]);
    expect(match(press("F1", "F1"), draft)).toBe("grade.good");
  });

  it("keeps only the code for a hold action and does not add a binding twice", () => {
    let { draft } = addBinding({}, "compare.original", press("KeyH", "h", { ctrlKey: true, shiftKey: true }));
    expect(draft["compare.original"].at(-1)).toEqual({ code: "KeyH", mod: false, shift: false, alt: false });
    ({ draft } = addBinding(draft, "compare.original", press("KeyH", "h")));
    expect(draft["compare.original"]).toHaveLength(3);
  });

  it("records a Ctrl shortcut by the letter it types, wherever that key sits", () => {
    // A layout that puts z where Y sits on a QWERTY board.
    const { draft } = addBinding({}, "view.bookmark", press("KeyY", "z", { ctrlKey: true }));
    expect(draft["view.bookmark"].at(-1)).toEqual({ code: "KeyZ", mod: true, shift: false, alt: false });
    expect(draft["history.undo"]).toEqual([]);
  });

  it("reports a conflict, removes one binding and resets an action to its defaults", () => {
    const b = { code: "KeyB", mod: false, shift: false, alt: false };
    expect(conflict({}, "edit.open", b)).toBe("view.bookmark");
    expect(conflict({}, "view.bookmark", b)).toBe(null);
    const removed = removeBinding({}, "history.redo", { code: "KeyY", mod: true, shift: false, alt: false });
    expect(removed["history.redo"]).toHaveLength(1);
    expect(resetAction(removed, "history.redo")).toEqual({});
  });
});
