import { describe, expect, it } from "vitest";
import {
  PictureShelf, PreloadQueue, RecentlyAsked, carryZoom, clampTranslation, contentSize, directionTo, fitScale, middleClickFits, neighbourOrder, pannable, readPlan, renderEdge,
  readout, sceneOrder, stageToPhoto, step, wheelFactor, zoomAbout, type Holdable, type Loadable,
} from "./viewer";
import { viewerArrows } from "./arrows.svelte";

describe("walking", () => {
  it("on the first photo Home stays, End goes to the last with direction +1", () => {
    expect(step(40, 0, -40)).toEqual({ index: 0, direction: -1 });
    expect(step(40, 0, 40)).toEqual({ index: 39, direction: 1 });
    expect(step(40, -1, 1)).toBe(null);
    expect(step(0, 0, 1)).toBe(null);
  });

  it("going to an earlier photo walks backwards", () => {
    expect(directionTo([5, 6, 7], 7, 5)).toBe(-1);
    expect(directionTo([5, 6, 7], 5, 7)).toBe(1);
    expect(directionTo([5, 6, 7], 99, 5)).toBe(1);
  });

  it("preloads ahead in the direction of travel, then behind", () => {
    const list = [10, 11, 12, 13, 14, 15, 16, 17, 18, 19];
    expect(neighbourOrder(list, 5, 1, { ahead: 5, behind: 1 })).toEqual([16, 17, 18, 19, 14]);
    expect(neighbourOrder(list, 5, -1, { ahead: 5, behind: 1 })).toEqual([14, 13, 12, 11, 10, 16]);
  });

  it("reads a plan reply, or nothing from anything else", () => {
    expect(readPlan({ ahead: 3, behind: 2, parallel: 2 })).toEqual({ ahead: 3, behind: 2, parallel: 2 });
    expect(readPlan({ ahead: 3 })).toBe(null);
    expect(readPlan(null)).toBe(null);
  });
});

describe("the scene order", () => {
  const scenes = [{ members: [1, 2, 3, 4] }, { members: [5, 6, 7], key: 6 }, { members: [8] }];
  const plan = { ahead: 4, behind: 1, parallel: 1 };
  it("first neighbour, next scene's key, other neighbours, that scene's members, then behind", () => {
    expect(sceneOrder(scenes, 0, 2, 1, 1, plan)).toEqual([3, 6, 4, 5, 1]);
  });
  it("a next scene without a key gives its first member; outside the list nothing", () => {
    expect(sceneOrder(scenes, 1, 7, 1, 1, plan)).toEqual([8, 6]);
    expect(sceneOrder(scenes, 3, 1, 1, 1, plan)).toEqual([]);
  });
  it("a photo not in its scene counts as its first", () => {
    expect(sceneOrder(scenes, 0, 99, 1, 1, { ahead: 2, behind: 0, parallel: 1 })).toEqual([2, 6, 3]);
  });
});

describe("the preload queue", () => {
  function fake() {
    const made: Loadable[] = [];
    return { made, make: () => { const l: Loadable = { onload: null, onerror: null, src: "" }; made.push(l); return l; } };
  }
  it("runs the given number at once, each end starting the next, a failure too", () => {
    const f = fake();
    const q = new PreloadQueue(["a", "b", "c", "d"], 2, f.make);
    expect(f.made.map((l) => l.src)).toEqual(["a", "b"]);
    f.made[0].onload!();
    expect(f.made.map((l) => l.src)).toEqual(["a", "b", "c"]);
    f.made[1].onerror!();
    expect(q.started).toBe(4);
  });
  it("starts at least one; cancelling starts nothing more and detaches the loads in flight", () => {
    const f = fake();
    const q = new PreloadQueue(["a", "b"], 0, f.make);
    expect(f.made.length).toBe(1);
    const first = f.made[0];
    q.cancel();
    expect(first.onload).toBe(null);
    expect(q.started).toBe(1);
  });
  it.each([[false, ["a", "b", "c"]], [true, ["", "", "c"]]])(
    "releasing (%s), a finished or failed load lets its picture go; one in flight keeps it", (release, sources) => {
      const made: Loadable[] = [];
      const make = () => {
        const l: Loadable = { onload: null, onerror: null, src: "", removeAttribute: (name) => name === "src" && (l.src = "") };
        made.push(l);
        return l;
      };
      new PreloadQueue(["a", "b", "c"], 1, make, release);
      made[0].onload!();
      made[1].onerror!();
      expect(made.map((l) => l.src)).toEqual(sources);
    });
});

