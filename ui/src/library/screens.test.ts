// @vitest-environment happy-dom
// The library's screens mounted against a fake command channel: what they
// ask the back end for and what they show for its answers, including the
// commands that are not built yet.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import { fakeChannel, settle } from "../test/fake-channel";
import { appStore } from "../stores/app.svelte";
import { row } from "./fixture";
import MergeDialog from "./MergeDialog.svelte";

const mounted: Record<string, any>[] = [];
function show<P extends Record<string, any>>(component: any, props: P) {
  const target = document.createElement("div");
  document.body.appendChild(target);
  mounted.push(mount(component, { target, props }));
  flushSync();
  return target;
}

beforeEach(() => {
  appStore.photos = [];
  appStore.error = null;
});

afterEach(() => {
  for (const c of mounted.splice(0)) unmount(c);
  document.body.innerHTML = "";
  delete (globalThis as any).webkit;
});

const meta = (id: number, shutter: number, t = 1000) => ({
  id, captured_at: t, pair_key: `town/bracket_${id}`, shutter_s: shutter, aperture: 8, iso: 100, exposure_bias: null, orientation: 1,
  width: 960, height: 640,
});

describe("the merge dialog", () => {
  it("suggests an exposure bracket from the frames' metadata when the spread is not built yet", async () => {
    fakeChannel({
      photo_metadata: ({ photoId }) => meta(photoId, { 7: 0.01, 8: 0.04, 9: 0.0025 }[photoId as 7 | 8 | 9]!),
      stack_spread: () => Promise.reject("not built yet"),
    });
    appStore.photos = [row(7), row(8), row(9)];
    const el = show(MergeDialog, { ids: [7, 8, 9], onclose: () => {} });
    await settle(20);
    flushSync();
    const chosen = el.ownerDocument.querySelector(".kind[aria-checked='true']")!;
    expect(chosen.querySelector(".label")!.textContent).toBe("Exposure bracket 4 stops from darkest to brightest");
  });
});
