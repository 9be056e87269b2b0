// @vitest-environment happy-dom
// The edit panel mounted against a fake command table: what a slider
// stores, when, and what the undo history and the pictures' version see.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { fakeChannel, settle } from "../test/fake-channel";
import { show, unmountAll } from "../test/mount";
import { appStore } from "../stores/app.svelte";
import { clearHistory, editHistory, pasteLook, undo } from "../stores/actions.svelte";
import { emptyEdit, newColourRange } from "../lib/vocab";
import EditPanel from "./EditPanel.svelte";
import { editLayoutStore } from "./layout.svelte";
import { defaultLayout, everyToolHidden, toolGroups } from "./layout";
import { editWriter } from "./store.svelte";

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
  // The stored edit's record, as get_edit answers it.
  const record = (photoId: number) =>
    (stored.has(photoId) ? { photo_id: photoId, params: stored.get(photoId), source: "user", source_key_photo_id: null } : null);
  const channel = fakeChannel({
    get_edit: ({ photoId }) => record(photoId),
    starting_edit: () => ({ ...emptyEdit(), camera_look: 100 }),
    set_edit: ({ photoId, params }) => {
      stored.set(photoId, params);
      return null;
    },
    camera_look_status: () => null,
    photo_metadata: () => ({ iso: 200 }),
    photo_segmentation: () => unanalysed,
    get_app_settings: () => ({ export_dir: "", export: { format: "jpeg" } }),
  });
  return { stored, channel, record };
}

// A command answered `ms` later, with what it answers when it is asked.
const late = (ms: number, body: (args: Record<string, any>) => unknown) => (args: Record<string, any>) => {
  const answer = body(args);
  return new Promise((r) => setTimeout(() => r(answer), ms));
};

const unanalysed = { status: { engine: "sky_only" }, map_engine: null, analysed: false, regions: [], presets: [], map_size: null };

function openGroup(el: HTMLElement, title: string) {
  const fold = [...el.querySelectorAll<HTMLButtonElement>(".fold")].find((b) => b.querySelector(".name")!.textContent === title)!;
  if (fold.getAttribute("aria-expanded") !== "true") fold.click();
  flushSync();
}

