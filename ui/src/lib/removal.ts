// What the removal dialog says before photos leave the library or their
// files leave the disk. Every text is built here, so the dialog only shows.

import { fixed, roundHalfAway } from "./numbers";
import type { PhotoRow } from "./types";

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

export function sizeText(bytes: number): string {
  if (bytes >= GiB) return `${fixed(bytes / GiB, 1)} GB`;
  return `${roundHalfAway(bytes / MiB)} MB`;
}

export function fileWord(files: number): string {
  return files === 0 ? "files" : files === 1 ? "file" : `${files} files`;
}

// The photo's own name for one photo, "{n} photos" for several.
export function subject(ids: readonly number[], photos: readonly Pick<PhotoRow, "id" | "name">[]): string {
  if (ids.length !== 1) return `${ids.length} photos`;
  const p = photos.find((x) => x.id === ids[0]);
  if (!p) return "this photo";
  return p.name;
}

export interface RemovalWording {
  title: string;
  body: string;
  detail: string;
  confirmLabel: string;
  danger: boolean;
}

export function removeWording(ids: readonly number[], photos: readonly Pick<PhotoRow, "id" | "name">[], files: number): RemovalWording {
  const one = ids.length === 1;
  const n = ids.length;
  const s = one ? "" : "s";
  const oneFile = files === 1;
  return {
    title: `Remove ${subject(ids, photos)} from the library?`,
    body: `Quillmere forgets ${one ? "this photo" : "them"} - ${one ? "its" : "their"} grade${s}, labels, edit${s} and scene${s}. ` +
      `The ${fileWord(files)} on disk ${oneFile ? "is" : "are"} left exactly where ${oneFile ? "it is" : "they are"}.`,
    detail: `Ingesting the folder again brings ${one ? "it" : "them"} back as ${one ? "a new photo" : "new photos"}, without the work you had done here.`,
    confirmLabel: one ? "Remove" : `Remove ${n}`,
    danger: false,
  };
}

export function deleteWording(ids: readonly number[], photos: readonly Pick<PhotoRow, "id" | "name">[], files: number,
  bytes: number, trash: boolean): RemovalWording {
  const one = ids.length === 1;
  const n = ids.length;
  const verb = trash ? "Moves" : "Erases";
  const which = `${one ? "the" : "all"} ${fileWord(files)}`;
  const whom = one ? "this photo" : `these ${n} photos`;
  const size = bytes > 0 ? ` - ${sizeText(bytes)}` : "";
  return {
    title: `Delete ${subject(ids, photos)} from disk?`,
    body: `${verb} ${which}${trash ? " to the trash" : ""} for ${whom}${size}, and then removes ${one ? "it" : "them"} from the library.`,
    detail: trash
      ? "The RAWs and the JPEGs both go, and can be put back from the trash until it is emptied - but their grades and edits here cannot."
      : "This is the one thing here that cannot be undone: not a trash bin, not a mark you can take back. The RAWs and the JPEGs both go.",
    confirmLabel: one ? "Delete from disk" : `Delete ${n} from disk`,
    danger: true,
  };
}
