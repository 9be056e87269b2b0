// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeChannel, settle } from "../test/fake-channel";
import { applyTheme, parseChoice, resolve } from "./theme";
import page from "../../index.html?raw";

const startScript = page.match(/<script>([\s\S]*?)<\/script>/)![1];

function prefersDark(dark: boolean | null) {
  (window as any).matchMedia = dark === null ? undefined : (q: string) => ({
    matches: q === "(prefers-color-scheme: dark)" ? dark : false, addEventListener() {}, removeEventListener() {},
  });
}

afterEach(() => {
  localStorage.clear();
  document.documentElement.setAttribute("data-theme", "ember");
  vi.useRealTimers();
  delete (globalThis as any).webkit;
});

describe("the start-up script", () => {
  it.each([
    ["system", true, "ember"], ["system", false, "linen"], ["system", null, "ember"], ["blue", false, "ember"],
    ["linen", true, "linen"], [null, false, "ember"],
  ])("paints %s on a desktop preferring dark %s as %s", (stored, dark, theme) => {
    if (stored !== null) localStorage.setItem("lx.theme", stored);
    prefersDark(dark);
    new Function(startScript)();
    expect(document.documentElement.getAttribute("data-theme")).toBe(theme);
  });

  it("takes the curtain away after 20 s when nothing else did", () => {
    vi.useFakeTimers();
    document.body.innerHTML = '<div id="boot"></div>';
    new Function(startScript)();
    vi.advanceTimersByTime(19_999);
    expect(document.getElementById("boot")).not.toBe(null);
    vi.advanceTimersByTime(1);
    expect(document.getElementById("boot")).toBe(null);
  });
});

describe("theme operations", () => {
  it("reads the stored choice and resolves system by the desktop", () => {
    expect(["system", "linen", "ember", "blue", null].map(parseChoice)).toEqual(["system", "linen", "ember", "ember", "ember"]);
    expect([resolve("system", true), resolve("system", false), resolve("linen", true)]).toEqual(["ember", "linen", "linen"]);
  });

  it("sends the window ground once for two changes that give the same ground", async () => {
    const channel = fakeChannel({ remember_window_ground: () => null });
    const grounds: Record<string, string> = { ember: "#1b1917", linen: "#eee7db" };
    const real = window.getComputedStyle;
    (window as any).getComputedStyle = () => ({
      getPropertyValue: (p: string) => (p === "--bg" ? ` ${grounds[document.documentElement.dataset.theme!]} ` : ""),
    });
    prefersDark(false);
    try {
      applyTheme("linen");
      applyTheme("system"); // resolves to linen: the same ground
      applyTheme("ember");
      await settle();
      expect(channel.calls.map((c) => c.args.hex)).toEqual(["#eee7db", "#1b1917"]);
      expect(localStorage.getItem("lx.theme")).toBe("ember");
    } finally {
      (window as any).getComputedStyle = real;
    }
  });
});
