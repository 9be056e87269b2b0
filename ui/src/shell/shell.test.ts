// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, tick, unmount } from "svelte";
import FolderPicker from "./FolderPicker.svelte";
import LibraryMenu from "./LibraryMenu.svelte";
import RelocateFolderDialog from "./RelocateFolderDialog.svelte";
import RemovalDialog from "./RemovalDialog.svelte";
import UnopenedLibraryDialog from "./UnopenedLibraryDialog.svelte";
import { appStore } from "../stores/app.svelte";
import { editHistory, clearHistory } from "../stores/actions.svelte";
import { askFolder } from "../stores/folder.svelte";
import { modals } from "../stores/modal.svelte";
import { fakeChannel, settle } from "../test/fake-channel";
import { row } from "../library/fixture";
import type { LibraryInfo, PhotoRow } from "../lib/types";

const mounted: Record<string, any>[] = [];
function show(component: any, props: Record<string, any> = {}) {
  const target = document.createElement("div");
  document.body.appendChild(target);
  mounted.push(mount(component, { target, props }));
  flushSync();
  return target;
}

async function idle() {
  for (let i = 0; i < 5; i++) {
    await settle();
    flushSync();
    await tick();
  }
}

const key = (el: EventTarget, k: string) => el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
const lib = (id: string, name: string, opened_at: number | null): LibraryInfo => ({ id, name, temporary: false, opened_at });

beforeEach(() => {
  appStore.error = null;
  clearHistory();
});

afterEach(() => {
  for (const c of mounted.splice(0)) unmount(c);
  document.body.innerHTML = "";
  delete (globalThis as any).webkit;
});

describe("the library menu", () => {
  it("with eleven libraries offers a filter with the focus, and Enter switches to the newest match", async () => {
    const libraries = [
      lib("home", "Home", 100), lib("berlin", "Berlin", 50), lib("amber", "Amber walk", 70), lib("timber", "Timber", 60),
      ...Array.from({ length: 7 }, (_, i) => lib(`l${i}`, `Trip ${i}`, i)),
    ];
    const channel = fakeChannel({ switch_library: ({ id }) => libraries.find((l) => l.id === id) });
    appStore.libraries = { active: libraries[0], libraries };
    editHistory.undo = [{ kind: "ungrade", photoId: 1, before: "good" }];
    const el = show(LibraryMenu);
    el.querySelector<HTMLButtonElement>(".trigger")!.click();
    await idle();
    const filter = document.querySelector<HTMLInputElement>(".panel .filter")!;
    expect(filter).not.toBe(null);
    expect(document.activeElement).toBe(filter);
    filter.value = "  BER ";
    filter.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    expect([...document.querySelectorAll(".panel .lib-name")].map((e) => e.textContent)).toEqual(["Amber walk", "Timber", "Berlin"]);
    key(filter, "Enter");
    await idle();
    expect(channel.calls.find((c) => c.cmd === "switch_library")?.args).toEqual({ id: "amber" });
    expect(editHistory.undo).toEqual([]);
  });

  it("says when no library matches, and offers no delete cross for the only library", async () => {
    fakeChannel({});
    appStore.libraries = { active: lib("home", "Home", 1), libraries: [lib("home", "Home", 1)] };
    const el = show(LibraryMenu);
    el.querySelector<HTMLButtonElement>(".trigger")!.click();
    await idle();
    expect(document.querySelector(".panel .filter")).toBe(null);
    expect(document.querySelector(".panel .delete")).toBe(null);
    expect(document.querySelector(".panel .switch")!.textContent).toContain("Home");
  });
});

