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
  fakeChannel({ get_edit: () => null, starting_edit: () => emptyEdit(), photo_histogram: () => null, get_app_settings: () => ({ export_dir: "/out" }) });
  appStore.setPhotos([1, 2, 3, 4, 5].map((id) => row(id)));
  appStore.scenes = [scene(10, [1, 2, 3], 2), scene(20, [4, 5], 5)];
  appStore.selectedScene = 10;
  appStore.openInEditor = null;
  appStore.view = "groups";
  appStore.bookmark = null;
});
afterEach(() => {
  unmountAll();
  appStore.bookmark = null;
  delete (globalThis as any).webkit;
});

const selected = (el: HTMLElement) => el.querySelector<HTMLElement>('.strip [aria-selected="true"]')?.dataset.pairKey;
const key = (type: "keydown" | "keyup", code: string, key = code) => {
  document.dispatchEvent(new KeyboardEvent(type, { code, key, bubbles: true, cancelable: true }));
  flushSync();
};

describe("the editing screen", () => {
  it("edits the scene's key photo, or the photo asked for, and reports it as the one being edited", async () => {
    const el = show(EditView, {});
    await settle();
    expect(selected(el)).toBe("/card/img_2");
    // The frame is named as it reads: the photograph, and the KEY badge the key photo wears.
    expect(el.querySelector('.strip [aria-selected="true"]')!.getAttribute("aria-label")).toBe("Key photo IMG_2");
    expect(el.querySelector('.strip [data-pair-key="/card/img_3"]')!.getAttribute("aria-label")).toBe("IMG_3");
    expect(appStore.editingPhoto).toBe(2);
    appStore.openInEditor = 3;
    flushSync();
    expect(selected(el)).toBe("/card/img_3");
    expect(appStore.openInEditor).toBeNull();
  });

  it("walks the strip with the arrows, held at its ends, and the scenes with up and down", async () => {
    const el = show(EditView, {});
    await settle();
    key("keydown", "ArrowRight");
    key("keydown", "ArrowRight");
    expect(selected(el)).toBe("/card/img_3");
    key("keydown", "KeyA", "a");
    expect(selected(el)).toBe("/card/img_2");
    key("keydown", "ArrowDown");
    expect(appStore.selectedScene).toBe(20);
    expect(selected(el)).toBe("/card/img_5");
    key("keydown", "ArrowDown");
    expect(appStore.selectedScene).toBe(20);
  });

  // The screen open with the key photo's render brought by the canvas's
  // loader: the canvas, the loader, and the loader's next picture arriving.
  async function rendered() {
    const el = show(EditView, {});
    await settle();
    const shown = el.querySelector<HTMLImageElement>("img.edited")!;
    const loader = el.querySelector<HTMLImageElement>("img.loader")!;
    const arrives = () => {
      loader.dispatchEvent(new Event("load"));
      flushSync();
    };
    arrives();
    return { shown, loader, arrives };
  }

  it("shows a stepped-to photograph's quick preview until its own render arrived, never asking for that render on the last one's account", async () => {
    const { shown, loader, arrives } = await rendered();
    expect(shown.getAttribute("src")).toMatch(/^photo:\/\/render\/2\?/);
    const changes = new MutationObserver(() => {});
    changes.observe(shown, { attributes: true, attributeFilter: ["src"], attributeOldValue: true });
    key("keydown", "ArrowRight");
    // Every picture the shown element was given since the step.
    const given = [...changes.takeRecords().slice(1).map((r) => r.oldValue), shown.getAttribute("src")];
    changes.disconnect();
    expect(given.filter((src) => /render\/3\?/.test(src ?? ""))).toEqual([]);
    expect(shown.getAttribute("src")).toMatch(/^photo:\/\/preview\/3\?/);
    expect(loader.getAttribute("src")).toMatch(/^photo:\/\/render\/3\?/);
    arrives();
    expect(shown.getAttribute("src")).toBe(loader.getAttribute("src"));
  });

  it("keeps the last render on the canvas while the loader brings the next, then takes the one it brought", async () => {
    const { shown, loader, arrives } = await rendered();
    const first = shown.getAttribute("src");
    expect(first).toMatch(/^photo:\/\/render\/2\?v=0&/);
    // A change after a quiet spell asks for its render at once and keeps
    // the last one meanwhile: the canvas does not ask for it beside the loader.
    appStore.editVersion = 1;
    flushSync();
    expect(loader.getAttribute("src")).toMatch(/^photo:\/\/render\/2\?v=1&/);
    expect(shown.getAttribute("src")).toBe(first);
    arrives();
    expect(shown.getAttribute("src")).toBe(loader.getAttribute("src"));
  });

  it("keeps a photo of no scene through a reload of the scenes", async () => {
    appStore.setPhotos([...appStore.table.rowsInOrder(), row(9)]);
    appStore.openInEditor = 9;
    const el = show(EditView, {});
    await settle();
    expect(selected(el)).toBe("/card/img_9");
    appStore.scenes = [...appStore.scenes];
    flushSync();
    expect(appStore.editingPhoto).toBe(9);
  });

  it("shows the original while its key is held, with the original's tag", async () => {
    const el = show(EditView, {});
    await settle();
    expect(el.querySelector("img.original")).toBeNull();
    key("keydown", "Backslash", "\\\\");
    // The camera's rendering, framed as the edited picture.
    expect(el.querySelector("img.original")?.getAttribute("src")).toMatch(/^photo:\/\/preview\/2\?base=camera&v=/);
    expect(el.querySelector(".original-tag")?.textContent).toBe("original · camera");
    key("keyup", "Backslash", "\\\\");
    expect(el.querySelector("img.original")).toBeNull();
  });

  it("opens the photo menu on a scene for all its members and on a frame for that photo alone", async () => {
    const el = show(EditView, {});
    await settle();
    const items = () => [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].map((i) => i.textContent!.trim());
    const menuOn = (target: Element) => {
      target.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 20, clientY: 30 }));
      flushSync();
    };
    menuOn(el.querySelectorAll(".scenes .scene")[1]);
    expect(items()).toContain("Quick export 2 photos");
    expect(items()).toContain("Locate in library");
    expect(items()).not.toContain("Edit image");
    // Locate goes to the library's grid at the scene's key photo.
    [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((i) => i.textContent!.includes("Locate in library"))!.click();
    flushSync();
    expect([appStore.view, appStore.revealPhoto]).toEqual(["library", 5]);
    appStore.view = "groups";
    appStore.revealPhoto = null;
    flushSync();
    menuOn(el.querySelector('.strip [aria-label="IMG_3"]')!);
    expect(items()).toContain("Quick export");
    expect(items().some((t) => t.startsWith("Set bookmark here"))).toBe(true);
  });

  it("offers the way back to the bookmark in the scenes' header once one is set", async () => {
    const el = show(EditView, {});
    await settle();
    const back = () => [...el.querySelectorAll<HTMLButtonElement>(".scenes button")].find((b) => b.title === "Go to your bookmark - where you left off");
    expect(back()).toBeUndefined();
    appStore.bookmark = 4;
    flushSync();
    back()!.click();
    flushSync();
    expect(appStore.selectedScene).toBe(20);
    expect(selected(el)).toBe("/card/img_4");
  });

  it("puts only the scenes near the visible part of a long list in the page, and walks all of them", async () => {
    // A library of one photograph a scene: as many scenes as photographs.
    const n = 20_000;
    appStore.setPhotos(Array.from({ length: n }, (_, k) => row(k + 1)));
    appStore.scenes = Array.from({ length: n }, (_, k) => scene(100 + k, [k + 1], k + 1));
    appStore.selectedScene = 100 + 14_999;
    const el = show(EditView, {});
    await settle();
    await new Promise((r) => requestAnimationFrame(r));
    flushSync();
    const rows = el.querySelectorAll(".scenes .scene");
    expect(rows.length).toBeGreaterThan(0);
    expect(rows.length).toBeLessThan(100);
    expect(selected(el)).toBe("/card/img_15000");
    expect(el.querySelector(".scenes h2")!.textContent).toBe(`Scenes (${n})`);
    // The key walks the whole list, not the rows in the page.
    key("keydown", "ArrowDown");
    expect(appStore.selectedScene).toBe(100 + 15_000);
    expect(selected(el)).toBe("/card/img_15001");
  });
});
