// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { captureEscape, installMenuKey, tabStopsIn, tabsOutOf, trapFocus } from "./focus";

afterEach(() => {
  document.body.innerHTML = "";
});

function dialog(html: string): HTMLElement {
  const outside = document.createElement("button");
  outside.id = "opener";
  document.body.appendChild(outside);
  const node = document.createElement("div");
  node.setAttribute("role", "dialog");
  node.innerHTML = html;
  document.body.appendChild(node);
  const after = document.createElement("button");
  after.id = "behind";
  document.body.appendChild(after);
  return node;
}

const ids = (els: Element[]) => els.map((e) => e.id);

function tab(shift = false): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true, cancelable: true });
  (document.activeElement ?? document.body).dispatchEvent(e);
  return e;
}

describe("tabStopsIn", () => {
  it("counts a closed disclosure by its summary alone, and what the keyboard cannot reach not at all", () => {
    const node = dialog(`
      <button id="a">a</button>
      <details><summary id="s">more</summary><input id="hidden-in-closed" type="checkbox"><details open><summary id="s2">x</summary></details></details>
      <details open><summary id="s3">open</summary><input id="shown-in-open" type="checkbox"><summary id="not-a-summary">y</summary></details>
      <button id="off" disabled>off</button>
      <div style="display: none"><button id="none">none</button></div>
      <div inert><button id="inert">inert</button></div>
      <span id="minus" tabindex="-1">minus</span>
      <span id="zero" tabindex="0">zero</span>
      <input type="hidden" id="h">`);
    expect(ids(tabStopsIn(node))).toEqual(["a", "s", "s3", "shown-in-open", "zero"]);
  });

  it("stops at one button of a named radio group: the checked one, else the first", () => {
    const node = dialog(`
      <input type="radio" name="kind" id="k1"><input type="radio" name="kind" id="k2" checked><input type="radio" name="kind" id="k3">
      <input type="radio" name="mode" id="m1"><input type="radio" name="mode" id="m2">
      <input type="radio" id="loose">`);
    expect(ids(tabStopsIn(node))).toEqual(["k2", "m1", "loose"]);
  });
});

describe("trapFocus", () => {
  async function opened(html: string, initial?: string) {
    const node = dialog(html);
    document.getElementById("opener")!.focus();
    const trap = trapFocus(node, initial ? { initial } : {});
    await Promise.resolve();
    return { node, trap };
  }

  it("focuses the named control, leaves the Tabs in between to the browser and wraps at both ends", async () => {
    const { trap } = await opened(`<button id="a">a</button><button id="b">b</button><details><summary id="c">c</summary><button id="d">d</button></details>`, "#b");
    expect(document.activeElement!.id).toBe("b");
    expect(tab().defaultPrevented).toBe(false);
    document.getElementById("c")!.focus();
    const last = tab();
    expect(last.defaultPrevented).toBe(true);
    expect(document.activeElement!.id).toBe("a");
    const back = tab(true);
    expect(back.defaultPrevented).toBe(true);
    expect(document.activeElement!.id).toBe("c");
    trap.destroy();
    expect(document.activeElement!.id).toBe("opener");
  });

  it("brings the focus back when it gets out: past the last control to the first, back past the first to the last", async () => {
    const { trap } = await opened(`<button id="a">a</button><button id="b">b</button><button id="c">c</button>`);
    expect(document.activeElement!.id).toBe("a");
    document.getElementById("c")!.focus();
    document.getElementById("behind")!.focus();
    expect(document.activeElement!.id).toBe("a");
    document.getElementById("opener")!.focus();
    expect(document.activeElement!.id).toBe("c");
    trap.destroy();
  });

  it("leaves the keys to the innermost of two open dialogs until it closes", async () => {
    const outer = await opened(`<button id="o1">o1</button><button id="o2">o2</button>`);
    const inner = document.createElement("div");
    inner.innerHTML = `<button id="i1">i1</button><button id="i2">i2</button>`;
    outer.node.appendChild(inner);
    const innerTrap = trapFocus(inner);
    await Promise.resolve();
    expect(document.activeElement!.id).toBe("i1");
    document.getElementById("i2")!.focus();
    expect(tab().defaultPrevented).toBe(true);
    expect(document.activeElement!.id).toBe("i1");
    inner.remove();
    innerTrap.destroy();
    expect(document.activeElement!.id).toBe("o1");
    document.getElementById("o2")!.focus();
    expect(tab().defaultPrevented).toBe(true);
    expect(document.activeElement!.id).toBe("o1");
    outer.trap.destroy();
  });
});

