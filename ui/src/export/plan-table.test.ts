import { describe, expect, it } from "vitest";
import { row } from "../library/fixture";
import { buildTree } from "../library/folders";
import { PhotoTable } from "../lib/photo-table";
import type { PhotoLabel, PhotoRow } from "../lib/types";
import {
  captureOrder, defaultFilter, defaultLayout, exportLabelCounts, exportPlan, inListOrder, LabelCounter, passingRows, Planner, wholeRequest,
  type ExportFilter, type FolderLayout,
} from "./plan";
import { emptyNaming } from "../lib/vocab";

const L = "en-GB";
const labels: PhotoLabel[] = [{ id: 1, name: "Alpha" }, { id: 2, name: "Beta" }];
const everything = (o: Partial<ExportFilter> = {}): ExportFilter => ({ ...defaultFilter(), include: "everything", ...o });
const layoutOf = (o: Partial<FolderLayout> = {}): FolderLayout => ({ ...defaultLayout(), ...o });
const change = (t: PhotoTable, p: PhotoRow) => t.apply({ photos: [p], removed: [], app_grades: [] });

// A shoot over two cards, rows in id order but taken in another order.
const shoot = [
  row(1, { folder: "/media/CARD1/DCIM", captured_at: 500, grade: "good", labels: [1] }),
  row(2, { folder: "/media/CARD1/DCIM/100", captured_at: 100, grade: "perfect", labels: [2, 1] }),
  row(3, { folder: "/media/CARD2/DCIM", captured_at: null, grade: "reject" }),
  row(4, { folder: "/media/CARD2/DCIM/100", captured_at: 300, grade: "poor", has_edit: true }),
  row(5, { folder: "/media/CARD1/DCIM/100", captured_at: 300, grade: "good", labels: [2] }),
];
const roots = buildTree(shoot.map((p) => p.folder), L);

describe("the plan of the photo table", () => {
  it("lists the ids in the list's order (by capture time, undated last, ties by id)", () => {
    const t = PhotoTable.from(shoot);
    const plan = exportPlan(inListOrder(t), everything(), { layout: layoutOf(), labels, roots, chosenFolder: null }, L);
    expect(plan.ids).toEqual([2, 4, 5, 1, 3]);
    expect(Array.from(passingRows(inListOrder(t), defaultFilter()), (i) => t.id(i))).toEqual([2, 4, 5, 1]);
  });

  it("gives each photograph its library folder, cards told apart, and the request the same map", () => {
    const t = PhotoTable.from(shoot);
    const plan = exportPlan(inListOrder(t), everything(), { layout: layoutOf({ layout: "library" }), labels, roots, chosenFolder: null }, L);
    expect(plan.subdirs).toEqual({ "1": ["CARD1/DCIM"], "2": ["CARD1/DCIM/100"], "3": ["CARD2/DCIM"], "4": ["CARD2/DCIM/100"], "5": ["CARD1/DCIM/100"] });
    expect(plan.folders).toEqual([
      { name: "CARD1/DCIM", count: 1 }, { name: "CARD1/DCIM/100", count: 2 }, { name: "CARD2/DCIM", count: 1 }, { name: "CARD2/DCIM/100", count: 1 },
    ]);
    const sent = JSON.parse(JSON.stringify(wholeRequest(plan, "/out", null, emptyNaming(), true)));
    expect(sent.photoIds).toEqual([2, 4, 5, 1, 3]);
    expect(sent.subdirs).toEqual(plan.subdirs);
  });

  it("relative to the chosen folder, a photograph in it goes to the destination itself", () => {
    const t = PhotoTable.from(shoot);
    const f = everything({ folder: "/media/CARD1/DCIM" });
    const plan = exportPlan(inListOrder(t), f, { layout: layoutOf({ layout: "library" }), labels, roots, chosenFolder: f.folder }, L);
    expect([plan.ids, plan.subdirs, plan.folders]).toEqual([[2, 5, 1], { "2": ["100"], "5": ["100"] },
      [{ name: "(destination)", count: 1 }, { name: "100", count: 2 }]]);
  });

  it("counts labels over the table as over the records", () => {
    const t = PhotoTable.from(shoot);
    const f = defaultFilter();
    const c = exportLabelCounts(inListOrder(t), f);
    expect([c.byLabel.get(1), c.byLabel.get(2), c.none]).toEqual([2, 2, 1]);
    expect(c).toEqual(exportLabelCounts(shoot, f));
  });

  it("puts a slice in capture order, ids not in the library as taken at 0", () => {
    const t = PhotoTable.from(shoot);
    expect(captureOrder([1, 99, 3, 5, 4, 2], inListOrder(t))).toEqual([3, 99, 2, 4, 5, 1]);
  });
});

