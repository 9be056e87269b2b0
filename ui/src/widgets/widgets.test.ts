// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Slider from "./Slider.svelte";
import ConfirmDialog from "./ConfirmDialog.svelte";
import ContextMenu from "./ContextMenu.svelte";
import Select from "./Select.svelte";
import BypassToggle from "./BypassToggle.svelte";
import ToolSection from "./ToolSection.svelte";
import Tooltip from "./Tooltip.svelte";
import { modals } from "../stores/modal.svelte";

const mounted: Record<string, any>[] = [];
function show<P extends Record<string, any>>(component: any, props: P) {
  const target = document.createElement("div");
  document.body.appendChild(target);
  const c = mount(component, { target, props });
  mounted.push(c);
  flushSync();
  return target;
}

afterEach(() => {
  for (const c of mounted.splice(0)) unmount(c);
  document.body.innerHTML = "";
});

const key = (el: EventTarget, k: string, init: KeyboardEventInit = {}) =>
  el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init }));

describe("Slider", () => {
  it("shows -0.04 with one decimal as 0.0, without its minus", () => {
    const el = show(Slider, { label: "Exposure", value: -0.04, min: -5, max: 5, step: 0.01, format: (v: number) => v.toFixed(1) });
    expect(el.querySelector(".value")!.textContent).toBe("0.0");
  });

  it("goes back to its default on a double click, but not through its buttons", () => {
    const oninput = vi.fn();
    const el = show(Slider, { label: "Contrast", value: 30, def: 0, oninput, bypass: { off: false, ontoggle: vi.fn() } });
    const reset = el.querySelector<HTMLButtonElement>('[aria-label="Reset contrast to its default"]')!;
    expect(reset).not.toBe(null);
    reset.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    el.querySelector(".bypass")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(oninput).not.toHaveBeenCalled();
    el.querySelector("input")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    flushSync();
    expect(oninput).toHaveBeenCalledWith(0);
    expect(el.querySelector(".value")!.textContent).toBe("0");
    expect(el.querySelector(".reset")).toBe(null);
  });

  it("does nothing on a double click while disabled, and shows no reset", () => {
    const oninput = vi.fn();
    const el = show(Slider, { label: "Contrast", value: 30, disabled: true, oninput });
    el.querySelector("input")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(oninput).not.toHaveBeenCalled();
    expect(el.querySelector(".reset")).toBe(null);
  });
});

describe("BypassToggle and ToolSection", () => {
  it("names the switch by its state", () => {
    let el = show(BypassToggle, { off: true, label: "Vignette" });
    const b = el.querySelector("button")!;
    expect([b.getAttribute("aria-label"), b.getAttribute("title"), b.getAttribute("aria-pressed")])
      .toEqual(["Switch vignette back on", "vignette is off - switch it back on", "true"]);
    el = show(BypassToggle, { off: false, label: "Vignette" });
    expect(el.querySelector("button")!.getAttribute("aria-label")).toBe("Switch vignette off");
  });

  it("folds its content away and tells its state", () => {
    const el = show(ToolSection, { title: "Lens", checked: true });
    const fold = el.querySelector<HTMLButtonElement>(".fold")!;
    expect(fold.getAttribute("aria-expanded")).toBe("false");
    expect(fold.getAttribute("title")).toBe("Show lens");
    expect(el.querySelector('input[type="checkbox"]')!.getAttribute("title")).toBe("Switch lens off");
    fold.click();
    flushSync();
    expect(fold.getAttribute("aria-expanded")).toBe("true");
  });
});

describe("ConfirmDialog", () => {
  it("gives the focus to Cancel, holds the modal counter and takes Escape from everyone else", async () => {
    const oncancel = vi.fn();
    const other = vi.fn();
    window.addEventListener("keydown", other);
    const opener = document.createElement("button");
    document.body.appendChild(opener);
    opener.focus();
    const el = show(ConfirmDialog, { title: "Delete it?", body: "Gone for good.", oncancel });
    await Promise.resolve();
    expect(document.activeElement?.textContent).toBe("Cancel");
    expect(modals.open).toBe(true);
    key(document.activeElement!, "Escape");
    expect(oncancel).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();
    const dialog = el.querySelector('[role="dialog"]')!;
    expect([dialog.getAttribute("aria-modal"), dialog.getAttribute("aria-label")]).toEqual(["true", "Delete it?"]);
    unmount(mounted.pop()!);
    expect(modals.open).toBe(false);
    expect(document.activeElement).toBe(opener);
    window.removeEventListener("keydown", other);
  });

  it("offers the alternative only with both its label and its action", () => {
    let el = show(ConfirmDialog, { body: "b", altLabel: "Choose another folder" });
    expect(el.querySelector(".alt")).toBe(null);
    el = show(ConfirmDialog, { body: "b", altLabel: "Choose another folder", onalt: () => {}, danger: false, confirmLabel: "Go" });
    expect(el.querySelector(".alt")!.textContent).toBe("Choose another folder");
    expect(el.querySelector(".confirm")!.className).toMatch(/primary/);
  });
});

