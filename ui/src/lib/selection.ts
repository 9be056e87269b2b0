// The selection over an ordered list of photos: click, Ctrl-click,
// Shift-click, select-all, restriction after a removal, keyboard moves.
// "ids" is empty (the selection is the anchor alone, or nothing) or holds
// two or more ids in screen order; a list of one is never kept.

export interface Selection {
  anchor: number | null;
  ids: readonly number[];
  cursor: number | null;
}

export const emptySelection = (): Selection => ({ anchor: null, ids: [], cursor: null });

export function single(id: number): Selection {
  return { anchor: id, ids: [], cursor: id };
}

function members(s: Selection): readonly number[] {
  return s.ids.length ? s.ids : s.anchor !== null ? [s.anchor] : [];
}

function inOrder(set: Set<number>, order: readonly number[]): number[] {
  const seen = order.filter((id) => set.has(id));
  if (seen.length === set.size) return seen;
  // Members no longer on screen keep their place after the visible ones
  // (looked up in a set: a search of the list for each member made a
  // Ctrl-click in a selection of 50,000 take a second).
  const placed = new Set(seen);
  for (const id of set) if (!placed.has(id)) seen.push(id);
  return seen;
}

export function toggle(s: Selection, id: number, order: readonly number[]): Selection {
  const current = members(s);
  if (current.includes(id)) {
    if (current.length === 1) return s;
    const rest = inOrder(new Set(current.filter((x) => x !== id)), order);
    const anchor = id === s.anchor ? rest[0] : s.anchor;
    return { anchor, ids: rest.length > 1 ? rest : [], cursor: anchor };
  }
  const joined = inOrder(new Set([...current, id]), order);
  return { anchor: id, ids: joined.length > 1 ? joined : [], cursor: id };
}

export function range(s: Selection, id: number, order: readonly number[]): Selection {
  const to = order.indexOf(id);
  if (to < 0) return s;
  const from = s.anchor === null ? -1 : order.indexOf(s.anchor);
  if (from < 0) return single(id);
  const [a, b] = from <= to ? [from, to] : [to, from];
  // A range over the whole list is the list itself, as select-all is.
  const ids = a === 0 && b === order.length - 1 ? order : order.slice(a, b + 1);
  return { anchor: s.anchor, ids: ids.length > 1 ? ids : [], cursor: id };
}

// `present`: the ids that stay, or a test of whether an id stays (which
// spares a large list a set built of it).
export function restrict(s: Selection, present: readonly number[] | ((id: number) => boolean)): Selection {
  const keeps = typeof present === "function" ? present : ((set) => (id: number) => set.has(id))(new Set(present));
  const ids = s.ids.filter(keeps);
  const anchor = s.anchor !== null && keeps(s.anchor) ? s.anchor : (ids[0] ?? null);
  const cursor = s.cursor !== null && keeps(s.cursor) ? s.cursor : anchor;
  return { anchor, ids: ids.length > 1 ? ids : [], cursor };
}

// The list itself becomes the selection (neither is changed in place), so
// selecting half a million photographs holds their ids once.
export function selectAll(s: Selection, all: readonly number[]): Selection {
  if (!all.length) return emptySelection();
  const anchor = s.anchor !== null && all.includes(s.anchor) ? s.anchor : all[0];
  const cursor = s.cursor !== null && all.includes(s.cursor) ? s.cursor : anchor;
  return { anchor, ids: all.length > 1 ? all : [], cursor };
}

export function selectedIds(s: Pick<Selection, "anchor" | "ids">): readonly number[] {
  return members(s as Selection);
}

export function isSelected(s: Pick<Selection, "anchor" | "ids">, id: number): boolean {
  return s.ids.length ? s.ids.includes(id) : s.anchor === id;
}

export type Move = "up" | "down" | "left" | "right" | "home" | "end";

// The move a key-down asks for: W A S D by physical key, the arrows, Home
// and End by key; anything else is no move.
export function moveOf(e: { code: string; key: string }): Move | null {
  switch (e.code) {
    case "KeyW": return "up";
    case "KeyA": return "left";
    case "KeyS": return "down";
    case "KeyD": return "right";
  }
  switch (e.key) {
    case "ArrowUp": return "up";
    case "ArrowDown": return "down";
    case "ArrowLeft": return "left";
    case "ArrowRight": return "right";
    case "Home": return "home";
    case "End": return "end";
  }
  return null;
}

// The index a move lands on in a list of n items laid out in `columns`
// columns, from index `at`; null for an empty list.
export function moveIndex(move: Move, at: number, n: number, columns: number): number | null {
  if (n <= 0) return null;
  const step = Math.max(1, columns);
  let to: number;
  switch (move) {
    case "home": to = 0; break;
    case "end": to = n - 1; break;
    case "left": to = at - 1; break;
    case "right": to = at + 1; break;
    case "up": to = at - step; break;
    case "down": to = at + step; break;
  }
  return Math.min(Math.max(to, 0), n - 1);
}
