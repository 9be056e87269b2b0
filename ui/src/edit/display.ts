// The editing screen's display preferences as stored in local storage:
// how a stored text reads, and the text a value is stored as. Anything
// unreadable reads as the default.

import { parseStored } from "../lib/storage";

export type OriginalView = "develop" | "camera";

export interface FloatTools {
  original: boolean;
  undo: boolean;
  redo: boolean;
  filmstrip: boolean;
}

export interface PrefCodec<T> {
  key: string;
  read(text: string | null): T;
  write(value: T): string;
}

export const originalViewPref: PrefCodec<OriginalView> = {
  key: "lx.original-view",
  read: (t) => (t === "develop" ? "develop" : "camera"),
  write: (v) => v,
};

export const floatToolsPref: PrefCodec<FloatTools> = {
  key: "lx.float-tools",
  read(t) {
    const raw = parseStored(t) as any;
    const o = raw && typeof raw === "object" ? raw : {};
    return { original: o.original !== false, undo: o.undo === true, redo: o.redo === true, filmstrip: o.filmstrip !== false };
  },
  write: (v) => JSON.stringify(v),
};

const flag = (key: string): PrefCodec<boolean> => ({ key, read: (t) => t === "1", write: (v) => (v ? "1" : "0") });
export const scoreDetailPref = flag("lx.score-detail");
export const slimPanelPref = flag("lx.slim-panel");

// The side panel's width in pixels.
export const sidePanelWidth = (slim: boolean) => (slim ? Math.round((340 * 2) / 3) : 340);

export const originalViews: readonly { id: OriginalView; name: string; tag: string; note: string }[] = [
  { id: "camera", name: "The camera's own rendering", tag: "original · camera",
    note: "The JPEG the camera made - from the file beside the RAW, or from inside the RAW itself when there is no sibling. Its tone, its noise reduction, its sharpening and its lens corrections, so the frame can shift a little as you hold it." },
  { id: "develop", name: "Where your edit started", tag: "original · your start",
    note: "This application's develop with none of your edits on it - the state the photograph opened in. The only thing that changes while the key is held is your own work." },
];

export const floatToolItems: readonly { id: keyof FloatTools; name: string }[] = [
  { id: "original", name: "Original (hold)" }, { id: "filmstrip", name: "Show filmstrip" }, { id: "undo", name: "Undo" }, { id: "redo", name: "Redo" },
];

// The three panels of the editing screen a photographer can hide.
export const hideKeys = { scenes: "lx-hide-scenes", strip: "lx-hide-strip", edit: "lx-hide-edit" } as const;
export type Hidden = Record<keyof typeof hideKeys, boolean>;
export const readHidden = (read: (k: string) => string | null): Hidden =>
  ({ scenes: read(hideKeys.scenes) === "1", strip: read(hideKeys.strip) === "1", edit: read(hideKeys.edit) === "1" });
