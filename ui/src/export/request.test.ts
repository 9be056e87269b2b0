// The request `export_photos` receives, now written as text from the plan's
// ids and subfolders, must be the one the page sent when it wrote out a
// record per photograph: the same JSON once parsed, for each layout, for
// the album slice and for a single file. The expected request is built
// the old way, from each record's own subfolders.
import { afterEach, describe, expect, it } from "vitest";
import { row } from "../library/fixture";
import { buildTree } from "../library/folders";
import { commandTable as cmd, type ExportRequest } from "../lib/commands";
import { KeyedMap, postedText } from "../lib/ipc";
import { PhotoTable } from "../lib/photo-table";
import type { PhotoLabel, PhotoRow } from "../lib/types";
import { emptyNaming, type FileNaming } from "../lib/vocab";
import { fakeChannel } from "../test/fake-channel";
import { defaultFilter, defaultLayout, exportPlan, inListOrder, sliceRequest, subfolders, wholeRequest, type FolderLayout } from "./plan";

const L = "en-GB";
// Names that JSON must escape or that are not ASCII, in labels and folders.
const labels: PhotoLabel[] = [{ id: 1, name: 'Alpha "best"' }, { id: 2, name: "Été \\ back" }, { id: 3, name: "日本 🎞" }];
// Ids across digit counts, 0 and the largest whole number a page holds.
const photos: PhotoRow[] = [
  row(0, { folder: "/m/CARD1", labels: [1], captured_at: 50 }),
  row(9, { folder: "/m/CARD1/DCIM", labels: [2, 1], captured_at: 40 }),
  row(10, { folder: "/m/CARD2/Été", labels: [], captured_at: 30 }),
  row(99, { folder: "/m/CARD2/日本", labels: [3], captured_at: 20 }),
  row(100, { folder: "/m/CARD1/DCIM", labels: [3, 2], captured_at: 10 }),
  row(123456789, { folder: '/m/CARD2/say "cheese"', labels: [1, 3], captured_at: 60 }),
  row(Number.MAX_SAFE_INTEGER, { folder: "/m/CARD1", labels: [2], captured_at: 70 }),
];
const roots = buildTree(photos.map((p) => p.folder), L);
const naming: FileNaming = { ...emptyNaming(), pattern: "{date}-{n:3}" };
const options = { format: "jpeg", jpeg_quality: 90 };

// What the page sent before: every field of the request, the subfolders a
// record with an entry per photograph that has any.
function oldRequest(ids: readonly number[], destDir: string, sequencePrefix: boolean, subdirs: Record<string, string[]>, destFile?: string) {
  const req: Record<string, unknown> = { photo_ids: [...ids], dest_dir: destDir, sequence_prefix: sequencePrefix, subdirs, options, naming, overwrite: false };
  if (destFile !== undefined) req.dest_file = destFile;
  return { cmd: "export_photos", args: { req } };
}

async function sent(r: ExportRequest) {
  const channel = fakeChannel({ export_photos: () => 7 });
  await cmd.exportPhotos(r);
  return channel.calls[0];
}

afterEach(() => {
  delete (globalThis as any).webkit;
});

