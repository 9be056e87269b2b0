// The theme: the stored choice ("lx.theme"), what it resolves to, and the
// window ground the back end paints before the next start's first frame.

import { direct } from "./commands";
import { readStored, writeStored } from "./storage";

export type ThemeChoice = "ember" | "linen" | "system";
export type Theme = "ember" | "linen";

export const themeChoices: readonly { value: ThemeChoice; label: string; note: string }[] = [
  { value: "ember", label: "Dark", note: "Warm dark greys. Best for judging colour." },
  { value: "linen", label: "Light", note: "Warm light, for a bright room." },
  { value: "system", label: "Match system", note: "Follows the desktop setting." },
];

export function parseChoice(text: string | null): ThemeChoice {
  return text === "system" || text === "linen" ? text : "ember";
}

export const storedChoice = () => parseChoice(readStored("lx.theme"));

const darkQuery = "(prefers-color-scheme: dark)";

export function prefersDark(): boolean {
  return globalThis.matchMedia?.(darkQuery).matches ?? true;
}

export function resolve(choice: ThemeChoice, dark = prefersDark()): Theme {
  return choice === "system" ? (dark ? "ember" : "linen") : choice;
}

let lastGround: string | null = null;

// Sends the root's --bg as the window ground when it is a plain hex colour
// that differs from the last one sent.
export function sendWindowGround(): void {
  const bg = getComputedStyle(document.documentElement).getPropertyValue("--bg").trim();
  if (!/^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(bg) || bg === lastGround) return;
  lastGround = bg;
  direct.rememberWindowGround(bg).catch(() => {});
}

export function applyTheme(choice: ThemeChoice): void {
  document.documentElement.dataset.theme = resolve(choice);
  sendWindowGround();
  writeStored("lx.theme", choice);
}

// Follows the desktop's preference while the stored choice is "system".
export function watchColourScheme(): () => void {
  const q = globalThis.matchMedia?.(darkQuery);
  if (!q) return () => {};
  const changed = () => {
    if (storedChoice() === "system") applyTheme("system");
  };
  q.addEventListener("change", changed);
  return () => q.removeEventListener("change", changed);
}
