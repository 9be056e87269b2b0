// @vitest-environment happy-dom
// The settings dialog mounted against a fake command table: what it
// stages, what Save sends and in which order, where a failure stops it,
// and who takes Escape.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { show, unmountAll } from "../test/mount";
import { fakeChannel, settle } from "../test/fake-channel";
import { appStore } from "../stores/app.svelte";
import { keyTable } from "../stores/keys.svelte";
import { modals } from "../stores/modal.svelte";
import { row } from "../library/fixture";
import { applySidePanelWidth, displayPrefs } from "../edit/display.svelte";
import { editLayoutStore } from "../edit/layout.svelte";
import { defaultLayout } from "../edit/layout";
import { viewerArrows } from "../library/arrows.svelte";
import { photoClick } from "../stores/prefs.svelte";
import SettingsDialog from "./SettingsDialog.svelte";
import { settingsSession as s } from "./session.svelte";

const placeholder = "\u2022".repeat(8);

const stored = () => ({
  labels: [{ id: 1, name: "Client" }, { id: 2, name: "Print" }], label_seq: 2, perfect_score: 75, good_score: 50, auto_analyze: true,
  delete_to_trash: false, cloud_tagging: true, anthropic_api_key: placeholder, cloud_tag_model: "claude-haiku-4-5", memory_budget_mb: 4096,
  disk_cache_mb: 20480, develop_device: "auto", burst_max_gap_s: 2.5, burst_min_sim: 0.94, burst_keep_max: 3, burst_forgive_points: 5,
  blur_abs_floor: 25, cut_threshold: 0.35, scene_split: 1.6, rank_sharpness: 0.4, rank_focus: 0.2, rank_exposure: 0.12, rank_framing: 0.08,
  rank_motion: 0.12, rank_tilt: 0.05, rank_aesthetic: 0.08, local_tag_min_sigma: 1.9, local_tag_max_count: 5, proxy_long_edge: 2560,
  proxy_quality: 90, max_render_px: 2560, default_camera_look: 100, export_presets: [], export_dir: "", export_quality: 95, learn_from_my_grades: false,
  export: { format: "jpeg", jpeg_quality: 90, jpeg_chroma: "standard", png_compression: "default", tiff_compression: "lzw", long_edge: 0,
    watermark: { enabled: false, path: "", placement: "bottom-right", width_pct: 5, opacity_pct: 70, margin_pct: 2.5 },
    metadata: { keep_exif: true, strip_gps: false, creator: "", copyright: "", title: "", description: "", keywords: false, rating: true },
    upscale_on: false, upscale: 2, upscale_model: "" },
});

function backEnd(over: Record<string, (a: any) => unknown> = {}) {
  let saved: any = stored();
  return fakeChannel({
    get_app_settings: () => saved,
    get_default_app_settings: () => ({ ...stored(), labels: [], anthropic_api_key: "", perfect_score: 75, delete_to_trash: false }),
    set_app_settings: ({ settings }) => (saved = { ...settings, labels: settings.labels.filter((l: any) => l.name.trim()) }),
    develop_device_status: () => ({ mode: "auto", compiled: true, adapter: "llvmpipe", backend: "Vulkan", last_used_gpu: null }),
    system_capacity: () => ({ memory_mb: 8192, cache_disk_free: 5 * 1024 ** 3 }),
    cache_usage: () => ({ total: 3 * 1024 ** 3, evictable: 3 * 1024 ** 3 }),
    memory_plan: () => ({ parallel: 1, reserve_mb: 1536, cache_mb: 512, largest_mp: 24.2 }),
    quality_scores: () => [10, 60, 80],
    grade_learning: () => ({ calls: 3, min_calls: 20, perfect_score: 75, good_score: 50, learned: null }),
    list_photos: () => [],
    reorganize: () => null,
    list_libraries: () => ({ active: { id: "default" }, libraries: [] }),
    get_groups: () => [], models_status: () => null, learned_style_available: () => false, get_bookmark: () => null,
    missing_files: () => ({ photos: [], folders: [] }), about_info: () => ({ name: "Quillmere", version: "0.6.0", platform: "linux", arch: "x86_64" }),
    set_interface_zoom: () => null, remember_window_ground: () => null, forget_my_grades: () => 3,
    ...over,
  });
}