describe("the relocation dialog", () => {
  function backEnd(check: { photos: number; found: number; missing: number }, folders: (string | null)[]) {
    return fakeChannel({
      "plugin:dialog|open": () => folders.shift() ?? null,
      check_relocation: () => check,
      relocate_folder: () => ({ photos: 3, learned: 0 }),
      list_libraries: () => ({ active: lib("home", "Home", 1), libraries: [lib("home", "Home", 1)] }),
      list_photos: () => [], get_app_settings: () => ({ labels: [] }), get_groups: () => [], models_status: () => null,
      learned_style_available: () => false, get_bookmark: () => null, missing_files: () => ({ photos: [], folders: [] }),
    });
  }

  it("asks where the folder is, says how many files are there, and points the library there", async () => {
    const channel = backEnd({ photos: 12, found: 3, missing: 9 }, ["/media/new/June"]);
    const onclose = vi.fn();
    show(RelocateFolderDialog, { path: "/media/old/June", onclose });
    await idle();
    const asked = channel.calls.find((c) => c.cmd === "plugin:dialog|open")!.args.options;
    expect(asked).toMatchObject({ title: "Where is June now?", directory: true });
    expect(document.querySelector(".card h2")!.textContent).toBe("Point the library at June?");
    expect(document.querySelector(".card .body")!.textContent).toBe(
      "12 photographs under /media/old/June will be looked for in /media/new/June from now on. 3 of 12 files are there; 9 are not.");
    const before = appStore.editVersion;
    document.querySelector<HTMLButtonElement>(".card .confirm")!.click();
    document.querySelector<HTMLButtonElement>(".card .confirm")?.click(); // a second click while it runs does nothing
    await idle();
    expect(channel.calls.filter((c) => c.cmd === "relocate_folder").map((c) => c.args)).toEqual([{ from: "/media/old/June", to: "/media/new/June" }]);
    expect(channel.names()).toContain("list_libraries");
    expect(appStore.editVersion).toBe(before + 1);
    expect(onclose).toHaveBeenCalled();
  });

  it("takes the danger style when no file is there, and goes back to the question of where", async () => {
    const channel = backEnd({ photos: 2, found: 0, missing: 2 }, ["/wrong", null]);
    const onclose = vi.fn();
    show(RelocateFolderDialog, { path: "/media/old/June", onclose });
    await idle();
    expect(document.querySelector(".card .confirm")!.className).toMatch(/danger/);
    document.querySelector<HTMLButtonElement>(".card .alt")!.click();
    await idle();
    expect(channel.calls.filter((c) => c.cmd === "plugin:dialog|open")).toHaveLength(2);
    expect(onclose).toHaveBeenCalled();
    expect(channel.names()).not.toContain("relocate_folder");
  });
});

describe("the removal dialog", () => {
  const photo = (id: number, name: string) => row(id, { name });

  it("deletes to the trash when the settings say so, naming the files and their size", async () => {
    fakeChannel({
      removal_preview: () => ({ photos: 1, files: 2, bytes: 3.4 * 1024 ** 3 }),
      get_app_settings: () => ({ labels: [], delete_to_trash: true }),
    });
    appStore.setPhotos([photo(5, "IMG_0005")]);
    show(RemovalDialog, { kind: "delete", ids: [5], onclose: vi.fn() });
    await idle();
    expect(document.querySelector(".card h2")!.textContent).toBe("Delete IMG_0005 from disk?");
    expect(document.querySelector(".card .body")!.textContent).toBe(
      "Moves the 2 files to the trash for this photo - 3.4 GB, and then removes it from the library.");
  });

  it("speaks of files in the plural when the preview fails, and removes after confirming and closing", async () => {
    const channel = fakeChannel({ removal_preview: () => Promise.reject("no"), remove_photos: () => 3, list_photos: () => [], get_groups: () => [] });
    appStore.setPhotos([photo(1, "a"), photo(2, "b"), photo(3, "c")]);
    // As the frame holds it: closing drops the request the props are read from.
    let asked: { kind: "remove"; ids: number[] } | null = { kind: "remove", ids: [1, 2, 3] };
    const onclose = vi.fn(() => (asked = null));
    show(RemovalDialog, { get kind() { return asked!.kind; }, get ids() { return asked!.ids; }, onclose });
    await idle();
    expect(document.querySelector(".card .body")!.textContent).toMatch(/The files on disk are left exactly where they are\.$/);
    document.querySelector<HTMLButtonElement>(".card .confirm")!.click();
    await idle();
    expect(onclose).toHaveBeenCalled();
    expect(channel.calls.find((c) => c.cmd === "remove_photos")?.args).toEqual({ ids: [1, 2, 3] });
  });
});