describe("the addresses asked for ahead", () => {
  it("a queue made anew at the next step asks only for what it was not asked lately; a failed one again, the oldest forgotten past the limit, one left loading again", () => {
    const made: Loadable[] = [];
    const make = () => { const l: Loadable = { onload: null, onerror: null, src: "" }; made.push(l); return l; };
    const asked = new RecentlyAsked(4);
    new PreloadQueue(["a", "b", "c"], 1, make, true, asked);
    made[0].onload!();
    made[1].onerror!();
    made[2].onload!();
    // One step on: "a" and "c" were made, "b" failed.
    const q = new PreloadQueue(["c", "a", "b", "d"], 1, make, true, asked);
    for (let k = 3; k < made.length; k++) made[k].onload!();
    expect(made.slice(3).map((l) => l.src)).toEqual(["b", "d"]);
    expect(q.started).toBe(4);
    // Past four addresses the oldest asked is asked again.
    new PreloadQueue(["e", "c"], 1, make, true, asked);
    for (let k = 5; k < made.length; k++) made[k].onload!();
    expect(made.slice(5).map((l) => l.src)).toEqual(["e", "c"]);
    // One still loading when its queue is cancelled (the next step) is asked again.
    new PreloadQueue(["f"], 1, make, true, asked).cancel();
    new PreloadQueue(["f", "e"], 1, make, true, asked);
    expect(made.slice(7).map((l) => l.src)).toEqual(["f", "f"]);
  });
});

describe("the picture shelf", () => {
  interface Fake extends Holdable { decodes: number; srcSets: number; removed: boolean }
  function shelf() {
    const made: Fake[] = [];
    const make = () => {
      let src = "";
      const f = {
        onload: null, onerror: null, decodes: 0, srcSets: 0, removed: false,
        get src() { return src; },
        set src(v: string) { src = v; f.srcSets++; },
        decode() { f.decodes++; return Promise.reject(new Error("not decodable")); },
        removeAttribute(name: string) { if (name === "src") { src = ""; f.removed = true; } },
      } as Fake;
      made.push(f);
      return f;
    };
    return { made, s: new PictureShelf(make) };
  }
  const at = (made: Fake[], url: string) => made.filter((f) => f.src === url);

  it("holds the neighbourhood: a step keeps the pictures still near, loads the new one and lets go of the one left behind", () => {
    const { made, s } = shelf();
    s.hold([{ url: "p1", decode: true }, { url: "p2", decode: true }, { url: "p0", decode: false }]);
    const [p1, p2, p0] = made;
    s.hold([{ url: "p2", decode: true }, { url: "p3", decode: true }, { url: "p1", decode: true }]);
    expect(made.map((f) => f.src)).toEqual(["p1", "p2", "", "p3"]);
    expect(p0.removed && p0.onload === null && p0.onerror === null).toBe(true);
    expect([p1, p2].every((f) => f.srcSets === 1 && !f.removed)).toBe(true);
    expect(s.picture("p2")).toBe(p2);
    expect(s.size).toBe(3);
  });

  it("decodes what is marked, each picture once, even when its decode fails", async () => {
    const { made, s } = shelf();
    s.hold([{ url: "a", decode: false }, { url: "b", decode: true }]);
    s.hold([{ url: "a", decode: true }, { url: "b", decode: true }]);
    s.hold([{ url: "a", decode: true }, { url: "b", decode: true }]);
    await Promise.resolve();
    expect(made.map((f) => f.decodes)).toEqual([1, 1]);
  });

  it("a picture whose load failed is asked for afresh; one loading or loaded is the same element", () => {
    const { made, s } = shelf();
    const loading = s.picture("a");
    const failing = s.picture("b");
    expect(s.picture("a")).toBe(loading);
    failing.onerror!();
    const again = s.picture("b");
    expect(again).not.toBe(failing);
    expect(at(made, "b").length).toBe(2);
    expect(failing.onload === null && failing.onerror === null).toBe(true);
    again.onload!();
    expect(s.picture("b")).toBe(again);
    // A held neighbour that failed is not fetched again until it is shown.
    s.picture("c").onerror!();
    s.hold([{ url: "c", decode: false }]);
    expect(at(made, "c").length).toBe(1);
  });

  it("clearing lets go of every picture", () => {
    const { made, s } = shelf();
    s.hold([{ url: "a", decode: false }, { url: "b", decode: false }]);
    s.clear();
    expect(made.every((f) => f.removed)).toBe(true);
    expect(s.size).toBe(0);
  });
});