const buttons = (el: ParentNode, text: string | RegExp) =>
  [...el.querySelectorAll("button")].filter((b) => (typeof text === "string" ? b.textContent?.trim() === text : text.test(b.textContent ?? ""))) as HTMLButtonElement[];
const button = (el: ParentNode, text: string | RegExp) => buttons(el, text)[0];
const dialog = (name: string) => document.querySelector(`[role="dialog"][aria-label="${name}"]`) as HTMLElement | null;
const escape = (target: EventTarget = window) => {
  target.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", code: "Escape", bubbles: true, cancelable: true }));
  flushSync();
};

// The dialog is mounted once, as the page mounts it; opening it again
// only sets the store's flag.
let mounted = false;
async function open(pane: string | null = null) {
  appStore.settingsPane = pane;
  appStore.settingsOpen = true;
  if (!mounted) show(SettingsDialog, {});
  mounted = true;
  await settle(30);
  flushSync();
  return dialog("Settings")!;
}
async function goTo(pane: string) {
  button(dialog("Settings")!.querySelector("nav")!, pane).click();
  flushSync();
  await settle(10);
  flushSync();
}
async function press(b: HTMLButtonElement) {
  b.click();
  flushSync();
  await settle(40);
  flushSync();
}
function tickBox(el: ParentNode, label: string) {
  const box = [...el.querySelectorAll("label")].find((l) => l.textContent?.trim().startsWith(label))!.querySelector("input") as HTMLInputElement;
  box.click();
  flushSync();
}
function choose(el: ParentNode, select: string, option: string) {
  el.querySelector(`button[aria-label^="${select}:"]`)!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  flushSync();
  ([...document.querySelectorAll('[role="option"]')].find((o) => o.querySelector(".label")?.textContent === option) as HTMLElement).click();
  flushSync();
}
function discard(el: HTMLElement) {
  button(el, "Close").click();
  flushSync();
  button(dialog("Save your changes?")!, "Discard").click();
  flushSync();
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  localStorage.clear();
  keyTable.overrides = {};
  appStore.error = null;
  appStore.labels = [{ id: 1, name: "Client" }, { id: 2, name: "Print" }];
  appStore.setPhotos([]);
  appStore.settingsOpen = false;
  appStore.models = null;
  document.documentElement.dataset.theme = "ember";
  // The preferences the page holds, back to what an empty storage reads as.
  editLayoutStore.layout = defaultLayout();
  displayPrefs.scoreDetail.value = false;
  displayPrefs.originalView.value = "camera";
  displayPrefs.slimPanel.value = false;
  viewerArrows.stored = false;
  photoClick.doubleClick = "preview";
  applySidePanelWidth();
});

afterEach(() => {
  if (appStore.settingsOpen) {
    s.prompt = null;
    s.promptDiscard();
  }
  flushSync();
  unmountAll();
  mounted = false;
  vi.useRealTimers();
  delete (globalThis as any).webkit;
});

