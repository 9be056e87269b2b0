// The editing screen's one writer of edits, wired to the command table, the
// undo history and the page's store; the undo keys wait for it, so an
// undo never races a save still on its way, and a look pasted from the
// library is written in its turn.

import { untrack } from "svelte";
import { commandTable as cmd } from "../lib/commands";
import { appStore } from "../stores/app.svelte";
import { recordEdit, setBeforeHistoryStep, setEditQueue } from "../stores/actions.svelte";
import { EditWriter } from "./writer";
import { LivePicture } from "./live.svelte";
import { workingUrl } from "../lib/photo-url";

export const editWriter = new EditWriter({
  getEdit: (id) => cmd.getEdit(id),
  startingEdit: () => cmd.startingEdit(),
  setEdit: (id, params) => cmd.setEdit(id, params),
  deleteEdit: (id) => cmd.deleteEdit(id),
  record: (id, before, after, at) => recordEdit(id, before, after, at),
  changed: (reload) => {
    appStore.editVersion++;
    if (reload) appStore.editRefresh++;
  },
  fail: (e) => appStore.fail(e),
});

// The canvas's picture of the panel's working edit while a dial moves.
export const livePicture = new LivePicture((id, text, edge) => workingUrl(id, appStore.editVersion, text, appStore.showClipping, edge));

setBeforeHistoryStep(() => editWriter.saveNow());
setEditQueue((ids, job) => editWriter.run(ids, job));

// For a component showing a photograph's edit: runs `load` now, when the
// photograph changes and whenever the stored edit was changed from
// elsewhere (editRefresh). Call it while the component is set up.
export function loadOnEditChange(photoId: () => number, load: (id: number) => void): void {
  $effect(() => {
    const id = photoId();
    void appStore.editRefresh;
    untrack(() => load(id));
  });
}
