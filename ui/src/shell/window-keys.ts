// The window's one key-down handler, in a fixed order: a colour pick's
// Escape, the developer log's key (which works even while typing), then —
// unless the key comes from a text field or a modal is open — leaving full
// screen, and the action key table.

import { isTextField } from "../lib/input";
import { appStore, actionTargets, singleTarget } from "../stores/app.svelte";
import { askRemoval, clearGrades, gradeMany, openInEditor, redo, toggleBookmark, toggleLabelAt, undo } from "../stores/actions.svelte";
import { colourPick } from "../stores/pick.svelte";
import { devLogStore } from "../stores/devlog.svelte";
import { fullScreen, hidePanels, toggleFullscreen } from "../stores/input.svelte";
import { keyTable } from "../stores/keys.svelte";
import { modals } from "../stores/modal.svelte";
import type { Grade } from "../lib/vocab";

const devLogKeys = ["Backquote", "Semicolon", "IntlBackslash"];

export function handleWindowKey(e: KeyboardEvent): void {
  if (e.key === "Escape" && colourPick.active) {
    colourPick.cancel();
    e.preventDefault();
    return;
  }
  if ((e.ctrlKey || e.metaKey) && e.shiftKey && devLogKeys.includes(e.code)) {
    devLogStore.open = !devLogStore.open;
    e.preventDefault();
    return;
  }
  if (e.defaultPrevented || isTextField(e.target) || modals.open) return;
  if (e.key === "Escape" && fullScreen.on && appStore.viewerPhoto === null) {
    void toggleFullscreen(false);
    e.preventDefault();
    return;
  }
  const action = keyTable.match(e);
  if (!action) return;
  if (runAction(action)) e.preventDefault();
}

// Runs an action of the key table; answers whether it was handled.
export function runAction(action: string): boolean {
  const targets = actionTargets();
  const one = singleTarget();
  const label = action.match(/^label\.(\d+)$/);
  if (label) {
    toggleLabelAt(Number(label[1]), targets);
    return true;
  }
  switch (action) {
    case "view.fullscreen":
      void toggleFullscreen();
      return true;
    case "history.undo":
      void undo();
      return true;
    case "history.redo":
      void redo();
      return true;
    case "photo.remove":
    case "photo.delete":
      askRemoval(action === "photo.remove" ? "remove" : "delete", targets);
      return true;
    case "edit.open":
      if (one !== null) openInEditor(one);
      return true;
    case "view.bookmark":
      if (one !== null) void toggleBookmark(one);
      return true;
    case "grade.perfect":
    case "grade.good":
    case "grade.poor":
    case "grade.reject":
      if (targets.length) void gradeMany(targets, action.slice(6) as Grade);
      return true;
    case "grade.clear":
      if (targets.length) void clearGrades(targets);
      return true;
  }
  return false;
}

// The mobile shell's Back action: hide full-screen panels, else act as
// Escape on the focused element. Answers whether the page used it.
export function installBackHandler(): () => void {
  (window as any).__lxBack = (): boolean => {
    if (!modals.open && appStore.viewerPhoto === null && hidePanels()) return true;
    const target = (document.activeElement as HTMLElement | null) ?? document.body;
    const before = document.body.querySelectorAll("*").length;
    const e = new KeyboardEvent("keydown", { key: "Escape", code: "Escape", bubbles: true, cancelable: true });
    target.dispatchEvent(e);
    return e.defaultPrevented || document.body.querySelectorAll("*").length < before;
  };
  return () => void delete (window as any).__lxBack;
}