describe("opening and closing", () => {
  it("opens on the pane asked for, holds the modal counter, and closes at once when nothing changed", async () => {
    const channel = backEnd();
    const el = await open("Labels");
    expect(appStore.settingsPane).toBe(null);
    expect(el.querySelector('[aria-current="page"]')?.textContent).toBe("Labels");
    expect(modals.open).toBe(true);
    escape();
    expect(appStore.settingsOpen).toBe(false);
    expect(modals.open).toBe(false);
    expect(channel.names()).not.toContain("set_app_settings");
  });

  it("a changed theme asks on Close, and Discard leaves the page's theme and storage alone", async () => {
    backEnd();
    const el = await open();
    button(el, /Light/).click();
    flushSync();
    expect(document.documentElement.dataset.theme).toBe("ember");
    button(el, "Close").click();
    flushSync();
    const prompt = dialog("Save your changes?")!;
    expect(prompt.textContent).toContain("Some settings were changed here and not saved.");
    expect(appStore.settingsOpen).toBe(true);
    button(prompt, "Discard").click();
    flushSync();
    expect(appStore.settingsOpen).toBe(false);
    expect(localStorage.getItem("lx.theme")).toBe(null);
    expect(document.documentElement.dataset.theme).toBe("ember");
  });

  it("stays on Loading… and says why when the settings cannot be read", async () => {
    backEnd({ get_app_settings: () => { throw "The settings file could not be read."; } });
    const el = await open();
    expect(el.textContent).toContain("Loading…");
    expect(appStore.error).toBe("The settings file could not be read.");
  });
});

describe("saving", () => {
  it("sends the copy with the export quality matched, applies the staged theme and scale, and shows Saved. for 2 s", async () => {
    const channel = backEnd();
    const el = await open();
    button(el, /Light/).click();
    s.scale = 120;
    await press(button(el, "Save"));
    const sent = channel.calls.find((c) => c.cmd === "set_app_settings")!.args.settings;
    expect(sent.export_quality).toBe(90);
    expect(sent.anthropic_api_key).toBe(placeholder);
    expect(localStorage.getItem("lx.theme")).toBe("linen");
    expect(document.documentElement.dataset.theme).toBe("linen");
    expect(localStorage.getItem("lx.scale")).toBe("120");
    expect(channel.calls.find((c) => c.cmd === "set_interface_zoom")?.args).toEqual({ factor: 1.2 });
    const after = channel.names().slice(channel.names().indexOf("set_app_settings")).filter((n) => !/zoom|ground/.test(n));
    expect(after.slice(0, 4)).toEqual(["set_app_settings", "get_app_settings", "list_photos", "develop_device_status"]);
    expect(el.textContent).toContain("Saved.");
    expect(s.dirty).toBe(false);
    vi.advanceTimersByTime(600);
    await settle(10);
    expect(channel.names().slice(-2).sort()).toEqual(["cache_usage", "system_capacity"]);
    vi.advanceTimersByTime(1400);
    flushSync();
    expect(el.textContent).not.toContain("Saved.");
  });

  it.each([
    ["set_app_settings", [], true],
    ["get_app_settings", ["set_app_settings"], false],
    ["list_photos", ["set_app_settings", "get_app_settings"], false],
    ["develop_device_status", ["set_app_settings", "get_app_settings", "list_photos"], false],
    ["reorganize", ["set_app_settings", "get_app_settings", "list_photos", "develop_device_status"], false],
  ] as const)("a failure of %s stops the sequence there", async (failing, before, themeStillStaged) => {
    let reads = 0;
    const channel = backEnd({
      [failing]: (a: any) => {
        // The settings are read once on opening; only the read after the save fails.
        if (failing === "get_app_settings" && reads++ === 0) return stored();
        if (failing === "develop_device_status" && !channel.names().includes("set_app_settings")) return { compiled: false };
        throw `${failing} failed`;
      },
    });
    const el = await open("Ingest");
    button(el, /Light/)?.click();
    s.theme = "linen";
    channel.reset();
    await press(button(el, "Save & re-organize"));
    const names = channel.names();
    const i = names.indexOf(failing);
    expect(names.slice(0, i).filter((n) => before.includes(n as never))).toEqual(before);
    expect(names.slice(i + 1)).not.toContain("reorganize");
    expect(names.slice(i + 1)).not.toContain("list_libraries");
    expect(appStore.error).toBe(`${failing} failed`);
    expect(s.busy).toBe(false);
    expect(el.textContent).not.toContain("Saved.");
    expect(s.theme !== null).toBe(themeStillStaged);
    expect(button(el, "Save").disabled).toBe(false);
  });

  it("re-organises and loads everything again after a save asked for it", async () => {
    const channel = backEnd();
    const el = await open("Culling");
    await press(button(el, "Save & re-organize"));
    const names = channel.names();
    expect(names.indexOf("reorganize")).toBeGreaterThan(names.indexOf("develop_device_status"));
    expect(names.indexOf("list_libraries")).toBeGreaterThan(names.indexOf("reorganize"));
  });

  it("refuses to save a label that exists but lost its name, marking the row", async () => {
    const channel = backEnd();
    const el = await open("Labels");
    const name = el.querySelector('input[aria-label="Label 2 name"]') as HTMLInputElement;
    name.value = "  ";
    name.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    await press(button(el, "Save"));
    expect(channel.names()).not.toContain("set_app_settings");
    expect(appStore.error).toMatch(/^Label 2 has no name\./);
    expect(name.getAttribute("aria-invalid")).toBe("true");
    name.value = "Prints";
    name.dispatchEvent(new Event("input", { bubbles: true }));
    await press(button(el, "Save"));
    expect(channel.calls.find((c) => c.cmd === "set_app_settings")?.args.settings.labels).toEqual([{ id: 1, name: "Client" }, { id: 2, name: "Prints" }]);
  });
});