describe("the plan kept while the table changes", () => {
  const context = (o: Partial<FolderLayout>) => [layoutOf(o), labels, roots] as const;

  it("a grade that moves no photograph in or out keeps the plan; one that does makes a new one", () => {
    const t = PhotoTable.from(shoot);
    const plans = new Planner(L);
    const f = defaultFilter();
    const [layout, ls, rs] = context({});
    const first = plans.of(t, f, layout, ls, rs);
    change(t, { ...shoot[0], grade: "perfect", graded_by_user: true });
    expect(plans.of(t, f, layout, ls, rs)).toBe(first);
    change(t, { ...shoot[0], grade: "reject", graded_by_user: true });
    const next = plans.of(t, f, layout, ls, rs);
    expect(next.ids).toEqual([2, 4, 5]);
    expect(next.files).toBe(3);
  });

  it("two photographs trading labels keep the ids and counts but move between folders", () => {
    const t = PhotoTable.from([row(1, { labels: [1] }), row(2, { labels: [2] })]);
    const plans = new Planner(L);
    const f = everything();
    const [layout, ls, rs] = context({ layout: "per_label" });
    const first = plans.of(t, f, layout, ls, rs);
    expect(first.subdirs).toEqual({ "1": ["Alpha"], "2": ["Beta"] });
    t.apply({ photos: [row(1, { labels: [2] }), row(2, { labels: [1] })], removed: [], app_grades: [] });
    const next = plans.of(t, f, layout, ls, rs);
    expect(next).not.toBe(first);
    expect(next.subdirs).toEqual({ "1": ["Beta"], "2": ["Alpha"] });
  });

  it("an edit made or exported is seen by the edits filter", () => {
    const t = PhotoTable.from(shoot);
    const plans = new Planner(L);
    const f = everything({ edits: "unexported" });
    const [layout, ls, rs] = context({});
    expect(plans.of(t, f, layout, ls, rs).ids).toEqual([4]);
    change(t, { ...shoot[3], exported: true });
    change(t, { ...shoot[0], has_edit: true, edit_source: "user" });
    expect(plans.of(t, f, layout, ls, rs).ids).toEqual([1]);
  });

  it("under the library's layout, choosing a folder makes the subfolders relative to it", () => {
    const t = PhotoTable.from(shoot);
    const plans = new Planner(L);
    const [layout, ls, rs] = context({ layout: "library" });
    expect(plans.of(t, everything(), layout, ls, rs).subdirs["2"]).toEqual(["CARD1/DCIM/100"]);
    const inCard = plans.of(t, everything({ folder: "/media/CARD1/DCIM" }), layout, ls, rs);
    expect([inCard.subdirs, inCard.folders]).toEqual([{ "2": ["100"], "5": ["100"] }, [{ name: "(destination)", count: 1 }, { name: "100", count: 2 }]]);
    const again = plans.of(t, everything({ include: "keepers" }), layout, ls, rs);
    expect([again.ids, again.subdirs]).toEqual([[2, 4, 5, 1], { "1": ["CARD1/DCIM"], "2": ["CARD1/DCIM/100"], "4": ["CARD2/DCIM/100"], "5": ["CARD1/DCIM/100"] }]);
  });

  it("photographs added and removed are planned anew", () => {
    const t = PhotoTable.from(shoot);
    const plans = new Planner(L);
    const f = everything();
    const [layout, ls, rs] = context({});
    plans.of(t, f, layout, ls, rs);
    t.apply({ photos: [row(6, { captured_at: 50 })], removed: [3], app_grades: [] });
    expect(plans.of(t, f, layout, ls, rs).ids).toEqual([6, 2, 4, 5, 1]);
  });
});

