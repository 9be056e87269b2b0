// @vitest-environment happy-dom
// The models gate and the add-ons pane mounted against a fake command
// table: the gate's phases from download to loaded, its failures, and the
// pane's cards, switch and removal.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import { show, unmountAll } from "../test/mount";
import { fakeChannel, settle } from "../test/fake-channel";
import { deliver } from "../lib/ipc";
import { appStore } from "../stores/app.svelte";
import { modals } from "../stores/modal.svelte";
import type { JobEvent, ModelsStatus } from "../lib/types";
import ModelsGate from "./ModelsGate.svelte";
import AddonsPane from "./AddonsPane.svelte";
import TopBar from "../shell/TopBar.svelte";
import { modelsGate } from "./gate.svelte";
import { gatePartly, gateShown } from "./rules";

const status = (o: Partial<ModelsStatus> & Record<string, unknown> = {}): ModelsStatus => ({
  using_fallback_embedder: true, aesthetic_head: false, fallback_embeddings: 0, stale_structure: 0, downloaded: [], bundled: [],
  missing_bytes: 2_400_000, models_dir: "/opt/quillmere/models", upscalers: [], broken: [], missing_files: ["clip.onnx"], downloadable: true,
  user_models_dir: "/home/ann/.local/share/Quillmere/models", ...o,
});
const job = (id: number, phase: JobEvent["phase"], o: Partial<JobEvent> = {}): JobEvent =>
  ({ job_id: id, job_kind: "model-download", phase, done: 0, total: 0, message: null, stage: "", ...o });
const setJob = (e: JobEvent) => {
  appStore.jobs = new Map([...appStore.jobs, [e.job_id, e]]);
  flushSync();
};
const gate = () => document.querySelector('[role="dialog"][aria-label="Download ML models"]') as HTMLElement | null;
const button = (el: ParentNode, text: RegExp) => [...el.querySelectorAll("button")].find((b) => text.test(b.textContent ?? "")) as HTMLButtonElement;
async function press(b: HTMLButtonElement) {
  b.click();
  flushSync();
  await settle(30);
  flushSync();
}

beforeEach(() => {
  appStore.models = status();
  appStore.modelsGateDismissed = false;
  appStore.jobs = new Map();
  appStore.error = null;
  modelsGate.phase = "idle";
  modelsGate.progress = null;
  modelsGate.message = null;
  modelsGate.job = null;
});

afterEach(() => {
  unmountAll();
  delete (globalThis as any).webkit;
});

describe("when the gate shows", () => {
  it.each([
    ["no status yet", null, false, false],
    ["the models are there", status({ using_fallback_embedder: false }), false, false],
    ["the stand-in runs", status(), false, true],
    ["the photographer went on without them", status(), true, false],
  ])("%s", (_, models, dismissed, shown) => {
    expect(gateShown(models as never, dismissed)).toBe(shown);
  });

  it("says whether some or all of the models are missing", () => {
    expect(gatePartly(status())).toBe(false);
    expect(gatePartly(status({ bundled: ["clip"] }))).toBe(true);
  });
});

