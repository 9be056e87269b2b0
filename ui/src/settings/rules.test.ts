import { afterEach, describe, expect, it, vi } from "vitest";
import {
  actionName, bandOf, blankNamedLabel, cutoffCounts, cutoffLine, keyNote, learningHint,
  memoryChoices, moved, offsetAgreement, parallelText, performanceSize, presetLine, resetCopy, rowUnder, runSteps, scoreBands,
  signedWhole, termsLine, UnlockCounter, visibleActions, type GradeReport, type Run,
} from "./rules";
import { activeAddonDownload, addonProgress, addonSize, gateSize, type AddonStatus } from "../models/rules";
import { actionById } from "../lib/keys";

const en = "en-GB";
const text = (runs: readonly Run[] | null) => (runs ?? []).map((r) => r.text).join("");
const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

afterEach(() => vi.useRealTimers());

describe("the three size formats", () => {
  it.each([
    [0, "0 MB"],
    [5.5 * MiB, "6 MB"],
    [GiB - 1, "1,024 MB"],
    [GiB, "1.0 GB"],
    [1.55 * GiB, "1.6 GB"],
    [1536 * GiB, "1,536.0 GB"],
  ])("Performance writes %d bytes as %s", (bytes, shown) => {
    expect(performanceSize(bytes, en)).toBe(shown);
  });

  it.each([
    [0, "1 MB"],
    [2_400_000, "2 MB"],
    [2_500_000, "3 MB"],
    [1_234_000_000, "1,234 MB"],
  ])("the models gate writes %d bytes in decimal megabytes, at least 1: %s", (bytes, shown) => {
    expect(gateSize(bytes, en)).toBe(shown);
  });

  it("the add-ons pane writes binary megabytes", () => {
    expect(addonSize(33_100_061, en)).toBe("32 MB");
    expect(addonSize(0, en)).toBe("0 MB");
  });

  it("follows the locale it is given", () => {
    expect(performanceSize(1.5 * GiB, "de-DE")).toBe("1,5 GB");
  });
});

describe("memory choices", () => {
  const offered = (memory: number | null, current: number) =>
    memoryChoices(memory, current, en).map((o) => `${o.label}${o.note ? ` (${o.note})` : ""}`);

  it.each([
    ["8 GB machine, 4 GB budget", 8192, 4096, ["1 GB (smallest)", "2 GB", "4 GB (recommended)"]],
    ["8 GB machine, 16 GB budget", 8192, 16384, ["1 GB (smallest)", "2 GB", "4 GB (recommended)", "16 GB (more than this device has)"]],
    ["a tiny machine keeps the smallest", 1000, 1024, ["1 GB (smallest)"]],
    ["a budget off the list is offered as it is", 8192, 3000, ["1 GB (smallest)", "2 GB", "2.9 GB", "4 GB (recommended)"]],
  ] as const)("%s", (_, memory, current, expected) => {
    expect(offered(memory, current)).toEqual(expected);
  });

  it("offers everything while the machine's memory is unknown", () => {
    expect(memoryChoices(null, 4096, en)).toHaveLength(8);
  });

  it("says one photo, or a number of them", () => {
    expect(parallelText(1)).toBe("one photo");
    expect(parallelText(3)).toBe("3 photos at once");
  });
});

describe("grade cutoffs", () => {
  it.each([[0, 0], [3.99, 0], [4, 1], [50, 12], [99.9, 24], [100, 24], [-3, 0]])("score %d falls into band %d", (s, band) => {
    expect(bandOf(s)).toBe(band);
  });

  it("marks bands by their centre against the cutoffs and scales by the fullest", () => {
    const bands = scoreBands([1, 2, 76, 84], 75, 50);
    expect(bands[0]).toMatchObject({ count: 2, height: 1, mark: "poor", title: "2 photos scoring 0-4" });
    expect(bands[19]).toMatchObject({ count: 1, height: 0.5, mark: "perfect", title: "1 photo scoring 76-80" });
    expect(bands[18].mark).toBe(null); // centre 74
    expect(bands[12].mark).toBe(null); // centre 50 is Good
    expect(bands[11].mark).toBe("poor"); // centre 46
  });

  it("counts nobody Good when Good is at Perfect", () => {
    expect(cutoffCounts([80, 75, 74, 10], 75, 75)).toEqual({ perfect: 2, good: 0, poor: 2, total: 4 });
    expect(cutoffCounts([80, 60, 50, 49.9], 75, 50)).toEqual({ perfect: 1, good: 2, poor: 1, total: 4 });
  });

  it("writes the cutoff line with whole numbers", () => {
    expect(cutoffLine(75, 50)).toBe("Poor below 50 · Good 50-75 · Perfect 75 and up");
  });
});

