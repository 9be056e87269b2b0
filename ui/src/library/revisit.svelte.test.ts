// @vitest-environment happy-dom
// The library view left for another screen and shown again: what the last
// visit worked out over every photograph is kept, so the grid must still
// show the library as it is now.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import { show, unmountAll } from "../test/mount";
import { fakeChannel, settle } from "../test/fake-channel";
import { appStore } from "../stores/app.svelte";
import { row } from "./fixture";
import LibraryView from "./LibraryView.svelte";

beforeEach(() => {
  localStorage.clear();
  appStore.labels = [];
  fakeChannel({ get_app_settings: () => ({ labels: [], export_dir: "" }) });
});

afterEach(() => {
  unmountAll();
  delete (globalThis as any).webkit;
  appStore.setPhotos([]);
});

async function visit() {
  const el = show(LibraryView, {});
  await settle(20);
  flushSync();
  return el;
}

// The grid's photographs in the order it lists them.
const listed = (el: HTMLElement) =>
  [...el.querySelectorAll<HTMLElement>(".cell[aria-posinset]")]
    .filter((c) => c.querySelector(".tile"))
    .sort((a, b) => Number(a.getAttribute("aria-posinset")) - Number(b.getAttribute("aria-posinset")))
    .map((c) => Number(c.querySelector<HTMLElement>(".tile")!.dataset.photoId));

describe("the library view shown again", () => {
  // What changes while another screen is up, and the grid's order after.
  const cases: { name: string; between: () => void; order: number[] }[] = [
    { name: "nothing", between: () => {}, order: [3, 1, 2] },
    { name: "a capture time changed", between: () => appStore.replacePhoto(3, (p) => ({ ...p, captured_at: 900 })), order: [1, 2, 3] },
    { name: "a photograph removed", between: () => appStore.setPhotos([row(1, { captured_at: 100 }), row(2, { captured_at: 200 })]), order: [1, 2] },
    { name: "another library", between: () => appStore.setPhotos([row(8, { captured_at: 5 }), row(7, { captured_at: 9 })]), order: [8, 7] },
  ];

  // The grade chips' counts, by grade.
  const counted = (el: HTMLElement) => Object.fromEntries([...el.querySelectorAll(".chips .chip")]
    .map((c) => [c.firstChild!.textContent!.trim(), c.querySelector(".n")!.textContent]));

  it("counts a grade made while it was away", async () => {
    appStore.setPhotos([row(1, { grade: "good" }), row(2, { grade: "good" }), row(3, { grade: "reject" })]);
    const one = await visit();
    expect(counted(one)).toMatchObject({ keepers: "2", good: "2", reject: "1" });
    unmountAll();
    appStore.replacePhoto(3, (p) => ({ ...p, grade: "perfect", graded_by_user: true }));
    flushSync();
    expect(counted(await visit())).toMatchObject({ keepers: "3", perfect: "1", good: "2", reject: "0" });
  });

  // The folder panel's rows, by path.
  const folderRows = (el: HTMLElement) => [...el.querySelectorAll<HTMLElement>(".folders .row[title]")].map((b) => b.title);

  it("shows the folders as they are now in its folder panel", async () => {
    appStore.setPhotos([row(1, { folder: "/m/A" }), row(2, { folder: "/m/B" }), row(3, { folder: "/m/B" })]);
    const one = await visit();
    expect(folderRows(one)).toEqual(["/m", "/m/A", "/m/B"]);
    unmountAll();
    // One photograph moved to a new folder, then the last one out of B.
    appStore.replacePhoto(2, (p) => ({ ...p, folder: "/m/C" }));
    flushSync();
    expect(folderRows(await visit())).toEqual(["/m", "/m/A", "/m/B", "/m/C"]);
    unmountAll();
    appStore.replacePhoto(3, (p) => ({ ...p, folder: "/m/A" }));
    flushSync();
    expect(folderRows(await visit())).toEqual(["/m", "/m/A", "/m/C"]);
  });

  it.each(cases)("$name", async ({ between, order }) => {
    localStorage.setItem("lx-sort", JSON.stringify({ key: "taken", dir: "asc" }));
    appStore.setPhotos([row(1, { captured_at: 100 }), row(2, { captured_at: 200 }), row(3, { captured_at: 50 })]);
    const one = await visit();
    expect(listed(one)).toEqual([3, 1, 2]);
    unmountAll();
    between();
    flushSync();
    const two = await visit();
    expect(listed(two)).toEqual(order);
    expect(appStore.viewerList).toEqual(order);
  });
});
