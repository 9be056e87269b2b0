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
  appStore.models = null;
  appStore.jobs = new Map();
  delete (globalThis as any).webkit;
});

const status = (engine: "model" | "sky_only") => ({
  available: true, engine, reason: engine === "model" ? null : "The object model is missing from this installation, so only the sky can be found.",
  model_downloaded: engine === "model", downloadable: true, onnx_support: true,
});
const unanalysed = (engine: "model" | "sky_only" = "model") =>
  ({ status: status(engine), map_engine: null, analysed: false, regions: [], presets: [], map_size: null });
const region = (class_id: number, label: string, coverage: number) => ({ class_id, label, coverage });
// A map with sky over trees and a person.
const analysed = {
  status: status("model"), map_engine: "model", analysed: true, map_size: [64, 48],
  regions: [region(2, "sky", 0.45), region(4, "tree", 0.3), region(12, "person", 0.05)],
  presets: [{ id: "sky", label: "Sky", class_ids: [2], coverage: 0.45 }, { id: "vegetation", label: "Vegetation", class_ids: [4, 9, 17, 66, 72], coverage: 0.3 },
    { id: "subject", label: "Subject", class_ids: [12, 126, 20], coverage: 0.05 }],
};

async function tick(ms = 20) {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
  flushSync();
}