describe("the dialog about a library that could not be opened", () => {
  const file = "/home/ana/.local/share/Quillmere/libraries/trip/catalog.db";
  const trip = lib("trip", "Trip", 300);
  const home = lib("home", "Home", 200);
  function backEnd(made: LibraryInfo) {
    return fakeChannel({
      create_library: () => made, switch_library: ({ id }) => [home, trip].find((l) => l.id === id),
      open_path: () => null,
      list_libraries: () => ({ active: made, libraries: [trip, made], unopened: null }),
      list_photos: () => [], get_app_settings: () => ({ labels: [] }), get_groups: () => [], models_status: () => null,
      learned_style_available: () => false, get_bookmark: () => null, missing_files: () => ({ photos: [], folders: [] }),
    });
  }

  it("names the library, its file and why, holds the modal counter, and closes with Escape", async () => {
    backEnd(home);
    appStore.libraries = { active: home, libraries: [trip, home],
                           unopened: { library: trip, file, reason: "The library's catalogue is damaged and cannot be read.", stand_in: false } };
    const before = modals.count;
    show(UnopenedLibraryDialog);
    await idle();
    const card = document.querySelector<HTMLElement>('[role="alertdialog"]')!;
    expect(card.querySelector("h2")!.textContent).toBe("“Trip” could not be opened");
    expect(card.textContent).toContain(file);
    expect(card.textContent).toContain("Quillmere opened “Home” instead.");
    expect([...card.querySelectorAll("section")].map((s) => s.getAttribute("aria-label")))
      .toEqual(["Switch to another library", "Make a new library", "Restore from a copy"]);
    expect(modals.count).toBe(before + 1);
    key(document, "Escape");
    await idle();
    expect(document.querySelector('[role="alertdialog"]')).toBe(null);
    expect(modals.count).toBe(before);
  });

  it("makes a new library as a way out and shows the catalogue's folder, never the file itself", async () => {
    const fresh = lib("fresh", "Fresh", 400);
    const channel = backEnd(fresh);
    appStore.libraries = { active: trip, libraries: [trip], unopened: { library: trip, file, reason: "r", stand_in: true } };
    show(UnopenedLibraryDialog);
    await idle();
    expect(document.querySelector('[role="alertdialog"]')!.textContent).toContain("There is no other library yet.");
    [...document.querySelectorAll<HTMLButtonElement>('[role="alertdialog"] button')].find((b) => b.textContent === "Show the folder")!.click();
    await idle();
    expect(channel.calls.find((c) => c.cmd === "open_path")?.args).toEqual({ path: "/home/ana/.local/share/Quillmere/libraries/trip" });
    const name = document.querySelector<HTMLInputElement>('[aria-label="New library name"]')!;
    name.value = " Fresh ";
    name.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    document.querySelector<HTMLFormElement>('[role="alertdialog"] form')!.requestSubmit();
    await idle();
    expect(channel.calls.filter((c) => c.cmd === "create_library").map((c) => c.args)).toEqual([{ name: "Fresh" }]);
    expect(appStore.libraries?.active.id).toBe("fresh");
    expect(document.querySelector('[role="alertdialog"]')).toBe(null);
  });
});

describe("the mobile shell's folder picker", () => {
  const home = { name: "Pictures", path: "/sdcard/Pictures" };
  const listing = (path: string) => ({
    path, parent: path === home.path ? null : home.path, photos: path === home.path ? 0 : 12, roots: [home],
    folders: path === home.path ? [{ name: "Holiday", path: `${home.path}/Holiday` }] : [],
  });

  beforeEach(() => {
    Object.defineProperty(navigator, "userAgent", { configurable: true, get: () => "Mozilla/5.0 (Linux; Android 14)" });
  });
  afterEach(() => {
    delete (navigator as any).userAgent;
  });

  it("opens once, holding the modal counter once, and answers the folder chosen", async () => {
    const channel = fakeChannel({ browse_folder: ({ path }) => listing(path ?? home.path), photo_access: () => "all" });
    show(FolderPicker);
    const answer = askFolder("Select a session folder");
    await idle();
    const picker = document.querySelector('.picker[role="dialog"][aria-label="Select a session folder"]')!;
    expect(picker).not.toBe(null);
    expect(modals.count).toBe(1);
    expect(channel.names().filter((n) => n === "browse_folder")).toEqual(["browse_folder"]);
    [...picker.querySelectorAll<HTMLButtonElement>(".folder")].find((b) => b.textContent!.includes("Holiday"))!.click();
    await idle();
    expect(picker.querySelector(".count")!.textContent).toBe("12 photos");
    [...picker.querySelectorAll<HTMLButtonElement>(".row button")].find((b) => b.textContent === "Use this folder")!.click();
    await expect(answer).resolves.toBe("/sdcard/Pictures/Holiday");
    await idle();
    expect(document.querySelector(".picker")).toBe(null);
    expect(modals.count).toBe(0);
  });
});