describe("the models gate", () => {
  it("holds the page's keys while shown and gives them back on Continue without them", () => {
    fakeChannel();
    show(ModelsGate, {});
    expect(gate()!.textContent).toContain("they are missing from this installation. Downloading them here fixes it: 2 MB.");
    expect(modals.open).toBe(true);
    button(gate()!, /^Continue without them/).click();
    flushSync();
    expect(gate()).toBe(null);
    expect(modals.open).toBe(false);
    expect(modelsGate.phase).toBe("idle");
  });

  it("keeps a failure through Continue without them, and the top bar's badge brings the gate back on it", async () => {
    fakeChannel({ download_models: () => { throw "no network"; }, library_sources: () => [] });
    show(TopBar, {});
    show(ModelsGate, {});
    await press(button(gate()!, /^Download models/));
    button(gate()!, /^Continue without them/).click();
    flushSync();
    expect(gate()).toBe(null);
    expect(modals.open).toBe(false);
    expect(modelsGate.phase).toBe("error");
    const badge = document.querySelector('button[title="Smart features are running on a weak stand-in until the AI models are downloaded"]') as HTMLButtonElement;
    expect(badge.textContent).toBe("⚠ ML models not active");
    badge.click();
    flushSync();
    expect(appStore.modelsGateDismissed).toBe(false);
    expect(gate()!.querySelector('[role="alert"]')!.textContent).toBe("no network");
    expect(button(gate()!, /^Retry$/)).toBeDefined();
    expect(button(gate()!, /^Continue without them/)).toBeDefined();
    expect(modals.open).toBe(true);
  });

  it("downloads, follows the job, loads, re-measures, loads everything and hides", async () => {
    const channel = fakeChannel({
      download_models: () => 41, reload_models: () => true,
      models_status: () => status({ using_fallback_embedder: false, fallback_embeddings: 12 }),
      reanalyze_photos: () => 42, list_libraries: () => ({ active: { id: "default" }, libraries: [] }), list_photos: () => [],
      get_app_settings: () => ({ labels: [] }), get_groups: () => [], learned_style_available: () => false, get_bookmark: () => null,
      missing_files: () => ({ photos: [], folders: [] }),
    });
    show(ModelsGate, {});
    await press(button(gate()!, /^Download models \(2 MB\)$/));
    expect(gate()!.textContent).toContain("starting download…");
    expect(button(gate()!, /^Continue without them/)).toBeUndefined();
    deliver("models:download_progress", { done: 30, model: "clip", total: 120 });
    flushSync();
    expect(gate()!.textContent).toContain("clip - 25%");
    setJob(job(41, "progress"));
    expect(modelsGate.phase).toBe("downloading");
    setJob(job(41, "done"));
    await settle(300);
    flushSync();
    const names = channel.names();
    expect(names.slice(0, 4)).toEqual(["download_models", "reload_models", "models_status", "reanalyze_photos"]);
    expect(names).toContain("list_libraries");
    expect(modelsGate.phase).toBe("idle");
    expect(gate()).toBe(null);
  });

  it.each([
    ["the job is cancelled without a word", job(7, "cancelled"), "download failed"],
    ["the job fails with its reason", job(7, "error", { message: "checksum mismatch" }), "checksum mismatch"],
  ])("%s: the error and Retry, which keeps the last progress", async (_, end, text) => {
    let next = 7;
    const channel = fakeChannel({ download_models: () => next++ });
    show(ModelsGate, {});
    await press(button(gate()!, /^Download models/));
    deliver("models:download_progress", { done: 60, model: "dino", total: 120 });
    setJob(end);
    expect(gate()!.querySelector('[role="alert"]')!.textContent).toBe(text);
    expect(button(gate()!, /^Continue without them/)).toBeDefined();
    await press(button(gate()!, /^Retry$/));
    expect(channel.names()).toEqual(["download_models", "download_models"]);
    expect(gate()!.textContent).toContain("dino - 50%");
  });

  it.each([
    ["a downloaded file does not load", [{ name: "clip", file: "/m/clip.onnx", reason: "Protobuf parsing failed" }],
      "the model file above still does not load"],
    ["two do not", [{ name: "clip", file: "/m/clip.onnx", reason: "Protobuf parsing failed" }, { name: "dino", file: "/m/dino.onnx", reason: "the file is empty" }],
      "the 2 model files above still do not load"],
    ["the vision model is still in no folder", [], "no vision model was found in /opt/quillmere/models"],
  ])("when the models still do not load after a download (%s), says why and re-measures nothing", async (_, broken, text) => {
    const channel = fakeChannel({ download_models: () => 3, reload_models: () => false, models_status: () => status({ fallback_embeddings: 4, broken }) });
    show(ModelsGate, {});
    await press(button(gate()!, /^Download models/));
    setJob(job(3, "done"));
    await settle(30);
    flushSync();
    expect(gate()!.querySelector('[role="alert"]')!.textContent).toBe(text);
    expect(channel.names()).not.toContain("reanalyze_photos");
  });

  it("in a build that downloads nothing, says where the files go, offers no download and looks again", async () => {
    let loaded = false;
    appStore.models = status({ downloadable: false, missing_bytes: 0, missing_files: ["clip_vit_b32_image_fp16.onnx", "dinov2_vits14.onnx"] });
    const channel = fakeChannel({
      reload_models: () => loaded,
      models_status: () => (loaded ? status({ using_fallback_embedder: false }) : status({ downloadable: false, missing_bytes: 0 })),
      list_libraries: () => ({ active: { id: "default" }, libraries: [] }), list_photos: () => [], get_app_settings: () => ({ labels: [] }),
      get_groups: () => [], learned_style_available: () => false, get_bookmark: () => null, missing_files: () => ({ photos: [], folders: [] }),
    });
    show(ModelsGate, {});
    const text = gate()!.textContent!;
    expect(text).toContain("This build does not download them: put the model files in /home/ann/.local/share/Quillmere/models, then press Look again.");
    expect(text).toContain("clip_vit_b32_image_fp16.onnx, dinov2_vits14.onnx");
    expect(text).not.toContain("Downloading them here");
    expect(button(gate()!, /^Download models/)).toBeUndefined();
    // Nothing put there yet: it says so and offers to look again.
    await press(button(gate()!, /^Look again$/));
    expect(gate()!.querySelector('[role="alert"]')!.textContent).toBe("no vision model was found in /opt/quillmere/models");
    expect(button(gate()!, /^Retry$/)).toBeUndefined();
    loaded = true;
    await press(button(gate()!, /^Look again$/));
    await settle(100);
    flushSync();
    expect(channel.names().filter((n) => n === "download_models")).toEqual([]);
    expect(modelsGate.phase).toBe("idle");
    expect(gate()).toBe(null);
  });

  it("names each model file that is there but does not load, with its reason", () => {
    appStore.models = status({ downloadable: false, missing_bytes: 0, missing_files: [],
      broken: [{ name: "clip-vit-b32-image", file: "/home/ann/models/clip_vit_b32_image_fp16.onnx", reason: "the file is empty" }] });
    fakeChannel();
    show(ModelsGate, {});
    const lines = [...gate()!.querySelectorAll(".broken .failure")].map((p) => p.textContent);
    expect(lines).toEqual(["/home/ann/models/clip_vit_b32_image_fp16.onnx is there but does not load: the file is empty"]);
    expect(gate()!.textContent).toContain("Replace it with a good copy or delete it, then press Look again.");
    expect(gate()!.textContent).not.toContain("This build does not download them");
    expect(button(gate()!, /^Look again$/)).toBeDefined();
  });

  it("shows a refused download in its own card", async () => {
    fakeChannel({ download_models: () => { throw "no network"; } });
    show(ModelsGate, {});
    await press(button(gate()!, /^Download models/));
    expect(modelsGate.phase).toBe("error");
    expect(gate()!.querySelector('[role="alert"]')!.textContent).toBe("no network");
    expect(appStore.error).toBe(null);
  });
});

