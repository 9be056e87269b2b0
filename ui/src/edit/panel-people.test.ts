// @vitest-environment happy-dom
// The People and Retouch groups of the edit panel mounted against a fake
// command table: what their controls store, the commands they ask, and
// what they hand to the canvas through the page's store.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { fakeChannel, settle } from "../test/fake-channel";
import { show, unmountAll } from "../test/mount";
import { row } from "../library/fixture";
import { appStore } from "../stores/app.svelte";
import { clearHistory } from "../stores/actions.svelte";
import { emptyEdit } from "../lib/vocab";
import EditPanel from "./EditPanel.svelte";

const quiet = { on: false, tool: "remove", radius: 0.02, feather: 0.5, opacity: 1, source: null, hover: null, picked: null };
beforeEach(() => {
  vi.useFakeTimers();
  clearHistory();
  appStore.error = null;
  appStore.setPhotos([row(3, { ingest_state: 7, faces_known: false, faces: 0 })]);
});
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  appStore.models = null;
  appStore.setPhotos([]);
  appStore.cropEditing = false;
  appStore.paint = { ...appStore.paint, target: null, invert: false };
  appStore.retouch = { ...quiet };
  appStore.maskOverlayGarment = null;
  delete (globalThis as any).webkit;
});

const mask = (id: number) => ({ id, name: `Mask ${id}`, regions: [], gradients: [], strokes: [], luma: [], lassos: [] });
const spot = (id: number, o: Record<string, unknown> = {}) =>
  ({ id, kind: "remove", points: [[0.5, 0.5]], radius: 0.02, feather: 0.5, opacity: 1, source: [0, 0], off: false, ...o });

async function opened(params: unknown, bodies: Record<string, (a: any) => unknown> = {}) {
  let stored: any = params;
  const channel = fakeChannel({
    get_edit: ({ photoId }) => (stored ? { photo_id: photoId, params: stored, source: "user", source_key_photo_id: null } : null),
    starting_edit: () => emptyEdit(),
    set_edit: ({ params: p }) => {
      stored = p;
      return null;
    },
    camera_look_status: () => null,
    photo_metadata: () => ({ iso: 100 }),
    photo_segmentation: () => ({ analysed: true, map_engine: "full", regions: [], presets: [] }),
    get_app_settings: () => ({ export_dir: "" }),
    ...bodies,
  });
  const el = show(EditPanel, { photoId: 3 });
  await vi.advanceTimersByTimeAsync(5);
  await settle();
  flushSync();
  return { el, channel, stored: () => stored };
}

async function idle(ms = 200) {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
  flushSync();
}
function openGroup(el: HTMLElement, title: string) {
  const fold = [...el.querySelectorAll<HTMLButtonElement>(".fold")].find((b) => b.querySelector(".name")!.textContent === title)!;
  if (fold.getAttribute("aria-expanded") !== "true") fold.click();
  flushSync();
}
function closeGroup(el: HTMLElement, title: string) {
  const fold = [...el.querySelectorAll<HTMLButtonElement>(".fold")].find((b) => b.querySelector(".name")!.textContent === title)!;
  if (fold.getAttribute("aria-expanded") === "true") fold.click();
  flushSync();
}
const button = (root: ParentNode, text: string) =>
  [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent!.trim() === text)!;
