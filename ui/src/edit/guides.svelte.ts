// The chosen composition guide, kept in local storage from one run to the
// next and shared by every view that draws guides.

import { readStored, writeStored } from "../lib/storage";
import { guideKey, readGuidePref, type GuideId, type GuidePref } from "./guides";

export const guideStore = $state<GuidePref>(readGuidePref(readStored(guideKey)));

const save = () => writeStored(guideKey, JSON.stringify({ overlay: guideStore.overlay, turn: guideStore.turn }));

export function setGuide(id: GuideId): void {
  guideStore.overlay = id;
  save();
}

export function turnGuide(): void {
  guideStore.turn = (guideStore.turn + 1) % 4;
  save();
}
