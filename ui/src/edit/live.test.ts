import { describe, expect, it } from "vitest";
import { LivePicture } from "./live.svelte";

// A picture's URL names the photograph and the edit it carries.
const make = (id: number, text: string) => `photo://preview/${id}?edit=${text}`;
const evOf = (url: string | null) => (url === null ? null : JSON.parse(url.slice(url.indexOf("=") + 1)).ev);

// A working edit the test moves, as the panel's would be.
function panel() {
  let edit: Record<string, unknown> = { ev: 0, painted: [{ id: 1, strokes: [[0, 0]] }] };
  return { set: (ev: number) => (edit = { ...edit, ev }), take: () => edit };
}

describe("the live picture of the working edit", () => {
  it("asks for one picture at a time and, when it arrives, for the latest value only", () => {
    const live = new LivePicture(make);
    const p = panel();
    const asked: (number | null)[] = [];
    const ask = (ev: number) => {
      p.set(ev);
      live.changed(7, p.take);
    };
    ask(0.1);
    asked.push(evOf(live.url));
    // Three more changes while the first is on its way: nothing new is asked.
    for (const ev of [0.2, 0.3, 0.4]) ask(ev);
    expect(evOf(live.url)).toBe(0.1);
    live.arrived(live.url!, true);
    asked.push(evOf(live.url));
    live.arrived(live.url!, true);
    // Nothing changed since: nothing more is asked, and the picture stays.
    expect(asked).toEqual([0.1, 0.4]);
    expect(evOf(live.url)).toBe(0.4);
    // A load of some other picture is not this one's.
    ask(0.5);
    live.arrived(make(7, '{"ev":0.4}'), true);
    ask(0.6);
    expect(evOf(live.url)).toBe(0.5);
  });

  it("leaves the painted masks out of the request", () => {
    const live = new LivePicture(make);
    const p = panel();
    p.set(0.3);
    live.changed(7, p.take);
    expect(live.url).toBe(make(7, '{"ev":0.3}'));
  });

  it("gives way to the stored edit once its save came with nothing unsaved or on its way", () => {
    const live = new LivePicture(make);
    const p = panel();
    p.set(0.1);
    live.changed(7, p.take);
    // A save mid-drag, with the panel changed since: the picture stays live.
    live.stored(true);
    expect(live.url).not.toBeNull();
    // The last save came while the picture of the last value is on its way:
    // it stays until that picture arrives.
    live.stored(false);
    expect(live.url).not.toBeNull();
    live.arrived(live.url!, true);
    expect(live.url).toBeNull();
    // Idle when the save comes: at once.
    p.set(0.2);
    live.changed(7, p.take);
    live.arrived(live.url!, true);
    live.stored(false);
    expect(live.url).toBeNull();
  });

  it("keeps following when the hand moves again before the picture it waited for came", () => {
    const live = new LivePicture(make);
    const p = panel();
    p.set(0.1);
    live.changed(7, p.take);
    live.stored(false);
    p.set(0.2);
    live.changed(7, p.take);
    live.arrived(live.url!, true);
    expect(evOf(live.url)).toBe(0.2);
    live.arrived(live.url!, true);
    expect(evOf(live.url)).toBe(0.2);
  });

  it("shows the stored pictures again when a picture fails, and tries anew on the next change", () => {
    const live = new LivePicture(make);
    const p = panel();
    p.set(0.1);
    live.changed(7, p.take);
    p.set(0.2);
    live.changed(7, p.take);
    live.arrived(live.url!, false);
    expect(live.url).toBeNull();
    p.set(0.3);
    live.changed(7, p.take);
    expect(evOf(live.url)).toBe(0.3);
  });

  it("asks nothing for a dial brought back to the picture on show", () => {
    const live = new LivePicture(make);
    const p = panel();
    p.set(0.1);
    live.changed(7, p.take);
    const shown = live.url!;
    live.arrived(shown, true);
    p.set(0.1);
    live.changed(7, p.take);
    expect(live.url).toBe(shown);
    // Nothing is waited for: the next change is asked for at once.
    p.set(0.2);
    live.changed(7, p.take);
    expect(evOf(live.url)).toBe(0.2);
  });

  it("forgets the last photograph's picture on another photograph", () => {
    const live = new LivePicture(make);
    const p = panel();
    p.set(0.1);
    live.changed(7, p.take);
    const old = live.url!;
    live.reset(8);
    expect(live.url).toBeNull();
    live.arrived(old, true);
    p.set(0.2);
    live.changed(8, p.take);
    expect(live.url).toBe(make(8, '{"ev":0.2}'));
  });
});
