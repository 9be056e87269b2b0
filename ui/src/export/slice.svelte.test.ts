// @vitest-environment happy-dom
// The export view over a library too large to draw whole: the album
// slice's tiles, and the counts following a grade made while it is open.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import { show, unmountAll } from "../test/mount";
import { fakeChannel, settle } from "../test/fake-channel";
import { appStore } from "../stores/app.svelte";
import { row } from "../library/fixture";
import ExportView from "./ExportView.svelte";

const button = (el: HTMLElement, text: RegExp) =>
  [...el.querySelectorAll("button")].find((b) => text.test(b.textContent ?? "")) as HTMLButtonElement;
const settings = () => ({ labels: [], export_presets: [], export: {
  format: "jpeg", jpeg_quality: 95, jpeg_chroma: "standard", png_compression: "default", tiff_compression: "lzw", long_edge: 0,
  watermark: { enabled: false, path: "", placement: "bottom-right", width_pct: 5, opacity_pct: 70, margin_pct: 2.5 },
  metadata: { keep_exif: true, strip_gps: false, creator: "", copyright: "", title: "", description: "", keywords: false, rating: true },
  upscale_on: false, upscale: 2, upscale_model: "",
} });

beforeEach(() => {
  localStorage.clear();
  appStore.labels = [];
  appStore.slice = [];
  fakeChannel({ get_app_settings: settings, estimate_export_size: () => null, preview_names: () => ({ preview: [], total: 0, duplicates: [], colliding: 0 }) });
});

afterEach(() => {
  unmountAll();
  delete (globalThis as any).webkit;
  appStore.setPhotos([]);
});

describe("the export view at archive scale", () => {
  it("draws only the slice's tiles in view, in capture order, and exports every one", async () => {
    const n = 3000;
    // Taken in the reverse order of their ids; one id no longer in the library.
    appStore.setPhotos(Array.from({ length: n }, (_, k) => row(k + 1, { grade: "good", captured_at: 10_000 - k })));
    appStore.slice = [...Array.from({ length: n }, (_, k) => k + 1), 99_999];
    const el = show(ExportView, {});
    await settle(20);
    flushSync();
    button(el, /^The album slice$/).click();
    flushSync();
    const tiles = el.querySelectorAll(".tiles .tile");
    expect(tiles.length).toBeGreaterThan(0);
    expect(tiles.length).toBeLessThan(200);
    const first = el.querySelector('.tiles .cell[aria-posinset="1"] .tile') as HTMLElement;
    expect(first.dataset.photoId).toBe(String(n));
    expect(el.querySelector('.tiles .cell[aria-posinset="1"]')!.getAttribute("aria-setsize")).toBe(String(n));
    expect(button(el, /^Export 3,001 files/)).toBeTruthy();
  });

  it("a grade made while it is open changes the count and the plan", async () => {
    appStore.setPhotos([row(1, { grade: "good" }), row(2, { grade: "perfect" }), row(3, { grade: "reject" })]);
    const el = show(ExportView, {});
    await settle(20);
    flushSync();
    const count = () => el.querySelector(".count")!.textContent!.trim();
    expect(count()).toBe("2 photographs");
    appStore.replacePhoto(2, (p) => ({ ...p, grade: "reject", graded_by_user: true }));
    flushSync();
    expect(count()).toBe("1 photograph");
    expect(button(el, /^Export 1 file/)).toBeTruthy();
    appStore.replacePhoto(3, (p) => ({ ...p, grade: "poor", graded_by_user: true }));
    flushSync();
    expect(count()).toBe("2 photographs");
  });
});