const button = (root: ParentNode, text: string) => [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent!.trim() === text);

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

  it("asks how the camera look ended at growing delays, stops at the first answer, and asks again after a save", async () => {
    const { channel } = store();
    let answer: string | null = null;
    channel.set("camera_look_status", () => answer);
    const el = await opened(8);
    openGroup(el, "Camera look");
    const asks = () => channel.names().filter((n) => n === "camera_look_status").length;
    await vi.advanceTimersByTimeAsync(150 + 700);
    expect(asks()).toBe(2);
    answer = "no-target";
    await vi.advanceTimersByTimeAsync(1500);
    flushSync();
    expect(asks()).toBe(3);
    expect(el.textContent).toContain("No camera rendering found for this photo, so this is doing nothing.");
    await vi.advanceTimersByTimeAsync(20000);
    expect(asks()).toBe(3);
    slide(el, "Exposure", 0.5);
    await vi.advanceTimersByTimeAsync(120 + 150);
    flushSync();
    expect(asks()).toBe(4);
    // The look switched off: nothing to say about it.
    el.querySelector<HTMLInputElement>('input[type="checkbox"][aria-label="Camera look"]')!.click();
    flushSync();
    expect(el.textContent).not.toContain("No camera rendering found");
  });

  it("starts finding the elements once when a dial moves on a photograph not analysed, and stores the dial", async () => {
    const { stored, channel } = store();
    channel.set("segment_photo", () => 41);
    const el = await opened(9);
    openGroup(el, "Elements");
    slide(el, "Water", 30);
    slide(el, "Air", -20);
    await vi.advanceTimersByTimeAsync(200);
    flushSync();
    expect(stored.get(9).elements).toEqual({ water: 30, earth: 0, air: -20 });
    expect(channel.names().filter((n) => n === "segment_photo")).toHaveLength(1);
    expect(el.textContent).toContain("Finding the water, ground and sky in this photograph…");
  });

  it("switches off the dials a sky-only analysis has nothing for, saying why", async () => {
    const { channel } = store();
    channel.set("photo_segmentation", () => ({ ...unanalysed, analysed: true, map_engine: "sky_only",
      regions: [{ class_id: 2, label: "sky", coverage: 0.4 }], presets: [{ id: "sky", label: "Sky", class_ids: [2], coverage: 0.4 }] }));
    const el = await opened(10);
    openGroup(el, "Elements");
    const dial = (label: string) => el.querySelector<HTMLInputElement>(`input[type="range"][aria-label="${label}"]`)!;
    expect(dial("Water").disabled).toBe(true);
    expect(dial("Earth").disabled).toBe(true);
    expect(dial("Air").disabled).toBe(false);
    expect(el.textContent).toContain("Finding water and ground needs the AI models");
    expect(channel.names()).not.toContain("segment_photo");
  });

  it("with a layer chosen, writes sharpening and a colour band into the layer", async () => {
    const layer = { id: 3, name: "Sky", class_ids: [], mask_ids: [1], enabled: true, invert: false, opacity: 1, params: { ev: 0 } };
    const { stored } = store({ 11: { ...emptyEdit(), layers: [layer] } });
    appStore.editingLayer = 3;
    try {
      const el = await opened(11);
      openGroup(el, "Details");
      slide(el, "Sharpening amount", 40);
      openGroup(el, "Colour");
      button(el, "Add colour band")!.click();
      flushSync();
      await vi.advanceTimersByTimeAsync(200);
      const saved = stored.get(11);
      expect(saved.sharpen.amount).toBe(0);
      expect(saved.colors).toEqual([]);
      expect(saved.layers[0].params.sharpen.amount).toBe(40);
      expect(saved.layers[0].params.colors).toHaveLength(1);
      expect(button(el, "Reset details")).toBeUndefined();
    } finally {
      appStore.editingLayer = null;
    }
  });

  it("puts the learned style on through look_onto, stored as one change", async () => {
    const { stored, channel } = store({ 12: { ...emptyEdit(), contrast: 10 } });
    channel.set("style_coverage", () => ({ samples: 12, analysed: true, covered: ["sea"], missing: [] }));
    channel.set("style_for_photo", () => ({ params: { ...emptyEdit(), ev: 0.6 } }));
    channel.set("look_onto", ({ look, target }) => ({ ...target, ev: look.ev }));
    appStore.hasLearnedStyle = true;
    try {
      const el = await opened(12);
      const mine = button(el, "Use my style")!;
      expect(mine.title).toBe("Your own look, learned from your exports. Full match.");
      mine.click();
      await vi.advanceTimersByTimeAsync(200);
      flushSync();
      expect(stored.get(12)).toMatchObject({ contrast: 10, ev: 0.6 });
      expect(el.textContent).toContain("Applied - Ctrl+Z to undo.");
      await vi.advanceTimersByTimeAsync(3500);
      flushSync();
      expect(el.textContent).not.toContain("Applied - Ctrl+Z to undo.");
    } finally {
      appStore.hasLearnedStyle = false;
    }
  });

  it("asks before spreading over hand edits, spreads to the untouched only, and keeps one undo entry for it", async () => {
    const { stored, channel } = store({ 20: { ...emptyEdit(), ev: 0.4 } });
    const records: Record<number, unknown> = { 21: { photo_id: 21, params: { ...emptyEdit(), ev: -1 }, source: "user", source_key_photo_id: null } };
    channel.set("get_edit", ({ photoId }) =>
      records[photoId] ?? (stored.has(photoId) ? { photo_id: photoId, params: stored.get(photoId), source: "user", source_key_photo_id: null } : null));
    channel.set("propagate_edits", ({ overwrite }) => {
      records[22] = { photo_id: 22, params: { ...emptyEdit(), ev: 0.4 }, source: "propagated", source_key_photo_id: 20 };
      return { applied: overwrite ? [21, 22] : [22], hand_edited: [21], rejected: 0 };
    });
    appStore.scenes = [{ id: 1, kind: "scene", key_photo_id: 20, members: [20, 21, 22] }];
    let spread = 0;
    try {
      const el = show(EditPanel, { photoId: 20, isKey: true, onPropagate: () => spread++ });
      await vi.advanceTimersByTimeAsync(5);
      await settle();
      flushSync();
      clearHistory();
      button(el, "Apply style to group")!.click();
      await vi.advanceTimersByTimeAsync(50);
      flushSync();
      const dialog = document.querySelector<HTMLElement>('[role="dialog"]')!;
      expect(dialog.textContent).toContain("Some photographs here have edits of their own");
      expect(button(dialog, "Apply to all 2")).toBeDefined();
      button(dialog, "Only the untouched (1)")!.click();
      await vi.advanceTimersByTimeAsync(50);
      flushSync();
      expect(channel.calls.find((c) => c.cmd === "propagate_edits")!.args).toMatchObject({ keyPhotoId: 20, overwrite: false, myStyle: false });
      expect(spread).toBe(1);
      const entry = editHistory.undo.at(-1)!;
      expect(entry).toMatchObject({ kind: "propagate", keyPhotoId: 20, members: [{ photoId: 22, before: null }] });
      expect(el.textContent).toContain("Style applied to 1 photo");
    } finally {
      appStore.scenes = [];
    }
  });

  it("keeps a stroke stored while a slider moves, and a slider change a paste comes in behind", async () => {
    const { stored, channel } = store({ 8: { ...emptyEdit(), camera_look: 100 }, 9: { ...emptyEdit(), crop: [0.1, 0.1, 0.8, 0.8], rotate90: 1 } });
    // Each store answers 30 ms later, as a large edit does.
    channel.set("set_edit", ({ photoId, params }) => new Promise((r) => setTimeout(() => r(void stored.set(photoId, params)), 30)));
    const el = await opened(8);
    const mask = { id: 1, name: "Mask 1", regions: [], gradients: [], strokes: [{ points: [[0.5, 0.5]], radius: 0.05, feather: 0.5, erase: false }], luma: [], lassos: [] };
    const stroke = editWriter.mutate(8, (e) => ({ ...e, painted: [mask] }));
    await vi.advanceTimersByTimeAsync(10);
    slide(el, "Exposure", 0.5);
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    flushSync();
    expect(await stroke).toBe(true);
    expect(stored.get(8)).toMatchObject({ ev: 0.5, painted: [mask] });
    expect(el.querySelector<HTMLInputElement>('input[aria-label="Exposure"]')!.value).toBe("0.5");

    // "Copy everything" on this photograph (the right button on Copy), a
    // slider moved on the next, and Paste before its save went out.
    el.querySelector<HTMLButtonElement>('button[aria-label="Copy the edit"]')!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    expect(appStore.copiedAll).toBe(true);
    unmountAll();
    channel.set("look_onto", ({ look, own, everything }) => ({ ...look, crop: own.crop, rotate90: own.rotate90, everything }));
    const next = await opened(9);
    slide(next, "Contrast", 12);
    await vi.advanceTimersByTimeAsync(20);
    button(next, "Paste")!.click();
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    const names = channel.names();
    expect(names.lastIndexOf("set_edit")).toBeGreaterThan(names.indexOf("look_onto"));
    // The contrast was stored first, so the look was laid onto it.
    const asked = channel.calls.find((c) => c.cmd === "look_onto")!.args;
    expect(asked).toMatchObject({ everything: true, own: { contrast: 12, crop: [0.1, 0.1, 0.8, 0.8] }, look: { ev: 0.5, painted: [mask] } });
    expect(stored.get(9)).toMatchObject({ ev: 0.5, painted: [mask], crop: [0.1, 0.1, 0.8, 0.8], rotate90: 1 });
    appStore.copiedEdit = null;
    appStore.copiedAll = false;
  });

  it("lets a look pasted from the library wait for the panel's pending save", async () => {
    const { stored, channel } = store({ 8: { ...emptyEdit(), camera_look: 100 } });
    channel.set("look_onto", ({ look, own }) => ({ ...(own ?? emptyEdit()), saturation: look.saturation }));
    const el = await opened(8);
    slide(el, "Exposure", 0.75);
    await vi.advanceTimersByTimeAsync(20);
    appStore.copiedEdit = { ...emptyEdit(), saturation: 30 };
    const pasted = pasteLook([8, 9]);
    await vi.advanceTimersByTimeAsync(500);
    await pasted;
    const names = channel.names();
    expect(names.indexOf("set_edit")).toBeLessThan(names.indexOf("look_onto"));
    expect(stored.get(8)).toMatchObject({ ev: 0.75, saturation: 30 });
    expect(stored.get(9)).toMatchObject({ saturation: 30 });
    // A change after the paste is laid onto the pasted edit.
    slide(el, "Contrast", 5);
    await vi.advanceTimersByTimeAsync(500);
    expect(stored.get(8)).toMatchObject({ ev: 0.75, saturation: 30, contrast: 5 });
    appStore.copiedEdit = null;
  });

  it("brings the camera look's amount back when switched on again, and marks the AI denoise without its model", async () => {
    const { stored } = store({ 10: { ...emptyEdit(), camera_look: 40, denoise: 30, denoise_method: "ai" } });
    appStore.models = { denoise_model: false, yond_model: true } as any;
    try {
      const el = await opened(10);
      const look = () => el.querySelector<HTMLInputElement>('input[type="checkbox"][aria-label="Camera look"]')!;
      const toggle = (on: boolean) => {
        look().checked = on;
        look().dispatchEvent(new Event("change", { bubbles: true }));
        flushSync();
      };
      toggle(false);
      await vi.advanceTimersByTimeAsync(200);
      expect(stored.get(10).camera_look).toBe(0);
      toggle(true);
      await vi.advanceTimersByTimeAsync(200);
      expect(stored.get(10).camera_look).toBe(40);
      openGroup(el, "Denoise");
      const ai = button(el, "AI Based (no model)")!;
      expect(ai.title).toBe("The AI denoise model is not installed - this method falls back to Standard.");
      expect(el.textContent).toContain("No denoise model installed - this frame is being cleaned by the standard method instead.");
    } finally {
      appStore.models = null;
    }
  });

  it("drops the chosen layer when the edit it reads no longer has it", async () => {
    const layer = { id: 2, name: "Sky", class_ids: [], mask_ids: [1], enabled: true, invert: false, opacity: 1, params: { ev: 0 } };
    store({ 11: { ...emptyEdit(), layers: [layer] }, 12: { ...emptyEdit(), layers: [] } });
    appStore.editingLayer = 2;
    const el = await opened(11);
    expect(appStore.editingLayer).toBe(2);
    expect(el.querySelector("h2")!.textContent).toBe("Sky");
    unmountAll();
    const other = await opened(12);
    expect(appStore.editingLayer).toBe(null);
    expect(other.querySelector("h2")!.textContent).toBe("Edit image");
  });

  it("offers neither add button once the edit has eight colour bands", async () => {
    const bands = (n: number) => Array.from({ length: n }, (_, i) => newColourRange("hue", i * 40));
    store({ 13: { ...emptyEdit(), colors: bands(7) }, 14: { ...emptyEdit(), colors: bands(8) } });
    const seven = await opened(13);
    openGroup(seven, "Colour");
    expect([button(seven, "Add colour band"), button(seven, "Add grey tint")].every(Boolean)).toBe(true);
    unmountAll();
    const eight = await opened(14);
    openGroup(eight, "Colour");
    expect(button(eight, "Add colour band")).toBeUndefined();
    expect(button(eight, "Add grey tint")).toBeUndefined();
  });

  it("keeps the header and the histogram with every group hidden, saying how to bring them back", async () => {
    store();
    editLayoutStore.editing = { ...defaultLayout(), hiddenGroups: toolGroups.map((t) => t.id) };
    try {
      const el = await opened(15);
      expect(el.querySelectorAll(".fold")).toHaveLength(0);
      expect(el.querySelector("h2")!.textContent).toBe("Edit image");
      expect(button(el, "Copy")).toBeDefined();
      expect(el.querySelector('[role="group"][aria-label="Histogram"]')).not.toBeNull();
      expect(el.textContent).toContain(everyToolHidden);
    } finally {
      editLayoutStore.editing = null;
    }
  });

  it("sends a dial's newer value in place of a save still waiting behind a slow store, so the last is stored next", async () => {
    const { stored, channel } = store({ 17: { ...emptyEdit(), camera_look: 100 } });
    channel.set("segment_photo", () => 41);
    const el = await opened(17);
    openGroup(el, "Elements");
    const air = el.querySelector<HTMLInputElement>('input[type="range"][aria-label="Air"]')!;
    // Every store answers 2 s after it was asked, as on a loaded machine.
    channel.set("set_edit", late(2000, ({ photoId, params }) => void stored.set(photoId, params)));
    const sentAir = () => channel.calls.filter((c) => c.cmd === "set_edit").map((c) => c.args.params.elements.air);
    // Twelve presses of the arrow key, each pause longer than the save delay.
    for (let i = 0; i < 12; i++) {
      slide(el, "Air", Number(air.value) - 1);
      await vi.advanceTimersByTimeAsync(300);
    }
    const before = sentAir().length;
    await vi.advanceTimersByTimeAsync(30_000);
    // Once the store in flight answers, the next one is the last value.
    expect(sentAir().slice(before)).toEqual([-12]);
    expect(stored.get(17).elements.air).toBe(-12);
    expect(air.value).toBe("-12");
  });

  it("keeps a dial moved while the edit is read again when its save goes out behind the read", async () => {
    const { stored, channel, record } = store({ 18: { ...emptyEdit(), camera_look: 100 } });
    channel.set("segment_photo", () => 41);
    const el = await opened(18);
    openGroup(el, "Elements");
    const air = el.querySelector<HTMLInputElement>('input[type="range"][aria-label="Air"]')!;
    // Reads answer 300 ms late with the edit as it was stored when asked.
    channel.set("get_edit", late(300, ({ photoId }) => structuredClone(record(photoId))));
    // A change stored elsewhere: the panel reads the edit again.
    appStore.editRefresh++;
    flushSync();
    await vi.advanceTimersByTimeAsync(10);
    slide(el, "Air", -10);
    await vi.advanceTimersByTimeAsync(3000);
    flushSync();
    expect(air.value).toBe("-10");
    // The next press goes on from the value shown, and is the one stored.
    slide(el, "Air", Number(air.value) - 1);
    await vi.advanceTimersByTimeAsync(3000);
    flushSync();
    expect(stored.get(18).elements.air).toBe(-11);
    expect(air.value).toBe("-11");
  });

  it("stores a dial moved back where it started while a look pasted from the library is laid under the copy", async () => {
    const { stored, channel, record } = store({ 19: { ...emptyEdit(), camera_look: 100 } });
    channel.set("segment_photo", () => 41);
    channel.set("list_photos", () => []);
    const el = await opened(19);
    openGroup(el, "Elements");
    const air = el.querySelector<HTMLInputElement>('input[type="range"][aria-label="Air"]')!;
    channel.set("get_edit", late(30, ({ photoId }) => structuredClone(record(photoId))));
    channel.set("set_edit", late(30, ({ photoId, params }) => void stored.set(photoId, params)));
    channel.set("look_onto", late(300, ({ look, own }) => ({ ...(own ?? emptyEdit()), saturation: look.saturation })));
    appStore.copiedEdit = { ...emptyEdit(), saturation: 30 };
    const pasted = pasteLook([19]);
    await vi.advanceTimersByTimeAsync(10);
    slide(el, "Air", -3);
    // The dial goes back as soon as its move is stored, on top of the look.
    for (let t = 0; t < 3000 && stored.get(19).elements.air !== -3; t++) await vi.advanceTimersByTimeAsync(1);
    expect(stored.get(19)).toMatchObject({ saturation: 30, elements: { air: -3 } });
    slide(el, "Air", 0);
    await vi.advanceTimersByTimeAsync(3000);
    await pasted;
    await settle();
    flushSync();
    expect(stored.get(19)).toMatchObject({ saturation: 30, elements: { air: 0 } });
    expect(air.value).toBe("0");
    appStore.copiedEdit = null;
  });

  it("lays a change made while an undo is stored onto the undone edit", async () => {
    const { stored, channel } = store({ 16: { ...emptyEdit(), camera_look: 100 } });
    channel.set("set_edit", ({ photoId, params }) => new Promise((r) => setTimeout(() => r(void stored.set(photoId, params)), 30)));
    channel.set("list_photos", () => []);
    const el = await opened(16);
    slide(el, "Exposure", 0.5);
    await vi.advanceTimersByTimeAsync(1700);
    slide(el, "Contrast", 10);
    await vi.advanceTimersByTimeAsync(300);
    expect(stored.get(16)).toMatchObject({ ev: 0.5, contrast: 10 });
    const undone = undo();
    await vi.advanceTimersByTimeAsync(10);
    slide(el, "Saturation", 20);
    await vi.advanceTimersByTimeAsync(1000);
    await undone;
    await settle();
    expect(stored.get(16)).toMatchObject({ ev: 0.5, contrast: 0, saturation: 20 });
  });
});
