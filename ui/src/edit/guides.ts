// Composition guides: the figures drawn over the photograph and over the
// crop rectangle, and the stored choice of guide.

import { parseStored } from "../lib/storage";

export const PHI_INV = 0.6180339887;

export const GUIDES = [
  { id: "none", name: "None" }, { id: "thirds", name: "Rule of thirds" }, { id: "phi", name: "Golden ratio" },
  { id: "spiral", name: "Golden spiral" }, { id: "diagonals", name: "Diagonals" }, { id: "triangles", name: "Golden triangles" },
  { id: "grid", name: "Grid" }, { id: "centre", name: "Centre" },
] as const;

export type GuideId = (typeof GUIDES)[number]["id"];
export const TURNABLE_GUIDES: ReadonlySet<GuideId> = new Set(["spiral", "triangles"]);

export interface GuidePref {
  overlay: GuideId;
  turn: number;
}

export const guideKey = "lx.composition";

export function readGuidePref(text: string | null): GuidePref {
  const raw = parseStored(text) as any;
  const o = raw && typeof raw === "object" ? raw : {};
  const overlay = GUIDES.some((g) => g.id === o.overlay) ? (o.overlay as GuideId) : "none";
  const turn = Number.isInteger(o.turn) ? ((o.turn % 4) + 4) % 4 : 0;
  return { overlay, turn };
}

export type Segment = [number, number, number, number];

export interface Figure {
  lines: Segment[];
  // An SVG path (the golden spiral), drawn after the lines.
  path: string;
}

const f = (v: number) => Math.round(v * 100) / 100;

function spiral(w: number, h: number): Figure {
  let left = 0;
  let top = 0;
  let right = w;
  let bottom = h;
  const lines: Segment[] = [];
  let path = `M ${f(0)} ${f(h)}`;
  for (let step = 0; step < 10; step++) {
    const bw = right - left;
    const bh = bottom - top;
    if (bw < 2 || bh < 2) break;
    switch (step % 4) {
      case 0: {
        const a = PHI_INV * bw;
        path += ` A ${f(a)} ${f(bh)} 0 0 1 ${f(left + a)} ${f(top)}`;
        lines.push([left + a, top, left + a, bottom]);
        left += a;
        break;
      }
      case 1: {
        const a = PHI_INV * bh;
        path += ` A ${f(bw)} ${f(a)} 0 0 1 ${f(right)} ${f(top + a)}`;
        lines.push([left, top + a, right, top + a]);
        top += a;
        break;
      }
      case 2: {
        const a = PHI_INV * bw;
        path += ` A ${f(a)} ${f(bh)} 0 0 1 ${f(right - a)} ${f(bottom)}`;
        lines.push([right - a, top, right - a, bottom]);
        right -= a;
        break;
      }
      default: {
        const a = PHI_INV * bh;
        path += ` A ${f(bw)} ${f(a)} 0 0 1 ${f(left)} ${f(bottom - a)}`;
        lines.push([left, bottom - a, right, bottom - a]);
        bottom -= a;
      }
    }
  }
  return { lines, path };
}

// The figure of guide `id` over a w × h box; turn 1 mirrors it left to
// right, 2 both ways, 3 top to bottom (only the turnable guides turn).
export function guideFigure(id: GuideId, w: number, h: number, turn = 0): Figure {
  if (w <= 1 || h <= 1) return { lines: [], path: "" };
  const none = { lines: [] as Segment[], path: "" };
  const v = (x: number): Segment => [x, 0, x, h];
  const hz = (y: number): Segment => [0, y, w, y];
  switch (id) {
    case "thirds":
      return { lines: [v(w / 3), v((2 * w) / 3), hz(h / 3), hz((2 * h) / 3)], path: "" };
    case "phi":
      return { lines: [v((1 - PHI_INV) * w), v(PHI_INV * w), hz((1 - PHI_INV) * h), hz(PHI_INV * h)], path: "" };
    case "centre": {
      const m = 0.06 * Math.min(w, h);
      return { lines: [[w / 2 - m, h / 2, w / 2 + m, h / 2], [w / 2, h / 2 - m, w / 2, h / 2 + m]], path: "" };
    }
    case "grid": {
      const g = Math.max(w, h) / 8;
      const lines: Segment[] = [];
      for (let x = g; x < w - 1; x += g) lines.push(v(x));
      for (let y = g; y < h - 1; y += g) lines.push(hz(y));
      return { lines, path: "" };
    }
    case "diagonals": {
      const m = Math.min(w, h);
      return { lines: [[0, 0, m, m], [w, 0, w - m, m], [0, h, m, h - m], [w, h, w - m, h - m]], path: "" };
    }
    case "triangles":
    case "spiral": {
      let fig: Figure;
      if (id === "triangles") {
        const k = (w * w) / (w * w + h * h);
        fig = { lines: [[0, 0, w, h], [w, 0, k * w, k * h], [0, h, w - k * w, h - k * h]], path: "" };
      } else fig = spiral(w, h);
      return turned(fig, w, h, turn);
    }
    default:
      return none;
  }
}

function turned(fig: Figure, w: number, h: number, turn: number): Figure {
  const mx = turn === 1 || turn === 2;
  const my = turn === 2 || turn === 3;
  if (!mx && !my) return fig;
  const X = (x: number) => (mx ? w - x : x);
  const Y = (y: number) => (my ? h - y : y);
  const lines = fig.lines.map(([a, b, c, d]): Segment => [X(a), Y(b), X(c), Y(d)]);
  // Mirrored once, the spiral's arcs sweep the other way.
  const flipSweep = mx !== my;
  const path = fig.path.replace(/([MA]) ([^MA]+)/g, (_, cmd: string, args: string) => {
    const n = args.trim().split(/\s+/).map(Number);
    if (cmd === "M") return `M ${f(X(n[0]))} ${f(Y(n[1]))} `;
    const sweep = flipSweep ? 1 - n[4] : n[4];
    return `A ${n[0]} ${n[1]} 0 0 ${sweep} ${f(X(n[5]))} ${f(Y(n[6]))} `;
  }).trim();
  return { lines, path };
}
