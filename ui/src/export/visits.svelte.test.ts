// @vitest-environment happy-dom
// The export view left and opened again: what one visit worked out is
// kept for the next, which must still show the library as it is now and
// start from its own choices; and the name preview while its first answer
// is on its way.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { show, unmountAll } from "../test/mount";
import { fakeChannel, settle } from "../test/fake-channel";
import { appStore } from "../stores/app.svelte";
import { row } from "../library/fixture";
import { emptyNaming } from "../lib/vocab";
import ExportView from "./ExportView.svelte";
import NamingOptions from "./NamingOptions.svelte";

const settings = () => ({ labels: [], export_presets: [], export: {
  format: "jpeg", jpeg_quality: 95, jpeg_chroma: "standard", png_compression: "default", tiff_compression: "lzw", long_edge: 0,
  watermark: { enabled: false, path: "", placement: "bottom-right", width_pct: 5, opacity_pct: 70, margin_pct: 2.5 },
  metadata: { keep_exif: true, strip_gps: false, creator: "", copyright: "", title: "", description: "", keywords: false, rating: true },
  upscale_on: false, upscale: 2, upscale_model: "",
} });
const noNames = () => ({ preview: [], total: 0, duplicates: [], colliding: 0 });
const named = (args: Record<string, any>) => ({ preview: args.photoIds.map((id: number) => `IMG_${id}.jpg`), total: args.photoIds.length,
  duplicates: [], colliding: 0 });
const estimate = () => ({ per_photo: 1024, total: 1024, sampled: 1, photos: 1, extrapolated: false, long_edge: 0 });

beforeEach(() => {
  localStorage.clear();
  appStore.labels = [];
  appStore.slice = [];
});

afterEach(() => {
  unmountAll();
  delete (globalThis as any).webkit;
  vi.useRealTimers();
  appStore.setPhotos([]);
});

async function visit() {
  const el = show(ExportView, {});
  await vi.advanceTimersByTimeAsync(500);
  flushSync();
  return el;
}

const count = (el: HTMLElement) => el.querySelector(".count")!.textContent!.trim();

function include(el: HTMLElement, choice: string) {
  el.querySelector("button[aria-label^='Which photographs to export:']")!
    .dispatchEvent(new PointerEvent("pointerdown", { button: 0, pointerType: "mouse" }));
  flushSync();
  ([...document.querySelectorAll("[role='option']")].find((o) => o.textContent!.includes(choice)) as HTMLElement).click();
  flushSync();
}

describe("the export view opened again", () => {
  const library = () => [row(1, { grade: "good" }), row(2, { grade: "perfect" }), row(3, { grade: "reject" }), row(4)];

  // Between the visits: what happens while the screen is away; then what
  // the second visit counts and the ids its size estimate and name
  // preview are asked for (none when the last answers still hold).
  const cases: { name: string; first?: (el: HTMLElement) => void; between?: () => void; count: string; ids: number[]; asks?: boolean }[] = [
    { name: "nothing changed", count: "2 photographs", ids: [1, 2], asks: false },
    { name: "Everything chosen on the first visit", first: (el) => include(el, "Everything"), count: "2 photographs", ids: [1, 2] },
    { name: "a grade made in the grid", between: () => appStore.replacePhoto(3, (p) => ({ ...p, grade: "good", graded_by_user: true })),
      count: "3 photographs", ids: [1, 2, 3] },
    { name: "a keeper rejected in the grid", between: () => appStore.replacePhoto(1, (p) => ({ ...p, grade: "reject", graded_by_user: true })),
      count: "1 photograph", ids: [2] },
    // The plan's photographs stay, but their files may now be named or
    // weigh otherwise: the preview and the estimate are asked again.
    { name: "an edit made in the grid", between: () => appStore.replacePhoto(1, (p) => ({ ...p, has_edit: true, edit_source: "user" })),
      count: "2 photographs", ids: [1, 2] },
    { name: "another library", between: () => appStore.setPhotos([row(7, { grade: "good" }), row(8, { grade: "good" }), row(9, { grade: "good" })]),
      count: "3 photographs", ids: [7, 8, 9] },
  ];

  it.each(cases)("$name", async ({ first, between, count: want, ids, asks = true }) => {
    vi.useFakeTimers();
    appStore.setPhotos(library());
    const channel = fakeChannel({ get_app_settings: settings, estimate_export_size: estimate, preview_names: named });
    const one = await visit();
    expect(count(one)).toBe("2 photographs");
    first?.(one);
    await vi.advanceTimersByTimeAsync(500);
    unmountAll();
    between?.();
    flushSync();
    channel.reset();
    const two = await visit();
    expect(count(two)).toBe(want);
    const asked = (cmd: string) => channel.calls.filter((c) => c.cmd === cmd).map((c) => c.args.photoIds);
    expect(asked("estimate_export_size")).toEqual(asks ? [ids] : []);
    expect(asked("preview_names")).toEqual(asks ? [ids] : []);
    expect(two.querySelector(".estimate")?.textContent).toContain("a photograph");
    expect(two.querySelector("[aria-label='File names']")!.textContent).toContain(`IMG_${ids[0]}.jpg`);
    // The kept plan still follows a grade made while this visit is open.
    appStore.replacePhoto(2, (p) => ({ ...p, grade: "reject", graded_by_user: true }));
    flushSync();
    expect(count(two)).toBe(`${ids.filter((id) => id !== 2).length} photograph${ids.length - 1 === 1 ? "" : "s"}`);
  });
});

