// The library menu's list: most recently opened first (a missing time
// counting as 0), equal times by name in the locale's order, narrowed to
// names holding the trimmed filter in any case.

import type { LibraryInfo } from "./types";

export const filterShownAbove = 10;

export function libraryList(libraries: readonly LibraryInfo[], filter = ""): LibraryInfo[] {
  const f = filter.trim().toLocaleLowerCase();
  return libraries
    .filter((l) => !f || l.name.toLocaleLowerCase().includes(f))
    .sort((a, b) => (b.opened_at ?? 0) - (a.opened_at ?? 0) || a.name.localeCompare(b.name));
}
