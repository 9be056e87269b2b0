import { describe, expect, it } from "vitest";
import type { Libraries } from "./types";
import { folderOf, restoreHint, unopenedView } from "./unopened";

const trip = { id: "trip", name: "Trip", temporary: false, opened_at: 300 };
const home = { id: "home", name: "Home", temporary: false, opened_at: 200 };
const file = "/home/ana/.local/share/Quillmere/libraries/trip/catalog.db";

describe("the dialog about a library that could not be opened", () => {
  it("says nothing when every library opened", () => {
    expect(unopenedView(null)).toBeNull();
    expect(unopenedView({ active: home, libraries: [home], unopened: null })).toBeNull();
  });

  it("names the library, its file and why, what opened instead, and the others to switch to", () => {
    const libs: Libraries = { active: home, libraries: [trip, home],
                              unopened: { library: trip, file, reason: "The library's catalogue is damaged and cannot be read.", stand_in: false } };
    expect(unopenedView(libs)).toEqual({
      title: "“Trip” could not be opened",
      reason: "The library's catalogue is damaged and cannot be read.",
      file,
      folder: "/home/ana/.local/share/Quillmere/libraries/trip",
      instead: "Quillmere opened “Home” instead. Everything you do there is kept as usual.",
      others: [home],
    });
  });

  it("says that nothing is kept while the only library is the stand-in", () => {
    const libs: Libraries = { active: trip, libraries: [trip], unopened: { library: trip, file, reason: "r", stand_in: true } };
    const view = unopenedView(libs)!;
    expect(view.others).toEqual([]);
    expect(view.instead).toContain("nothing you do is kept");
  });

  it("finds the folder to show and the file to put back", () => {
    expect(folderOf("/catalog.db")).toBe("/");
    expect(folderOf("/a/b/catalog.db")).toBe("/a/b");
    expect(restoreHint(file)).toBe(
      "Quit Quillmere, put a copy of catalog.db you trust back in its folder in place of this one (or, for a folder that " +
      "cannot be written, make it writable again), and start Quillmere again.");
  });
});