async function opened(params: unknown, more: Record<string, (a: Record<string, any>) => unknown> = {}) {
  let stored: any = params;
  const channel = fakeChannel({
    get_edit: ({ photoId }) => (stored === null ? null : { photo_id: photoId, params: stored, source: "user", source_key_photo_id: null }),
    starting_edit: () => emptyEdit(),
    set_edit: ({ params: p }) => {
      stored = p;
      return null;
    },
    photo_segmentation: () => unanalysed(),
    ...more,
  });
  const el = show(SelectionsPanel, { photoId: 3 });
  await tick(5);
  return { el, channel, stored: () => stored };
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

  it.each([
    ["the model", "model", "a second or two."],
    ["the sky pass alone", "sky_only", "the sky pass takes a moment."],
  ] as const)("offers detection for a photograph never analysed, with %s", async (_, engine, ending) => {
    const { el, channel } = await opened(emptyEdit(), { photo_segmentation: () => unanalysed(engine), segment_photo: () => 41 });
    const hint = [...el.querySelectorAll("p")].map((p) => p.textContent!).find((t) => t.startsWith("Nothing found yet for this photograph."));
    expect(hint?.endsWith(ending)).toBe(true);
    expect(el.querySelector('[aria-label="Clear detection"]')).toBeNull();
    expect(!!el.querySelector("details summary")).toBe(engine === "sky_only");
    button(el, "Detect objects").click();
    await tick();
    expect(channel.calls.filter((c) => c.cmd === "segment_photo").map((c) => c.args)).toEqual([{ photoId: 3 }]);
  });

  it("shows the running detection's step and reads the map again once it has ended", async () => {
    let reply: unknown = unanalysed();
    const { el, channel } = await opened(emptyEdit(), { photo_segmentation: () => reply });
    appStore.jobs = new Map([[41, { job_id: 41, job_kind: "segmenting", phase: "progress", done: 0, total: 1, message: "finding objects", stage: "" }]]);
    await tick();
    expect(el.textContent).toContain("finding objects");
    expect(button(el, "Detect objects")).toBeUndefined();
    reply = analysed;
    appStore.jobs = new Map([[41, { job_id: 41, job_kind: "segmenting", phase: "done", done: 1, total: 1, message: null, stage: "" }]]);
    await tick();
    expect(channel.names().filter((n) => n === "photo_segmentation")).toHaveLength(2);
    expect(button(el, "Detect again")).toBeDefined();
  });

  it("makes a layer of the Sky preset, tints it, and updates it when a region joins the selection", async () => {
    const { el, stored } = await opened(null, { photo_segmentation: () => analysed });
    const sky = el.querySelector<HTMLButtonElement>('.presets button[title^="Sky:"]')!;
    expect(sky.title).toBe("Sky: 1 region in this photograph, covering 45% of the frame");
    sky.click();
    await tick();
    expect(sky.getAttribute("aria-pressed")).toBe("true");
    expect(appStore.maskOverlay).toEqual([2]);
    expect(el.textContent).toContain("1 mask region selected · 45% of the frame");
    button(el, "Make a layer from this selection").click();
    await tick();
    // A photograph without an edit gets the starting edit with the layer.
    expect(stored().layers).toEqual([expect.objectContaining({ id: 1, name: "sky", class_ids: [2], mask_ids: [], enabled: true, opacity: 1 })]);
    expect(stored().layers[0]).not.toHaveProperty("depth");
    expect(stored().ev).toBe(0);
    expect([appStore.editingLayer, appStore.maskOverlayLayer]).toEqual([1, 1]);

    const tree = [...el.querySelectorAll<HTMLLIElement>("li.region")].find((li) => li.textContent!.includes("tree"))!;
    tree.querySelector("input")!.click();
    await tick();
    expect(appStore.maskOverlayLayer).toBeNull();
    button(el, "Update the “sky” mask").click();
    await tick();
    expect(stored().layers).toEqual([expect.objectContaining({ id: 1, name: "sky + tree", class_ids: [2, 4] })]);
    expect(appStore.maskOverlayLayer).toBe(1);
  });

  it("keeps a name the photographer gave when the layer's selection changes", async () => {
    const layer = { id: 2, name: "Heaven", class_ids: [2], mask_ids: [], enabled: true, invert: false, opacity: 1, params: {} };
    appStore.editingLayer = 2;
    const { el, stored } = await opened({ ...emptyEdit(), layers: [layer] }, { photo_segmentation: () => analysed });
    expect(el.querySelector<HTMLButtonElement>('.presets button[title^="Sky:"]')!.getAttribute("aria-pressed")).toBe("true");
    el.querySelector<HTMLButtonElement>('.presets button[title^="Subject:"]')!.click();
    await tick();
    button(el, "Update the “Heaven” mask").click();
    await tick();
    expect(stored().layers[0]).toMatchObject({ name: "Heaven", class_ids: [2, 12] });
  });

  it.each([
    ["the subject's distance", 63, { near: 0, far: 63 }],
    ["the middle when the subject is unknown", null, { near: 0, far: 50 }],
  ])("starts a distance range at %s", async (_, subject, range) => {
    appStore.models = { depth_addon: true } as any;
    const { el, stored } = await opened(emptyEdit(), { depth_subject: () => subject });
    button(el, "Distance range").click();
    await tick();
    expect(appStore.maskOverlayDepth).toEqual(range);
    button(el, "Make a layer from this selection").click();
    await tick();
    expect(stored().layers[0]).toMatchObject({ name: "Distance", depth: range });
  });

  it("hides the distance range without the depth add-on", async () => {
    const { el } = await opened(emptyEdit());
    expect(button(el, "Distance range")).toBeUndefined();
  });

  it("forgets what was found, leaving the layers' classes", async () => {
    let reply: unknown = analysed;
    const layer = { id: 1, name: "sky", class_ids: [2], mask_ids: [], enabled: true, invert: false, opacity: 1, params: {} };
    const { el, channel, stored } = await opened({ ...emptyEdit(), layers: [layer] }, {
      photo_segmentation: () => reply,
      clear_photo_segmentation: () => {
        reply = unanalysed();
        return null;
      },
    });
    el.querySelector<HTMLButtonElement>('.presets button[title^="Sky:"]')!.click();
    await tick();
    const labels = appStore.labelVersion;
    el.querySelector<HTMLButtonElement>('[aria-label="Clear detection"]')!.click();
    await tick();
    expect(channel.names()).toContain("clear_photo_segmentation");
    expect([appStore.maskOverlay, appStore.labelVersion, stored().layers[0].class_ids]).toEqual([null, labels + 1, [2]]);
    expect(button(el, "Detect objects")).toBeDefined();
  });

  it("keeps the selection on Escape while nothing is edited, and clears it on a click on empty space", async () => {
    const { el } = await opened(emptyEdit(), { photo_segmentation: () => analysed });
    el.querySelector<HTMLButtonElement>('.presets button[title^="Sky:"]')!.click();
    await tick();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    await tick();
    expect(appStore.maskOverlay).toEqual([2]);
    el.querySelector<HTMLElement>("li.region .bar")!.click();
    await tick();
    expect(appStore.maskOverlay).toEqual([2]);
    el.querySelector<HTMLElement>(".selections")!.click();
    await tick();
    expect(appStore.maskOverlay).toBeNull();
    expect(button(el, "Make a layer from this selection")).toBeUndefined();
  });
});
