import { describe, expect, it } from "vitest";
import { buildTree, findNode, lastSegment, liesIn, missingIn, nodeOpen, normalise, revealPath, steps, folderTally, visibleRows, type FolderNode } from "./folders";

const L = "en-GB";
const shape = (nodes: FolderNode[]): unknown => nodes.map((n) => [n.label, n.own, n.total, shape(n.children)]);

describe("folder paths", () => {
  it.each([
    ["C:\\Photos\\a", "C:/Photos/a"],
    ["/a//b///c/", "/a/b/c"],
    ["/", "/"],
    ["//", "/"],
    ["", ""],
  ])("%s normalises to %s", (p, n) => expect(normalise(p)).toBe(n));

  it.each([
    ["/a/b", "/a", true],
    ["/ab", "/a", false],
    ["/a", "/a/", true],
    ["/x/y", "/", true],
    ["C:/P/a", "C:", true],
    ["/a", "/a/b", false],
  ])("%s lies in %s: %s", (a, b, yes) => expect(liesIn(a, b)).toBe(yes));

  it("steps of absolute, relative and empty paths", () => {
    expect(steps("/a/b").map((s) => s.path)).toEqual(["/", "/a", "/a/b"]);
    expect(steps("a/b").map((s) => s.path)).toEqual(["a", "a/b"]);
    expect(steps("")).toEqual([]);
  });

  it.each([["/a/b/", "b"], ["C:\\x\\y", "y"], ["/", "/"]])("last segment of %s is %s", (p, s) => expect(lastSegment(p)).toBe(s));
});

describe("the folder tree", () => {
  it("starts at 2024 when Pictures holds nothing itself, at Pictures when it does", () => {
    const two = ["/home/a/Pictures/2024/x", "/home/a/Pictures/2024/y", "/home/a/Pictures/2024/y"];
    expect(shape(buildTree(two, L))).toEqual([["2024", 0, 3, [["x", 1, 1, []], ["y", 2, 2, []]]]]);
    const own = [...two, "/home/a/Pictures"];
    const tree = buildTree(own, L);
    expect(tree.map((n) => n.label)).toEqual(["Pictures"]);
    expect(tree[0].total).toBe(4);
    expect(tree[0].children[0].label).toBe("2024");
  });

  it("sorts img2, IMG3, img10 by number, ignoring case", () => {
    expect(buildTree(["/r/img10", "/r/IMG3", "/r/img2"], L)[0].children.map((n) => n.label)).toEqual(["img2", "IMG3", "img10"]);
  });

  it("drops a drive that holds nothing and collapses its chain to the row a", () => {
    const tree = buildTree(["C:\\Photos\\a"], L);
    expect(shape(tree)).toEqual([["a", 1, 1, []]]);
    expect(tree[0].path).toBe("C:/Photos/a");
  });

  it("keeps a root that holds photos itself", () => {
    expect(shape(buildTree(["/", "/a"], L))).toEqual([["/", 1, 2, [["a", 1, 1, []]]]]);
  });

  it("collapses only top nodes, not chains further down", () => {
    expect(shape(buildTree(["/t/p", "/t/q/r/s"], L))).toEqual([["t", 0, 2, [["p", 1, 1, []], ["q", 0, 1, [["r", 0, 1, [["s", 1, 1, []]]]]]]]]);
  });

  it("finds a node by path", () => {
    const tree = buildTree(["/t/p", "/t/q/r"], L);
    expect(findNode(tree, "/t/q/r/")?.label).toBe("r");
    expect(findNode(tree, "/nowhere")).toBe(null);
  });

  it("opens nodes down to depth 1 until toggled, and reveals a selection's path", () => {
    const tree = buildTree(["/t/a/b/c/d", "/t/x"], L);
    const rows = (toggled: Map<string, boolean>) => visibleRows(tree, (n, d) => nodeOpen(toggled, n, d)).map((r) => `${r.depth}:${r.node.label}`);
    expect(rows(new Map())).toEqual(["0:t", "1:a", "2:b", "1:x"]);
    expect(rows(new Map([["/t", false]]))).toEqual(["0:t"]);
    expect(rows(revealPath(new Map([["/t", false]]), "/t/a/b/c"))).toEqual(["0:t", "1:a", "2:b", "3:c", "4:d", "1:x"]);
  });

  it("marks a folder affected by missing files when either lies in the other", () => {
    expect(missingIn("/t", ["/t/a"])).toBe(true);
    expect(missingIn("/t/a/b", ["/t/a"])).toBe(true);
    expect(missingIn("/t/b", ["/t/a"])).toBe(false);
  });
});
