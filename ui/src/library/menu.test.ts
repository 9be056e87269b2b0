import { describe, expect, it, vi } from "vitest";
import { menuIds, photoMenuItems, type PhotoMenuInput } from "./menu";

function input(o: Partial<PhotoMenuInput> = {}): PhotoMenuInput {
  return {
    target: 7, ids: [7], exportFolder: "", where: "library", touch: false, bookmark: null, copied: "none",
    keyHint: (a) => ({ "edit.open": "E", "view.bookmark": "B", "photo.remove": "Del", "photo.delete": "Shift+Del" } as Record<string, string>)[a] ?? null,
    ops: { openPreview: vi.fn(), openEditor: vi.fn(), locate: vi.fn(), setBookmark: vi.fn(), quickExport: vi.fn(), copyLook: vi.fn(),
           pasteLook: vi.fn(), remove: vi.fn(), erase: vi.fn() },
    ...o,
  };
}
const labels = (m: PhotoMenuInput) => photoMenuItems(m).map((i) => i.label);

describe("the photo menu", () => {
  it("one photo in the library, nothing copied", () => {
    const items = photoMenuItems(input());
    expect(items.map((i) => i.label)).toEqual([
      "Open preview", "Edit image", "Set bookmark here", "Quick export", "", "Copy look", "Copy everything", "Paste look", "",
      "Remove from library", "Delete from disk",
    ]);
    const paste = items.find((i) => i.label === "Paste look")!;
    expect([paste.disabled, paste.title]).toEqual([true, "Copy a look from some photograph first"]);
    expect(items.find((i) => i.label === "Edit image")!.key).toBe("E");
    expect(items.find((i) => i.label === "Quick export")!.title).toBe("Export with the current defaults; you will be asked for a folder");
    expect(items.at(-1)!.danger).toBe(true);
  });

  it("three selected on a touch screen with a merge: counts, merge, select several, titles naming the one pressed", () => {
    const onmerge = vi.fn();
    const m = input({ ids: [7, 8, 9], touch: true, onselect: vi.fn(), onmerge, exportFolder: "/out", copied: "everything" });
    const items = photoMenuItems(m);
    expect(items.map((i) => i.label)).toEqual([
      "Select several", "", "Open preview", "Edit image", "Set bookmark here", "Quick export 3 photos", "Merge 3 photos into one…", "",
      "Copy look", "Copy everything", "Paste look on 3 photos", "", "Remove 3 photos from library", "Delete 3 photos from disk",
    ]);
    expect(items.find((i) => i.label === "Open preview")!.title).toBe("Opens the one you pressed");
    expect(items.find((i) => i.label.startsWith("Quick"))!.title).toBe("Export with the current defaults to /out");
    expect(items.find((i) => i.label.startsWith("Paste"))!.title).toBe("With the copied retouching and painted masks. Each photograph keeps its own crop and rotation.");
    items.find((i) => i.label.startsWith("Merge"))!.onclick!();
    expect(onmerge).toHaveBeenCalledWith([7, 8, 9]);
    items.find((i) => i.label.startsWith("Quick"))!.onclick!();
    expect(m.ops.quickExport).toHaveBeenCalledWith([7, 8, 9], "/out");
  });

  it("a day's shoot selected: every count in the menu grouped", () => {
    const ids = Array.from({ length: 48_200 }, (_, i) => i + 1);
    const counts = labels(input({ target: 1, ids, onmerge: vi.fn() })).filter((l) => /\d/.test(l));
    expect(counts).toEqual(["Quick export 48,200 photos", "Merge 48,200 photos into one…", "Paste look on 48,200 photos",
      "Remove 48,200 photos from library", "Delete 48,200 photos from disk"]);
  });

  it("no merge without a callback; the edit view locates instead of editing; the bookmark clears on its photo", () => {
    expect(labels(input({ ids: [7, 8] }))).not.toContain("Merge 2 photos into one…");
    const m = input({ where: "edit", bookmark: 7, ids: [7, 8] });
    const items = photoMenuItems(m);
    expect(items.map((i) => i.label)).toContain("Locate in library");
    expect(items.find((i) => i.label === "Locate in library")!.title).toBe("Shows the one you right-clicked in the library grid");
    const mark = items.find((i) => i.label === "Clear bookmark")!;
    mark.onclick!();
    expect(m.ops.setBookmark).toHaveBeenCalledWith(null);
  });

  it("offers one photo's exposure bracket for merging, whole and in capture order", () => {
    const onmerge = vi.fn();
    const items = photoMenuItems(input({ target: 8, ids: [8], onmerge, bracket: [7, 8, 9, 10, 11] }));
    const merge = items.find((i) => i.label.startsWith("Merge"))!;
    expect(merge.label).toBe("Merge its bracket of 5 photos into one…");
    expect(items.indexOf(merge)).toBe(items.findIndex((i) => i.label === "Quick export") + 1);
    merge.onclick!();
    expect(onmerge).toHaveBeenCalledWith([7, 8, 9, 10, 11]);
    // Not without a merge, nor for a photo in no bracket; a selection of several merges the selection.
    expect(labels(input({ ids: [8], bracket: [7, 8] })).some((l) => l.startsWith("Merge"))).toBe(false);
    expect(labels(input({ ids: [8], onmerge, bracket: undefined })).some((l) => l.startsWith("Merge"))).toBe(false);
    expect(labels(input({ ids: [8, 12], onmerge, bracket: [7, 8, 9] })).filter((l) => l.startsWith("Merge"))).toEqual(["Merge 2 photos into one…"]);
  });

  it("acts on the selection only when the photo is part of one of several", () => {
    expect(menuIds(3, [1, 2, 3])).toEqual([1, 2, 3]);
    expect(menuIds(4, [1, 2, 3])).toEqual([4]);
    expect(menuIds(4, [])).toEqual([4]);
  });
});
