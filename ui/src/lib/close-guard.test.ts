import { describe, expect, it } from "vitest";
import { CloseGuard } from "./close-guard.svelte";

function guard() {
  const closes: number[] = [];
  const g = new CloseGuard(() => closes.push(closes.length + 1));
  const ask = () => g.holdClose();
  return { g, closes, ask };
}

describe("the close guard", () => {
  it("lets a close go while nothing is owed", () => {
    const { g, closes, ask } = guard();
    expect(ask()).toBe(false);
    const paid = g.owe(2);
    paid(2);
    expect([ask(), g.waiting, closes.length]).toEqual([false, false, 0]);
  });

  it("holds a close while changes are owed and closes once the last is stored", () => {
    const { g, closes, ask } = guard();
    const first = g.owe(2);
    const second = g.owe(1);
    expect(ask()).toBe(true);
    expect(g.waiting).toBe(true);
    first();
    second();
    expect([g.owed, closes.length]).toEqual([1, 0]);
    first();
    expect([g.owed, g.waiting, closes]).toEqual([0, false, [1]]);
  });

  it("never pays back more than one debt owed, whatever its payer is told", () => {
    const { g, closes, ask } = guard();
    const batch = g.owe(3);
    const single = g.owe(1);
    batch(); // one answered
    batch(10); // the batch stopped: the rest given up, and more asked off than it had
    batch();
    expect(g.owed).toBe(1);
    expect(ask()).toBe(true);
    single();
    single();
    expect([g.owed, closes.length]).toEqual([0, 1]);
  });

  it("closes at once when told to, and a called-off close is not made later", () => {
    const now = guard();
    now.g.owe(5);
    expect(now.ask()).toBe(true);
    now.g.closeNow();
    expect(now.closes.length).toBe(1);
    expect(now.ask()).toBe(false); // the close it makes is not held again

    const kept = guard();
    const paid = kept.g.owe(2);
    expect(kept.ask()).toBe(true);
    kept.g.keepOpen();
    paid(2);
    expect([kept.g.waiting, kept.closes.length]).toEqual([false, 0]);
  });
});
