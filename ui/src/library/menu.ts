// The photo context menu of the library grid and the edit view: what it
// offers for a photo (or the selection it belongs to), with titles, key
// hints and separators. The actions are handed in, so the same list serves
// both screens and the tests.

import { counted } from "../lib/numbers";
import type { MenuItem } from "../widgets/menu-item";

export interface PhotoMenuOps {
  openPreview(id: number): void;
  openEditor(id: number): void;
  locate(id: number): void;
  setBookmark(id: number | null): void;
  quickExport(ids: readonly number[], folder: string | null): void;
  copyLook(id: number, everything: boolean): void;
  pasteLook(ids: readonly number[]): void;
  remove(ids: readonly number[]): void;
  erase(ids: readonly number[]): void;
}

export interface PhotoMenuInput {
  target: number;
  ids: readonly number[];
  exportFolder: string;
  where: "library" | "edit";
  touch: boolean;
  bookmark: number | null;
  copied: "none" | "look" | "everything";
  keyHint: (action: string) => string | null;
  ops: PhotoMenuOps;
  onselect?: () => void;
  onmerge?: (ids: number[]) => void;
  bracket?: readonly number[];  // the exposure bracket the target was taken in, capture order
}

const sep = (): MenuItem => ({ label: "" });

export function photoMenuItems(m: PhotoMenuInput): MenuItem[] {
  const several = m.ids.length > 1;
  const photos = counted(m.ids.length, "photo");
  const how = m.touch ? "pressed" : "right-clicked";
  const opensOne = several ? `Opens the one you ${how}` : undefined;
  const items: MenuItem[] = [];
  if (m.touch && m.onselect) {
    items.push({ label: "Select several", title: "Tap photos to add them or take them out, then press and hold one to act on all of them", onclick: m.onselect });
    items.push(sep());
  }
  items.push({ label: "Open preview", title: opensOne, onclick: () => m.ops.openPreview(m.target) });
  if (m.where === "library") {
    items.push({ label: "Edit image", title: opensOne, key: m.keyHint("edit.open"), onclick: () => m.ops.openEditor(m.target) });
  } else {
    items.push({
      label: "Locate in library",
      title: several ? `Shows the one you ${how} in the library grid` : "Show this photo in the library grid",
      onclick: () => m.ops.locate(m.target),
    });
  }
  const marked = m.bookmark === m.target;
  items.push({
    label: marked ? "Clear bookmark" : "Set bookmark here",
    title: marked ? "Take the bookmark off this photo" : "One per library: this becomes the place the bookmark button jumps back to",
    key: m.keyHint("view.bookmark"),
    onclick: () => m.ops.setBookmark(marked ? null : m.target),
  });
  items.push({
    label: several ? `Quick export ${photos}` : "Quick export",
    title: m.exportFolder ? `Export with the current defaults to ${m.exportFolder}` : "Export with the current defaults; you will be asked for a folder",
    onclick: () => m.ops.quickExport(m.ids, m.exportFolder || null),
  });
  if (several && m.onmerge) {
    const onmerge = m.onmerge;
    items.push({ label: `Merge ${photos} into one…`, title: "A bracket, a burst or a panorama made into one photo, saved beside them", onclick: () => onmerge([...m.ids]) });
  } else if (m.onmerge && m.bracket && m.bracket.length > 1) {
    const onmerge = m.onmerge;
    const bracket = [...m.bracket];
    items.push({ label: `Merge its bracket of ${counted(bracket.length, "photo")} into one…`,
      title: "The exposure bracket this photo was taken in, made into one photo with the detail of every frame, saved beside them",
      onclick: () => onmerge(bracket) });
  }
  items.push(sep());
  items.push({
    label: "Copy look",
    title: several
      ? `Takes the look of the one you ${how} - all but the crop, rotation, retouching and painted masks`
      : "All but the crop, rotation, retouching and painted masks, which stay with each photo",
    onclick: () => m.ops.copyLook(m.target, false),
  });
  items.push({
    label: "Copy everything",
    title: "The look with its retouching and painted masks, which a paste puts on in place of each photo's own",
    onclick: () => m.ops.copyLook(m.target, true),
  });
  items.push({
    label: several ? `Paste look on ${photos}` : "Paste look",
    disabled: m.copied === "none",
    title: m.copied === "none" ? "Copy a look from some photograph first"
      : m.copied === "everything" ? "With the copied retouching and painted masks. Each photograph keeps its own crop and rotation."
      : "Each photograph keeps its own crop, rotation, retouching and painted masks",
    onclick: () => m.ops.pasteLook(m.ids),
  });
  items.push(sep());
  items.push({
    label: several ? `Remove ${photos} from library` : "Remove from library",
    title: several ? "Forget them. The files stay where they are." : "Forget this photo. The file stays where it is.",
    key: m.keyHint("photo.remove"),
    onclick: () => m.ops.remove(m.ids),
  });
  items.push({
    label: several ? `Delete ${photos} from disk` : "Delete from disk",
    title: several ? "Erase the files themselves. This cannot be undone." : "Erase the file itself. This cannot be undone.",
    key: m.keyHint("photo.delete"),
    danger: true,
    onclick: () => m.ops.erase(m.ids),
  });
  return items;
}

// The ids a menu on `target` acts on: the selection when the photo is part
// of one of several, else the photo alone.
export function menuIds(target: number, selection: readonly number[]): readonly number[] {
  return selection.length > 1 && selection.includes(target) ? selection : [target];
}
