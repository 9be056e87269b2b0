// @vitest-environment happy-dom
// The viewer's strip of the photographs its arrows walk: drawn from the
// walk itself, a tile only for the cells in view, each one a step away.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { fakeChannel, settle } from "../test/fake-channel";
import { show, unmountAll } from "../test/mount";
import { appStore } from "../stores/app.svelte";
import { photoClick } from "../stores/prefs.svelte";
import { row } from "./fixture";
import Viewer from "./Viewer.svelte";

beforeEach(() => {
  fakeChannel({ viewer_plan: () => ({ ahead: 0, behind: 0 }) });
  photoClick.setStrip(true);
});

afterEach(() => {
  appStore.viewerPhoto = null;
  appStore.viewerList = [];
  photoClick.setStrip(false);
  unmountAll();
  delete (globalThis as any).webkit;
});

describe("the viewer's strip", () => {
  it("shows the walk's photographs in its order, only those near the view, and steps to a tile clicked", async () => {
    appStore.setPhotos(Array.from({ length: 5000 }, (_, i) => row(i + 1)));
    // The library's shown list, backwards.
    appStore.viewerList = Array.from({ length: 5000 }, (_, i) => 5000 - i);
    appStore.viewerPhoto = 5000;
    // A record is made for each photograph asked for: at archive scale one
    // for every photograph of the walk was hundreds of MB.
    const records = vi.spyOn(appStore.table, "row");
    const el = show(Viewer, {});
    await settle(5);
    flushSync();
    const tiles = [...el.ownerDocument.querySelectorAll<HTMLElement>(".strip .cell:not([hidden]) .tile")];
    expect(tiles.length).toBeGreaterThan(0);
    expect(tiles.length).toBeLessThan(100);
    const ids = tiles.map((t) => Number(t.dataset.photoId)).sort((a, b) => b - a);
    expect(ids.slice(0, 3)).toEqual([5000, 4999, 4998]);
    expect(records.mock.calls.length).toBeLessThan(500);
    expect(el.ownerDocument.querySelector(".strip .tile.selected")?.getAttribute("data-photo-id")).toBe("5000");
    tiles.find((t) => t.dataset.photoId === "4998")!.click();
    flushSync();
    expect(appStore.viewerPhoto).toBe(4998);
  });
});
