// @vitest-environment happy-dom
// The export view and its panels mounted against a fake command channel:
// what they ask the back end for, when, and what they send.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { show, unmountAll } from "../test/mount";
import { fakeChannel, settle } from "../test/fake-channel";
import { appStore } from "../stores/app.svelte";
import { row } from "../library/fixture";
import ExportView from "./ExportView.svelte";
import NamingOptions from "./NamingOptions.svelte";
import MetadataOptions from "./MetadataOptions.svelte";
import ExportPresets from "./ExportPresets.svelte";
import WatermarkOptions from "./WatermarkOptions.svelte";
import WatermarkPreview from "./WatermarkPreview.svelte";
import UpscaleOptions from "./UpscaleOptions.svelte";
import { emptyNaming } from "../lib/vocab";
import type { ExportOptions } from "./options";


const defaults = (): ExportOptions => ({
  format: "jpeg", jpeg_quality: 95, jpeg_chroma: "standard", png_compression: "default", tiff_compression: "lzw", long_edge: 0,
  watermark: { enabled: false, path: "", placement: "bottom-right", width_pct: 5, opacity_pct: 70, margin_pct: 2.5 },
  metadata: { keep_exif: true, strip_gps: false, creator: "", copyright: "", title: "", description: "", keywords: false, rating: true },
  upscale_on: false, upscale: 2, upscale_model: "",
});

const button = (el: HTMLElement, text: RegExp) =>
  [...el.querySelectorAll("button")].find((b) => text.test(b.textContent ?? "")) as HTMLButtonElement;

function type(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  flushSync();
}

beforeEach(() => {
  localStorage.clear();
  appStore.setPhotos([]);
  appStore.labels = [];
  appStore.slice = [];
  appStore.error = null;
});

afterEach(() => {
  unmountAll();
  delete (globalThis as any).webkit;
  vi.useRealTimers();
});

