// What the dialog about a library that could not be opened shows: which
// library, its catalogue file and why, what the application did instead,
// and the ways out (another library, a new library, a copy of the
// catalogue put back). The damaged file is never touched from here.

import type { Libraries, LibraryInfo } from "./types";

export interface UnopenedView {
  title: string;
  reason: string;
  file: string;
  folder: string;          // the catalogue's folder, for "Show the folder"
  instead: string;         // what the application opened instead
  others: LibraryInfo[];   // the libraries to switch to
}

// The folder of a file path: everything before its last "/" ("/" for a
// file at the root).
export function folderOf(file: string): string {
  const slash = file.lastIndexOf("/");
  return slash <= 0 ? "/" : file.slice(0, slash);
}

// The dialog's content for the libraries reply; null when every library opened.
export function unopenedView(libs: Libraries | null): UnopenedView | null {
  const u = libs?.unopened;
  if (!libs || !u) return null;
  const others = libs.libraries.filter((l) => l.id !== u.library.id);
  const instead = u.stand_in
    ? "No other library could be opened either. Until you choose one of the ways out below, nothing you do is kept."
    : `Quillmere opened “${libs.active.name}” instead. Everything you do there is kept as usual.`;
  return { title: `“${u.library.name}” could not be opened`, reason: u.reason, file: u.file, folder: folderOf(u.file),
           instead, others };
}

// The words of the third way out, naming the file to put back.
export function restoreHint(file: string): string {
  const name = file.slice(file.lastIndexOf("/") + 1) || file;
  return `Quit Quillmere, put a copy of ${name} you trust back in its folder in place of this one (or, for a folder that cannot be written, make it writable again), and start Quillmere again.`;
}
