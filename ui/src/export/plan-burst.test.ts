// The kept plan followed over bursts of changes (several grades, labels
// and folders between two plans, as a run of keys before the screen looks
// again): each burst must leave the plan the one made anew, whatever
// photographs it takes out and brings in.
import { describe, expect, it } from "vitest";
import { row } from "../library/fixture";
import { buildTree } from "../library/folders";
import { PhotoTable } from "../lib/photo-table";
import type { PhotoLabel } from "../lib/types";
import { defaultFilter, defaultLayout, exportPlan, inListOrder, Planner, type ExportFilter, type FolderLayout, type Plan } from "./plan";

const L = "en-GB";
const labels: PhotoLabel[] = [{ id: 1, name: "Alpha" }, { id: 2, name: "Beta" }];
const folders = ["/a", "/a/x", "/b"];
const lists = [[], [1], [2], [1, 2]];
const grades = [null, "reject", "poor", "good", "perfect"] as const;

describe("the plan followed over bursts of changes", () => {
  const random = (seed: number) => () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
  const layouts: Partial<FolderLayout>[] = [{}, { layout: "per_label" }, { layout: "library" }];
  const filters: Partial<ExportFilter>[] = [{ include: "keepers" }, { include: "perfect" }, { folder: "/a" }];

  it.each(layouts.flatMap((l) => filters.map((f) => [l, f] as const)))("%j %j", (l, fo) => {
    const r = random(7);
    const pick = <T,>(xs: readonly T[]) => xs[Math.floor(r() * xs.length)];
    const t = PhotoTable.from(Array.from({ length: 60 }, (_, k) => row(k + 1, { folder: pick(folders), labels: [...pick(lists)], grade: pick(grades) })));
    const roots = buildTree(folders, L);
    const layout: FolderLayout = { ...defaultLayout(), ...l };
    const f: ExportFilter = { ...defaultFilter(), ...fo };
    const plans = new Planner(L);
    const shape = (p: Plan) => [p.ids, p.subdirs, p.files, p.folders, p.leftOut, p.excludedByLabel];
    const fresh = () => exportPlan(inListOrder(t), f, { layout, labels, roots, chosenFolder: f.folder }, L);
    plans.of(t, f, layout, labels, roots);
    for (let burst = 0; burst < 40; burst++) {
      const n = 1 + Math.floor(r() * 8);
      for (let k = 0; k < n; k++) {
        const i = Math.floor(r() * t.size);
        const what = r();
        if (what < 0.6) t.patch(i, { grade: pick(grades), graded_by_user: true });
        else if (what < 0.85) t.patch(i, { labels: [...pick(lists)] });
        else t.apply({ photos: [{ ...t.row(i), folder: pick(folders) }], removed: [], app_grades: [] });
      }
      expect(shape(plans.of(t, f, layout, labels, roots))).toEqual(shape(fresh()));
    }
  });

  // Photographs brought in between the same two of the plan, graded in the
  // opposite order to the list's, and one taken out beside them.
  it.each(layouts)("puts photographs brought in together in the list's order: %j", (l) => {
    const t = PhotoTable.from([1, 2, 3, 4, 5, 6].map((id) => row(id, { grade: id === 1 || id === 5 || id === 6 ? "good" : "reject", folder: "/a", labels: [1] })));
    const roots = buildTree(["/a"], L);
    const layout: FolderLayout = { ...defaultLayout(), ...l };
    const f = defaultFilter();
    const plans = new Planner(L);
    plans.of(t, f, layout, labels, roots);
    for (const id of [4, 2, 3]) t.patch(t.indexOf(id), { grade: "perfect", graded_by_user: true });
    t.patch(t.indexOf(5), { grade: "reject", graded_by_user: true });
    const plan = plans.of(t, f, layout, labels, roots);
    expect([plan.ids, plan.files]).toEqual([[1, 2, 3, 4, 6], 5]);
    expect(plan.subdirs).toEqual(exportPlan(inListOrder(t), f, { layout, labels, roots, chosenFolder: null }, L).subdirs);
  });
});
