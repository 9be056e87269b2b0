import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { askAllAgain, BLANK, lazyImage, maxInFlight, photoIdentity, queueState, setLoaderEnv, withRetry, type Probe } from "./loader";
import { fakeLoader, type Attempt } from "../test/fake-loader";

// Probes, the attempts (a probe's or an element's own) the test answers by
// hand, and elements it makes visible by hand.
let probes: Probe[];
let attempts: Attempt[];
let watchers: Map<object, () => void>;

beforeEach(() => {
  vi.useFakeTimers();
  ({ probes, attempts, watchers } = fakeLoader());
});

afterEach(() => {
  vi.useRealTimers();
  setLoaderEnv(null);
});

function img() {
  const attrs: Record<string, string> = {};
  return {
    get src() {
      return attrs.src ?? "";
    },
    set src(v: string) {
      attrs.src = v;
    },
    getAttribute: (k: string) => attrs[k] ?? null,
  } as unknown as HTMLImageElement;
}

// The pictures asked for so far.
const started = () => attempts.map((a) => a.src);

describe("the lazy image loader", () => {
  it("never fetches tiles removed within 90 ms of coming into view; of the rest at most six at once, newest first", () => {
    const flying = Array.from({ length: 4 }, (_, i) => { const el = img(); return { el, a: lazyImage(el, `photo://thumb/${i}`) }; });
    for (const t of flying) watchers.get(t.el)!();
    vi.advanceTimersByTime(50);
    for (const t of flying) t.a.destroy();
    const kept = Array.from({ length: 9 }, (_, i) => { const el = img(); return { el, a: lazyImage(el, `photo://thumb/${100 + i}`) }; });
    vi.advanceTimersByTime(100);
    expect(started()).toEqual([]);
    // Tiles come into view one after another during a scroll.
    for (const t of kept) {
      watchers.get(t.el)!();
      vi.advanceTimersByTime(5);
    }
    vi.advanceTimersByTime(100);
    expect(started()).toEqual(["photo://thumb/100", "photo://thumb/101", "photo://thumb/102", "photo://thumb/103",
      "photo://thumb/104", "photo://thumb/105"]);
    expect(queueState()).toEqual({ waiting: 3, running: 6 });
    // A slot frees: the tile that came into view last goes first. Each
    // tile loads its picture itself.
    attempts[0].load();
    expect(attempts.at(-1)!.src).toBe("photo://thumb/108");
    expect(kept[0].el.src).toBe("photo://thumb/100");
    expect(probes).toEqual([]);
    for (const t of kept) t.a.destroy();
    expect(queueState()).toEqual({ waiting: 0, running: 0 });
  });

  it("asks the back end once per picture: a blank tile loads its own, a shown thumbnail's larger picture comes through a probe that lets go once the element has it", () => {
    const el = img();
    const a = lazyImage(el, "photo://thumb/5");
    watchers.get(el)!();
    vi.advanceTimersByTime(90);
    expect(attempts.map((t) => [t.src, t.probe])).toEqual([["photo://thumb/5", null]]);
    expect(el.src).toBe("photo://thumb/5");
    attempts[0].load();
    a.update("photo://mid/5");
    vi.advanceTimersByTime(90);
    expect(attempts).toHaveLength(2);
    expect(attempts[1].probe).not.toBeNull();
    expect(el.src).toBe("photo://thumb/5");
    attempts[1].load();
    // The element asks for it in the same turn, while the probe still holds it.
    expect(el.src).toBe("photo://mid/5");
    expect(attempts[1].probe!.src).toBe("photo://mid/5");
    vi.advanceTimersByTime(0);
    expect(attempts[1].probe!.src).toBe(BLANK);
    // The element then asks for it itself: no attempt waits on that.
    expect(attempts).toHaveLength(3);
    attempts[2].load();
    vi.advanceTimersByTime(60_000);
    expect(attempts).toHaveLength(3);
    expect(queueState()).toEqual({ waiting: 0, running: 0 });
    a.destroy();
    expect(el.src).toBe(BLANK);
  });

  it("shows a thumbnail that failed twice after the retries, fetched with retry=2", () => {
    const el = img();
    const a = lazyImage(el, "photo://thumb/7?lib=x");
    watchers.get(el)!();
    vi.advanceTimersByTime(90);
    attempts[0].fail();
    vi.advanceTimersByTime(599);
    expect(attempts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(attempts[1].src).toBe("photo://thumb/7?lib=x&retry=1");
    attempts[1].fail();
    vi.advanceTimersByTime(2000);
    expect(attempts[2].src).toBe("photo://thumb/7?lib=x&retry=2");
    attempts[2].load();
    expect(el.src).toBe("photo://thumb/7?lib=x&retry=2");
    a.destroy();
  });

  it("gives an attempt up after 10 s, and after four tries on every 30 s until the picture comes", () => {
    const el = img();
    const a = lazyImage(el, "photo://render/3");
    watchers.get(el)!();
    vi.advanceTimersByTime(90);
    vi.advanceTimersByTime(9_999);
    expect(el.src).toBe("photo://render/3");
    vi.advanceTimersByTime(1);
    expect(el.src).toBe(BLANK); // the request stopped
    vi.advanceTimersByTime(600 + 10_000 + 2000 + 10_000 + 6000 + 10_000);
    expect(attempts.map((a) => a.src)).toEqual(["photo://render/3", "photo://render/3?retry=1", "photo://render/3?retry=2", "photo://render/3?retry=3"]);
    expect(el.src).toBe(BLANK);
    vi.advanceTimersByTime(29_999);
    expect(attempts).toHaveLength(4);
    vi.advanceTimersByTime(1);
    expect(attempts[4].src).toBe("photo://render/3?retry=4");
    attempts[4].load();
    expect(el.src).toBe("photo://render/3?retry=4");
    vi.advanceTimersByTime(120_000);
    expect(attempts).toHaveLength(5);
    expect(queueState()).toEqual({ waiting: 0, running: 0 });
    a.destroy();
  });

  it("asks a picture waiting for its slow retry again at once, and leaves a quick retry to its time", () => {
    const el = img();
    const a = lazyImage(el, "photo://thumb/8");
    watchers.get(el)!();
    vi.advanceTimersByTime(90);
    attempts[0].fail();
    askAllAgain(); // within the quick retries: no extra fetch
    expect(attempts).toHaveLength(1);
    vi.advanceTimersByTime(600);
    attempts[1].fail();
    vi.advanceTimersByTime(2000);
    attempts[2].fail();
    vi.advanceTimersByTime(6000);
    attempts[3].fail();
    // Waiting 30 s: the list brought news, so it is asked for now.
    askAllAgain();
    expect(attempts).toHaveLength(5);
    expect(attempts[4].src).toBe("photo://thumb/8");
    attempts[4].load();
    expect(el.src).toBe("photo://thumb/8");
    a.destroy();
  });

  it("blanks a tile that changes photo at once, but keeps a thumbnail until the same photo's larger picture arrives", () => {
    const el = img();
    const a = lazyImage(el, "photo://thumb/1");
    watchers.get(el)!();
    vi.advanceTimersByTime(90);
    attempts[0].load();
    expect(el.src).toBe("photo://thumb/1");
    a.update("photo://mid/1");
    expect(el.src).toBe("photo://thumb/1");
    vi.advanceTimersByTime(90);
    attempts[1].load();
    expect(el.src).toBe("photo://mid/1");
    a.update("photo://thumb/2");
    expect(el.src).toBe(BLANK);
    a.destroy();
  });

  it("asks failed pictures again without doubling a waiting ticket", () => {
    const els = Array.from({ length: 7 }, () => img());
    const loaders = els.map((el, i) => lazyImage(el, `photo://thumb/${i}`));
    for (const el of els) watchers.get(el)!();
    vi.advanceTimersByTime(90);
    expect(queueState()).toEqual({ waiting: 1, running: 6 });
    askAllAgain(); // the waiting one queues afresh; the running ones are left alone
    expect(queueState()).toEqual({ waiting: 1, running: 6 });
    for (const t of attempts.slice()) t.fail();
    vi.advanceTimersByTime(1); // retries wait; the freed slots take the waiting ticket
    expect(queueState().running).toBe(1);
    for (const l of loaders) l.destroy();
    expect(queueState()).toEqual({ waiting: 0, running: 0 });
  });

  it("fetches every picture of a long scroll once, into its tile, and every larger picture of the same photographs with the same six probes", () => {
    const tiles = Array.from({ length: 40 }, (_, i) => { const el = img(); return { el, a: lazyImage(el, `photo://thumb/${i}`) }; });
    for (const t of tiles) watchers.get(t.el)!();
    vi.advanceTimersByTime(90);
    for (let k = 0; k < 40; k++) {
      const t = attempts[k];
      // The odd photographs' pictures fail (and wait for their retry), the others arrive.
      if (+photoIdentity(t.src) % 2) t.fail();
      else t.load();
    }
    expect(probes).toEqual([]);
    expect(attempts.map((t) => photoIdentity(t.src)).sort((a, b) => +a - +b)).toEqual(tiles.map((_, i) => String(i)));
    // A failed one is left blank, not broken, until its retry.
    expect(tiles.filter((t, i) => t.el.src !== (i % 2 ? BLANK : `photo://thumb/${i}`))).toEqual([]);
    // The shown thumbnails grow: each probe lets go of its picture before it takes the next.
    const before = attempts.length;
    for (let i = 0; i < 40; i += 2) tiles[i].a.update(`photo://mid/${i}`);
    vi.advanceTimersByTime(90);
    for (let k = before; k < attempts.length; k++) {
      const t = attempts[k];
      if (!t.probe) continue; // the element taking a picture a probe brought
      t.load();
      expect(t.probe.src).toBe(t.src);
      vi.advanceTimersByTime(0);
    }
    expect(probes).toHaveLength(maxInFlight);
    expect(tiles.filter((t, i) => i % 2 === 0 && t.el.src !== `photo://mid/${i}`)).toEqual([]);
    for (const t of tiles) t.a.destroy();
    expect(queueState()).toEqual({ waiting: 0, running: 0 });
  });

  it("drops a late answer of an attempt its element no longer wants, its own or its probe's", () => {
    const el = img();
    const a = lazyImage(el, "photo://thumb/1");
    watchers.get(el)!();
    vi.advanceTimersByTime(90);
    const old = attempts[0];
    a.update("photo://thumb/2");
    expect(el.src).toBe(BLANK);
    // The element's events while it holds the blank answer no attempt.
    old.load();
    old.fail();
    expect(el.src).toBe(BLANK);
    vi.advanceTimersByTime(90);
    const now = attempts[1];
    expect(el.src).toBe("photo://thumb/2");
    now.load();
    // Once the picture is shown, late answers change nothing either.
    now.fail();
    vi.advanceTimersByTime(10_000);
    expect(el.src).toBe("photo://thumb/2");
    expect(attempts).toHaveLength(2);
    // A probe gone on to another size of the same photograph.
    a.update("photo://mid/2?px=300");
    vi.advanceTimersByTime(90);
    const small = attempts[2];
    a.update("photo://mid/2?px=600");
    vi.advanceTimersByTime(90);
    const large = attempts[3];
    expect(large.probe).toBe(small.probe);
    small.load();
    small.fail();
    expect(el.src).toBe("photo://thumb/2");
    expect(large.probe!.src).toBe("photo://mid/2?px=600");
    large.load();
    expect(el.src).toBe("photo://mid/2?px=600");
    a.destroy();
  });

  it.each([
    ["photo://thumb/12?lib=a", "12"], ["photo://localhost/mid%2F12", "12"], ["photo://PROXY/12", "12"],
    ["photo://render/12?v=1", "photo://render/12?v=1"],
  ])("identifies %s as %s", (url, id) => {
    expect(photoIdentity(url)).toBe(id);
  });

  it("adds retry as the first key or after the others", () => {
    expect(withRetry("photo://thumb/1", 1)).toBe("photo://thumb/1?retry=1");
    expect(withRetry("photo://thumb/1?lib=x", 3)).toBe("photo://thumb/1?lib=x&retry=3");
    expect(withRetry("photo://thumb/1", 0)).toBe("photo://thumb/1");
  });
});
