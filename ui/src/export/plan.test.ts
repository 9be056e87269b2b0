import { describe, expect, it } from "vitest";
import { row, ids } from "../library/fixture";
import { buildTree, libraryRelativeFolder } from "../library/folders";
import { emptyLabelFilter } from "../library/filters";
import type { PhotoLabel } from "../lib/types";
import {
  captureOrder, defaultFilter, defaultLayout, defaultSliceCount, exportLabelCounts, exportPlan, passing, readFolderLayout,
  sliceRequest, subfolders, wholeRequest, type ExportFilter, type FolderLayout, type LayoutContext,
} from "./plan";
import { emptyNaming } from "../lib/vocab";

const L = "en-GB";
const labels: PhotoLabel[] = [
  { id: 1, name: "Alpha" },
  { id: 2, name: "Beta" },
  { id: 3, name: "a/b" },
];
const ctx = (layout: Partial<FolderLayout> = {}, o: Partial<LayoutContext> = {}): LayoutContext => ({
  layout: { ...defaultLayout(), ...layout }, labels, roots: [], chosenFolder: null, ...o,
});
const filter = (o: Partial<ExportFilter> = {}): ExportFilter => ({ ...defaultFilter(), include: "everything", ...o });

describe("which photographs pass", () => {
  const photos = [
    row(1, { grade: "perfect" }), row(2, { grade: "good", has_edit: true }), row(3, { grade: "poor", has_edit: true, exported: true }),
    row(4, { grade: "reject" }), row(5, { grade: null, has_edit: true }), row(6, { grade: "good", folder: "/card/sub" }),
    row(7, { grade: "good", folder: "/cardigan" }),
  ];
  it.each([
    [{ include: "keepers" }, [1, 2, 3, 6, 7]],
    [{ include: "perfect_good" }, [1, 2, 6, 7]],
    [{ include: "perfect" }, [1]],
    [{ include: "everything" }, [1, 2, 3, 4, 5, 6, 7]],
    [{ edits: "edited" }, [2, 3, 5]],
    [{ edits: "unexported" }, [2, 5]],
    [{ folder: "/card" }, [1, 2, 3, 4, 5, 6]],
    [{ folder: "/card/sub/" }, [6]],
  ] as [Partial<ExportFilter>, number[]][])("%j passes %j", (o, want) => {
    expect(ids(passing(photos, filter(o)))).toEqual(want);
  });

  it("label counts ignore the label filter but follow grade, folder and edits", () => {
    const ps = [row(1, { labels: [1, 2], grade: "good" }), row(2, { labels: [1], grade: "reject" }), row(3, { grade: "good" }), row(4, { labels: [2], grade: "good" })];
    const c = exportLabelCounts(ps, filter({ include: "keepers", labels: { ...emptyLabelFilter(), include: [2] } }));
    expect([c.byLabel.get(1), c.byLabel.get(2), c.none]).toEqual([1, 2, 1]);
  });
});

describe("subfolders by layout", () => {
  it.each([
    ["every match in the settings' label order", { everyMatch: true }, [2, 1], ["Alpha", "Beta"]],
    ["the first only", { everyMatch: false }, [2, 1], ["Alpha"]],
    ["typed names, trimmed", { names: { "1": "  Best  " } }, [1], ["Best"]],
    ["a blank typed name falls back to the label", { names: { "1": "   " } }, [1], ["Alpha"]],
    ["equal names kept once", { names: { "1": "Same", "2": " Same" } }, [1, 2], ["Same"]],
    ["slashes become blanks", {}, [3], ["a b"]],
    ["typed slashes too", { names: { "1": "x\\y/z" } }, [1], ["x y z"]],
    ["no label goes to the unlabelled folder", { unlabelledFolder: " Rest " }, [], ["Rest"]],
    ["no label with no unlabelled folder", { unlabelledFolder: "  " }, [], []],
  ] as [string, Partial<FolderLayout>, number[], string[]][])("%s", (_, layout, own, want) => {
    expect(subfolders(row(1, { labels: own }), ctx({ layout: "per_label", ...layout }))).toEqual(want);
  });

  it("flat has none", () => expect(subfolders(row(1, { labels: [1] }), ctx())).toEqual([]));
});

