// @vitest-environment happy-dom
// The developer-log panel against a fake command table: one poll at a
// time, no line twice, copying what is shown, clearing, and the Status tab.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { show, unmountAll } from "../test/mount";
import { fakeChannel, settle } from "../test/fake-channel";
import { atBottom, newerThan, zoomWrong } from "../lib/devlog";
import { devLogStore as log } from "../stores/devlog.svelte";
import DevLogPanel from "./DevLogPanel.svelte";

const rec = (seq: number, level = "info") => ({ seq, at_ms: seq * 10, level, target: "lx_core::jobs", message: `record ${seq}` });
const panel = () => document.querySelector('[aria-label="Developer log"]') as HTMLElement;
const button = (text: RegExp) => [...panel().querySelectorAll("button")].find((b) => text.test(b.textContent?.trim() ?? "")) as HTMLButtonElement;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  log.lines = [];
  log.seq = 0;
  log.pollError = null;
  log.show = { error: true, warn: true, info: true, debug: false, trace: false };
  log.open = true;
});

afterEach(() => {
  log.open = false;
  flushSync();
  unmountAll();
  vi.useRealTimers();
  delete (globalThis as any).webkit;
});

describe("the log's rules", () => {
  it("takes each record above the seq once", () => {
    expect(newerThan([rec(3), rec(4), rec(4), rec(2), rec(6)], 3).map((r) => r.seq)).toEqual([4, 6]);
  });

  it.each([
    [100, 0, 100, true], [0, 100, 120, true], [0, 100, 124, false], [50, 100, 173.9, true],
  ])("scrollTop %d in %d of %d: following is %s", (scrollTop, clientHeight, scrollHeight, on) => {
    expect(atBottom({ scrollTop, clientHeight, scrollHeight })).toBe(on);
  });

  it.each([[1, 1.02, true], [1, 1.005, false], [1.2, null, false]])("wanted %d, actual %s: wrong is %s", (w, a, wrong) => {
    expect(zoomWrong(w, a)).toBe(wrong);
  });
});

describe("the panel", () => {
  it("polls one at a time, and a slow answer doubles no line", async () => {
    const answers: ((r: unknown) => void)[] = [];
    const channel = fakeChannel({ dev_log: () => new Promise((r) => answers.push(r)) });
    show(DevLogPanel, {});
    await settle();
    vi.advanceTimersByTime(2000);
    await settle();
    expect(channel.names()).toEqual(["dev_log"]);
    answers.shift()!([rec(1), rec(2)]);
    await settle();
    vi.advanceTimersByTime(400);
    await settle();
    expect(channel.calls.map((c) => c.args.after)).toEqual([0, 2]);
    // The back end answers with records the page already holds, and one more.
    answers.shift()!([rec(2), rec(3)]);
    await settle();
    flushSync();
    expect(log.lines.map((l) => l.message)).toEqual(["record 1", "record 2", "record 3"]);
    expect(log.seq).toBe(3);
  });

  it("says when the core does not answer and keeps the held lines", async () => {
    log.take([rec(1)]);
    fakeChannel({ dev_log: () => { throw "not managed"; } });
    show(DevLogPanel, {});
    await settle();
    flushSync();
    expect(panel().querySelector('[role="alert"]')!.textContent).toBe("The core is not answering: not managed");
    expect(panel().textContent).toContain("record 1");
  });

  it("copies only the shown lines and counts shown against held", async () => {
    fakeChannel({ dev_log: () => [] });
    log.take([rec(1, "error"), rec(2, "debug"), rec(3, "info")]);
    let copied = "";
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (t: string) => void (copied = t) } });
    show(DevLogPanel, {});
    await settle();
    flushSync();
    expect(panel().querySelector("footer")!.textContent).toContain("2 of 3 shown");
    button(/^copy$/).click();
    await settle();
    flushSync();
    expect(copied).toBe("    0.01  ERROR core  lx_core::jobs: record 1\n    0.03  INFO  core  lx_core::jobs: record 3");
    expect(button(/^copied$/)).toBeDefined();
    vi.advanceTimersByTime(1200);
    flushSync();
    expect(button(/^copy$/)).toBeDefined();
  });

  it("clear empties both sides and keeps the seq, so no old record returns", async () => {
    const channel = fakeChannel({ dev_log: ({ after }) => [rec(1), rec(2), rec(3)].filter((r) => r.seq > after), dev_log_clear: () => null });
    show(DevLogPanel, {});
    await settle();
    flushSync();
    expect(log.lines).toHaveLength(3);
    button(/^clear$/).click();
    await settle();
    vi.advanceTimersByTime(400);
    await settle();
    flushSync();
    expect(channel.names()).toContain("dev_log_clear");
    expect(log.lines).toHaveLength(0);
    expect(channel.calls.filter((c) => c.cmd === "dev_log").at(-1)!.args.after).toBe(3);
    expect(panel().textContent).toContain("Nothing at these levels yet.");
  });

  it("over 900 held lines draws a window at the newest, and the oldest once scrolled up to them", async () => {
    fakeChannel({ dev_log: () => [] });
    log.take(Array.from({ length: 900 }, (_, i) => rec(i + 1)));
    show(DevLogPanel, {});
    await settle();
    flushSync();
    const drawn = () => [...panel().querySelectorAll(".line")].map((l) => l.textContent!.replace(/.* /, ""));
    expect(panel().querySelector("footer")!.textContent).toContain("900 of 900 shown");
    expect(drawn().length).toBeLessThan(100);
    expect(drawn().at(-1)).toBe("900");
    expect(drawn()).not.toContain("1");
    // No layout here: the list's geometry is given, then it is scrolled to its top.
    const list = panel().querySelector('[role="log"]') as HTMLElement;
    Object.defineProperty(list, "scrollHeight", { configurable: true, value: 900 * 17.4 });
    Object.defineProperty(list, "clientHeight", { configurable: true, value: 300 });
    list.scrollTop = 0;
    list.dispatchEvent(new Event("scroll"));
    flushSync();
    expect(drawn()[0]).toBe("1");
    expect(drawn()).not.toContain("900");
    expect(button(/^follow$/)).toBeDefined();
    // Following again draws the newest, and new lines join at the end.
    button(/^follow$/).click();
    log.take([rec(901)]);
    flushSync();
    expect(drawn().at(-1)).toBe("901");
    expect(panel().querySelector("footer")!.textContent).toContain("900 of 900 shown");
  });

  it("shows what start-up found and the zoom on the Status tab", async () => {
    const channel = fakeChannel({ dev_log: () => [], zoom_report: () => ({ wanted: 1.2, actual: 1.22 }),
      system_report: () => [{ id: "gpu.none", severity: "warn", what: "No graphics adapter.", hint: "Everything develops on the CPU." }] });
    show(DevLogPanel, {});
    await settle();
    button(/^Status$/).click();
    await settle();
    flushSync();
    const text = panel().textContent!.replace(/\s+/g, " ");
    expect(text).toContain("Interface zoom: asked for 1.20 · webview is at 1.22");
    expect(panel().querySelector(".wrong")).not.toBe(null);
    expect(panel().querySelector("li.degraded")!.textContent).toContain("gpu.none");
    expect(text).toContain("1 finding");
    vi.advanceTimersByTime(700);
    await settle();
    expect(channel.names().filter((n) => n === "zoom_report")).toHaveLength(2);
    expect(channel.names().filter((n) => n === "system_report")).toHaveLength(1);
  });
});
