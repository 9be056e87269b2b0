// @vitest-environment happy-dom
// The edit panel mounted against a fake command table: what a slider
// stores, when, and what the undo history and the pictures' version see.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { fakeChannel, settle } from "../test/fake-channel";
import { show, unmountAll } from "../test/mount";
import { appStore } from "../stores/app.svelte";
import { clearHistory, editHistory } from "../stores/actions.svelte";
import { emptyEdit } from "../lib/vocab";
import EditPanel from "./EditPanel.svelte";

beforeEach(() => {
  vi.useFakeTimers();
  clearHistory();
  appStore.error = null;
});
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  delete (globalThis as any).webkit;
});

function store(initial: Record<number, unknown> = {}) {
  const stored = new Map<number, any>(Object.entries(initial).map(([k, v]) => [Number(k), v]));
  const channel = fakeChannel({
    get_edit: ({ photoId }) => (stored.has(photoId) ? { photo_id: photoId, params: stored.get(photoId), source: "user", source_key_photo_id: null } : null),
    starting_edit: () => ({ ...emptyEdit(), camera_look: 100 }),
    set_edit: ({ photoId, params }) => {
      stored.set(photoId, params);
      return null;
    },
  });
  return { stored, channel };
}

function slide(el: HTMLElement, label: string, value: number) {
  const input = el.querySelector<HTMLInputElement>(`input[type="range"][aria-label="${label}"]`)!;
  input.value = String(value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
  flushSync();
}

async function opened(photoId: number) {
  const el = show(EditPanel, { photoId });
  await vi.advanceTimersByTimeAsync(5);
  await settle();
  flushSync();
  return el;
}

describe("the edit panel", () => {
  it("stores a slider's change 120 ms after the last input, once, with one undo entry", async () => {
    const { stored, channel } = store();
    const el = await opened(3);
    const version = appStore.editVersion;
    for (const v of [0.1, 0.2, 0.35]) {
      slide(el, "Exposure", v);
      await vi.advanceTimersByTimeAsync(30);
    }
    expect(channel.names().filter((n) => n === "set_edit")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(120);
    expect(channel.names().filter((n) => n === "set_edit")).toHaveLength(1);
    expect(stored.get(3).ev).toBe(0.35);
    expect(stored.get(3).camera_look).toBe(100);
    expect(editHistory.undo).toHaveLength(1);
    expect(editHistory.undo[0]).toMatchObject({ kind: "edit", photoId: 3, before: null });
    expect(appStore.editVersion).toBe(version + 1);
  });

  it("stores the white balance as shot after the group was opened, and the temperature once set by hand", async () => {
    const { stored } = store();
    const el = await opened(4);
    const fold = [...el.querySelectorAll<HTMLButtonElement>(".fold")].find((b) => b.textContent!.includes("White balance"))!;
    if (fold.getAttribute("aria-expanded") !== "true") fold.click();
    flushSync();
    slide(el, "Tint", 12);
    await vi.advanceTimersByTimeAsync(200);
    expect(stored.get(4)).toMatchObject({ wb_temp: null, wb_tint: 12 });
    slide(el, "Temperature", 5200);
    await vi.advanceTimersByTimeAsync(200);
    expect(stored.get(4)).toMatchObject({ wb_temp: 5200, wb_tint: 12 });
  });

  it("switches a group off through the edit's disabled list", async () => {
    const { stored } = store({ 5: { ...emptyEdit(), contrast: 20 } });
    const el = await opened(5);
    el.querySelector<HTMLButtonElement>('button[aria-label="Switch contrast off"]')!.click();
    await vi.advanceTimersByTimeAsync(200);
    expect(stored.get(5)).toMatchObject({ contrast: 20, disabled: ["contrast"] });
    flushSync();
    el.querySelector<HTMLButtonElement>('button[aria-label="Switch contrast back on"]')!.click();
    await vi.advanceTimersByTimeAsync(200);
    expect(stored.get(5).disabled).toEqual([]);
  });

  it("applies a fit from the Auto menu once the pending change is stored, and only shows a decline", async () => {
    const { stored, channel } = store();
    let declined: string | null = null;
    channel.set("auto_tone", ({ mode }) => ({ ev: 0.7, blacks: -5, whites: 6, shadows: 30, highlights: -20, curve: [[0.5, 0.55]], declined, mode }));
    const el = await opened(6);
    slide(el, "Contrast", 15);
    const auto = () => {
      [...el.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Auto")!.click();
      flushSync();
      [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((b) => b.textContent!.includes("Fit to the range"))!.click();
      flushSync();
    };
    auto();
    await vi.advanceTimersByTimeAsync(10);
    // The contrast went out before auto tone was asked.
    const names = channel.names();
    expect(names.indexOf("set_edit")).toBeLessThan(names.indexOf("auto_tone"));
    await vi.advanceTimersByTimeAsync(200);
    expect(stored.get(6)).toMatchObject({ contrast: 15, ev: 0.7, blacks: -5, whites: 6, shadows: 0, highlights: 0 });
    declined = "The tones already fill the range.";
    channel.reset();
    auto();
    await vi.advanceTimersByTimeAsync(200);
    flushSync();
    expect(channel.names()).not.toContain("set_edit");
    expect(el.textContent).toContain("The tones already fill the range.");
    await vi.advanceTimersByTimeAsync(8000);
    flushSync();
    expect(el.textContent).not.toContain("The tones already fill the range.");
  });

  it("with a layer chosen, writes Exposure into the layer and Temperature still into the whole edit", async () => {
    const layer = { id: 2, name: "Mask 1", class_ids: [], mask_ids: [1], enabled: true, invert: false, opacity: 1, params: { ev: 0, wb_tint: 0 } };
    const { stored } = store({ 7: { ...emptyEdit(), layers: [layer] } });
    appStore.editingLayer = 2;
    try {
      const el = await opened(7);
      expect(el.querySelector("h2")!.textContent).toBe("Mask 1");
      slide(el, "Exposure", 1.25);
      // The group's open state is the page's, kept from the test before.
      const fold = [...el.querySelectorAll<HTMLButtonElement>(".fold")].find((b) => b.textContent!.includes("White balance"))!;
      if (fold.getAttribute("aria-expanded") !== "true") fold.click();
      flushSync();
      slide(el, "Temperature", 4800);
      await vi.advanceTimersByTimeAsync(200);
      expect(stored.get(7).ev).toBe(0);
      expect(stored.get(7).layers[0].params.ev).toBe(1.25);
      expect(stored.get(7).wb_temp).toBe(4800);
      expect(stored.get(7).layers[0].params).not.toHaveProperty("wb_temp");
    } finally {
      appStore.editingLayer = null;
    }
  });
});