const slide = (el: HTMLElement, label: string, value: number) => {
  const input = el.querySelector<HTMLInputElement>(`input[type="range"][aria-label="${label}"]`)!;
  input.value = String(value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
  flushSync();
};
const summary = (el: HTMLElement, title: string) =>
  [...el.querySelectorAll(".fold")].find((b) => b.querySelector(".name")!.textContent === title)!.querySelector(".summary")!.textContent;

describe("the People group", () => {
  it("looks for the faces once opened, keeps their count on the photo, and stores a face dial", async () => {
    const { el, channel, stored } = await opened({ ...emptyEdit() }, { detect_faces: () => 2 });
    expect(channel.names()).not.toContain("detect_faces");
    openGroup(el, "People");
    await idle(5);
    expect(channel.calls.filter((c) => c.cmd === "detect_faces").map((c) => c.args)).toEqual([{ photoId: 3 }]);
    expect(appStore.photo(3)).toMatchObject({ faces: 2, faces_known: true });
    expect(el.textContent).toContain("2 faces found.");
    button(el, "Faces only").click();
    flushSync();
    slide(el, "Eye detail", 40);
    slide(el, "Light", -15);
    await idle();
    expect(stored().portrait).toMatchObject({ faces_eyes: 40, faces_light: -15, skin_light: 0 });
    expect(summary(el, "People")).toBe("face light -15 · eyes 40");
    closeGroup(el, "People");
    openGroup(el, "People");
    await idle(5);
    expect(channel.names().filter((n) => n === "detect_faces")).toHaveLength(1);
  });

  it("offers Faces only for no photograph without faces, and says when the detector is missing", async () => {
    appStore.setPhotos([row(3, { ingest_state: 7, faces_known: true, faces: 0 })]);
    const { el } = await opened({ ...emptyEdit() });
    openGroup(el, "People");
    const faces = button(el, "Faces only");
    expect(faces.disabled).toBe(true);
    expect(faces.title).toBe("No faces were detected in this photograph");
    unmountAll();
    appStore.setPhotos([row(3, { ingest_state: 7, faces_known: false, faces: 0 })]);
    const again = await opened({ ...emptyEdit() }, { detect_faces: () => null });
    openGroup(again.el, "People");
    await idle(5);
    expect(again.el.textContent).toContain("The face finder is not installed");
  });

  it("lists the garments found, and its paint button makes the touch-up mask at once, past the ids in use", async () => {
    appStore.models = { clothing_addon: true } as any;
    const { el, stored, channel } = await opened({ ...emptyEdit(), painted: [mask(1), mask(4)] },
      { detect_clothing: () => [{ kind: "tops", share: 0.3, colour: [0.5, 0.1, 0] }, { kind: "bags", share: 0.001, colour: null }] });
    openGroup(el, "People");
    button(el, "Clothes").click();
    await idle(5);
    expect([...el.querySelectorAll(".garment-name")].map((n) => n.textContent)).toEqual(["Tops"]);
    // A slider change and the paint button 20 ms later: both are kept.
    slide(el, "Tops hue", 30);
    await vi.advanceTimersByTimeAsync(20);
    el.querySelector<HTMLButtonElement>('button[aria-label="Paint into the tops mask"]')!.click();
    await idle(30);
    expect(stored().portrait.clothes.tops).toMatchObject({ hue: 30, touch_up: 5 });
    expect(stored().painted.map((m: any) => [m.id, m.name])).toEqual([[1, "Mask 1"], [4, "Mask 4"], [5, "Tops touch-up"]]);
    expect(appStore.paint).toMatchObject({ target: 5, tool: "brush", invert: false });
    expect(appStore.maskOverlayGarment).toBe("tops");
    expect(el.textContent).toContain("0 strokes");
    // Out of the mask: the same mask, the brush inverted; pressed again, painting stops.
    el.querySelector<HTMLButtonElement>('button[aria-label="Paint out of the tops mask"]')!.click();
    await idle(30);
    expect(appStore.paint).toMatchObject({ target: 5, invert: true });
    expect(stored().painted).toHaveLength(3);
    el.querySelector<HTMLButtonElement>('button[aria-label="Paint out of the tops mask"]')!.click();
    flushSync();
    expect(appStore.paint.target).toBeNull();
    expect(channel.names().filter((n) => n === "detect_clothing")).toHaveLength(1);
  });

  it("hides the garment and puts the brush down when the Clothes mode is left", async () => {
    appStore.models = { clothing_addon: true } as any;
    const { el } = await opened({ ...emptyEdit() }, { detect_clothing: () => [{ kind: "dresses", share: 0.2, colour: null }] });
    openGroup(el, "People");
    button(el, "Clothes").click();
    await idle(5);
    el.querySelector<HTMLButtonElement>('button[aria-label="Paint into the dresses mask"]')!.click();
    await idle(30);
    expect(appStore.paint.target).toBe(1);
    button(el, "All skin").click();
    flushSync();
    expect(appStore.paint.target).toBeNull();
    expect(appStore.maskOverlayGarment).toBeNull();
  });
});

describe("the Retouch group", () => {
  it("turns a tool on, putting the crop and the mask brush down, and off when pressed again or folded", async () => {
    const { el } = await opened({ ...emptyEdit() });
    appStore.cropEditing = true;
    appStore.paint = { ...appStore.paint, target: 2 };
    openGroup(el, "Retouch");
    expect(el.textContent).toContain("No tool selected.");
    button(el, "Heal").click();
    flushSync();
    expect(appStore.retouch).toMatchObject({ on: true, tool: "heal" });
    expect([appStore.cropEditing, appStore.paint.target]).toEqual([false, null]);
    expect(el.textContent).toContain("that sets the source");
    button(el, "Heal").click();
    flushSync();
    expect(appStore.retouch.on).toBe(false);
    button(el, "Remove").click();
    flushSync();
    closeGroup(el, "Retouch");
    expect(appStore.retouch.on).toBe(false);
  });

  it("stores the remove mode, marking the AI layout without its model", async () => {
    appStore.models = { inpaint_model: false } as any;
    const { el, stored } = await opened({ ...emptyEdit() });
    openGroup(el, "Retouch");
    button(el, "Remove").click();
    flushSync();
    const ai = [...el.querySelectorAll<HTMLButtonElement>('[role="radio"]')].find((b) => b.textContent!.startsWith("AI layout"))!;
    expect(ai.textContent).toBe("AI layout (no model)");
    expect(el.querySelector('[role="radiogroup"]')!.getAttribute("title")).toBe("No AI layout model installed, so every area is filled with patches.");
    ai.click();
    await idle();
    expect(stored().remove_mode).toBe("ai");
  });

  it("lists the spots newest first; switches, deletes and clears them in the stored edit", async () => {
    const { el, stored } = await opened({ ...emptyEdit(), retouch: [spot(1), spot(2, { kind: "clone", opacity: 0.4 }), spot(3)] });
    openGroup(el, "Retouch");
    expect(summary(el, "Retouch")).toBe("3 spots");
    expect([...el.querySelectorAll(".spots .spot")].map((b) => b.textContent)).toEqual(["3. Remove", "2. Clone · 40%", "1. Remove"]);
    el.querySelector<HTMLButtonElement>('button[aria-label="Switch spot 2. Clone · 40% off"]')!.click();
    await idle(30);
    expect(stored().retouch.map((s: any) => s.off)).toEqual([false, true, false]);
    expect(summary(el, "Retouch")).toBe("3 spots, 1 off");
    button(el, "1. Remove").click();
    flushSync();
    expect((appStore.retouch.picked as any)?.id).toBe(1);
    el.querySelector<HTMLButtonElement>('button[aria-label="Delete spot 1. Remove"]')!.click();
    await idle(30);
    expect(stored().retouch.map((s: any) => s.id)).toEqual([2, 3]);
    expect(appStore.retouch.picked).toBeNull();
    button(el, "Clear all spots").click();
    await idle(30);
    expect(stored().retouch).toEqual([]);
    expect(summary(el, "Retouch")).toBe("none");
  });
});
