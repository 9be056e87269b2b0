// The folder-relocation dialog's words, from check_relocation's counts.

import type { RelocationCheck } from "./types";

export function lastComponent(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

export function relocationWording(from: string, to: string, check: RelocationCheck) {
  const photos = check.photos === 1 ? "1 photograph" : `${check.photos} photographs`;
  let verdict: string;
  if (check.missing === 0) verdict = `All ${check.found === 1 ? "1 file" : `${check.found} files`} are there.`;
  else if (check.found === 0) verdict = "None of the files are there. This is probably not the folder.";
  else verdict = `${check.found} of ${check.found + check.missing} files are there; ${check.missing} ${check.missing === 1 ? "is" : "are"} not.`;
  return {
    title: `Point the library at ${lastComponent(to)}?`,
    body: `${photos} under ${from} will be looked for in ${to} from now on. ${verdict}`,
    detail: "Nothing is copied or moved on disk. Grades, labels, edits, scenes and previews are kept - an edit half done carries on exactly where it was.",
    confirmLabel: "Point it there",
    danger: check.found === 0,
  };
}
