// @vitest-environment happy-dom
// The library's screens mounted against a fake command channel: what they
// ask the back end for and what they show for its answers, including the
// commands that are not built yet.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import { fakeChannel, settle } from "../test/fake-channel";
import { appStore } from "../stores/app.svelte";
import { row } from "./fixture";
import MergeDialog from "./MergeDialog.svelte";
import TagList from "./TagList.svelte";
import SortFilter from "./SortFilter.svelte";
import { defaultNarrowing } from "./filters";
import PhotoDetails from "./PhotoDetails.svelte";
import LabelFilter from "./LabelFilter.svelte";
import { emptyLabelFilter } from "./filters";

const mounted: Record<string, any>[] = [];
function show<P extends Record<string, any>>(component: any, props: P) {
  const target = document.createElement("div");
  document.body.appendChild(target);
  mounted.push(mount(component, { target, props }));
  flushSync();
  return target;
}

beforeEach(() => {
  appStore.setPhotos([]);
  appStore.error = null;
});

afterEach(() => {
  for (const c of mounted.splice(0)) unmount(c);
  document.body.innerHTML = "";
  delete (globalThis as any).webkit;
});

const meta = (id: number, shutter: number, t = 1000) => ({
  id, captured_at: t, pair_key: `town/bracket_${id}`, shutter_s: shutter, aperture: 8, iso: 100, exposure_bias: null, orientation: 1,
  width: 960, height: 640, exposure: ({ 0.04: 2, 0.0025: -2 } as Record<number, number>)[shutter] ?? 0,  // stops from 1/100 s
});

// `frame_facts` answering each photograph asked with what `made` says of it.
type Meta = ReturnType<typeof meta>;
const frameFacts = (made: (id: number) => Meta) => ({ photoIds }: Record<string, any>) => {
  const m = (photoIds as number[]).map(made);
  const column = <K extends keyof Meta>(k: K) => m.map((x) => x[k]);
  return { id: column("id"), captured_at: column("captured_at"), pair_key: column("pair_key"), orientation: column("orientation"),
    width: column("width"), height: column("height"), exposure: column("exposure") };
};