describe("what the grading says", () => {
  const report = (o: Partial<GradeReport>): GradeReport => ({ calls: 0, min_calls: 20, perfect_score: 75, good_score: 50, learned: null, ...o });
  const offset = { anchors: 42, least: -4.4, most: 6.5, typical: 2.2, agreement: 0.613, agreement_before: 0.5 };

  it.each([
    ["no report yet", null, false, "Reading what you have graded…"],
    ["nothing graded", report({}), false, "Nothing graded by hand yet, here or in any other library."],
    ["below the minimum", report({ calls: 3 }), false, "3 graded by hand, across every library. Under 20 the app adds nothing"],
    ["enough but nothing learned", report({ calls: 30 }), false, "30 graded by hand, across every library - and they do not say anything"],
    ["an offset, switch off", report({ calls: 60, learned: { offset } }), false, "from -4 to +7, about 2 either way"],
  ] as const)("%s", (_, r, on, expected) => {
    expect(text(learningHint(r, on, en))).toContain(expected);
  });

  it("asks to switch learning on only while it is off", () => {
    const r = report({ calls: 60, learned: { offset } });
    expect(text(learningHint(r, false, en))).toMatch(/Switch this on and a re-organize applies that\.$/);
    expect(text(learningHint(r, true, en))).not.toContain("Switch this on");
  });

  it("gives the agreement in whole per cent with the report's cutoffs", () => {
    const line = text(offsetAgreement(report({ calls: 60, learned: { offset } })));
    expect(line).toContain("that puts 61% of them in the band you put them in, where the app's own score manages 50%.");
    expect(line).toContain("stay at 75 and 50 either way");
    expect(offsetAgreement(report({ calls: 60 }))).toBe(null);
  });

  it("lists the weighed terms with two decimals, and the explained share only when both are known", () => {
    const terms = [{ name: "sharpness", weight: 1.2 }, { name: "faces", weight: 0.5 }, { name: "tilt", weight: 2 }];
    expect(text(termsLine(report({ learned: { terms } })))).toBe(
      "You also weigh sharpness at 1.20×, faces at 0.50× and tilt at 2.00× what this app does. That changes how a score is added up rather than what is added to it.");
    expect(text(termsLine(report({ learned: { terms: terms.slice(0, 1), agreement: 0.7, agreement_before: null } })))).not.toContain("explains");
    expect(text(termsLine(report({ learned: { terms: terms.slice(0, 1), agreement: 0.7, agreement_before: 0.55 } }))))
      .toContain(", which explains 70% of your grading on frames it was not fitted to against 55%.");
  });

  it("writes signed whole numbers", () => {
    expect([signedWhole(6.5, en), signedWhole(-2.5, en), signedWhole(0.4, en)]).toEqual(["+7", "-3", "0"]);
  });
});

describe("the copy", () => {
  it("reset takes the defaults but keeps the key, labels, presets and the quick export folder", () => {
    const defaults = { labels: [], perfect_score: 75, anthropic_api_key: "", export_presets: [], export_dir: "", delete_to_trash: false, auto_analyze: true };
    const copy = { labels: [{ id: 3, name: "Client" }], perfect_score: 90, anthropic_api_key: "sk-typed", export_presets: [{ name: "Web", options: {} }],
      export_dir: "/out", delete_to_trash: true, auto_analyze: false };
    const reset = resetCopy(defaults, copy);
    expect(reset).toEqual({ ...defaults, labels: copy.labels, anthropic_api_key: "sk-typed", export_presets: copy.export_presets, export_dir: "/out" });
    reset.labels.push({ id: 0, name: "" });
    expect(copy.labels).toHaveLength(1);
  });

  it.each([
    ["no labels", [], -1],
    ["a new label may be empty: the save drops it", [{ id: 0, name: "" }], -1],
    ["an existing label emptied", [{ id: 1, name: "A" }, { id: 2, name: "  " }], 1],
    ["a name kept", [{ id: 1, name: " A " }], -1],
  ])("a blank existing label: %s", (_, labels, row) => {
    expect(blankNamedLabel(labels)).toBe(row);
  });

  it("moves rows within the list's ends", () => {
    expect(moved(["a", "b", "c"], 0, -1)).toEqual(["a", "b", "c"]);
    expect(moved(["a", "b", "c"], 0, 2)).toEqual(["b", "c", "a"]);
    expect(moved(["a", "b", "c"], 2, 9)).toEqual(["a", "b", "c"]);
    expect(moved(["a", "b", "c"], 2, 1)).toEqual(["a", "c", "b"]);
  });

  it("finds the row under a dragging pointer", () => {
    expect(rowUnder([10, 20, 30], 5)).toBe(0);
    expect(rowUnder([10, 20, 30], 20)).toBe(2);
    expect(rowUnder([10, 20, 30], 99)).toBe(2);
  });

  it("writes a preset's line", () => {
    expect(presetLine({ format: "webp", long_edge: 0 })).toBe("WEBP · full size");
    expect(presetLine({ format: "jpeg", long_edge: 2048, watermark: { enabled: true } })).toBe("JPEG · 2048 px · watermarked");
  });
});