describe("the export view", () => {
  const settings = () => ({ labels: [], export: defaults(), export_presets: [] });

  it("asks for a destination once however often Export is pressed, and sends the plan", async () => {
    localStorage.setItem("lx-export-folders", JSON.stringify({ layout: "per_label", unlabelledFolder: "", names: { "1": " Best " } }));
    appStore.labels = [{ id: 1, name: "Client" }, { id: 2, name: "Web" }];
    appStore.setPhotos([row(1, { grade: "perfect", labels: [2, 1] }), row(2, { grade: "good" }), row(3, { grade: "reject", labels: [1] })]);
    let answer!: (p: string | null) => void;
    const channel = fakeChannel({
      get_app_settings: settings, estimate_export_size: () => null, preview_names: () => ({ preview: [], total: 0, duplicates: [], colliding: 0 }),
      export_start_dir: () => "/home/me/Pictures",
      "plugin:dialog|open": () => new Promise((r) => (answer = r)),
      export_photos: () => 7,
    });
    const el = show(ExportView, {});
    await settle(20);
    flushSync();
    expect(el.textContent).toContain("with no label left out");
    const go = button(el, /^Export 2 files/);
    go.click();
    go.click();
    await settle(20);
    flushSync();
    expect(channel.names().filter((n) => n === "plugin:dialog|open")).toHaveLength(1);
    expect(go.disabled).toBe(true);
    answer("/out");
    await settle(20);
    flushSync();
    const sent = channel.calls.filter((c) => c.cmd === "export_photos");
    expect(sent).toHaveLength(1);
    expect(sent[0].args.req).toMatchObject({ photo_ids: [1], dest_dir: "/out", sequence_prefix: false, subdirs: { "1": ["Best", "Web"] }, overwrite: true });
    expect(go.disabled).toBe(false);
  });

  it("a cancelled dialog starts nothing and frees the button", async () => {
    appStore.setPhotos([row(1, { grade: "good" })]);
    const channel = fakeChannel({
      get_app_settings: settings, estimate_export_size: () => null, preview_names: () => ({ preview: [], total: 0, duplicates: [], colliding: 0 }),
      export_start_dir: () => null, "plugin:dialog|open": () => null,
    });
    const el = show(ExportView, {});
    await settle(20);
    flushSync();
    button(el, /^Export 1 file/).click();
    await settle(20);
    flushSync();
    expect(channel.names()).not.toContain("export_photos");
    expect(button(el, /^Export 1 file/).disabled).toBe(false);
    expect(appStore.error).toBeNull();
  });

  it("each tab's Include choice changes its own count", async () => {
    appStore.setPhotos([row(1, { grade: "good" }), row(2, { grade: "reject" }), row(3)]);
    fakeChannel({ get_app_settings: settings, estimate_export_size: () => null, preview_names: () => ({ preview: [], total: 0, duplicates: [], colliding: 0 }) });
    const el = show(ExportView, {});
    await settle(20);
    flushSync();
    const count = () => el.querySelector(".count")!.textContent!.trim();
    expect(count()).toBe("1 photograph");
    el.querySelector("button[aria-label^='Which photographs to export:']")!.dispatchEvent(new PointerEvent("pointerdown", { button: 0, pointerType: "mouse" }));
    flushSync();
    const everything = [...document.querySelectorAll("[role='option']")].find((o) => o.textContent!.includes("Everything")) as HTMLElement;
    everything.click();
    flushSync();
    expect(count()).toBe("3 photographs");
    button(el, /^The album slice$/).click();
    flushSync();
    expect(el.textContent).toContain("of 1 to choose from");
  });

  it("re-estimates 400 ms after the quality changes, and not after the naming does", async () => {
    vi.useFakeTimers();
    appStore.setPhotos([row(1, { grade: "good" })]);
    const channel = fakeChannel({
      get_app_settings: settings, preview_names: () => ({ preview: ["IMG_1.jpg"], total: 1, duplicates: [], colliding: 0 }),
      estimate_export_size: () => ({ per_photo: 3 * 1024 * 1024, total: 3 * 1024 * 1024, sampled: 1, photos: 1, extrapolated: false, long_edge: 0 }),
    });
    const el = show(ExportView, {});
    await vi.advanceTimersByTimeAsync(500);
    flushSync();
    expect(el.textContent).toContain("3.0 MB a photograph, about 3.0 MB for it");
    const estimates = () => channel.names().filter((n) => n === "estimate_export_size").length;
    expect(estimates()).toBe(1);
    type(el.querySelector("input[placeholder^='{name}']") as HTMLInputElement, "x{n}");
    await vi.advanceTimersByTimeAsync(500);
    expect(estimates()).toBe(1);
    const quality = el.querySelector("input[type='range']") as HTMLInputElement;
    quality.value = "80";
    quality.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    await vi.advanceTimersByTimeAsync(399);
    expect(estimates()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(estimates()).toBe(2);
    expect(channel.calls.at(-1)!.args.options.jpeg_quality).toBe(80);
  });
});

describe("the naming panel", () => {
  it("five changes within 140 ms ask for one preview; three clashes end with and more", async () => {
    vi.useFakeTimers();
    const channel = fakeChannel({
      preview_names: () => ({ preview: ["a.jpg", "a-2.jpg"], total: 9, colliding: 6,
        duplicates: [{ name: "a.jpg", count: 2 }, { name: "b.jpg", count: 2 }, { name: "c", count: 2 }] }),
    });
    const naming = $state(emptyNaming());
    const el = show(NamingOptions, { naming, photoIds: [1, 2], options: null });
    const field = el.querySelector("input") as HTMLInputElement;
    for (const t of ["a", "ab", "abc", "abcd", "abcde"]) {
      type(field, t);
      await vi.advanceTimersByTimeAsync(20);
    }
    await vi.advanceTimersByTimeAsync(140);
    flushSync();
    expect(channel.names()).toEqual(["preview_names"]);
    expect(channel.calls[0].args).toMatchObject({ photoIds: [1, 2], naming: { pattern: "abcde" }, sequencePrefix: false });
    expect(el.textContent).toContain("…and 7 more");
    expect(el.textContent).toContain("6 of 9 files would share a name.");
    expect(el.textContent).toContain("c ×2, and more.");
    expect(el.textContent).toContain("as a-2.jpg and so on.");
  });

  it("a token button replaces the selection in the name", () => {
    fakeChannel({ preview_names: () => ({ preview: [], total: 0, duplicates: [], colliding: 0 }) });
    const naming = $state({ ...emptyNaming(), pattern: "trip-XX-end" });
    const el = show(NamingOptions, { naming, photoIds: [], options: null });
    const field = el.querySelector("input") as HTMLInputElement;
    field.setSelectionRange(5, 7);
    button(el, /^\{n:3\}$/).click();
    flushSync();
    expect(naming.pattern).toBe("trip-{n:3}-end");
  });

  it("what is typed before the next frame keeps its place in front of the next token", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "requestAnimationFrame"] });
    fakeChannel({ preview_names: () => ({ preview: [], total: 0, duplicates: [], colliding: 0 }) });
    const naming = $state(emptyNaming());
    const el = show(NamingOptions, { naming, photoIds: [], options: null });
    const field = el.querySelector("input") as HTMLInputElement;
    button(el, /^\{date\}$/).click();
    flushSync();
    // A fast typist (or a busy page): "_" arrives before the frame that
    // places the caret after the token.
    type(field, "{date}_");
    field.setSelectionRange(7, 7);
    await vi.advanceTimersByTimeAsync(50);
    button(el, /^\{n:3\}$/).click();
    flushSync();
    expect(naming.pattern).toBe("{date}_{n:3}");
  });
});