describe("the add-ons pane", () => {
  const entry = (id: string, name: string, o = {}) => ({ id, name, summary: `${name} does things`, where_: "the editor", licence: "MIT",
    source: "https://example.org", size_bytes: 33_100_061, beta: false, installed: false, enabled: false, ...o });

  it("shows each add-on's state, switches one off and removes one after asking", async () => {
    let list = [entry("clothing", "Clothing", { installed: true, enabled: true, beta: true }), entry("depth", "Depth")];
    const channel = fakeChannel({
      addons_status: () => list,
      set_addon_enabled: ({ id, on }) => (list = list.map((a) => (a.id === id ? { ...a, enabled: on } : a))) && null,
      remove_addon: ({ id }) => (list = list.map((a) => (a.id === id ? { ...a, installed: false, enabled: false } : a))) && null,
      models_status: () => status(),
    });
    const el = show(AddonsPane, {});
    await settle(20);
    flushSync();
    const card = (name: string) => el.querySelector(`article[aria-label="${name}"]`)!;
    expect(card("Clothing").querySelector(".state")!.textContent).toBe("On");
    expect(card("Clothing").textContent).toContain("32 MB");
    expect(card("Clothing").querySelector(".beta")).not.toBe(null);
    expect(button(card("Depth"), /^Allow and download$/).disabled).toBe(false);
    (card("Clothing").querySelector('input[type="checkbox"]') as HTMLInputElement).click();
    await settle(20);
    flushSync();
    expect(channel.calls.find((c) => c.cmd === "set_addon_enabled")?.args).toEqual({ id: "clothing", on: false });
    expect(card("Clothing").querySelector(".state")!.textContent).toBe("Off");
    button(card("Clothing"), /^Remove$/).click();
    flushSync();
    const ask = document.querySelector('[role="dialog"][aria-label="Remove the Clothing add-on?"]')!;
    expect(ask.textContent).toContain("Its 32 MB are deleted from this device");
    await press(button(ask, /^Remove$/));
    expect(channel.names().slice(-3)).toEqual(["remove_addon", "addons_status", "models_status"]);
    expect(button(card("Clothing"), /^Allow and download$/)).toBeDefined();
  });

  it("shows a download started elsewhere on its own card and holds the other buttons", async () => {
    fakeChannel({ addons_status: () => [entry("depth", "Depth"), entry("upscaler", "Upscaler")], models_status: () => status() });
    appStore.jobs = new Map([[5, { job_id: 5, job_kind: "addon-download", phase: "progress", done: 10 * 1_048_576, total: 20 * 1_048_576, message: "Depth", stage: "" }]]);
    const el = show(AddonsPane, {});
    await settle(20);
    flushSync();
    const depth = el.querySelector('article[aria-label="Depth"]')!;
    expect(depth.querySelector('[role="progressbar"]')!.getAttribute("aria-valuenow")).toBe("50");
    expect(depth.textContent).toContain("10 MB of 20 MB");
    expect(button(el.querySelector('article[aria-label="Upscaler"]')!, /^Allow and download$/).disabled).toBe(true);
  });
});