describe("tabsOutOf", () => {
  it("leaves a floating panel past either end for the control it hangs from, and walks it in between", () => {
    document.body.innerHTML = `<button id="before">b</button><button id="anchor">a</button><button id="after">c</button>
      <div id="panel"><button id="p1">1</button><button id="p2">2</button><button id="p3">3</button></div>`;
    const panel = document.getElementById("panel")!;
    const anchor = document.getElementById("anchor")!;
    const press = (id: string, shift = false) => {
      document.getElementById(id)!.focus();
      const e = new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true, cancelable: true });
      return { left: tabsOutOf(e, panel, anchor), prevented: e.defaultPrevented, at: document.activeElement!.id };
    };
    expect(press("p2")).toEqual({ left: false, prevented: false, at: "p2" });
    expect(press("p2", true)).toEqual({ left: false, prevented: false, at: "p2" });
    // Forward: the browser goes on from the anchor to what follows it.
    expect(press("p3")).toEqual({ left: true, prevented: false, at: "anchor" });
    // Back: the anchor itself.
    expect(press("p1", true)).toEqual({ left: true, prevented: true, at: "anchor" });
  });
});

describe("the menu key", () => {
  it("sends the focused control a secondary press at its middle, and leaves text fields and other keys alone", () => {
    document.body.innerHTML = `<button id="tile">t</button><input id="field" type="text"><input id="box" type="checkbox">`;
    const undo = installMenuKey();
    const cases: [string, Partial<KeyboardEventInit>, boolean][] = [
      ["tile", { key: "ContextMenu" }, true],
      ["tile", { key: "F10", shiftKey: true }, true],
      ["box", { key: "F10", shiftKey: true }, true],
      ["tile", { key: "F10" }, false],
      ["tile", { key: "F10", shiftKey: true, ctrlKey: true }, false],
      ["tile", { key: "ContextMenu", repeat: true }, false],
      ["field", { key: "ContextMenu" }, false],
    ];
    for (const [id, init, opens] of cases) {
      const el = document.getElementById(id)!;
      el.getBoundingClientRect = () => ({ left: 10, top: 20, width: 100, height: 40, right: 110, bottom: 60, x: 10, y: 20, toJSON: () => ({}) });
      const menus: MouseEvent[] = [];
      const listen = (e: Event) => menus.push(e as MouseEvent);
      document.addEventListener("contextmenu", listen);
      const key = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
      el.dispatchEvent(key);
      document.removeEventListener("contextmenu", listen);
      expect({ id, init, menus: menus.length, prevented: key.defaultPrevented }).toEqual({ id, init, menus: opens ? 1 : 0, prevented: opens });
      if (opens) expect([menus[0].target, menus[0].clientX, menus[0].clientY, menus[0].button]).toEqual([el, 60, 40, 2]);
    }
    undo();
    let after = 0;
    document.addEventListener("contextmenu", () => after++);
    document.getElementById("tile")!.dispatchEvent(new KeyboardEvent("keydown", { key: "ContextMenu", bubbles: true }));
    expect(after).toBe(0);
  });
});

describe("Escape", () => {
  const escape = () => {
    const e = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    return e;
  };

  it("goes to the overlay opened last alone, then to the one under it once that closes", () => {
    const heard: string[] = [];
    let page = 0;
    const onPage = () => page++;
    window.addEventListener("keydown", onPage);
    const stopSettings = captureEscape(() => void heard.push("settings"));
    const stopPicker = captureEscape(() => void heard.push("picker"));
    expect(escape().defaultPrevented).toBe(true);
    expect(heard).toEqual(["picker"]);
    stopPicker();
    stopPicker();
    escape();
    expect(heard).toEqual(["picker", "settings"]);
    stopSettings();
    expect(escape().defaultPrevented).toBe(false);
    expect([heard.length, page]).toEqual([2, 1]);
    window.removeEventListener("keydown", onPage);
  });

  it("is left to the page when the overlay in front answers false, and not handed to the one under it", () => {
    const heard: string[] = [];
    let page = 0;
    const onPage = () => page++;
    window.addEventListener("keydown", onPage);
    const stopUnder = captureEscape(() => void heard.push("under"));
    let yielding = true;
    const stopFront = captureEscape(() => (yielding ? false : void heard.push("front")));
    expect(escape().defaultPrevented).toBe(false);
    expect([heard, page]).toEqual([[], 1]);
    yielding = false;
    escape();
    expect([heard, page]).toEqual([["front"], 1]);
    stopFront();
    stopUnder();
    window.removeEventListener("keydown", onPage);
  });
});
