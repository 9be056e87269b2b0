import { describe, expect, it } from "vitest";
import { exportButton, myStyleTitle, sceneMates, spreadDone, spreadQuestion } from "./panel";

describe("the one-photo export button", () => {
  it.each([
    ["jpeg", "Export this photo (.jpg)"],
    ["tiff", "Export this photo (.tif)"],
    ["png", "Export this photo (.png)"],
    ["webp", "Export this photo (.webp)"],
  ])("names the %s extension", (format, label) => {
    expect(exportButton(format, "", false).label).toBe(label);
  });

  it("says where it writes, and that it is busy", () => {
    expect(exportButton("jpeg", "/home/ann/Out", false).title).toBe("Straight into /home/ann/Out, with the defaults from Settings › Export.");
    expect(exportButton("jpeg", "", false).title).toMatch(/^Asks where to put it/);
    expect(exportButton("jpeg", "", true).label).toBe("Exporting…");
  });
});

describe("the Use my style title", () => {
  const head = "Your own look, learned from your exports. ";
  it.each([
    [{ samples: 0, analysed: true, covered: [], missing: [] }, "Nothing learned yet."],
    [{ samples: 9, analysed: false, covered: [], missing: ["beach"] }, "This photo is not analysed yet."],
    [{ samples: 9, analysed: true, covered: [], missing: [] }, "No keywords, so matched on its light alone."],
    [{ samples: 9, analysed: true, covered: ["beach"], missing: [] }, "Full match."],
    [{ samples: 9, analysed: true, covered: [], missing: ["beach"] }, "Rough match: your overall style."],
    [{ samples: 9, analysed: true, covered: ["sea"], missing: ["dog", "boat", "sand"] }, "Partial match: nothing yet for dog, boat."],
  ])("%j", (c, line) => {
    expect(myStyleTitle(c)).toBe(head + line);
  });
});

describe("spreading the look across a scene", () => {
  it("asks nothing when no other member was edited by hand", () => {
    expect(spreadQuestion(4, 0)).toBeNull();
  });

  it("offers the untouched ones alone, when there are some", () => {
    const q = spreadQuestion(5, 2)!;
    expect(q.title).toBe("Some photographs here have edits of their own");
    expect(q.body).toContain("2 of the 5");
    expect(q.confirm).toBe("Apply to all 5");
    expect(q.alternative).toBe("Only the untouched (3)");
    expect(q.detail).toBe("Crops and straightening are kept either way, and Ctrl+Z puts the old looks back.");
  });

  it("says that leaving them alone applies nothing when every member was edited by hand", () => {
    const q = spreadQuestion(3, 3)!;
    expect(q.alternative).toBeNull();
    expect(q.detail).toMatch(/ Nothing else in the scene is untouched, so leaving them alone would apply the style to nothing\.$/);
  });

  it("finds the other members of the photograph's scene", () => {
    const scenes = [{ members: [1, 2] }, { members: [3] }, { members: [4, 5, 6] }];
    expect(sceneMates(scenes, 5)).toEqual([4, 6]);
    expect(sceneMates(scenes, 3)).toEqual([]);
    expect(sceneMates(scenes, 9)).toEqual([]);
    expect(spreadDone(1)).toBe("Style applied to 1 photo");
    expect(spreadDone(3)).toBe("Style applied to 3 photos");
  });
});
