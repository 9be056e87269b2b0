// @vitest-environment happy-dom
// The style panel mounted against a fake command table: searching for
// pairs, following a learning run, forgetting, and what the knowledge view
// shows of a small knowledge.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { show, unmountAll } from "../test/mount";
import { fakeChannel, settle } from "../test/fake-channel";
import { appStore } from "../stores/app.svelte";
import { modals } from "../stores/modal.svelte";
import type { JobEvent } from "../lib/types";
import StylePanel from "./StylePanel.svelte";
import { stylePanel } from "./panel.svelte";
import type { StyleKnowledge } from "./knowledge";

const session = (id: number, name: string, o = {}) => ({ id, name, source_dir: `/shoots/${name}`, learned_at: 1_700_000_000, pairs: 3,
  reliable: 3, median_rmse: 2.25, tags: ["sea"], elements: true, enabled: true, library: false, stale: 0, ...o });
const pair = (id: number, tags: string[], o = {}) => ({ id, session_id: 1, source: `IMG_${id}.CR3`, finished: `IMG_${id}-Edit.jpg`,
  reliable: true, rmse: 2, tags, crop_pct: null, angle_deg: null, peak_correlation: 0.91, fitted_edit: { ev: 0.3, contrast: 0, saturation: 5 }, ...o });
const knowledge = (o: Partial<StyleKnowledge["summary"]> = {}): StyleKnowledge => ({
  summary: { pairs_total: 3, pairs_used: 3, median_rmse: 2, cropped: 1, stale: 0, rejected: [], ...o },
  sessions: [session(1, "Coast")] as never, pairs: [pair(1, ["sea", "dog"]), pair(2, ["sea"]), pair(3, ["sea"], { crop_pct: 12.4, angle_deg: -1.26 })] as never,
});
const empty = (): StyleKnowledge => ({ summary: { pairs_total: 0, pairs_used: 0, median_rmse: 0, cropped: 0, stale: 0, rejected: [] }, sessions: [], pairs: [] });
const job = (phase: JobEvent["phase"], o: Partial<JobEvent> = {}): JobEvent =>
  ({ job_id: 9, job_kind: "learning-style", phase, done: 2, total: 5, message: "IMG_2.CR3", stage: "", ...o });

const dialog = (name: string) => document.querySelector(`[role="dialog"][aria-label="${name}"]`) as HTMLElement | null;
const button = (el: ParentNode, text: RegExp) => [...el.querySelectorAll("button")].find((b) => text.test(b.textContent?.trim() ?? "")) as HTMLButtonElement;
async function press(b: HTMLButtonElement) {
  b.click();
  flushSync();
  await settle(30);
  flushSync();
}
// Opens or closes a fold-out, as a click on its summary does.
function toggle(d: HTMLDetailsElement) {
  d.open = !d.open;
  d.dispatchEvent(new Event("toggle"));
  flushSync();
}
async function open() {
  appStore.styleOpen = true;
  show(StylePanel, {});
  await settle(20);
  flushSync();
  return dialog("Learn my editing style")!;
}

beforeEach(() => {
  appStore.jobs = new Map();
  appStore.error = null;
  Object.assign(stylePanel, { tab: "learn", source: "", finals: "", candidates: null, knowledge: null, runName: "", expanded: null,
    pendingForget: null, askingForgetAll: false, reread: null, counts: null, vocabulary: null, keywordsAsked: false });
});

afterEach(() => {
  stylePanel.close();
  flushSync();
  unmountAll();
  delete (globalThis as any).webkit;
});

describe("teaching a folder", () => {
  it("keeps a finals folder chosen first, searches once the RAW folder is there, and lists twelve of thirteen", async () => {
    const answers = ["/shoots/finals", "/shoots/raw"];
    const found = Array.from({ length: 13 }, (_, i) => ({ source: `/shoots/raw/IMG_${i}.CR3`, finished: `/shoots/finals/IMG_${i}.jpg`,
      has_sibling: true, source_is_raw: true }));
    const channel = fakeChannel({ style_sessions: empty, "plugin:dialog|open": () => answers.shift(), discover_style_pairs: () => found, learn_style: () => 9 });
    const el = await open();
    await press(button(el, /^Same folder as the RAWs$/));
    expect(channel.names()).not.toContain("discover_style_pairs");
    await press(button(el, /^Choose folder…$/));
    expect(channel.calls.find((c) => c.cmd === "discover_style_pairs")?.args).toEqual({ sourceDir: "/shoots/raw", finalsDir: "/shoots/finals" });
    expect(el.textContent).toContain("Found 13 pairs");
    expect(el.querySelectorAll(".pairs li")).toHaveLength(13);
    expect(el.querySelector(".pairs li:last-child")!.textContent).toBe("…and 1 more");
    expect((el.querySelector('input[type="text"]') as HTMLInputElement).placeholder).toBe("raw");
    await press(button(el, /^Analyse 13 pairs$/));
    expect(channel.calls.find((c) => c.cmd === "learn_style")?.args).toEqual({ sourceDir: "/shoots/raw", finalsDir: "/shoots/finals", sessionName: null, skipElements: false });
  });

  it("follows a learning run started elsewhere, and opens What it knows when it ends having learned something", async () => {
    let k = empty();
    const channel = fakeChannel({ style_sessions: () => k, cancel_job: () => null });
    appStore.jobs = new Map([[9, job("progress")]]);
    const el = await open();
    expect(el.querySelector(".progress")!.textContent).toContain("IMG_2.CR3 · 2 of 5");
    expect(button(el, /^Analyse/)).toBeUndefined();
    await press(button(el, /^stop$/));
    expect(channel.calls.find((c) => c.cmd === "cancel_job")?.args).toEqual({ jobId: 9 });
    k = knowledge();
    appStore.jobs = new Map([[9, job("done")]]);
    flushSync();
    await settle(20);
    flushSync();
    expect(stylePanel.tab).toBe("knowledge");
    expect(el.textContent).toContain("3 pairs taught it, across 1 folder.");
  });
});