describe("the plan and the label counts followed change by change", () => {
  // A small deterministic generator, so a failure can be replayed.
  const random = (seed: number) => () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
  const folders = ["/a", "/a/x", "/a/x/y", "/b", "/b/z"];
  const lists = [[], [1], [2], [1, 2], [3]];
  const grades = [null, "reject", "poor", "good", "perfect"] as const;
  const layouts: Partial<FolderLayout>[] = [{}, { layout: "per_label" }, { layout: "per_label", unlabelledFolder: "", everyMatch: false }, { layout: "library" }];
  const filters: Partial<ExportFilter>[] = [{}, { include: "keepers" }, { include: "perfect_good", edits: "unexported" },
    { folder: "/a/x", labels: { include: [1], unlabelled: true, exclude: [3], excludeUnlabelled: false } },
    { labels: { include: [], unlabelled: false, exclude: [2], excludeUnlabelled: true }, edits: "edited" }];
  const seeds = [1, 2, 3];

  it.each(layouts.flatMap((l) => filters.flatMap((f) => seeds.map((s) => [l, f, s] as const))))("%j %j seed %i equals the plan and counts made anew", (l, fo, seed) => {
    const r = random(seed);
    const pick = <T,>(xs: readonly T[]) => xs[Math.floor(r() * xs.length)];
    const photo = (id: number) => row(id, { folder: pick(folders), labels: [...pick(lists)], grade: pick(grades), captured_at: r() < 0.2 ? null : Math.floor(r() * 20),
      has_edit: r() < 0.5, exported: r() < 0.3 });
    const t = PhotoTable.from(Array.from({ length: 40 }, (_, k) => photo(k + 1)));
    const rootsOf = buildTree(folders, L);
    const layout = layoutOf(l);
    const f = everything(fo);
    const plans = new Planner(L);
    const counter = new LabelCounter();
    const fresh = () => exportPlan(inListOrder(t), f, { layout, labels: [...labels, { id: 3, name: "Gamma" }], roots: rootsOf, chosenFolder: f.folder }, L);
    const ls = [...labels, { id: 3, name: "Gamma" }];
    const shape = (p: ReturnType<typeof fresh>) => [p.ids, p.subdirs, p.files, p.folders, p.leftOut, p.excludedByLabel];
    for (let step = 0; step < 80; step++) {
      const i = Math.floor(r() * t.size);
      const what = r();
      if (what < 0.4) t.patch(i, { grade: pick(grades), graded_by_user: true });
      else if (what < 0.7) t.patch(i, { labels: [...pick(lists)] });
      else if (what < 0.85) change(t, { ...t.row(i), folder: pick(folders) });
      else if (what < 0.92) change(t, { ...t.row(i), has_edit: !t.row(i).has_edit, exported: r() < 0.5 });
      else if (what < 0.96) change(t, { ...t.row(i), captured_at: Math.floor(r() * 20) });
      else t.apply({ photos: [photo(100 + step)], removed: [t.id(i)], app_grades: [] });
      expect(shape(plans.of(t, f, layout, ls, rootsOf))).toEqual(shape(fresh()));
      expect(counter.of(t, f)).toEqual(exportLabelCounts(inListOrder(t), f));
    }
  });
});

describe("one planner through a run of filters and layouts", () => {
  // Each step's plan equals the one made anew, whether its photographs are
  // the last plan's, their first ones, more of them, or others from the
  // middle on; and the same photographs keep the last plan's list itself.
  const photos = Array.from({ length: 30 }, (_, k) => row(k + 1, {
    folder: k < 10 ? "/a" : k < 20 ? "/a/x" : "/b", captured_at: k, grade: (["good", "reject", "perfect"] as const)[k % 3], labels: k % 4 ? [1] : [],
  }));
  const rootsOf = buildTree(["/a", "/a/x", "/b"], L);
  const steps: [Partial<ExportFilter>, Partial<FolderLayout>][] = [
    [{}, {}], [{}, { layout: "library" }], [{}, { layout: "per_label" }], [{ folder: "/a" }, {}], [{ folder: "/a/x" }, {}], [{}, {}],
    [{ include: "perfect" }, {}], [{ include: "keepers" }, {}], [{ include: "keepers" }, { layout: "library" }], [{ folder: "/b" }, {}], [{}, {}],
  ];
  it("gives the plan made anew at each step", () => {
    const t = PhotoTable.from(photos);
    const plans = new Planner(L);
    const shape = (p: ReturnType<typeof exportPlan>) => [p.ids, p.subdirs, p.files, p.folders, p.leftOut, p.excludedByLabel];
    let last: readonly number[] | null = null;
    for (const [fo, l] of steps) {
      const f = everything(fo);
      const layout = layoutOf(l);
      const plan = plans.of(t, f, layout, labels, rootsOf);
      const fresh = exportPlan(inListOrder(t), f, { layout, labels, roots: rootsOf, chosenFolder: f.folder }, L);
      expect(shape(plan)).toEqual(shape(fresh));
      if (last && fresh.ids.join() === last.join()) expect(plan.ids).toBe(last);
      last = plan.ids;
    }
  });
});
