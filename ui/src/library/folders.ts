// Folder paths as the library compares them, and the folder tree built
// from the folders of the photos: used by the folder filter, the folder
// tree of the side panel and the overview.

import { collator } from "../lib/locale";

// "\" becomes "/", runs of "/" become one, one trailing "/" goes (unless
// the path is "/" alone).
export function normalise(p: string): string {
  const s = p.replace(/\\/g, "/").replace(/\/{2,}/g, "/");
  return s.length > 1 && s.endsWith("/") ? s.slice(0, -1) : s;
}

// Whether folder `a` is `b` or lies under it.
export function liesIn(a: string, b: string): boolean {
  const x = normalise(a);
  const y = normalise(b);
  if (x === y) return true;
  return x.startsWith(y === "/" ? "/" : `${y}/`);
}

export interface Step {
  name: string;
  path: string;
}

// The path's cumulative prefixes: "/" first for an absolute path, then one
// per segment.
export function steps(p: string): Step[] {
  const s = normalise(p);
  if (!s) return [];
  const out: Step[] = [];
  let path = "";
  if (s.startsWith("/")) {
    out.push({ name: "/", path: "/" });
    path = "/";
  }
  for (const seg of s.split("/")) {
    if (!seg) continue;
    path = path === "" ? seg : path === "/" ? `/${seg}` : `${path}/${seg}`;
    out.push({ name: seg, path });
  }
  return out;
}

export const isRoot = (p: string) => p === "/" || /^[A-Za-z]:$/.test(p);

// The last segment of a folder path ("/" and "\" both split it).
export function lastSegment(p: string): string {
  const s = p.replace(/[\\/]+$/, "");
  const i = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
  return s.slice(i + 1) || p;
}

export interface FolderNode {
  path: string;
  label: string;
  own: number;
  total: number;
  children: FolderNode[];
}

// How many photos lie exactly in each folder (normalised): one pass over
// the photos' folders.
export function folderTally(folders: Iterable<string>): Map<string, number> {
  const raw = new Map<string, number>();
  for (const f of folders) raw.set(f, (raw.get(f) ?? 0) + 1);
  const own = new Map<string, number>();
  for (const [f, n] of raw) {
    const p = normalise(f);
    if (p) own.set(p, (own.get(p) ?? 0) + n);
  }
  return own;
}


// The tree of the given folders (one entry per photo): roots that hold no
// photos give way to their children, each top node is collapsed down a
// chain of single children without photos of their own, children sorted
// by label in the locale's numeric order ignoring case and accents.
export function buildTree(folders: Iterable<string>, locale: string): FolderNode[] {
  return buildTreeOf(folderTally(folders), locale);
}

// The same tree from how many photos lie exactly in each folder.
export function buildTreeOf(own: ReadonlyMap<string, number>, locale: string): FolderNode[] {
  const top: FolderNode[] = [];
  const byPath = new Map<string, FolderNode>();
  for (const [folder, n] of own) {
    let parent: FolderNode | null = null;
    let node: FolderNode | null = null;
    for (const s of steps(folder)) {
      node = byPath.get(s.path) ?? null;
      if (!node) {
        node = { path: s.path, label: s.name, own: 0, total: 0, children: [] };
        byPath.set(s.path, node);
        (parent ? parent.children : top).push(node);
      }
      parent = node;
    }
    if (node) node.own += n;
  }
  let roots: FolderNode[] = [];
  for (const n of top) {
    if (isRoot(n.path) && n.own === 0) roots.push(...n.children);
    else roots.push(n);
  }
  roots = roots.map((n) => {
    while (n.own === 0 && n.children.length === 1) n = n.children[0];
    return n;
  });
  const compare = collator(locale, true).compare;
  const finish = (nodes: FolderNode[]): number => {
    nodes.sort((a, b) => compare(a.label, b.label));
    let sum = 0;
    for (const n of nodes) {
      n.total = n.own + finish(n.children);
      sum += n.total;
    }
    return sum;
  };
  finish(roots);
  return roots;
}

// The node of a path, searched from the given nodes down.
export function findNode(nodes: readonly FolderNode[], path: string): FolderNode | null {
  const p = normalise(path);
  for (const n of nodes) {
    if (n.path === p) return n;
    if (liesIn(p, n.path)) return findNode(n.children, p);
  }
  return null;
}

// A flat list of the rows a tree shows, with their depth, walking only into
// open nodes.
export interface TreeRow {
  node: FolderNode;
  depth: number;
}

export function visibleRows(nodes: readonly FolderNode[], isOpen: (n: FolderNode, depth: number) => boolean): TreeRow[] {
  const out: TreeRow[] = [];
  const walk = (list: readonly FolderNode[], depth: number) => {
    for (const node of list) {
      out.push({ node, depth });
      if (node.children.length && isOpen(node, depth)) walk(node.children, depth + 1);
    }
  };
  walk(nodes, 0);
  return out;
}

// Whether a node shows open: as the user left it, else open down to depth 1.
export function nodeOpen(toggled: ReadonlyMap<string, boolean>, node: FolderNode, depth: number): boolean {
  return toggled.get(node.path) ?? depth <= 1;
}

// The toggles that make a selected folder visible: every step of its path open.
export function revealPath(toggled: ReadonlyMap<string, boolean>, path: string): Map<string, boolean> {
  const next = new Map(toggled);
  for (const s of steps(path)) next.set(s.path, true);
  return next;
}

// A folder is affected by missing files when a folder of the report lies
// in it or it lies in one.
export function missingIn(path: string, missing: Iterable<string>): boolean {
  for (const m of missing) if (liesIn(m, path) || liesIn(path, m)) return true;
  return false;
}

// The folder of a photo relative to the library's folder tree, as a
// "/"-separated path ("" for none): relative to the chosen folder when it
// holds the photo; else to the top folder that holds it, and, when there
// are several top folders (two memory cards, say), prefixed with the
// shortest tail of that top folder's path that no other top folder ends
// with, so that two cards whose folders share names stay apart.
export function libraryRelativeFolder(roots: readonly FolderNode[], chosen: string | null, folder: string): string {
  const f = normalise(folder);
  const below = (base: string) => {
    const b = normalise(base);
    return f === b ? "" : f.slice(b === "/" ? 1 : b.length + 1);
  };
  if (chosen !== null && liesIn(f, chosen)) return below(chosen);
  const root = roots.find((r) => liesIn(f, r.path));
  if (!root) return "";
  const rel = below(root.path);
  if (roots.length < 2) return rel;
  const parts = (p: string) => normalise(p).split("/").filter((s) => s !== "");
  const own = parts(root.path);
  const others = roots.filter((r) => r !== root).map((r) => parts(r.path));
  let tail = own;
  for (let k = 1; k <= own.length; k++) {
    const t = own.slice(own.length - k);
    const endsWith = (o: string[]) => o.length >= k && o.slice(o.length - k).every((s, i) => s === t[i]);
    if (!others.some(endsWith)) {
      tail = t;
      break;
    }
  }
  const prefix = tail.map((s) => s.replace(/:/g, "")).filter((s) => s !== "").join("/");
  return [prefix, rel].filter((s) => s !== "").join("/");
}