describe("the folders", () => {
  it("asks before forgetting everything; cancelling changes nothing", async () => {
    const channel = fakeChannel({ style_sessions: knowledge, clear_learned_style: () => null });
    const el = await open();
    await press(button(el.querySelector('[aria-label="Learned style"]')!, /^Folders/));
    expect(el.textContent).toContain("3/3 pairs");
    await press(button(el, /^Forget everything learned$/));
    const ask = dialog("Forget everything it has learned?")!;
    expect(ask.textContent).toContain("this library's own exports");
    await press(button(ask, /^Cancel$/));
    expect(channel.names()).not.toContain("clear_learned_style");
    expect(dialog("Forget everything it has learned?")).toBe(null);
    await press(button(el, /^Forget everything learned$/));
    await press(button(dialog("Forget everything it has learned?")!, /^Forget everything$/));
    expect(channel.names().slice(-2)).toEqual(["clear_learned_style", "style_sessions"]);
  });

  it("Escape drops a pending forget first, then closes the panel and gives the keys back", async () => {
    const channel = fakeChannel({ style_sessions: knowledge, forget_style_session: () => null });
    const el = await open();
    expect(modals.open).toBe(true);
    await press(button(el.querySelector('[aria-label="Learned style"]')!, /^Folders/));
    await press(el.querySelector('[aria-label="forget Coast"]') as HTMLButtonElement);
    expect(dialog("Forget “Coast”?")).not.toBe(null);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    flushSync();
    expect(dialog("Forget “Coast”?")).toBe(null);
    expect(appStore.styleOpen).toBe(true);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    flushSync();
    expect(appStore.styleOpen).toBe(false);
    expect(modals.open).toBe(false);
    expect(channel.names()).not.toContain("forget_style_session");
  });
});

describe("the folders' rows", () => {
  const libraryTip = "This library, taught by what you export from it. Every finished file is added with the edit that made it - nothing here was guessed at.";

  it.each([
    ["a folder read from disk", {}, "/shoots/Coast", true],
    ["a session imported from an older version", { source_dir: "" }, "imported from an older version", false],
    ["the library's own exports", { library: true }, libraryTip, false],
  ])("%s: its tooltip, and whether it can be read again", async (_, o, tip, again) => {
    const k = knowledge();
    k.sessions = [session(1, "Coast", { stale: 2, ...o })] as never;
    fakeChannel({ style_sessions: () => k });
    const el = await open();
    await press(button(el.querySelector('[aria-label="Learned style"]')!, /^Folders/));
    const row = el.querySelector(".sessions li")!;
    expect((row.querySelector(".sname") as HTMLElement).title).toBe(tip);
    expect(button(row, /^analyse again$/) !== undefined).toBe(again);
    expect(button(el, /^Read 1 folder again$/) !== undefined).toBe(again);
  });
});

