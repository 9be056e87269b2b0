// @vitest-environment happy-dom
// The editing screen mounted against a fake command table: which photo it
// edits, the strip and scene keys, and the original held by its key.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import { fakeChannel, settle } from "../test/fake-channel";
import { show, unmountAll } from "../test/mount";
import { row } from "../library/fixture";
import { appStore } from "../stores/app.svelte";
import { emptyEdit } from "../lib/vocab";
import EditView from "./EditView.svelte";

const scene = (id: number, members: number[], key: number) => ({ id, kind: "scene" as const, key_photo_id: key, members });

beforeEach(() => {
  fakeChannel({ get_edit: () => null, starting_edit: () => emptyEdit(), photo_histogram: () => null });
  appStore.photos = [1, 2, 3, 4, 5].map((id) => row(id));
  appStore.scenes = [scene(10, [1, 2, 3], 2), scene(20, [4, 5], 5)];
  appStore.selectedScene = 10;
  appStore.openInEditor = null;
  appStore.view = "groups";
});
afterEach(() => {
  unmountAll();
  delete (globalThis as any).webkit;
});

const selected = (el: HTMLElement) => el.querySelector('.strip [aria-selected="true"]')?.getAttribute("aria-label");
const key = (type: "keydown" | "keyup", code: string, key = code) => {
  document.dispatchEvent(new KeyboardEvent(type, { code, key, bubbles: true, cancelable: true }));
  flushSync();
};

describe("the editing screen", () => {
  it("edits the scene's key photo, or the photo asked for, and reports it as the one being edited", async () => {
    const el = show(EditView, {});
    await settle();
    expect(selected(el)).toBe("/card/IMG_2");
    expect(appStore.editingPhoto).toBe(2);
    appStore.openInEditor = 3;
    flushSync();
    expect(selected(el)).toBe("/card/IMG_3");
    expect(appStore.openInEditor).toBeNull();
  });

  it("walks the strip with the arrows, held at its ends, and the scenes with up and down", async () => {
    const el = show(EditView, {});
    await settle();
    key("keydown", "ArrowRight");
    key("keydown", "ArrowRight");
    expect(selected(el)).toBe("/card/IMG_3");
    key("keydown", "KeyA", "a");
    expect(selected(el)).toBe("/card/IMG_2");
    key("keydown", "ArrowDown");
    expect(appStore.selectedScene).toBe(20);
    expect(selected(el)).toBe("/card/IMG_5");
    key("keydown", "ArrowDown");
    expect(appStore.selectedScene).toBe(20);
  });

  it("keeps a photo of no scene through a reload of the scenes", async () => {
    appStore.photos = [...appStore.photos, row(9)];
    appStore.openInEditor = 9;
    const el = show(EditView, {});
    await settle();
    expect(selected(el)).toBe("/card/IMG_9");
    appStore.scenes = [...appStore.scenes];
    flushSync();
    expect(appStore.editingPhoto).toBe(9);
  });

  it("shows the original while its key is held, with the original's tag", async () => {
    const el = show(EditView, {});
    await settle();
    expect(el.querySelector("img.original")).toBeNull();
    key("keydown", "Backslash", "\\\\");
    expect(el.querySelector("img.original")?.getAttribute("src")).toMatch(/^photo:\/\/proxy\/2/);
    expect(el.querySelector(".original-tag")?.textContent).toBe("original · camera");
    key("keyup", "Backslash", "\\\\");
    expect(el.querySelector("img.original")).toBeNull();
  });
});
