import { afterEach, describe, expect, it } from "vitest";
import names from "./command-names.json";
import { commandTable, direct, invokeLogged, setEditChangedHook } from "./commands";
import { devLogStore } from "../stores/devlog.svelte";
import { fakeChannel } from "../test/fake-channel";

// Called by the window and the zoom directly, or registered for the back
// end's own use only: never through the table.
const outsideTheTable = ["interface_painted", "remember_window_ground", "set_interface_zoom", "tag_keyword_report"];

const camel = (snake: string) => snake.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());

afterEach(() => {
  delete (globalThis as any).webkit;
});

describe("the command table", () => {
  it("has one entry per command the page calls, named after it, and nothing else", async () => {
    const channel = fakeChannel();
    const called: string[] = [];
    for (const [entry, run] of Object.entries(commandTable)) {
      channel.reset();
      await (run as (...a: unknown[]) => Promise<unknown>)({ photoIds: [] }).catch(() => {});
      expect(channel.calls, entry).toHaveLength(1);
      expect(entry).toBe(camel(channel.calls[0].cmd));
      called.push(channel.calls[0].cmd);
    }
    const expected = (names as string[]).filter((n) => !outsideTheTable.includes(n));
    expect([...called].sort()).toEqual([...expected].sort());
  });

  it("sends the argument keys in camelCase with the page's defaults", async () => {
    const channel = fakeChannel({
      propagate_edits: () => null, learn_style: () => 1, compute_slice: () => [], watermark_preview: () => null,
      preview_names: () => ({}), set_bookmark: () => null, export_photos: () => 7,
    });
    await commandTable.propagateEdits(4);
    await commandTable.learnStyle("/raw", "/jpg", "June");
    await commandTable.computeSlice(10, 0.5);
    await commandTable.watermarkPreview({ enabled: true });
    await commandTable.previewNames([1], {} as any, null);
    await commandTable.setBookmark(null);
    await commandTable.exportPhotos({ photoIds: [1, 2], destDir: "/out" });
    await commandTable.exportPhotos({ photoIds: [3], destDir: "", destFile: "/out/a.jpg", overwrite: false });
    expect(channel.calls.map((c) => c.args)).toEqual([
      { keyPhotoId: 4, overwrite: false, myStyle: false },
      { sourceDir: "/raw", finalsDir: "/jpg", sessionName: "June", skipElements: false },
      { n: 10, lambda: 0.5, candidates: null },
      { watermark: { enabled: true }, photoId: null, longEdge: null },
      { photoIds: [1], naming: {}, options: null, sequencePrefix: false },
      { photoId: null },
      { req: { photo_ids: [1, 2], dest_dir: "/out", sequence_prefix: false, subdirs: {}, options: null,
               naming: { pattern: "", prefix: "", suffix: "", date: "none", date_format: "iso", date_wrap: "none", find: "", replace: "" },
               overwrite: true } },
      { req: { photo_ids: [3], dest_dir: "", sequence_prefix: false, subdirs: {}, options: null,
               naming: { pattern: "", prefix: "", suffix: "", date: "none", date_format: "iso", date_wrap: "none", find: "", replace: "" },
               overwrite: false, dest_file: "/out/a.jpg" } },
    ]);
  });
});

describe("invokeLogged", () => {
  it("writes one developer-log line with the command as target and hands the failure on unchanged", async () => {
    fakeChannel({ set_grade: () => Promise.reject("photo 9 is not in this library") });
    const before = devLogStore.lines.length;
    await expect(commandTable.setGrade(9, "good")).rejects.toThrow(/^photo 9 is not in this library$/);
    const added = devLogStore.lines.slice(before);
    expect(added).toHaveLength(1);
    expect(added[0]).toMatchObject({ source: "app", level: "error", target: "set_grade", message: "photo 9 is not in this library" });
  });

  it("logs nothing on success", async () => {
    fakeChannel({ list_photos: () => [] });
    const before = devLogStore.lines.length;
    await expect(invokeLogged("list_photos")).resolves.toEqual([]);
    expect(devLogStore.lines.length).toBe(before);
  });

  it("leaves the window's own calls out of the log", async () => {
    fakeChannel({});
    const before = devLogStore.lines.length;
    await expect(direct.interfacePainted()).rejects.toThrow();
    await expect(direct.setInterfaceZoom(1.2)).rejects.toThrow();
    expect(devLogStore.lines.length).toBe(before);
  });
});

describe("edit notifications", () => {
  it("reports each edit command's outcome only after it succeeded", async () => {
    const seen: [number, boolean][] = [];
    setEditChangedHook((id, has) => seen.push([id, has]));
    const channel = fakeChannel({ set_edit: () => null, restore_edit: () => null, delete_edit: () => null });
    await commandTable.setEdit(1, {});
    await commandTable.restoreEdit(2, null);
    await commandTable.restoreEdit(3, { photo_id: 3, params: {}, source: "user", source_key_photo_id: null });
    await commandTable.deleteEdit(4);
    channel.set("set_edit", () => Promise.reject("no"));
    await commandTable.setEdit(5, {}).catch(() => {});
    expect(seen).toEqual([[1, true], [2, false], [3, true], [4, false]]);
  });
});