describe("what it knows", () => {
  it("shows coverage, the three facts, the habits and every pair from the knowledge", async () => {
    fakeChannel({ style_sessions: knowledge, tag_counts: () => [{ tag: "sea", photos: 4 }], tag_vocabulary: () => null });
    const el = await open();
    await press(button(el.querySelector('[aria-label="Learned style"]')!, /^What it knows/));
    // The coverage and the habits are worked out in tasks of their own after the knowledge came.
    await vi.waitFor(() => expect(el.querySelector(".habits")).not.toBe(null));
    flushSync();
    const text = el.textContent!.replace(/\s+/g, " ");
    expect(text).toContain("Coverage across what it has learned");
    expect(text).toContain("It has 2 or more pairs for 1 of 2 keywords.");
    expect(text).toContain("3/3 pairs explained");
    expect(text).toContain("33% you cropped");
    expect(text).toContain("Too few photos to say anything about yet: dog.");
    expect(el.querySelector(".habits tbody tr th")!.textContent).toBe("sea");
    toggle(el.querySelector("details.every")!);
    expect(el.querySelector(".all-pairs")!.textContent).toContain("crop 12%, \u22121.3°");
    await press(button(el.querySelector('[aria-label="Which keywords"]')!, /^This library$/));
    await vi.waitFor(() => expect(el.querySelectorAll(".coverage tbody tr")).toHaveLength(1));
  });

  it("marks with a dot each dial a keyword's pairs never moved", async () => {
    const k = knowledge({ pairs_total: 4, pairs_used: 4 });
    k.pairs = [
      pair(1, ["sea"], { fitted_edit: { ev: 0.004 } }), pair(2, ["sea"], { fitted_edit: { ev: 0.004 } }),
      pair(3, ["sky"], { fitted_edit: { ev: -0.3 } }), pair(4, ["sky"], { fitted_edit: { ev: -0.3 } }),
    ] as never;
    fakeChannel({ style_sessions: () => k, tag_counts: () => [], tag_vocabulary: () => [] });
    const el = await open();
    await press(button(el.querySelector('[aria-label="Learned style"]')!, /^What it knows/));
    await vi.waitFor(() => expect(el.querySelector(".habits")).not.toBe(null));
    flushSync();
    const heads = [...el.querySelectorAll(".habits thead th")].map((th) => th.textContent);
    const [ev, tint] = [heads.indexOf("EV"), heads.indexOf("Tint")];
    const rows = [...el.querySelectorAll(".habits tbody tr")].map((tr) => [...tr.children] as HTMLElement[]);
    expect(rows.map((r) => [r[0].textContent, r[ev].textContent])).toEqual([["sea", "·"], ["sky", "\u22120.30"], ["all pairs", "\u22120.15"]]);
    expect(rows[0][ev].title).toBe("± 0.00 over 2 pairs");
    for (const r of rows) expect(r.slice(ev + 1, tint + 1).map((c) => c.textContent)).toEqual(Array(11).fill("·"));
  });

  it("over every keyword, shows a dot for what neither the library nor a pair has, and names the first six never seen", async () => {
    fakeChannel({ style_sessions: knowledge, tag_counts: () => [{ tag: "sea", photos: 4 }, { tag: "cat", photos: 2 }],
      tag_vocabulary: () => ["owl", "yak", "ant", "elk", "sea", "emu", "gnu", "fox"] });
    const el = await open();
    await press(button(el.querySelector('[aria-label="Learned style"]')!, /^What it knows/));
    await vi.waitFor(() => expect(el.querySelectorAll(".coverage tbody tr")).toHaveLength(2));
    expect(el.textContent).not.toContain("The commonest it has never seen");
    await press(button(el.querySelector('[aria-label="Which keywords"]')!, /^Everything$/));
    await vi.waitFor(() => expect(el.querySelectorAll(".coverage tbody tr")).toHaveLength(10));
    const cells = Object.fromEntries([...el.querySelectorAll(".coverage tbody tr")]
      .map((tr) => [...tr.querySelectorAll("td")].slice(0, 3).map((td) => td.textContent)).map(([k, ...rest]) => [k, rest]));
    expect(cells).toMatchObject({ sea: ["4", "3"], dog: ["·", "1"], cat: ["2", "·"], ant: ["·", "·"], owl: ["·", "·"] });
    expect(el.textContent!.replace(/\s+/g, " ")).toContain("It has 2 or more pairs for 1 of 10 keywords. "
      + "The commonest it has never seen: cat, ant, elk, emu, fox, gnu - a folder of those would teach it most.");
  });

  it("draws every pair only while its fold-out is open, a few hundred a frame until all are there", async () => {
    const many = knowledge({ pairs_total: 600, pairs_used: 600 });
    many.pairs = Array.from({ length: 600 }, (_, i) => pair(i + 1, ["sea"], { rmse: 600 - i })) as never;
    fakeChannel({ style_sessions: () => many, tag_counts: () => [], tag_vocabulary: () => [] });
    const el = await open();
    await press(button(el.querySelector('[aria-label="Learned style"]')!, /^What it knows/));
    const rows = () => [...el.querySelectorAll(".all-pairs tbody tr td:first-child")].map((td) => td.textContent);
    expect(rows()).toHaveLength(0);
    toggle(el.querySelector("details.every")!);
    const first = rows();
    expect(first.length).toBeGreaterThan(0);
    expect(first.length).toBeLessThan(600);
    // Mounting 600 rows in happy-dom takes seconds on a loaded machine: wait for them, not for a clock.
    await vi.waitFor(() => expect(rows()).toHaveLength(600), { timeout: 60_000 });
    expect(rows().slice(0, 2)).toEqual(["IMG_1-Edit.jpg", "IMG_2-Edit.jpg"]);
    expect(rows().at(-1)).toBe("IMG_600-Edit.jpg");
    toggle(el.querySelector("details.every")!);
    expect(rows()).toHaveLength(0);
  }, 90_000);

  it("says nothing is learned yet", async () => {
    fakeChannel({ style_sessions: empty, tag_counts: () => [], tag_vocabulary: () => [] });
    const el = await open();
    await press(button(el.querySelector('[aria-label="Learned style"]')!, /^What it knows/));
    expect(el.textContent).toContain("Nothing learned yet.");
  });
});