describe("save steps", () => {
  it("stop at the first failure and name it", async () => {
    const ran: string[] = [];
    const step = (name: string, fail = false) => ({ name, run: async () => {
      ran.push(name);
      if (fail) throw new Error(`${name} broke`);
    } });
    expect(await runSteps([step("a"), step("b", true), step("c")])).toEqual({ step: "b", error: new Error("b broke") });
    expect(ran).toEqual(["a", "b"]);
    expect(await runSteps([step("d")])).toBe(null);
  });
});

describe("unlocking the developer log", () => {
  it("takes ten clicks, each within 2 s of the last", () => {
    vi.useFakeTimers();
    const unlocked = vi.fn();
    const c = new UnlockCounter(false, unlocked);
    for (let i = 0; i < 9; i++) {
      c.click();
      vi.advanceTimersByTime(1999);
    }
    c.click();
    expect(unlocked).toHaveBeenCalledTimes(1);
    c.click();
    expect(unlocked).toHaveBeenCalledTimes(1);
  });

  it("starts again after a pause of 2 s", () => {
    vi.useFakeTimers();
    const unlocked = vi.fn();
    const c = new UnlockCounter(false, unlocked);
    for (let i = 0; i < 9; i++) c.click();
    vi.advanceTimersByTime(2000);
    c.click();
    expect(c.count).toBe(1);
    expect(unlocked).not.toHaveBeenCalled();
  });
});

describe("the key-binding editor's names", () => {
  const labels = [{ id: 1, name: "Client" }, { id: 2, name: " " }, { id: 3, name: "Print" }];

  it("shows the label actions of the labels there are", () => {
    const shown = visibleActions(3).map((a) => a.id).filter((id) => id.startsWith("label."));
    expect(shown).toEqual(["label.1", "label.2", "label.3"]);
    expect(visibleActions(0).some((a) => a.id.startsWith("label."))).toBe(false);
  });

  it.each([
    ["grade.good", "Good"],
    ["label.1", "Label 1 - Client"],
    ["label.2", "Label 2 - unnamed"],
    ["label.4", "Label 4, a label you do not have"],
  ])("%s is called %s", (id, name) => {
    expect(actionName(actionById(id)!, labels)).toBe(name);
  });
});

describe("add-on downloads", () => {
  const entry = (o: Partial<AddonStatus> = {}): AddonStatus => ({ id: "depth", name: "Depth", summary: "", where_: "", licence: "", source: "",
    size_bytes: 100 * MiB, beta: false, installed: false, enabled: false, ...o });
  const job = (o = {}) => ({ job_kind: "addon-download", phase: "progress", done: 25 * MiB, total: 50 * MiB, message: "Depth", ...o });

  it("finds the running add-on download only", () => {
    expect(activeAddonDownload([job({ phase: "done" }), job({ job_kind: "export" })])).toBe(null);
    expect(activeAddonDownload([job({ phase: "started" })])?.phase).toBe("started");
  });

  it("shows progress on the card it belongs to, also when started before the pane opened", () => {
    expect(addonProgress(entry(), job(), null, en)).toEqual({ value: 50, text: "25 MB of 50 MB" });
    expect(addonProgress(entry({ id: "upscaler", name: "Upscaler" }), job(), null, en)).toBe(null);
    expect(addonProgress(entry({ id: "upscaler", name: "Upscaler" }), job(), "upscaler", en)).not.toBe(null);
    expect(addonProgress(entry(), job({ total: 0, done: 0 }), "depth", en)).toEqual({ value: 0, text: "0 MB of 100 MB" });
  });
});

describe("the cloud key's note", () => {
  it("says where a key no protected store has taken is kept", () => {
    expect(keyNote("protected")).toEqual({ warn: false, text: "kept in the desktop's protected key store, not in the settings file" });
    expect(keyNote(undefined).warn).toBe(false);
    expect(keyNote("settings_file")).toEqual({ warn: true, text: expect.stringContaining("stays in the settings file, in plain text") });
    expect(keyNote("this_run")).toEqual({ warn: true, text: expect.stringContaining("kept only until Quillmere closes") });
  });
});