describe("the merge dialog", () => {
  it("suggests an exposure bracket from the frames' metadata when the spread is not built yet", async () => {
    fakeChannel({
      frame_facts: frameFacts((id) => meta(id, { 7: 0.01, 8: 0.04, 9: 0.0025 }[id as 7 | 8 | 9]!)),
      stack_spread: () => Promise.reject("not built yet"),
    });
    appStore.setPhotos([row(7), row(8), row(9)]);
    const el = show(MergeDialog, { ids: [7, 8, 9], onclose: () => {} });
    await settle(20);
    flushSync();
    const chosen = el.ownerDocument.querySelector(".kind[aria-checked='true']")!;
    expect(chosen.querySelector(".label")!.textContent).toBe("Exposure bracket 4 stops from darkest to brightest");
  });

  it.each([
    ["its frames' facts", true, [9, 7, 8]],
    ["no facts (a photograph gone)", false, [7, 8, 9]],
  ])("orders the strip with %s", async (_, known, strip) => {
    const channel = fakeChannel({
      frame_facts: (args) => {
        const all = frameFacts((id) => meta(id, 0.01, { 7: 1005, 8: 1009, 9: 1001 }[id as 7 | 8 | 9]!))(args);
        return known ? all : { ...all, id: all.id.slice(1) };
      },
      stack_spread: () => 0,
      merge_preview: () => new Promise(() => {}),
    });
    appStore.setPhotos([row(7), row(8), row(9)]);
    const el = show(MergeDialog, { ids: [7, 8, 9], onclose: () => {} });
    await settle(20);
    flushSync();
    const doc = el.ownerDocument;
    const chosen = doc.querySelector(".kind[aria-checked='true'] .label")!.textContent;
    expect(chosen).toBe(known ? "Less noise Taken within 8 seconds" : "Less noise");
    (doc.querySelector(".merge .next") as HTMLButtonElement).click();
    await settle(20);
    flushSync();
    expect([...doc.querySelectorAll(".merge .thumb img")].map((i) => i.getAttribute("alt"))).toEqual(strip.map((id) => row(id).name));
    expect(channel.calls.filter((c) => c.cmd === "frame_facts").map((c) => c.args.photoIds)).toEqual([[7, 8, 9]]);
    expect(channel.calls.some((c) => c.cmd === "photo_metadata")).toBe(false);
  });

  it("asks for the preview 250 ms after the last change, with the user's anchor only while it is in", async () => {
    vi.useFakeTimers();
    const channel = fakeChannel({
      frame_facts: frameFacts((id) => meta(id, 0.01, 1000 + id)),
      stack_spread: () => 0,
      merge_preview: ({ photoIds }) => ({ image: "data:image/jpeg;base64,", width: 300, height: 200, crop: null, reference: photoIds[0], left_out: [] }),
      merge_photos: () => 5,
    });
    appStore.setPhotos([row(1), row(2), row(3)]);
    const onclose = vi.fn();
    const el = show(MergeDialog, { ids: [1, 2, 3], onclose });
    await vi.advanceTimersByTimeAsync(10);
    (el.ownerDocument.querySelector(".merge .next") as HTMLButtonElement).click();
    await vi.advanceTimersByTimeAsync(10);
    const doc = el.ownerDocument;
    const make = () => [...doc.querySelectorAll<HTMLButtonElement>(".merge .make")];
    await vi.advanceTimersByTimeAsync(300);
    expect(channel.calls.filter((c) => c.cmd === "merge_preview").at(-1)!.args.reference).toBe(null);
    make()[1].click(); // frame 3 becomes the user's anchor (frame 1 holds the tag)
    await vi.advanceTimersByTimeAsync(100);
    doc.querySelectorAll<HTMLButtonElement>(".merge .thumb")[0].click(); // and frame 1 leaves
    await vi.advanceTimersByTimeAsync(300);
    const previews = channel.calls.filter((c) => c.cmd === "merge_preview");
    expect(previews.at(-1)!.args).toMatchObject({ photoIds: [2, 3], mode: "noise", reference: 3 });
    expect(previews.length).toBe(2); // the change 100 ms after the anchor cancelled its wait
    doc.querySelectorAll<HTMLButtonElement>(".merge .thumb")[1].click(); // 2 leaves: one frame left
    await vi.advanceTimersByTimeAsync(300);
    flushSync();
    expect(doc.querySelector(".merge .problem")!.textContent).toBe("Leave at least two photos in to merge.");
    expect((doc.querySelector(".merge .go") as HTMLButtonElement).disabled).toBe(true);
    doc.querySelectorAll<HTMLButtonElement>(".merge .thumb")[1].click(); // 2 back in
    await vi.advanceTimersByTimeAsync(300);
    (doc.querySelector(".merge .go") as HTMLButtonElement).click();
    await vi.advanceTimersByTimeAsync(10);
    expect(onclose).toHaveBeenCalled();
    expect(channel.calls.find((c) => c.cmd === "merge_photos")!.args).toMatchObject({ photoIds: [2, 3], reference: 3,
      settings: { align: true, hold_movement: true, transitions: 2, projection: "auto", crop: true, even_exposure: true } });
    vi.useRealTimers();
  });
});

