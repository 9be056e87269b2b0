import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RenderRefresh } from "./render.svelte";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the full render against the quick preview", () => {
  it("shows previews during quick changes and asks for one more render after 300 ms of quiet", () => {
    const r = new RenderRefresh();
    r.reset(0);
    r.renderLoaded(0);
    const asked: number[] = [];
    for (let v = 1; v <= 10; v++) {
      r.versionChanged(v, Date.now());
      if (!asked.includes(r.requested)) asked.push(r.requested);
      vi.advanceTimersByTime(100);
      // The first change after a quiet spell is asked for at once.
      if (v > 1) expect(r.current(v)).toBe(false);
    }
    vi.advanceTimersByTime(200);
    expect(r.requested).toBe(10);
    expect(asked).toEqual([1]);
    r.renderLoaded(10);
    expect(r.current(10)).toBe(true);
  });

  it("asks at once after a quiet spell and keeps the last render on show for 1.2 s at most", () => {
    const r = new RenderRefresh();
    r.reset(0);
    r.renderLoaded(0);
    vi.advanceTimersByTime(1000);
    r.versionChanged(1, Date.now());
    expect(r.requested).toBe(1);
    expect(r.loaded).toBe(true);
    vi.advanceTimersByTime(1200);
    expect(r.loaded).toBe(false);
  });

  it("takes no load of an older render for the current one and marks a failed render", () => {
    const r = new RenderRefresh();
    r.reset(3);
    r.renderLoaded(2);
    expect(r.loaded).toBe(false);
    r.renderFailed(3);
    expect(r.failed).toBe(3);
  });
});