describe("folders relative to the library", () => {
  const one = buildTree(["/home/me/shoot", "/home/me/shoot/a", "/home/me/shoot/a/b"], L);
  const two = buildTree(["/media/CARD1/DCIM", "/media/CARD2/DCIM/100", "/media/CARD1/DCIM/100"], L);
  const same = buildTree(["/mnt/x/DCIM", "/mnt/y/DCIM"], L);
  const drive = buildTree(["D:/DCIM", "E:/DCIM"], L);
  it.each([
    ["one tree, its top folder", one, null, "/home/me/shoot", ""],
    ["one tree, below the top", one, null, "/home/me/shoot/a/b", "a/b"],
    ["relative to the chosen folder", one, "/home/me/shoot/a", "/home/me/shoot/a/b", "b"],
    ["in the chosen folder itself", one, "/home/me/shoot/a", "/home/me/shoot/a", ""],
    ["chosen folder not holding it", one, "/home/me/shoot/a", "/home/me/shoot", ""],
    ["outside the tree", one, null, "/elsewhere", ""],
    ["two cards, last parts differ", two, null, "/media/CARD1/DCIM/100", "CARD1/DCIM/100"],
    ["two cards, in a top folder itself", two, null, "/media/CARD1/DCIM", "CARD1/DCIM"],
    ["repeated last parts take a longer tail", same, null, "/mnt/y/DCIM", "y/DCIM"],
    ["colons removed", drive, null, "E:/DCIM", "E/DCIM"],
  ] as [string, ReturnType<typeof buildTree>, string | null, string, string][])("%s", (_, roots, chosen, folder, want) => {
    expect(libraryRelativeFolder(roots, chosen, folder)).toBe(want);
  });

  it("the library layout puts a photo in the top folder under the destination", () => {
    const ps = [row(1, { folder: "/home/me/shoot" }), row(2, { folder: "/home/me/shoot/a" })];
    const plan = exportPlan(ps, filter(), ctx({ layout: "library" }, { roots: one }), L);
    expect(plan.folders).toEqual([{ name: "(destination)", count: 1 }, { name: "a", count: 1 }]);
    expect(plan.subdirs).toEqual({ "2": ["a"] });
  });
});

describe("the plan and the request", () => {
  const ps = [row(1, { labels: [1, 2] }), row(2), row(3, { labels: [2] }), row(4), row(5, { labels: [1] })];

  it("unlabelled photos with nowhere to go are left out of the count and the request", () => {
    const plan = exportPlan(ps, filter(), ctx({ layout: "per_label", unlabelledFolder: "" }), L);
    expect(plan.leftOut).toBe(2);
    expect(plan.ids).toEqual([1, 3, 5]);
    expect(plan.files).toBe(4);
    expect(plan.folders).toEqual([{ name: "Alpha", count: 2 }, { name: "Beta", count: 2 }]);
    const req = wholeRequest(plan, "/out", { format: "jpeg" }, emptyNaming(), false);
    expect(req).toMatchObject({ photoIds: [1, 3, 5], sequencePrefix: false, overwrite: false, subdirs: { "1": ["Alpha", "Beta"], "3": ["Beta"], "5": ["Alpha"] } });
  });

  it("a photo with two labels and every match off is one file", () => {
    const plan = exportPlan([ps[0]], filter(), ctx({ layout: "per_label", everyMatch: false }), L);
    expect([plan.files, plan.subdirs]).toEqual([1, { "1": ["Alpha"] }]);
  });

  it("flat writes one file a photo into the destination", () => {
    const plan = exportPlan(ps, filter(), ctx(), L);
    expect([plan.files, plan.folders, plan.subdirs]).toEqual([5, [{ name: "(destination)", count: 5 }], {}]);
  });

  it("counts those excluded by label", () => {
    const f = filter({ labels: { ...emptyLabelFilter(), exclude: [2], excludeUnlabelled: true } });
    const plan = exportPlan(ps, f, ctx(), L);
    expect(plan.ids).toEqual([5]);
    expect(plan.excludedByLabel).toBe(4);
  });

  it("the slice goes in capture order, sequence-prefixed, without subfolders", () => {
    const photos = [row(1, { captured_at: 300 }), row(2, { captured_at: null }), row(3, { captured_at: 100 }), row(4, { captured_at: 100 })];
    const order = captureOrder([1, 4, 3, 2], photos);
    expect(order).toEqual([2, 3, 4, 1]);
    expect(sliceRequest(order, "/out", null, emptyNaming(), true)).toMatchObject({ photoIds: [2, 3, 4, 1], sequencePrefix: true, subdirs: {}, overwrite: true });
  });

  it.each([[0, 1], [4, 1], [15, 2], [24, 2], [25, 3], [240, 24]])("%i candidates make a slice of %i", (n, want) => {
    expect(defaultSliceCount(n)).toBe(want);
  });
});

describe("the stored folder layout", () => {
  it.each([
    ["absent", null, defaultLayout()],
    ["not JSON", "{", defaultLayout()],
    ["an array", "[1]", defaultLayout()],
    ["only the layout", '{"layout":"library"}', { ...defaultLayout(), layout: "library" }],
    ["wrong kinds ignored", '{"layout":"tree","everyMatch":"no","replace":false,"names":{"1":"A","2":3}}',
      { ...defaultLayout(), replace: false, names: { "1": "A" } }],
    ["an empty unlabelled folder is kept", '{"unlabelledFolder":""}', { ...defaultLayout(), unlabelledFolder: "" }],
  ])("%s", (_, text, want) => expect(readFolderLayout(text)).toEqual(want));
});
