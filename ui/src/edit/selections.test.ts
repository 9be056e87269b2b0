// @vitest-environment happy-dom
// The Masks tab mounted against a fake command table.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { fakeChannel, settle } from "../test/fake-channel";
import { show, unmountAll } from "../test/mount";
import { appStore } from "../stores/app.svelte";
import { emptyEdit } from "../lib/vocab";
import SelectionsPanel from "./SelectionsPanel.svelte";

const mask = (id: number) => ({ id, name: `Mask ${id}`, regions: [], gradients: [], strokes: [], luma: [], lassos: [] });

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  appStore.paint = { ...appStore.paint, target: null };
  appStore.editingLayer = null;
  delete (globalThis as any).webkit;
});

async function opened(params: unknown) {
  let stored: any = params;
  fakeChannel({
    get_edit: ({ photoId }) => ({ photo_id: photoId, params: stored, source: "user", source_key_photo_id: null }),
    starting_edit: () => emptyEdit(),
    set_edit: ({ params: p }) => {
      stored = p;
      return null;
    },
  });
  const el = show(SelectionsPanel, { photoId: 3 });
  await vi.advanceTimersByTimeAsync(5);
  await settle();
  flushSync();
  return { el, stored: () => stored };
}

const button = (el: HTMLElement, text: string) => [...el.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent!.trim() === text)!;

describe("the Masks tab", () => {
  it("makes a new mask past an id the animal tools still name, arms it, and a layer over it", async () => {
    const { el, stored } = await opened({ ...emptyEdit(), painted: [mask(1)], animals: { light: 0, detail: 0, texture: 0, mask_id: 3 } });
    button(el, "+ new mask").click();
    await vi.advanceTimersByTimeAsync(20);
    await settle();
    flushSync();
    expect(stored().painted.map((m: any) => [m.id, m.name])).toEqual([[1, "Mask 1"], [4, "Mask 2"]]);
    expect(appStore.paint.target).toBe(4);
    const ticks = [...el.querySelectorAll<HTMLInputElement>('.mask input[type="checkbox"]')].map((c) => c.checked);
    expect(ticks).toEqual([false, true]);
    button(el, "Make a layer from this selection").click();
    await vi.advanceTimersByTimeAsync(20);
    await settle();
    flushSync();
    expect(stored().layers).toEqual([expect.objectContaining({ id: 1, name: "Mask 2", mask_ids: [4], class_ids: [] })]);
    expect(appStore.editingLayer).toBe(1);
    expect(appStore.paint.target).toBeNull();
  });

  it("puts the brush down and stops editing the layer on Escape", async () => {
    const { el } = await opened({ ...emptyEdit(), painted: [mask(1)] });
    el.querySelector<HTMLButtonElement>('button[aria-label="Draw into Mask 1"]')!.click();
    flushSync();
    expect(appStore.paint.target).toBe(1);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    flushSync();
    expect(appStore.paint.target).toBeNull();
  });
});
