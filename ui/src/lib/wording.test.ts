import { describe, expect, it } from "vitest";
import { deleteWording, removeWording, sizeText } from "./removal";
import { relocationWording } from "./relocation";
import { libraryList } from "./library-list";
import type { LibraryInfo } from "./types";

const photos = [{ id: 1, name: "IMG_0001" }, { id: 2, name: "IMG_0002" }, { id: 3, name: "IMG_3" }];
const GiB = 1024 ** 3;

describe("removal wording", () => {
  it("names one photo by its own name and speaks of its single file", () => {
    const w = removeWording([1], photos, 1);
    expect(w.title).toBe("Remove IMG_0001 from the library?");
    expect(w.body).toBe("Quillmere forgets this photo - its grade, labels, edit and scene. The file on disk is left exactly where it is.");
    expect(w.detail).toBe("Ingesting the folder again brings it back as a new photo, without the work you had done here.");
    expect(w.confirmLabel).toBe("Remove");
    expect(w.danger).toBe(false);
  });

  it("still speaks of files in the plural for three photos without any file counted", () => {
    const w = removeWording([1, 2, 3], photos, 0);
    expect(w.title).toBe("Remove 3 photos from the library?");
    expect(w.body).toBe("Quillmere forgets them - their grades, labels, edits and scenes. The files on disk are left exactly where they are.");
    expect(w.confirmLabel).toBe("Remove 3");
  });

  it("moves the 2 files of one photo to the trash and gives 3.4 GB", () => {
    const w = deleteWording([1], photos, 2, 3.4 * GiB, true);
    expect(w.title).toBe("Delete IMG_0001 from disk?");
    expect(w.body).toBe("Moves the 2 files to the trash for this photo - 3.4 GB, and then removes it from the library.");
    expect(w.detail).toMatch(/^The RAWs and the JPEGs both go, and can be put back from the trash/);
    expect(w.confirmLabel).toBe("Delete from disk");
    expect(w.danger).toBe(true);
  });

  it("erases without the trash and leaves the size out at 0 bytes", () => {
    const w = deleteWording([2, 3], photos, 4, 0, false);
    expect(w.body).toBe("Erases all 4 files for these 2 photos, and then removes them from the library.");
    expect(w.detail).toMatch(/^This is the one thing here that cannot be undone/);
    expect(w.confirmLabel).toBe("Delete 2 from disk");
  });

  it("calls a photo not in the list this photo", () => {
    expect(removeWording([9], photos, 1).title).toBe("Remove this photo from the library?");
  });

  it.each([[GiB, "1.0 GB"], [GiB - 1, "1024 MB"], [1.5 * 1024 ** 2, "2 MB"], [0, "0 MB"]])("%i bytes read %s", (b, t) => {
    expect(sizeText(b)).toBe(t);
  });
});

describe("relocation wording", () => {
  it.each([
    [{ photos: 12, found: 12, missing: 0 }, "All 12 files are there.", false],
    [{ photos: 1, found: 1, missing: 0 }, "The 1 file is there.", false],
    [{ photos: 12, found: 3, missing: 9 }, "3 of 12 files are there; 9 are not.", false],
    [{ photos: 2, found: 1, missing: 1 }, "1 of 2 files is there; 1 is not.", false],
    [{ photos: 13480, found: 12480, missing: 1000 }, "12,480 of 13,480 files are there; 1,000 are not.", false],
    [{ photos: 12, found: 0, missing: 12 }, "None of the files are there. This is probably not the folder.", true],
  ])("%o says %s", (check, verdict, danger) => {
    const w = relocationWording("/media/old/June", "/media/new/June 2024", check);
    expect(w.body.endsWith(` ${verdict}`)).toBe(true);
    expect(w.danger).toBe(danger);
    expect(w.title).toBe("Point the library at June 2024?");
  });

  it("counts photographs in the singular for one", () => {
    expect(relocationWording("/a", "/b", { photos: 1, found: 1, missing: 0 }).body)
      .toBe("1 photograph under /a will be looked for in /b from now on. The 1 file is there.");
  });
});

describe("the library menu's list", () => {
  const lib = (id: string, name: string, opened_at: number | null): LibraryInfo => ({ id, name, temporary: false, opened_at });
  const libs = [lib("a", "Weddings", 10), lib("b", "Amber", 30), lib("c", "berlin", 30), lib("d", "Old", null), lib("e", "Timber", 20)];

  it("lists the most recently opened first, equal times by name, a missing time as 0", () => {
    expect(libraryList(libs).map((l) => l.id)).toEqual(["b", "c", "e", "a", "d"]);
  });

  it("narrows by the trimmed filter in any case", () => {
    expect(libraryList(libs, "  BER ").map((l) => l.id)).toEqual(["b", "c", "e"]);
    expect(libraryList(libs, "zzz")).toEqual([]);
  });
});
