// The shell's own operations: its file dialogs and the window's full-screen
// state. They go straight through the channel, not through the command
// table; a failure is the caller's to handle.

import { invoke } from "./ipc";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

// The chosen path (a list with `multiple`), or null when the dialog was cancelled.
export function openDialog(options: OpenOptions & { multiple: true }): Promise<string[] | null>;
export function openDialog(options: OpenOptions): Promise<string | null>;
export function openDialog(options: OpenOptions): Promise<string | string[] | null> {
  return invoke("plugin:dialog|open", { options });
}

export function saveDialog(options: { title?: string; defaultPath?: string; filters?: DialogFilter[] }): Promise<string | null> {
  return invoke("plugin:dialog|save", { options });
}

export function setFullscreen(on: boolean): Promise<null> {
  return invoke("plugin:window|set_fullscreen", { value: on });
}

export function isFullscreen(): Promise<boolean> {
  return invoke("plugin:window|is_fullscreen");
}

// Android's shell carries its own folder picker and system bars.
export function isMobileShell(): boolean {
  return /Android/i.test(globalThis.navigator?.userAgent ?? "");
}