describe("staged page preferences", () => {
  const sidePanel = () => document.documentElement.style.getPropertyValue("--side-panel");
  const prefs = [
    { name: "the edit panel layout", pane: "Editing", stage: (el: HTMLElement) => (el.querySelector('input[aria-label="show Exposure"]') as HTMLInputElement).click(),
      key: "lx.editLayout", read: (t: string | null) => t && JSON.parse(t), written: { ...defaultLayout(), hiddenGroups: ["exposure"] },
      inUse: () => editLayoutStore.layout.hiddenGroups, was: [], now: ["exposure"] },
    { name: "scoring details", pane: "Library", stage: (el: HTMLElement) => tickBox(el, "Show how a photograph was scored"),
      key: "lx.score-detail", written: "1", inUse: () => displayPrefs.scoreDetail.value, was: false, now: true },
    { name: "what Original shows", pane: "Editing", stage: (el: HTMLElement) => choose(el, "Holding Original shows", "Where your edit started"),
      key: "lx.original-view", written: "develop", inUse: () => displayPrefs.originalView.value, was: "camera", now: "develop" },
    { name: "the viewer's arrows", pane: "Library", stage: (el: HTMLElement) => tickBox(el, "Hide the arrows on the full preview"),
      key: "lx.viewer-arrows-hidden", written: "1", inUse: () => viewerArrows.stored, was: false, now: true },
    { name: "a double click on a library photo", pane: "Appearance", stage: (el: HTMLElement) => choose(el, "Double click on a library photo", "Go to the editor"),
      key: "lx.gallery-dblclick", written: "edit", inUse: () => photoClick.doubleClick, was: "preview", now: "edit" },
    { name: "the slim side panel", pane: "Appearance", stage: (el: HTMLElement) => tickBox(el, "Slim side panel"),
      key: "lx.slim-panel", written: "1", inUse: sidePanel, was: "340px", now: "227px" },
  ];

  it.each(prefs)("$name is staged, dropped by Discard and written by Save", async (p) => {
    const channel = backEnd();
    const read = p.read ?? ((t: string | null) => t);
    let el = await open(p.pane);
    p.stage(el);
    flushSync();
    expect(s.dirty).toBe(true);
    expect(localStorage.getItem(p.key)).toBe(null);
    expect(p.inUse()).toEqual(p.was);
    discard(el);
    expect(appStore.settingsOpen).toBe(false);
    expect(localStorage.getItem(p.key)).toBe(null);
    expect(p.inUse()).toEqual(p.was);

    el = await open(p.pane);
    expect(s.dirty).toBe(false);
    p.stage(el);
    flushSync();
    expect(s.dirty).toBe(true);
    await press(button(el, "Save"));
    expect(channel.names()).toContain("set_app_settings");
    expect(read(localStorage.getItem(p.key))).toEqual(p.written);
    expect(p.inUse()).toEqual(p.now);
    expect(s.dirty).toBe(false);
  });
});

