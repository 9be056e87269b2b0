import { describe, expect, it } from "vitest";
import { curtainJob, ingestIsEarly, jobName, lingerMs, progressReload, stopQuestion, tenth, toastStatus, withKeptMessage, type ProgressMark } from "./jobs";
import type { JobEvent } from "./types";

const ev = (o: Partial<JobEvent>): JobEvent =>
  ({ job_id: 1, job_kind: "ingest", phase: "progress", done: 0, total: 0, message: null, stage: "", ...o });

describe("progress reloads", () => {
  it("reloads at 10 and 20 of 100 while previews are built, not at 9 or 19; the first only records", () => {
    let mark: ProgressMark | undefined;
    const reloads: number[] = [];
    for (const done of [5, 9, 10, 19, 20]) {
      const r = progressReload(mark, ev({ stage: "previews", done, total: 100 }));
      if (r.reload) reloads.push(done);
      mark = r.mark;
    }
    expect(reloads).toEqual([10, 20]);
  });

  it("counts tenths in integers: 3 of 10 is the third tenth", () => {
    expect(tenth(3, 10)).toBe(3);
    expect(tenth(30, 100)).toBe(3);
    expect(tenth(7, 0)).toBe(0);
    const r = progressReload({ stage: "analysing", tenth: 2 }, ev({ stage: "analysing", done: 3, total: 10 }));
    expect(r.reload).toBe(true);
  });

  it("reloads on a stage change even when the tenth went down", () => {
    expect(progressReload({ stage: "exif", tenth: 9 }, ev({ stage: "previews", done: 0, total: 100 })).reload).toBe(true);
  });

  it("does not reload on new tenths of other stages", () => {
    expect(progressReload({ stage: "exif", tenth: 1 }, ev({ stage: "exif", done: 50, total: 100 })).reload).toBe(false);
  });
});

describe("job events", () => {
  it("keep the earlier message when a new one has none", () => {
    const first = ev({ message: "IMG_1.CR3" });
    expect(withKeptMessage(first, ev({ done: 2 })).message).toBe("IMG_1.CR3");
    expect(withKeptMessage(first, ev({ message: "IMG_2.CR3" })).message).toBe("IMG_2.CR3");
    expect(withKeptMessage(undefined, ev({})).message).toBe(null);
  });

  it.each([
    ["done", null, null], ["cancelled", null, null], ["error", "disk full", "disk full"], ["done", "12 photos in", "12 photos in"],
  ] as const)("an ended job (%s) shows its own last word, not the step it was in", (phase, message, shown) => {
    const organizing = ev({ stage: "organising", message: "organizing" });
    expect(withKeptMessage(organizing, ev({ phase, message })).message).toBe(shown);
  });

  it.each([
    [ev({ phase: "error" }), 30_000], [ev({ phase: "done", job_kind: "export" }), 15_000],
    [ev({ phase: "cancelled", job_kind: "ingest" }), 6_000], [ev({ phase: "error", job_kind: "export" }), 30_000],
    [ev({ phase: "done", job_kind: "ingest" }), 6_000],
  ])("%o lingers %i ms", (e, ms) => {
    expect(lingerMs(e)).toBe(ms);
  });

  it("put the first running ingest or analysis that was not dismissed behind the curtain", () => {
    const jobs = new Map([
      [5, ev({ job_id: 5, job_kind: "analyzing", phase: "started" })],
      [3, ev({ job_id: 3, job_kind: "export", phase: "progress" })],
      [4, ev({ job_id: 4, job_kind: "ingest", phase: "done" })],
      [7, ev({ job_id: 7, job_kind: "ingest", phase: "progress", stage: "analysing" })],
    ]);
    expect(curtainJob(jobs, [])?.job_id).toBe(5);
    expect(curtainJob(jobs, [5])?.job_id).toBe(7);
    expect(curtainJob(jobs, [5, 7])).toBe(null);
    expect(ingestIsEarly(jobs)).toBe(false);
    jobs.set(8, ev({ job_id: 8, stage: "" }));
    expect(ingestIsEarly(jobs)).toBe(true);
  });

  it.each([
    ["rebuild previews", "Rebuilding previews"], ["cloud-tagging", "Tagging with Claude"], ["face_scan", "Face scan"],
    ["deep-clean-up", "Deep clean up"],
  ])("a job of kind %s reads %s", (kind, name) => {
    expect(jobName(kind)).toBe(name);
  });

  it("says how far a job got, and asks before stopping it", () => {
    expect(toastStatus(ev({ done: 3, total: 12 }))).toBe("3/12");
    expect(toastStatus(ev({ total: 0 }))).toBe("");
    expect(toastStatus(ev({ phase: "error" }))).toBe("failed");
    expect(stopQuestion(ev({ job_kind: "rebuild previews", done: 3, total: 12 }))).toMatchObject({
      title: "Stop rebuilding previews?", body: "3 of 12 are done. The rest are not.",
    });
    expect(stopQuestion(ev({ job_kind: "ingest" })).body).toBe("What is left is not done.");
  });

  it.each([
    ["en-US", 1204, 500_000, "1,204/500,000", "1,204 of 500,000 are done. The rest are not."],
    ["de-DE", 0, 50_000, "0/50.000", "0 of 50.000 are done. The rest are not."],
    ["en-US", 999, 999, "999/999", "999 of 999 are done. The rest are not."],
  ])("an archive's job counts grouped in %s: %d of %d", (locale, done, total, status, body) => {
    const e = ev({ job_kind: "export", done, total });
    expect(toastStatus(e, locale)).toBe(status);
    expect(stopQuestion(e, locale).body).toBe(body);
  });
});