describe("the export request", () => {
  const layouts: Partial<FolderLayout>[] = [
    {}, { layout: "per_label" }, { layout: "per_label", everyMatch: false, unlabelledFolder: "" },
    { layout: "per_label", names: { "1": "Keep/ers" } }, { layout: "library" },
  ];
  it.each(layouts)("of the whole plan, laid out %j, is the one written a record per photograph", async (l) => {
    const layout: FolderLayout = { ...defaultLayout(), ...l };
    const f = { ...defaultFilter(), include: "everything" as const };
    const context = { layout, labels, roots, chosenFolder: f.folder };
    const plan = exportPlan(inListOrder(PhotoTable.from(photos)), f, context, L);
    const subdirs: Record<string, string[]> = {};
    for (const id of plan.ids) {
      const d = subfolders(photos.find((p) => p.id === id)!, context);
      if (d.length) subdirs[String(id)] = d;
    }
    expect(plan.ids.length).toBeGreaterThan(0);
    expect(await sent(wholeRequest(plan, "/out/ Été", options, naming, false))).toEqual(oldRequest(plan.ids, "/out/ Été", false, subdirs));
  });

  it("of an archive's plan, its map of subfolders posted as what the window writes it from, is the one written a record per photograph", async () => {
    // Folders whose names are not ASCII, so that a piece cut inside a
    // character would show as a changed name.
    const many = Array.from({ length: 12_000 }, (_, i) => row(i * 7 + 1, { folder: `/m/Été/日本 ${i % 40}/🎞 ${i % 3}`, captured_at: i }));
    const layout: FolderLayout = { ...defaultLayout(), layout: "library" };
    const f = { ...defaultFilter(), include: "everything" as const };
    const context = { layout, labels, roots: buildTree(many.map((p) => p.folder), L), chosenFolder: null };
    const plan = exportPlan(inListOrder(PhotoTable.from(many)), f, context, L);
    // Posted as what the window writes the map from, never as its text;
    // the text the window reads is JSON.stringify's of the same request.
    const [map] = plan.subdirsPieces.pieces;
    expect(map).toBeInstanceOf(KeyedMap);
    const subdirs = Object.fromEntries(many.map((p) => [String(p.id), subfolders(p, context)]));
    expect(await sent(wholeRequest(plan, "/out", options, naming, false))).toEqual(oldRequest(plan.ids, "/out", false, subdirs));
    const posted: unknown[] = [];
    (globalThis as any).webkit = { messageHandlers: { quillmere: { postMessage: async (m: unknown) => void posted.push(m) } } };
    await cmd.exportPhotos(wholeRequest(plan, "/out", options, naming, false));
    expect(postedText(posted[0] as Parameters<typeof postedText>[0])).toBe(JSON.stringify(oldRequest(plan.ids, "/out", false, subdirs)));
  });

  it("of the album slice and of a single file is unchanged", async () => {
    expect(await sent({ ...sliceRequest([100, 0, 9], "/out", options, naming, false) }))
      .toEqual(oldRequest([100, 0, 9], "/out", true, {}));
    expect(await sent({ photoIds: [99], destDir: "", destFile: "/out/one.jpg", options, naming, overwrite: false }))
      .toEqual(oldRequest([99], "", false, {}, "/out/one.jpg"));
  });

  // The text the window reads from what the page posts, against
  // JSON.stringify of the same request (its map a record, ids ascending so
  // that the record keeps the list's order); and the map is posted as what
  // the window writes it from, never as its text.
  const ascending: PhotoRow[] = [
    row(1, { folder: "/m/CARD1", labels: [1], captured_at: 1 }),
    row(2, { folder: "/m/CARD1/DCIM", labels: [2, 1], captured_at: 2 }),
    row(3, { folder: "/m/CARD2/Été", labels: [], captured_at: 3 }),
    row(40, { folder: '/m/CARD2/say "cheese" \\ 日本', labels: [3], captured_at: 4 }),
    row(41, { folder: '/m/CARD2/say "cheese" \\ 日本', labels: [3, 1], captured_at: 5 }),
    row(123456789, { folder: "/m/CARD1", labels: [1, 3], captured_at: 6 }),
  ];
  const textCases: { name: string; layout: Partial<FolderLayout>; include?: "everything" | "perfect" }[] = [
    { name: "no subfolders", layout: {} },
    { name: "label folders shared by photographs, some left out", layout: { layout: "per_label", unlabelledFolder: "" } },
    { name: "folder names that need escapes", layout: { layout: "per_label", names: { "1": 'Keep "ers" \\ 🎞', "3": "a\u0001b" } } },
    { name: "the library's folders", layout: { layout: "library" } },
    { name: "an empty selection", layout: { layout: "library" }, include: "perfect" },
  ];
  it.each(textCases)("is read by the window as JSON.stringify writes it: $name", async ({ layout: l, include = "everything" }) => {
    const layout: FolderLayout = { ...defaultLayout(), ...l };
    const f = { ...defaultFilter(), include };
    const rs = buildTree(ascending.map((p) => p.folder), L);
    const context = { layout, labels, roots: rs, chosenFolder: f.folder };
    const plan = exportPlan(inListOrder(PhotoTable.from(ascending)), f, context, L);
    const subdirs: Record<string, string[]> = {};
    for (const id of plan.ids) {
      const d = subfolders(ascending.find((p) => p.id === id)!, context);
      if (d.length) subdirs[String(id)] = d;
    }
    const posted: unknown[] = [];
    (globalThis as any).webkit = { messageHandlers: { quillmere: { postMessage: async (m: unknown) => void posted.push(m) } } };
    await cmd.exportPhotos(wholeRequest(plan, "/out/ Été", options, naming, false));
    const message = posted[0] as Parameters<typeof postedText>[0];
    expect(postedText(message)).toBe(JSON.stringify(oldRequest(plan.ids, "/out/ Été", false, subdirs)));
    const strings = (message as unknown[]).filter((p): p is string => typeof p === "string");
    for (const [id, d] of Object.entries(subdirs)) expect(strings.some((p) => p.includes(`"${id}":${JSON.stringify(d)}`))).toBe(false);
  });
});