describe("zoom and pan", () => {
  const stage = { w: 1500, h: 1000 };
  const photo = { w: 6000, h: 4000 };

  it("a 6000 px photo in a 1500 px stage: fit 0.25 reads 100 %, 100% reads 400 %, the wheel stops at 0.025 and 8", () => {
    const fit = fitScale(stage, photo);
    expect(fit).toBe(0.25);
    expect(readout(fit, fit)).toBe("100%");
    expect(readout(1, fit)).toBe("400%");
    const centre = { x: 750, y: 500 };
    expect(zoomAbout(centre, { x: 0, y: 0 }, fit, 0.0001, fit, photo, stage).zoom).toBe(0.025);
    expect(zoomAbout(centre, { x: 0, y: 0 }, fit, 50, fit, photo, stage).zoom).toBe(8);
  });

  it("zooming about a point keeps that point over the same spot of the photo", () => {
    const t = { x: 0, y: 0 };
    const { zoom, t: next } = zoomAbout({ x: 300, y: 200 }, t, 0.25, 0.5, 0.25, photo, stage);
    expect(zoom).toBe(0.5);
    expect(stageToPhoto({ x: 300, y: 200 }, next, 0.5, photo)).toEqual(stageToPhoto({ x: 300, y: 200 }, t, 0.25, photo));
  });

  it("centres what fits and holds the rest between the edges", () => {
    expect(clampTranslation({ x: 50, y: -999 }, 0.1, photo, stage)).toEqual({ x: 450, y: 300 });
    expect(clampTranslation({ x: 50, y: -9999 }, 1, photo, stage)).toEqual({ x: 0, y: -3000 });
    expect(pannable(photo, 0.25, stage)).toBe(false);
    expect(pannable(photo, 0.2502, stage)).toBe(true);
  });

  it("the render arriving at 2× over a 1024 px proxy with a 3000 px render keeps the picture's size", () => {
    expect(carryZoom(2, 2, 1024, 3000)).toBeCloseTo((2 * 1024) / 3000, 12);
    expect(carryZoom(null, 0.3, 1024, 3000)).toBe(null);
    expect(carryZoom(2, 2, 3000, 3000)).toBe(2);
  });

  it.each([
    // view, dpr, frame's long edge, picture's long edge shown (CSS px) -> render's long edge asked
    ["fit in a 1280 x 800 view", { w: 1280, h: 800 }, 1, 6000, 1200, 1280],
    ["a step up for a view between steps", { w: 1300, h: 700 }, 1, 6000, 1200, 1536],
    ["twice the pixels on a 2x screen", { w: 1280, h: 800 }, 2, 6000, 1200, 2560],
    ["zoomed in past the view's picture: the whole frame", { w: 1280, h: 800 }, 1, 6000, 1281, 0],
    ["zoomed out below fit keeps the view's size", { w: 1280, h: 800 }, 1, 6000, 400, 1280],
    ["a frame no larger than the view: the whole frame", { w: 1280, h: 800 }, 1, 1200, 1000, 0],
    ["a view not yet measured: the whole frame", { w: 0, h: 0 }, 1, 6000, 0, 0],
    ["a frame of unknown size: the whole frame", { w: 1280, h: 800 }, 1, 0, 1200, 0],
  ])("%s", (_, view, dpr, frame, shown, edge) => {
    expect(renderEdge(view, dpr, frame, shown)).toBe(edge);
  });

  it("keeps the edge it asked for while the picture it brings is swapped in at the same size on screen", () => {
    // Zoomed to 1.5x of fit over a 1280-px picture in a 1280 x 800 view: the whole 6000-px frame is asked for, and once
    // it replaces the picture (its zoom carried) the size on screen, and so the edge asked for, stay the same.
    const view = { w: 1280, h: 800 };
    const small = { w: 1280, h: 853 };
    const scale = 1.5 * fitScale(view, small);
    expect(renderEdge(view, 1, 6000, scale * small.w)).toBe(0);
    const carried = carryZoom(scale, scale, small.w, 6000)!;
    expect(renderEdge(view, 1, 6000, carried * 6000)).toBe(0);
    // Back at fit over the whole frame, the view's size is asked for again.
    expect(renderEdge(view, 1, 6000, fitScale(view, { w: 6000, h: 4000 }) * 6000)).toBe(1280);
  });

  it("content: render, else proxy, else the record; a zero side counts as none", () => {
    expect(contentSize(null, { w: 1024, h: 0 }, { w: 60, h: 40 })).toEqual({ w: 60, h: 40 });
    expect(contentSize({ w: 3000, h: 2000 }, { w: 1024, h: 683 }, null)).toEqual({ w: 3000, h: 2000 });
    expect(contentSize(null, null, null)).toEqual({ w: 0, h: 0 });
    expect(fitScale(stage, { w: 0, h: 0 })).toBe(1);
    expect(stageToPhoto({ x: 1, y: 1 }, { x: 0, y: 0 }, 1, { w: 0, h: 0 })).toEqual({ x: 0, y: 0 });
  });

  it.each([
    [-100, true, false, Math.E], [100, false, false, 0.8], [-3, false, false, 1.25], [100, false, true, null],
  ])("wheel %d with Ctrl %s, pretend touch %s: factor %s", (dy, ctrl, touch, f) => {
    const got = wheelFactor(dy, ctrl, touch);
    if (f === null) expect(got).toBe(null);
    else expect(got).toBeCloseTo(f, 12);
  });

  it("a middle click that moves 5 px does not fit; one of 4 px does", () => {
    expect(middleClickFits({ x: 0, y: 0 }, { x: 5, y: 0 })).toBe(false);
    expect(middleClickFits({ x: 0, y: 0 }, { x: 4, y: -4 })).toBe(true);
  });
});

describe("the arrows preference", () => {
  it("shows the pending value, stores it only on commit, and forgets it on revert", () => {
    expect(viewerArrows.hidden).toBe(false);
    viewerArrows.set(true);
    expect([viewerArrows.hidden, viewerArrows.changed]).toEqual([true, true]);
    viewerArrows.revert();
    expect(viewerArrows.hidden).toBe(false);
    viewerArrows.set(true);
    viewerArrows.commit();
    expect([viewerArrows.hidden, viewerArrows.changed, viewerArrows.stored]).toEqual([true, false, true]);
  });
});