describe("Escape", () => {
  it("goes to a key capture first, then to an open prompt, then closes the dialog", async () => {
    backEnd();
    const el = await open("Keybinds");
    const good = el.querySelector('[role="group"][aria-label="Good"]')!;
    button(good, "Add key").click();
    flushSync();
    expect(good.textContent).toContain("press a key…");
    escape();
    expect(appStore.settingsOpen).toBe(true);
    expect(good.textContent).not.toContain("press a key…");

    button(good, "Add key").click();
    flushSync();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "1", code: "Digit1", bubbles: true, cancelable: true }));
    flushSync();
    expect(el.textContent).toContain("1 was Perfect - it has been taken off that.");
    expect(keyTable.bindingsOf("grade.good").map((b) => b.code)).toEqual(["Digit2", "Numpad2", "Digit1"]);
    expect(keyTable.bindingsOf("grade.perfect").map((b) => b.code)).toEqual(["Numpad1"]);

    escape();
    expect(dialog("Save your changes?")).not.toBe(null);
    escape();
    expect(dialog("Save your changes?")).toBe(null);
    expect(appStore.settingsOpen).toBe(true);
    escape();
    button(dialog("Save your changes?")!, "Discard").click();
    flushSync();
    expect(appStore.settingsOpen).toBe(false);
    expect(keyTable.bindingsOf("grade.perfect").map((b) => b.code)).toEqual(["Digit1", "Numpad1"]);
    expect(localStorage.getItem("lx.keybinds")).toBe(null);
  });

  it("names every key readably, with a hold key's note apart from its keys", async () => {
    backEnd();
    const el = await open("Keybinds");
    const row = [...el.querySelectorAll(".summary dt")].find((d) => d.textContent === "Show the original")!;
    expect(row.nextElementSibling!.textContent).toBe("\\, \\ (left of Z) · while held");
  });

  it("a modifier alone keeps the capture going", async () => {
    backEnd();
    const el = await open("Keybinds");
    const good = el.querySelector('[role="group"][aria-label="Good"]')!;
    button(good, "Add key").click();
    flushSync();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Shift", code: "ShiftLeft", shiftKey: true, bubbles: true }));
    flushSync();
    expect(keyTable.capturing).toBe("grade.good");
  });
});

describe("reset to defaults", () => {
  it("keeps the typed key, labels, presets and folder, unbinds nothing stored, and asks on Close", async () => {
    localStorage.setItem("lx.keybinds", JSON.stringify({ "grade.good": [{ code: "KeyG", mod: false, shift: false, alt: false }] }));
    keyTable.overrides = { "grade.good": [{ code: "KeyG", mod: false, shift: false, alt: false }] };
    backEnd();
    const el = await open("Tagging");
    const key = el.querySelector('input[aria-label="Anthropic API key"]') as HTMLInputElement;
    expect(key.getAttribute("autocomplete")).toBe("off");
    expect(key.getAttribute("spellcheck")).toBe("false");
    key.value = "sk-ant-typed";
    key.dispatchEvent(new Event("input", { bubbles: true }));
    (s.copy as any).perfect_score = 90;
    await press(button(el, "Reset to defaults"));
    await press(button(dialog("Restore every setting to its default?")!, "Restore defaults"));
    expect((s.copy as any).anthropic_api_key).toBe("sk-ant-typed");
    expect((s.copy as any).perfect_score).toBe(75);
    expect((s.copy as any).labels).toEqual([{ id: 1, name: "Client" }, { id: 2, name: "Print" }]);
    expect(keyTable.bindingsOf("grade.good").map((b) => b.code)).toEqual(["Digit2", "Numpad2"]);
    button(el, "Close").click();
    flushSync();
    button(dialog("Save your changes?")!, "Discard").click();
    flushSync();
    expect(keyTable.overrides["grade.good"][0].code).toBe("KeyG");
    expect(JSON.parse(localStorage.getItem("lx.keybinds")!)["grade.good"][0].code).toBe("KeyG");
  });
});

