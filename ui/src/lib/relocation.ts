// The folder-relocation dialog's words, from check_relocation's counts.

import { counted, grouped, plural } from "./numbers";
import type { RelocationCheck } from "./types";

export function lastComponent(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

export function relocationWording(from: string, to: string, check: RelocationCheck) {
  const photos = counted(check.photos, "photograph");
  let verdict: string;
  if (check.missing === 0) verdict = check.found === 1 ? "The 1 file is there." : `All ${counted(check.found, "file")} are there.`;
  else if (check.found === 0) verdict = "None of the files are there. This is probably not the folder.";
  else verdict = `${grouped(check.found)} of ${counted(check.found + check.missing, "file")} ${plural(check.found, "is", "are")} there; ${grouped(check.missing)} ${plural(check.missing, "is", "are")} not.`;
  return {
    title: `Point the library at ${lastComponent(to)}?`,
    body: `${photos} under ${from} will be looked for in ${to} from now on. ${verdict}`,
    detail: "Nothing is copied or moved on disk. Grades, labels, edits, scenes and previews are kept - an edit half done carries on exactly where it was.",
    confirmLabel: "Point it there",
    danger: check.found === 0,
  };
}