describe("what the screen sends as its choices change", () => {
  function choose(el: HTMLElement, label: string, choice: string) {
    el.querySelector(`button[aria-label^='${label}:']`)!.dispatchEvent(new PointerEvent("pointerdown", { button: 0, pointerType: "mouse" }));
    flushSync();
    ([...document.querySelectorAll("[role='option']")].find((o) => o.textContent!.includes(choice)) as HTMLElement).click();
    flushSync();
  }

  // A choice, and the ids the name preview and the size estimate are asked
  // for anew after it (none when the photographs going out stay the same).
  const cases: { name: string; label: string; choice: string; ids: number[][] }[] = [
    { name: "a layout over the same photographs", label: "How to lay out the exported folders", choice: "A folder per label", ids: [] },
    { name: "a filter letting in more", label: "Which photographs to export", choice: "Everything", ids: [[1, 2, 3, 4]] },
    { name: "a filter letting the same ones through", label: "Which photographs to export", choice: "Perfect & Good", ids: [] },
  ];

  it.each(cases)("$name", async ({ label, choice, ids }) => {
    vi.useFakeTimers();
    appStore.setPhotos([row(1, { grade: "good" }), row(2, { grade: "perfect" }), row(3, { grade: "reject" }), row(4, { grade: "reject" })]);
    const channel = fakeChannel({ get_app_settings: settings, estimate_export_size: estimate, preview_names: noNames });
    const el = await visit();
    channel.reset();
    choose(el, label, choice);
    await vi.advanceTimersByTimeAsync(500);
    flushSync();
    const asked = (cmd: string) => channel.calls.filter((c) => c.cmd === cmd).map((c) => c.args.photoIds);
    expect([asked("preview_names"), asked("estimate_export_size")]).toEqual([ids, ids]);
  });
});

describe("the name preview while its answer is on its way", () => {
  const nothing = "Nothing selected to name yet.";
  const names = () => ({ preview: ["IMG_1.jpg", "IMG_2.jpg"], total: 500_000, duplicates: [], colliding: 0 });
  const cases: { name: string; ids: number[]; reply: () => unknown; waiting: boolean; answered: string | null; absent: string[] }[] = [
    { name: "no photographs", ids: [], reply: names, waiting: true, answered: nothing, absent: ["IMG_1.jpg"] },
    { name: "a long list, named", ids: [1, 2, 3], reply: names, waiting: false, answered: "…and 499,998 more", absent: [nothing] },
    { name: "photographs the back end finds none of", ids: [5], reply: noNames, waiting: false, answered: nothing, absent: [] },
    { name: "a failed preview", ids: [1, 2], reply: () => Promise.reject("the catalogue is busy"), waiting: false, answered: null, absent: [nothing] },
  ];

  it.each(cases)("$name", async ({ ids, reply, waiting, answered, absent }) => {
    vi.useFakeTimers();
    fakeChannel({ preview_names: reply as () => unknown });
    const naming = $state(emptyNaming());
    const el = show(NamingOptions, { naming, photoIds: ids, options: null });
    const region = () => el.querySelector("[aria-label='File names']")!.textContent!.trim();
    // Before the answer (and before the wait is over) nothing untrue is said.
    expect(region().includes(nothing)).toBe(waiting);
    await vi.advanceTimersByTimeAsync(140);
    await settle(20);
    flushSync();
    if (answered === null) expect(region()).toBe("");
    else expect(region()).toContain(answered);
    for (const text of absent) expect(region()).not.toContain(text);
  });
});

describe("the counts of an archive", () => {
  it("are grouped: the plan's files and folders, and every folder in the folder chooser", async () => {
    vi.useFakeTimers();
    localStorage.setItem("lx-export-folders", JSON.stringify({ layout: "library" }));
    appStore.setPhotos(Array.from({ length: 1500 }, (_, k) => row(k + 1, { grade: "good", folder: `/card/f${String(k).padStart(4, "0")}` })));
    fakeChannel({ get_app_settings: settings, estimate_export_size: estimate, preview_names: noNames });
    const el = await visit();
    const plan = el.querySelector(".plan")!.textContent!.replace(/\s+/g, " ");
    expect(plan).toContain("1,500 files into 1,500 folders as in the library");
    expect(plan).toContain("and 1,494 more");
    const chooser = el.querySelector("button[aria-label^='Which folder of the library, with everything inside it:']")!;
    expect(chooser.getAttribute("aria-label")).toContain("Every folder 1,500");
  });
});

describe("the folder chooser of a later visit", () => {
  const options = (el: HTMLElement) => {
    el.querySelector("button[aria-label^='Which folder of the library, with everything inside it:']")!
      .dispatchEvent(new PointerEvent("pointerdown", { button: 0, pointerType: "mouse" }));
    flushSync();
    return [...document.querySelectorAll("[role='option']")].map((o) => o.textContent!.replace(/\s+/g, " ").replace("✓", "").trim());
  };

  it("lists the library's folders and counts as they are then, and the same ones while nothing moved", async () => {
    vi.useFakeTimers();
    appStore.setPhotos([row(1, { grade: "good", folder: "/a" }), row(2, { grade: "good", folder: "/b" }), row(3, { grade: "good", folder: "/b" })]);
    fakeChannel({ get_app_settings: settings, estimate_export_size: estimate, preview_names: noNames });
    expect(options(await visit())).toEqual(["Every folder 3", "a 1", "b 2"]);
    unmountAll();
    expect(options(await visit())).toEqual(["Every folder 3", "a 1", "b 2"]);
    unmountAll();
    appStore.replacePhoto(3, (p) => ({ ...p, folder: "/c" }));
    flushSync();
    expect(options(await visit())).toEqual(["Every folder 3", "a 1", "b 1", "c 1"]);
  });
});