describe("the merge dialog's preview of a slow set", () => {
  // A preview of thousands of frames takes minutes: one no longer wanted
  // is stopped on the back end, and what is wanted now is asked at once.
  it("stops the preview on its way when the set changes or the dialog closes, and takes only the latest answer", async () => {
    vi.useFakeTimers();
    const answers: ((image: string) => void)[] = [];
    const channel = fakeChannel({
      frame_facts: frameFacts((id) => meta(id, 0.01, 1000 + id)),
      stack_spread: () => 0,
      merge_preview: ({ photoIds }) => new Promise((resolve) => answers.push((image) =>
        resolve({ image, width: 300, height: 200, crop: null, reference: photoIds[0], left_out: [] }))),
      cancel_merge_preview: () => null,
    });
    appStore.setPhotos([row(1), row(2), row(3), row(4)]);
    let close = () => {};
    const el = show(MergeDialog, { ids: [1, 2, 3, 4], onclose: () => close() });
    await vi.advanceTimersByTimeAsync(10);
    (el.ownerDocument.querySelector(".merge .next") as HTMLButtonElement).click();
    await vi.advanceTimersByTimeAsync(300);
    const doc = el.ownerDocument;
    const previews = () => channel.calls.filter((c) => c.cmd === "merge_preview");
    const stopped = () => channel.calls.filter((c) => c.cmd === "cancel_merge_preview").map((c) => c.args.previewId);
    const shown = () => { flushSync(); return doc.querySelector<HTMLImageElement>(".merge img[alt='Preview of the merge']")?.getAttribute("src") ?? null; };
    const working = () => { flushSync(); return doc.querySelector(".merge .working") !== null; };
    expect(previews().length).toBe(1);
    const first = previews()[0].args.previewId;
    expect(typeof first).toBe("number");

    doc.querySelectorAll<HTMLButtonElement>(".merge .thumb")[0].click(); // frame 1 leaves
    await vi.advanceTimersByTimeAsync(10);
    expect(stopped()).toEqual([first]); // at once, not when the newer one goes out
    await vi.advanceTimersByTimeAsync(300);
    doc.querySelectorAll<HTMLButtonElement>(".merge .thumb")[1].click(); // and frame 2
    await vi.advanceTimersByTimeAsync(300);
    // Each asked without waiting for the one before to answer, each its own id.
    expect(previews().map((c) => c.args.photoIds)).toEqual([[1, 2, 3, 4], [2, 3, 4], [3, 4]]);
    const ids = previews().map((c) => c.args.previewId);
    expect(new Set(ids).size).toBe(3);
    expect(stopped()).toEqual(ids.slice(0, 2));

    answers[0]("data:image/jpeg;base64,first"); // answers for sets no longer wanted are passed over
    answers[1]("data:image/jpeg;base64,second");
    await vi.advanceTimersByTimeAsync(10);
    expect(shown()).toBe(null);
    expect(working()).toBe(true);
    answers[2]("data:image/jpeg;base64,third");
    await vi.advanceTimersByTimeAsync(10);
    expect(shown()).toBe("data:image/jpeg;base64,third");
    expect(working()).toBe(false);
    expect(stopped().length).toBe(2); // nothing answered is stopped

    // The spread answered long ago: closing does not stop it again.
    expect(stopped()).not.toContain(channel.calls.find((c) => c.cmd === "stack_spread")!.args.previewId);
    // A change, then the dialog closes before the answer: that one is stopped too.
    doc.querySelectorAll<HTMLButtonElement>(".merge .thumb")[0].click(); // frame 1 back in
    await vi.advanceTimersByTimeAsync(300);
    expect(previews().length).toBe(4);
    close = () => unmount(mounted.pop()!);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    await vi.advanceTimersByTimeAsync(10);
    expect(stopped().at(-1)).toBe(previews()[3].args.previewId);
    vi.useRealTimers();
  });
});

describe("the merge dialog's spread of a slow set", () => {
  it("is stopped when the dialog closes before it answers", async () => {
    const channel = fakeChannel({
      photo_metadata: ({ photoId }) => meta(photoId, 0.01, 1000 + photoId),
      stack_spread: () => new Promise(() => {}),
      cancel_merge_preview: () => null,
    });
    appStore.setPhotos([row(1), row(2)]);
    show(MergeDialog, { ids: [1, 2], onclose: () => {} });
    await settle(10);
    const asked = channel.calls.find((c) => c.cmd === "stack_spread")!;
    expect(asked.args.photoIds).toEqual([1, 2]);
    unmount(mounted.pop()!);
    await settle(10);
    expect(channel.calls.filter((c) => c.cmd === "cancel_merge_preview").map((c) => c.args.previewId)).toEqual([asked.args.previewId]);
  });
});

