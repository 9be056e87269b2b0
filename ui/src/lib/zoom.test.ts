// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeChannel } from "../test/fake-channel";
import { applyScale, readScale, reapplyStoredScale, settle, viewportFor } from "./zoom";

afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as any).webkit;
  document.documentElement.style.removeProperty("zoom");
});

describe("the interface scale", () => {
  it.each([["65", 100], ["word", 100], ["104.6", 105], ["70", 70], ["150", 150], ["150.4", 100], [null, 100], ["", 100]])(
    "stored %s reads %i", (text, scale) => {
      expect(readScale(text)).toBe(scale);
    });

  it("applies the zoom once, 220 ms after the last of fifty quick resizes", () => {
    vi.useFakeTimers();
    const apply = vi.fn();
    const s = settle(apply);
    for (let i = 0; i < 50; i++) {
      s.poke();
      vi.advanceTimersByTime(199);
    }
    expect(apply).not.toHaveBeenCalled();
    vi.advanceTimersByTime(21);
    expect(apply).toHaveBeenCalledTimes(1);
  });

  it("asks the back end for the zoom and falls back to CSS zoom when that fails", async () => {
    const channel = fakeChannel({ set_interface_zoom: () => null });
    document.documentElement.style.setProperty("zoom", "1.3");
    await applyScale(120);
    expect(channel.calls).toEqual([{ cmd: "set_interface_zoom", args: { factor: 1.2 } }]);
    expect(document.documentElement.style.getPropertyValue("zoom")).toBe("");
    expect(localStorage.getItem("lx.scale")).toBe("120");
    channel.set("set_interface_zoom", () => Promise.reject("current webview is not a WebviewWindow"));
    await applyScale(80);
    expect(document.documentElement.style.getPropertyValue("zoom")).toBe("0.8");
  });

  it("applies a change once: the resize it causes does not apply it again, a scale stored meanwhile does", async () => {
    const channel = fakeChannel({ set_interface_zoom: () => null });
    await applyScale(110);
    await reapplyStoredScale();
    expect(channel.calls).toEqual([{ cmd: "set_interface_zoom", args: { factor: 1.1 } }]);
    localStorage.setItem("lx.scale", "90");
    await reapplyStoredScale();
    expect(channel.calls.map((c) => c.args)).toEqual([{ factor: 1.1 }, { factor: 0.9 }]);
    // Where the page holds the scale with CSS zoom, a resize applies it again.
    channel.set("set_interface_zoom", () => Promise.reject("no web view zoom here"));
    await applyScale(80);
    await reapplyStoredScale();
    expect(channel.calls.length).toBe(4);
    expect(document.documentElement.style.getPropertyValue("zoom")).toBe("0.8");
  });

  it("does not ask again when the resize settles before the back end answers", async () => {
    let answer: (v: null) => void = () => {};
    const channel = fakeChannel({ set_interface_zoom: () => new Promise<null>((r) => { answer = r; }) });
    const applying = applyScale(125);
    await reapplyStoredScale();
    answer(null);
    await applying;
    await reapplyStoredScale();
    expect(channel.calls).toEqual([{ cmd: "set_interface_zoom", args: { factor: 1.25 } }]);
  });

  it("sets the mobile viewport for a factor", () => {
    expect(viewportFor(1, 400)).toBe("width=device-width, initial-scale=1.0");
    expect(viewportFor(1.25, 400)).toBe("width=320, initial-scale=1.25, minimum-scale=1.25, maximum-scale=1.25");
  });
});
