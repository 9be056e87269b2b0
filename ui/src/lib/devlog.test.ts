import { describe, expect, it } from "vitest";
import { appendCapped, countByLevel, lineText, visibleLines, type DevLogLine } from "./devlog";
import { devLogStore } from "../stores/devlog.svelte";

const line = (id: number, level = "info"): DevLogLine => ({ id, source: "app", at: id, level, target: "t", message: `m${id}` });

describe("the developer log", () => {
  it("keeps only the newest 900 lines: the 901st drops the first", () => {
    let lines: DevLogLine[] = [];
    for (let i = 1; i <= 900; i++) lines = appendCapped(lines, [line(i)]);
    expect(lines).toHaveLength(900);
    expect(lines[0].id).toBe(1);
    lines = appendCapped(lines, [line(901)]);
    expect(lines).toHaveLength(900);
    expect([lines[0].id, lines[899].id]).toEqual([2, 901]);
  });

  it("writes a line with seconds right-aligned, the level padded and its source", () => {
    expect(lineText({ id: 1, source: "app", at: 1250, level: "error", target: "set_grade", message: "gone" }))
      .toBe("    1.25  ERROR ui   set_grade: gone");
    expect(lineText({ id: 2, source: "core", at: 123456.7, level: "warn", target: "lx_core::jobs", message: "late" }))
      .toBe("  123.46  WARN  core  lx_core::jobs: late");
  });

  it("counts and filters by level", () => {
    const lines = [line(1, "error"), line(2, "debug"), line(3, "debug"), line(4, "info")];
    expect(countByLevel(lines)).toEqual({ error: 1, warn: 0, info: 1, debug: 2, trace: 0 });
    expect(visibleLines(lines, { error: true, warn: true, info: true, debug: false, trace: false }).map((l) => l.id)).toEqual([1, 4]);
  });

  it("takes the back end's records and remembers the largest sequence number", () => {
    const before = devLogStore.lines.length;
    devLogStore.take([
      { seq: 41, at_ms: 10, level: "info", target: "quillmere_lib", message: "a" },
      { seq: 43, at_ms: 12, level: "warn", target: "quillmere_lib", message: "b" },
    ]);
    expect(devLogStore.seq).toBe(43);
    expect(devLogStore.lines.slice(before).map((l) => [l.source, l.at, l.message])).toEqual([["core", 10, "a"], ["core", 12, "b"]]);
  });
});