describe("the sort and show menu", () => {
  // Its counts read as every other count of the window: an archive's
  // "500000" beside the chips' "500,000" was hard to read.
  it("writes its counts grouped", async () => {
    const el = show(SortFilter, { sort: { key: "taken", dir: "asc" }, narrowing: defaultNarrowing(), cameras: ["Canon EOS R5"],
      lenses: [], countFor: () => 500000 });
    el.querySelector<HTMLButtonElement>(".trigger")!.click();
    flushSync();
    const counts = [...document.querySelectorAll(".row .count")].map((c) => c.textContent);
    expect(counts.length).toBeGreaterThan(0);
    expect(new Set(counts)).toEqual(new Set(["500,000"]));
  });
});

describe("the keyword list", () => {
  it("lists twelve of thirteen keywords until asked for all", async () => {
    fakeChannel({ tag_counts: () => Array.from({ length: 13 }, (_, i) => ({ tag: `k${i}`, photos: 13 - i })) });
    const el = show(TagList, { selected: null, tagging: false });
    await settle();
    flushSync();
    expect(el.querySelectorAll("li").length).toBe(13); // "All keywords" and twelve
    const more = el.querySelector<HTMLButtonElement>(".more")!;
    expect(more.textContent).toBe("Show all 13");
    more.click();
    flushSync();
    expect(el.querySelectorAll("li").length).toBe(14);
    expect(el.querySelector("li:nth-child(2) .row")!.getAttribute("title")).toBe("13 photographs keyworded “k0”");
  });

  // A grade changes the photo list but not the number of photos: the
  // counts are not asked for again (each asking is a pass over the
  // catalogue's keywords in the back end).
  it("asks for the counts again when the number of photos changes, not when a photo changes", async () => {
    const channel = fakeChannel({ tag_counts: () => [{ tag: "sea", photos: 2 }] });
    appStore.setPhotos([row(1), row(2)]);
    show(TagList, { selected: null, tagging: false });
    await settle();
    const asked = () => channel.names().filter((n) => n === "tag_counts").length;
    expect(asked()).toBe(1);
    appStore.replacePhoto(1, (p) => ({ ...p, grade: "good", graded_by_user: true }));
    flushSync();
    await settle();
    expect(asked()).toBe(1);
    appStore.setPhotos([row(1), row(2), row(3)]);
    flushSync();
    await settle();
    expect(asked()).toBe(2);
  });

  // A running job's events come a few per photograph: a question per event
  // piled passes over the catalogue's keywords onto the back end.
  it("asks one question at a time while a job's events come, and asks again after the last", async () => {
    const answers: ((t: { tag: string; photos: number }[]) => void)[] = [];
    const channel = fakeChannel({ tag_counts: () => new Promise((r) => answers.push(r)) });
    const el = show(TagList, { selected: null, tagging: true });
    await settle();
    const job = (done: number) => {
      appStore.jobs = new Map([[7, { job_id: 7, job_kind: "tagging", phase: "running", done, total: 10 } as any]]);
      flushSync();
    };
    for (let d = 1; d <= 5; d++) job(d);
    await settle();
    expect(channel.names().filter((n) => n === "tag_counts")).toHaveLength(1);
    answers[0]([{ tag: "sea", photos: 1 }]);
    await settle();
    flushSync();
    // The first answer is shown, and the events that came meanwhile cost one question more.
    expect(el.querySelector(".label")!.textContent).toBe("sea");
    expect(answers).toHaveLength(2);
    answers[1]([{ tag: "sea", photos: 5 }, { tag: "sky", photos: 2 }]);
    await settle();
    flushSync();
    expect(answers).toHaveLength(2);
    expect([...el.querySelectorAll(".label")].map((l) => l.textContent)).toEqual(["sea", "sky"]);
    job(6);
    await settle();
    expect(answers).toHaveLength(3);
  });

  it.each([
    ["a failing call", () => Promise.reject("not built yet"), false, "No keywords yet - they arrive with the analysis."],
    ["an empty reply while keywording runs", () => [], true, "Working out the keywords…"],
  ])("%s shows the empty state", async (_, body, tagging, text) => {
    fakeChannel({ tag_counts: body });
    const el = show(TagList, { selected: null, tagging });
    await settle();
    flushSync();
    expect(el.querySelector(".empty")!.textContent).toBe(text);
  });
});

