// Work done in slices: the same results in the same order, a pause each
// time the budget is spent and only then, and nothing more once cancelled.
import { describe, expect, it, vi } from "vitest";
import { inSlices } from "./slices";

describe("inSlices", () => {
  it.each([
    // items, ms each item takes, budget -> pauses
    [10, 1, 4, 2],
    [10, 1, 100, 0],
    [10, 5, 4, 9],
    [0, 1, 4, 0],
  ])("%d items of %d ms in slices of %d ms pause %d times", async (n, cost, budget, pauses) => {
    let clock = 0;
    let paused = 0;
    const items = Array.from({ length: n }, (_, i) => i);
    const out = await inSlices(items, (i) => ((clock += cost), i * i), {
      budgetMs: budget, now: () => clock, pause: async () => void paused++,
    });
    expect(out).toEqual(items.map((i) => i * i));
    expect(paused).toBe(pauses);
  });

  it("stops at the first pause after it is cancelled and answers null", async () => {
    let clock = 0;
    let stop = false;
    const seen: number[] = [];
    const out = await inSlices([1, 2, 3, 4, 5, 6], (i) => {
      seen.push(i);
      clock += 1;
      if (i === 2) stop = true;
    }, { budgetMs: 2, now: () => clock, cancelled: () => stop, pause: async () => {} });
    expect(out).toBe(null);
    expect(seen).toEqual([1, 2]);
  });

  it.each(["timer", "message"])("gives the page a task between slices, work waiting as a %s included", async (kind) => {
    let clock = 0;
    const order: string[] = [];
    if (kind === "timer") setTimeout(() => order.push("page"), 0);
    else {
      // As a MessageChannel heartbeat or scheduler waits: WebKit fires due
      // timers back to back ahead of posted messages.
      const channel = new MessageChannel();
      channel.port1.onmessage = () => (order.push("page"), channel.port1.close());
      channel.port2.postMessage(null);
    }
    await inSlices([1, 2, 3], (i) => {
      order.push(`item ${i}`);
      clock += 10;
    }, { budgetMs: 10, now: () => clock });
    expect(order).toEqual(["item 1", "page", "item 2", "item 3"]);
  });

  it("lets a waiting message in even where due timers all fire before any message, as in WebKit", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      let clock = 0;
      let finished = false;
      const order: string[] = [];
      const done = inSlices([1, 2, 3], (i) => {
        order.push(`item ${i}`);
        clock += 10;
      }, { budgetMs: 10, now: () => clock }).then(() => (finished = true));
      const channel = new MessageChannel();
      channel.port1.onmessage = () => (order.push("page"), channel.port1.close());
      channel.port2.postMessage(null);
      // Every due timer, those their promises set included, then whatever
      // messages wait.
      const microtasks = async () => {
        for (let i = 0; i < 20; i++) await Promise.resolve();
      };
      while (!finished) {
        for (let i = 0; i < 20; i++) {
          vi.runAllTimers();
          await microtasks();
        }
        await new Promise((r) => setImmediate(r));
      }
      await done;
      expect(order).toEqual(["item 1", "page", "item 2", "item 3"]);
    } finally {
      vi.useRealTimers();
    }
  });
});
