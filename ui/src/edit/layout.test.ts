import { describe, expect, it } from "vitest";
import { defaultLayout, moveGroup, readLayout, sameLayout, toggleGroup, toolGroups, visibleGroups } from "./layout";

const ids = toolGroups.map((g) => g.id);

describe("reading a stored layout", () => {
  it.each([
    ["nothing stored", null, ids],
    ["text that is not JSON", "{order:", ids],
    ["JSON that is not an object", "42", ids],
  ])("%s reads as the catalogue", (_, text, order) => {
    expect(readLayout(text as string | null).order).toEqual(order);
  });

  it("keeps the stored order, drops repeats and unknown ids, and puts a new group after its catalogue predecessor", () => {
    // Stored by an older version: no "dehaze" group yet (its catalogue
    // predecessor is "vibrance"), "vibrance" moved first, "exposure" twice
    // and a group since removed.
    const older = ids.filter((id) => id !== "dehaze" && id !== "vibrance");
    const text = JSON.stringify({ order: ["vibrance", "exposure", "sparkle", ...older] });
    expect(readLayout(text).order).toEqual(["vibrance", "dehaze", "exposure", ...older.filter((id) => id !== "exposure")]);
  });

  it("puts a new group first when none of its predecessors was stored", () => {
    expect(readLayout(JSON.stringify({ order: ["lens", "exposure"] })).order.slice(0, 3)).toEqual(["crop_style", "camera_look", "lens"]);
  });

  it("reads the older form's hidden tone controls as hidden groups and keeps only known ids", () => {
    const l = readLayout(JSON.stringify({
      hiddenGroups: ["people", "gone"],
      hiddenControls: ["tone.exposure", "basics.dehaze", "details.clarity", "details.nothing"],
    }));
    expect(l.hiddenGroups.sort()).toEqual(["dehaze", "exposure", "people"]);
    expect(l.hiddenControls).toEqual(["details.clarity"]);
  });

  it("shows nothing when every group is hidden", () => {
    expect(visibleGroups(readLayout(JSON.stringify({ hiddenGroups: ids })))).toEqual([]);
  });
});

describe("changing a layout", () => {
  it("compares hidden sets regardless of their order", () => {
    const a = toggleGroup(toggleGroup(defaultLayout(), "people"), "lens");
    const b = toggleGroup(toggleGroup(defaultLayout(), "lens"), "people");
    expect(sameLayout(a, b)).toBe(true);
    expect(sameLayout(a, defaultLayout())).toBe(false);
    expect(sameLayout(toggleGroup(a, "lens"), toggleGroup(defaultLayout(), "people"))).toBe(true);
  });

  it("moves a group by one and leaves the ends alone", () => {
    const l = defaultLayout();
    expect(moveGroup(l, "exposure", -1).order.slice(1, 3)).toEqual(["exposure", "camera_look"]);
    expect(moveGroup(l, ids[0], -1)).toBe(l);
    expect(moveGroup(l, ids[ids.length - 1], 1)).toBe(l);
  });
});