describe("the photo details", () => {
  it("shows the metadata's failure in place of the details, and no keyword chips when get_tags fails", async () => {
    fakeChannel({ photo_metadata: () => Promise.reject("no such photo"), get_tags: () => Promise.reject("not built yet") });
    appStore.setPhotos([row(4)]);
    const el = show(PhotoDetails, { photoId: 4 });
    await settle();
    flushSync();
    expect(el.querySelector(".error")!.textContent).toBe("no such photo");
    expect(el.querySelector(".facts")).toBe(null);
  });

  it("loads again when the photo list is replaced, and counts a failing get_tags as no keywords", async () => {
    const channel = fakeChannel({ photo_metadata: () => ({ ...meta(4, 0.004), raw_path: null, jpeg_path: "/c/a.jpg", quality_score: null, quality: null,
      grade: null, graded_by_user: false, verdict_reason: null, megapixels: 0.6, source_orientation: 6 }), get_tags: () => Promise.reject("x") });
    appStore.setPhotos([row(4)]);
    const el = show(PhotoDetails, { photoId: 4 });
    await settle();
    flushSync();
    const fact = (k: string) => [...el.querySelectorAll(".fact")].find((f) => f.querySelector(".k")!.textContent === k)?.querySelector(".v")!.textContent;
    expect(fact("Shutter")).toBe("1/250 s");
    expect(fact("Grade")).toBe("Ungraded · not measured yet");
    expect(el.querySelector(".tags")).toBe(null);
    expect(el.textContent).toContain("Not analysed yet.");
    appStore.setPhotos([row(4, { grade: "good" })]);
    await settle();
    expect(channel.calls.filter((c) => c.cmd === "photo_metadata").length).toBe(2);
  });
});

describe("the label filter", () => {
  it("creates a label through the settings and reloads the labels, leaving the filter as it was", async () => {
    let saved: any = null;
    const channel = fakeChannel({
      get_app_settings: () => saved ?? { labels: [{ id: 1, name: "Client" }], auto_analyze: true },
      set_app_settings: ({ settings }) => {
        saved = { ...settings, labels: settings.labels.map((l: any) => (l.id === 0 ? { ...l, id: 2 } : l)) };
        return null;
      },
    });
    appStore.labels = [{ id: 1, name: "Client" }];
    const el = show(LabelFilter, { filter: emptyLabelFilter(), countFor: () => 0 });
    el.querySelector<HTMLButtonElement>(".trigger")!.click();
    flushSync();
    const doc = el.ownerDocument;
    [...doc.querySelectorAll<HTMLButtonElement>(".popover .row")].find((b) => b.textContent!.includes("New label"))!.click();
    flushSync();
    const field = doc.querySelector<HTMLInputElement>(".popover .create input")!;
    field.value = "  Print  ";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    doc.querySelector<HTMLFormElement>(".popover .create")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await settle(20);
    flushSync();
    expect(channel.calls.find((c) => c.cmd === "set_app_settings")!.args.settings.labels).toEqual([{ id: 1, name: "Client" }, { id: 0, name: "Print" }]);
    expect(appStore.labels.map((l) => l.name)).toEqual(["Client", "Print"]);
    expect(el.querySelector(".trigger .summary")!.textContent).toBe("Labels");
    expect(doc.querySelector(".popover .create")).toBe(null);
  });
});
