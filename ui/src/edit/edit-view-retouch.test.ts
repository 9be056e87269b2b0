// @vitest-environment happy-dom
// The editing screen's keys for retouch spots, mounted against a fake
// command table: Delete takes out the picked spot, and only then is the
// key kept from the window's own action (removing the photograph).
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import { fakeChannel, settle } from "../test/fake-channel";
import { show, unmountAll } from "../test/mount";
import { row } from "../library/fixture";
import { appStore } from "../stores/app.svelte";
import { emptyEdit } from "../lib/vocab";
import EditView from "./EditView.svelte";

const spot = (id: number) => ({ id, kind: "remove", points: [[0.5, 0.5]], radius: 0.02, feather: 0.5, opacity: 1, source: [0, 0], off: false });
let stored: any;

beforeEach(() => {
  stored = { ...emptyEdit(), retouch: [spot(1), spot(2)] };
  fakeChannel({
    get_edit: ({ photoId }) => ({ photo_id: photoId, params: stored, source: "user", source_key_photo_id: null }),
    starting_edit: () => emptyEdit(),
    set_edit: ({ params }) => {
      stored = params;
      return null;
    },
    photo_histogram: () => null,
  });
  appStore.setPhotos([row(1)]);
  appStore.scenes = [{ id: 10, kind: "scene", key_photo_id: 1, members: [1] }];
  appStore.selectedScene = 10;
  appStore.view = "groups";
});
afterEach(() => {
  unmountAll();
  appStore.retouch = { ...appStore.retouch, picked: null, hover: null };
  delete (globalThis as any).webkit;
});

function press(code: string): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { code, key: code, bubbles: true, cancelable: true });
  document.dispatchEvent(e);
  flushSync();
  return e;
}

describe("the editing screen's spot keys", () => {
  it("takes out the picked spot with Delete, keeping the key from removing the photograph", async () => {
    const el = show(EditView, {});
    await settle();
    flushSync();
    // The spot picked in the Retouch group's list.
    [...el.querySelectorAll<HTMLButtonElement>(".fold")].find((b) => b.textContent!.includes("Retouch"))!.click();
    flushSync();
    [...el.querySelectorAll<HTMLButtonElement>(".spots .spot")].find((b) => b.textContent === "2. Remove")!.click();
    flushSync();
    const e = press("Delete");
    await settle();
    expect(e.defaultPrevented).toBe(true);
    expect(stored.retouch.map((s: any) => s.id)).toEqual([1]);
  });

  it("leaves Delete to the window when no spot is picked", async () => {
    show(EditView, {});
    await settle();
    const e = press("Delete");
    await settle();
    expect(e.defaultPrevented).toBe(false);
    expect(stored.retouch).toHaveLength(2);
  });
});