describe("ContextMenu", () => {
  it("runs an enabled item after closing, skips disabled ones and draws separators", () => {
    const order: string[] = [];
    const onclose = () => order.push("close");
    const el = show(ContextMenu, {
      x: 10, y: 10, onclose,
      items: [{ label: "Open", onclick: () => order.push("open") }, { label: "" }, { label: "Delete", disabled: true, onclick: () => order.push("delete") }],
    });
    expect(el.querySelectorAll('[role="separator"]')).toHaveLength(1);
    const [open, del] = el.querySelectorAll<HTMLElement>('[role="menuitem"]');
    del.click();
    expect(order).toEqual([]);
    open.click();
    expect(order).toEqual(["close", "open"]);
  });

  it("closes on Escape", () => {
    const onclose = vi.fn();
    show(ContextMenu, { x: 10, y: 10, onclose, items: [{ label: "Open", onclick: () => {} }] });
    key(document.body, "Escape");
    expect(onclose).toHaveBeenCalled();
  });
});

describe("Select", () => {
  it("opens with Enter, chooses with the keyboard and gives the focus back", async () => {
    const onchange = vi.fn();
    const el = show(Select, { label: "Theme", value: "ember", options: [{ value: "ember", label: "Dark" }, { value: "linen", label: "Light", note: "bright room" }], onchange });
    const trigger = el.querySelector<HTMLButtonElement>("button")!;
    expect(trigger.textContent).toContain("Dark");
    expect(trigger.getAttribute("aria-label")).toBe("Theme: Dark");
    trigger.focus();
    key(trigger, "Enter");
    flushSync();
    await Promise.resolve();
    const options = document.querySelectorAll<HTMLElement>('[role="option"]');
    expect(options).toHaveLength(2);
    expect(document.activeElement).toBe(options[0]);
    key(options[0], "ArrowDown");
    key(document.activeElement!, "Enter");
    flushSync();
    expect(onchange).toHaveBeenCalledWith("linen");
    expect(document.querySelectorAll('[role="listbox"]')).toHaveLength(0);
    expect(document.activeElement).toBe(trigger);
    expect(trigger.textContent).toContain("Light");
    expect(trigger.getAttribute("aria-label")).toBe("Theme: Light bright room");
  });

  it("draws a list of thousands in part, the current option among those drawn, and the keys walk on past them", async () => {
    const onchange = vi.fn();
    const options = Array.from({ length: 5000 }, (_, k) => ({ value: `/f${k}`, label: `f${k}`, note: String(k) }));
    const el = show(Select, { label: "Folder", value: "/f3000", options, onchange });
    const trigger = el.querySelector<HTMLButtonElement>("button")!;
    trigger.focus();
    key(trigger, "Enter");
    flushSync();
    await Promise.resolve();
    const drawn = document.querySelectorAll<HTMLElement>('[role="option"]');
    expect(drawn.length).toBeLessThan(100);
    const current = document.activeElement as HTMLElement;
    expect([current.querySelector(".label")!.textContent, current.getAttribute("aria-posinset"), current.getAttribute("aria-setsize")]).toEqual(["f3000", "3001", "5000"]);
    let at = current;
    for (let k = 0; k < 40; k++) {
      key(at, "ArrowDown");
      at = document.activeElement as HTMLElement;
      // The list scrolls to the focused option; the browser tells it so.
      const list = document.querySelector<HTMLElement>('[role="listbox"]')!;
      list.scrollTop = (3001 + k) * 30;
      list.dispatchEvent(new Event("scroll"));
      flushSync();
    }
    key(at, "Enter");
    flushSync();
    expect(onchange).toHaveBeenCalledWith("/f3040");
  });

  it("shows a dash for a value none of the options has", () => {
    const el = show(Select, { label: "Theme", value: "blue", options: [{ value: "ember", label: "Dark" }] });
    expect(el.querySelector(".label")!.textContent).toBe("-");
    expect(el.querySelector("button")!.getAttribute("aria-label")).toBe("Theme: -");
  });
});

describe("Tooltip", () => {
  it("takes the title over and shows it after the mouse rests 320 ms; a press hides it", async () => {
    vi.useFakeTimers();
    try {
      show(Tooltip, {});
      const button = document.createElement("button");
      button.title = "Undo (Ctrl+Z)";
      button.setAttribute("aria-label", "Undo");
      document.body.appendChild(button);
      button.dispatchEvent(new MouseEvent("mouseover", { bubbles: true, clientX: 10 }));
      expect(button.hasAttribute("title")).toBe(false);
      expect(button.getAttribute("data-tip")).toBe("Undo (Ctrl+Z)");
      await vi.advanceTimersByTimeAsync(319);
      flushSync();
      expect(document.querySelector('[role="tooltip"]')).toBe(null);
      await vi.advanceTimersByTimeAsync(1);
      flushSync();
      expect(document.querySelector('[role="tooltip"]')!.textContent).toBe("Undo (Ctrl+Z)");
      button.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
      flushSync();
      expect(document.querySelector('[role="tooltip"]')).toBe(null);
    } finally {
      vi.useRealTimers();
    }
  });

  it("gives an element named only by its title that name", () => {
    show(Tooltip, {});
    const sign = document.createElement("span");
    sign.title = "Working…";
    document.body.appendChild(sign);
    sign.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
    expect(sign.getAttribute("aria-label")).toBe("Working…");
  });
});