describe("panes", () => {
  it("a pane that fails to draw says so, the rest keeps working, and Try again draws it", async () => {
    backEnd({ get_app_settings: () => ({ ...stored(), labels: null }) });
    const el = await open("Labels");
    expect(el.textContent).toContain("This pane could not be drawn");
    expect(el.textContent).toMatch(/Something in the Labels pane failed: \S/);
    await goTo("About");
    expect(el.textContent).toContain("One straight road from a full memory card to finished photographs.");
    await goTo("Labels");
    (s.copy as any).labels = [];
    await press(button(el, "Try again"));
    expect(el.textContent).toContain("No labels yet. Add one and it can be put on any photograph with F1.");
  });

  it("labels move by arrow keys on the grip and take the key of their new place", async () => {
    backEnd({ get_app_settings: () => ({ ...stored(), labels: Array.from({ length: 13 }, (_, i) => ({ id: i + 1, name: `L${i + 1}` })) }) });
    appStore.setPhotos([row(1, { labels: [13] }), row(2, { labels: [13, 1] })]);
    const el = await open("Labels");
    const keyOf = (name: string) => [...el.querySelectorAll("li.row")].find((r) => (r.querySelector("input") as HTMLInputElement).value === name)!
      .querySelector(".key")!.textContent;
    expect(keyOf("L13")).toBe("-");
    const grip = el.querySelector('[aria-label="Reorder L13 - drag, or arrow keys"]') as HTMLElement;
    grip.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowUp", bubbles: true }));
    flushSync();
    expect(keyOf("L13")).toBe("F12");
    expect(keyOf("L12")).toBe("-");
    const row13 = [...el.querySelectorAll("li.row")][11];
    expect(row13.querySelector(".count")?.textContent).toBe("2");
    const grip1 = el.querySelector('[aria-label="Reorder L1 - drag, or arrow keys"]') as HTMLElement;
    grip1.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowUp", bubbles: true }));
    flushSync();
    expect((el.querySelector('input[aria-label="Label 1 name"]') as HTMLInputElement).value).toBe("L1");
  });

  it("Tag keepers now waits for a key that is more than blanks; switching cloud tagging off keeps the key", async () => {
    const channel = backEnd({ tag_photos_cloud: () => 9 });
    const el = await open("Tagging");
    const key = el.querySelector('input[aria-label="Anthropic API key"]') as HTMLInputElement;
    key.value = "   ";
    key.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    expect(button(el, "Tag keepers now").disabled).toBe(true);
    key.value = placeholder;
    key.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    (el.querySelector('input[type="checkbox"]') as HTMLInputElement).click();
    flushSync();
    expect(el.querySelector('input[aria-label="Anthropic API key"]')).toBe(null);
    await press(button(el, "Save"));
    const sent = channel.calls.find((c) => c.cmd === "set_app_settings")!.args.settings;
    expect([sent.cloud_tagging, sent.anthropic_api_key]).toEqual([false, placeholder]);
  });

  it.each([
    ["Close enough to keep", "burst_forgive_points", 0, "off"],
    ["Close enough to keep", "burst_forgive_points", 1, "1 pts"],
    ["Split mixed scenes", "scene_split", 0, "off"],
    ["Split mixed scenes", "scene_split", 0.1, "0.1"],
  ])("Culling shows %s (%s) at %d as %s", async (label, key, value, shown) => {
    backEnd({ get_app_settings: () => ({ ...stored(), [key]: value }) });
    const el = await open("Culling");
    expect(el.querySelector(`input[aria-label="${label}"]`)!.closest(".slider")!.querySelector(".value")!.textContent).toBe(shown);
  });

  const noLabels = "No labels yet, so no label keys. Add them under Settings › Labels and a key appears here for each one.";
  const fewerLabels = "One key per label you have, in the order they are listed under Settings › Labels. Adding a label there adds a row here.";
  it.each([
    [0, "the no-labels hint", noLabels],
    [3, "the fewer-labels hint", fewerLabels],
    [12, "no hint", null],
  ])("Keybinds with %d labels lists a key for each, with %s", async (count, _, hint) => {
    appStore.labels = Array.from({ length: count }, (_, i) => ({ id: i + 1, name: `L${i + 1}` }));
    backEnd();
    const el = await open("Keybinds");
    const rows = [...el.querySelectorAll('[role="group"][aria-label^="Label "]')].map((g) => g.getAttribute("aria-label"));
    expect(rows).toEqual(Array.from({ length: count }, (_, i) => `Label ${i + 1} - L${i + 1}`));
    const hints = [...el.querySelectorAll("p.hint")].map((h) => h.textContent).filter((t) => t === noLabels || t === fewerLabels);
    expect(hints).toEqual(hint === null ? [] : [hint]);
  });

  it.each([
    ["no upscaler and upscaling off", [], false, false],
    ["an upscaler installed", [{ id: "upscaler-fast", name: "Fast" }], false, true],
    ["upscaling on without an upscaler", [], true, true],
  ])("Export shows the Upscale section only with an upscaler or with upscaling on: %s", async (_, upscalers, on, shown) => {
    appStore.models = { using_fallback_embedder: false, upscalers } as never;
    backEnd({ get_app_settings: () => { const c = stored(); c.export.upscale_on = on; return c; } });
    const el = await open("Export");
    expect(el.querySelector('section[aria-label="Upscale"]') !== null).toBe(shown);
    expect(el.querySelector('section[aria-label="Watermark"]')).not.toBe(null);
  });

  it("Export deletes every preset of one name from the copy, and Close without Save brings them back", async () => {
    const presets = [
      { name: "Web", options: { format: "jpeg", long_edge: 2048 } },
      { name: "Print", options: { format: "tiff", long_edge: 0, watermark: { enabled: true } } },
      { name: "Web", options: { format: "webp", long_edge: 1024 } },
    ];
    const channel = backEnd({ get_app_settings: () => ({ ...stored(), export_presets: presets }) });
    let el = await open("Export");
    const lines = () => [...el.querySelectorAll('section[aria-label="Presets"] li')]
      .map((li) => `${li.querySelector(".pname")!.textContent}: ${li.querySelector(".note")!.textContent}`);
    expect(lines()).toEqual(["Web: JPEG · 2048 px", "Print: TIFF · full size · watermarked", "Web: WEBP · 1024 px"]);
    (el.querySelector('[aria-label="Delete preset Web"]') as HTMLButtonElement).click();
    flushSync();
    expect(lines()).toEqual(["Print: TIFF · full size · watermarked"]);
    expect((s.copy as any).export_presets.map((p: any) => p.name)).toEqual(["Print"]);
    discard(el);
    expect(channel.names()).not.toContain("set_app_settings");
    el = await open("Export");
    expect(lines()).toHaveLength(3);
    (el.querySelector('[aria-label="Delete preset Print"]') as HTMLButtonElement).click();
    flushSync();
    expect(el.querySelector('section[aria-label="Presets"]')!.textContent).toContain("Saved and applied on the export page.");
    (el.querySelector('[aria-label="Delete preset Web"]') as HTMLButtonElement).click();
    flushSync();
    expect(el.querySelector('section[aria-label="Presets"]')).toBe(null);
  });

  it("Export's × empties the quick export folder, and Save stores it empty", async () => {
    const channel = backEnd({ get_app_settings: () => ({ ...stored(), export_dir: "/home/me/Quick" }) });
    const el = await open("Export");
    const field = el.querySelector('input[aria-label="Quick export folder"]') as HTMLInputElement;
    expect(field.value).toBe("/home/me/Quick");
    expect(field.placeholder).toBe("Ask each time");
    (el.querySelector('button[title="Ask each time instead"]') as HTMLButtonElement).click();
    flushSync();
    expect(field.value).toBe("");
    expect(el.querySelector('button[title="Ask each time instead"]')).toBe(null);
    expect(s.dirty).toBe(true);
    await press(button(el, "Save"));
    expect(channel.calls.find((c) => c.cmd === "set_app_settings")!.args.settings.export_dir).toBe("");
    expect((s.copy as any).export_dir).toBe("");
    expect(s.dirty).toBe(false);
  });

  it("Library's Rebuild previews starts at once on the settings as last saved, neither sending nor saving a size chosen since", async () => {
    const channel = backEnd({ rebuild_proxies: () => 17 });
    const el = await open("Library");
    choose(el, "Preview size", "4096 px");
    expect((s.copy as any).proxy_long_edge).toBe(4096);
    channel.reset();
    await press(button(el, "Rebuild previews"));
    expect(channel.calls).toEqual([{ cmd: "rebuild_proxies", args: {} }]);
    expect(appStore.error).toBe(null);
    expect((s.copy as any).proxy_long_edge).toBe(4096);
    expect(s.dirty).toBe(true);
  });

  it("Performance offers the memory this machine has and says how many photos develop at once", async () => {
    backEnd();
    const el = await open("Performance");
    await settle(20);
    flushSync();
    const pane = el.querySelector('[role="region"]')!;
    expect(pane.textContent).toContain("1.5 GB of it is kept free for developing one photo the size of this library's largest (24 MP).");
    expect(pane.textContent).toContain("This device has 8.0 GB.");
    expect(pane.textContent).toContain("Found llvmpipe over Vulkan. Last render ran on nothing yet.");
    expect(pane.textContent).not.toContain("label maps");
    pane.querySelector('[aria-label^="Memory the app may use:"]')!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    flushSync();
    const options = [...document.querySelectorAll('[role="option"]')].map((o) => o.querySelector(".label")?.textContent);
    expect(options).toEqual(["1 GB", "2 GB", "4 GB"]);
  });

  it("Ingest shows the strip, counts the cutoffs live and asks before forgetting grades", async () => {
    const channel = backEnd();
    const el = await open("Ingest");
    expect(el.querySelectorAll(".strip .bar")).toHaveLength(25);
    expect(el.textContent).toContain("These cutoffs would grade this library 1 Perfect, 1 Good, 1 Poor (3 keepers). Re-run Organize to apply.");
    (s.copy as any).good_score = 75;
    flushSync();
    expect(el.textContent).toContain("Good is at or above Perfect, so nothing can be graded Good.");
    expect(el.textContent).toContain("1 Perfect, 0 Good, 2 Poor");
    expect(el.textContent).toContain("3 graded by hand, across every library. Under 20 the app adds nothing");
    button(el, "Forget what I have graded").click();
    flushSync();
    const prompt = dialog("Forget the grades you have set?")!;
    expect(prompt.textContent).toContain("every grade you set by hand - 3 of them -");
    escape();
    expect(channel.names()).not.toContain("forget_my_grades");
    expect(appStore.settingsOpen).toBe(true);
    button(el, "Forget what I have graded").click();
    flushSync();
    await press(button(dialog("Forget the grades you have set?")!, "Forget them"));
    expect(channel.names().slice(-2)).toEqual(["forget_my_grades", "grade_learning"]);
  });

  it("ten quick clicks on About's closing line unlock the log link, which closes and opens the log", async () => {
    backEnd();
    const el = await open("About");
    expect(el.textContent).toContain("Quillmere 0.6.0");
    expect(button(el, "Open the app's log")).toBeUndefined();
    const line = el.querySelector(".closing") as HTMLElement;
    for (let i = 0; i < 10; i++) {
      line.click();
      vi.advanceTimersByTime(1500);
    }
    flushSync();
    expect(localStorage.getItem("lx.log-unlocked")).toBe("1");
    const { devLogStore } = await import("../stores/devlog.svelte");
    button(el, "Open the app's log").click();
    flushSync();
    expect(appStore.settingsOpen).toBe(false);
    expect(devLogStore.open).toBe(true);
    devLogStore.open = false;
  });
});