describe("the option panels", () => {
  it("TIFF disables both capture-data boxes and warns that the creator cannot be written", () => {
    const o = $state(defaults());
    o.metadata.creator = "Ann";
    const el = show(MetadataOptions, { metadata: o.metadata, format: "tiff" });
    const boxes = [...el.querySelectorAll("input[type='checkbox']")] as HTMLInputElement[];
    expect([boxes[0].disabled, boxes[1].disabled]).toEqual([true, true]);
    expect(el.textContent).toContain("cannot be written into this format");
  });

  it("PNG with only the rating on explains the stars and does not warn", () => {
    const o = $state(defaults());
    const el = show(MetadataOptions, { metadata: o.metadata, format: "png" });
    expect(el.textContent).not.toContain("cannot be written");
    expect(el.textContent).toContain("Perfect goes out as five stars");
  });

  it("choosing a watermark file turns the mark on; only the last thumbnail answer is shown", async () => {
    const answers: ((b: number[]) => void)[] = [];
    const channel = fakeChannel({
      "plugin:dialog|open": () => "/marks/sign.png",
      watermark_thumb: () => new Promise((r) => answers.push(r)),
    });
    const created: string[] = [];
    URL.createObjectURL = vi.fn(() => { created.push(`blob:${created.length}`); return created.at(-1)!; });
    URL.revokeObjectURL = vi.fn();
    const o = $state(defaults());
    const el = show(WatermarkOptions, { watermark: o.watermark });
    button(el, /^Choose…$/).click();
    await settle(20);
    flushSync();
    expect(appStore.error).toBeNull();
    expect(o.watermark).toMatchObject({ enabled: true, path: "/marks/sign.png" });
    type(el.querySelector("input[aria-label='Watermark image']") as HTMLInputElement, "/marks/other.png");
    await settle(5);
    expect(channel.calls.filter((c) => c.cmd === "watermark_thumb").map((c) => c.args)).toEqual([
      { path: "/marks/sign.png", maxPx: 240 }, { path: "/marks/other.png", maxPx: 240 }]);
    answers[1]([137, 80]);
    answers[0]([1]);
    await settle(20);
    flushSync();
    expect(created).toHaveLength(1);
    expect(el.querySelector("img")!.getAttribute("src")).toBe("blob:0");
  });

  it("saving a preset under an existing name replaces it at the end", async () => {
    let stored: any = { labels: [], export: defaults(), export_presets: [{ name: "web", options: defaults() }, { name: "print", options: defaults() }] };
    fakeChannel({
      get_app_settings: () => structuredClone(stored),
      set_app_settings: ({ settings }) => { stored = settings; return null; },
    });
    const state = $state({ options: { ...defaults(), jpeg_quality: 80 }, presets: structuredClone(stored.export_presets) });
    const el = show(ExportPresets, state);
    button(el, /^Save as…$/).click();
    flushSync();
    type(el.querySelector("input[aria-label='Preset name']") as HTMLInputElement, " web ");
    button(el, /^Save$/).click();
    await settle(30);
    flushSync();
    expect(appStore.error).toBeNull();
    expect(stored.export_presets.map((p: any) => [p.name, p.options.jpeg_quality])).toEqual([["print", 95], ["web", 80]]);
    expect(el.textContent).toContain("Everything below is web.");
  });
});

describe("upscale and the watermark preview", () => {
  it.each([[0, 2], [null, 2], [3.5, 3.5]])("turning the upscale on with %s leaves %s", (before, after) => {
    const o = $state({ ...defaults(), upscale: before });
    const el = show(UpscaleOptions, { options: o });
    (el.querySelector("input[type='checkbox']") as HTMLInputElement).click();
    flushSync();
    expect([o.upscale_on, o.upscale]).toEqual([true, after]);
  });

  it("several changes within 200 ms ask for one preview, and a closed preview drops its answer", async () => {
    vi.useFakeTimers();
    let release!: (b: number[]) => void;
    const channel = fakeChannel({ watermark_preview: () => new Promise((r) => (release = r)) });
    URL.createObjectURL = vi.fn(() => "blob:x");
    URL.revokeObjectURL = vi.fn();
    const o = $state(defaults());
    const el = show(WatermarkPreview, { watermark: o.watermark, onclose: () => {} });
    for (const w of [6, 7, 8]) {
      o.watermark.width_pct = w;
      flushSync();
      await vi.advanceTimersByTimeAsync(50);
    }
    await vi.advanceTimersByTimeAsync(200);
    expect(channel.calls.map((c) => [c.cmd, c.args.watermark.width_pct, c.args.longEdge])).toEqual([["watermark_preview", 8, 1600]]);
    expect(el.textContent).toContain("Rendering…");
    unmountAll();
    release([1, 2]);
    await vi.advanceTimersByTimeAsync(10);
    expect(URL.createObjectURL).not.toHaveBeenCalled();
  });
});
