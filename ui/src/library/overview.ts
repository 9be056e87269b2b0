// The overview's numbers: how much of what was kept is edited and
// exported, the ring of the edited tile, the time chart or calendar of when
// the photos were taken, the grades, the bar lists of cameras, lenses and
// labels, and the same progress folder by folder.
//
// Capture times are the camera's wall clock stored as if it were UTC, so
// days, months and years are read in UTC: a photo taken at 00:30 stays on
// its own day wherever the viewer sits. The locale still writes the names.

import { counted, fixed, roundHalfAway } from "../lib/numbers";
import { BY_USER, EXPORTED, HAS_EDIT, PROPAGATED, PhotoTable, gradeCodes } from "../lib/photo-table";
import type { PhotoLabel, PhotoRow } from "../lib/types";
import { analysed } from "../lib/vocab";
import { buildTreeOf, findNode, normalise, type FolderNode } from "./folders";

// The photos an overview counts: rows of the photo table, in its order.
export interface Scope {
  t: PhotoTable;
  rows: ArrayLike<number>;
}

// A scope of these records, in the list's order.
export function scopeOf(list: readonly PhotoRow[]): Scope {
  const t = PhotoTable.from(list);
  return { t, rows: t.order };
}

const REJECT = gradeCodes.indexOf("reject");

// ---- tallies and percentages ----

export interface Tally {
  photos: number;
  toEdit: number;
  edited: number;
  exported: number;
}

const emptyTally = (): Tally => ({ photos: 0, toEdit: 0, edited: 0, exported: 0 });

function addTally(to: Tally, v: Tally): void {
  to.photos += v.photos;
  to.toEdit += v.toEdit;
  to.edited += v.edited;
  to.exported += v.exported;
}

export function tally({ t, rows }: Scope): Tally {
  const out = emptyTally();
  for (let k = 0; k < rows.length; k++) count(out, t, rows[k]);
  return out;
}

// Row i's share of a tally.
function count(out: Tally, t: PhotoTable, i: number): void {
  const c = t.columns;
  out.photos++;
  if (c.grade[i] === REJECT) return;
  out.toEdit++;
  if (c.flags[i] & HAS_EDIT) out.edited++;
  if (c.flags[i] & EXPORTED) out.exported++;
}

// The rejected, the graded by hand and the not yet analysed of a scope.
export function scopeCounts({ t, rows }: Scope): { rejected: number; byUser: number; unanalysed: number } {
  const c = t.columns;
  const out = { rejected: 0, byUser: 0, unanalysed: 0 };
  for (let k = 0; k < rows.length; k++) {
    const i = rows[k];
    if (c.grade[i] === REJECT) out.rejected++;
    if (c.flags[i] & BY_USER) out.byUser++;
    if (!analysed(c.state[i])) out.unanalysed++;
  }
  return out;
}

export const share = (a: number, b: number) => (b === 0 ? 0 : (a / b) * 100);

// "–" of nothing; "100%" only when all are done; else at most 99 %.
export function percentText(a: number, b: number): string {
  if (b === 0) return "–";
  if (a === b) return "100%";
  return `${Math.min(99, roundHalfAway(share(a, b)))}%`;
}

export function countText(n: number): string {
  if (n < 1000) return String(n);
  return `${fixed(n / 1000, 1).replace(/\.0$/, "")}K`;
}

// ---- the edited ring ----

export interface EditedParts {
  byHand: number;
  sceneStyle: number;
  notYet: number;
}

export function editedParts(scope: Scope): EditedParts {
  const t = tally(scope);
  const c = scope.t.columns;
  let scene = 0;
  for (let k = 0; k < scope.rows.length; k++) {
    const i = scope.rows[k];
    if (c.grade[i] !== REJECT && c.flags[i] & HAS_EDIT && c.flags[i] & PROPAGATED) scene++;
  }
  return { byHand: t.edited - scene, sceneStyle: scene, notYet: t.toEdit - t.edited };
}

export const ringRadius = 42;
export const ringCircumference = 2 * Math.PI * ringRadius;

export interface Arc {
  dash: number;
  space: number;
  offset: number;
}

// Arcs of a ring of the values in order, a 2.5 gap after each when more
// than one is above 0.
export function ringArcs(values: readonly number[]): Arc[] {
  const C = ringCircumference;
  const sum = values.reduce((a, b) => a + b, 0);
  const gap = values.filter((v) => v > 0).length > 1 ? 2.5 : 0;
  let before = 0;
  return values.map((v) => {
    const length = sum === 0 ? 0 : (v / sum) * C;
    const arc = { dash: Math.max(0, length - gap), space: C, offset: -before };
    before += length;
    return arc;
  });
}

// ---- dates (UTC) ----

const DAY = 86_400;
export type Unit = "day" | "month" | "year";

const dayOf = (seconds: number) => Math.floor(seconds / DAY);
const dayStartMs = (day: number) => day * DAY * 1000;
const utcDate = (day: number) => new Date(dayStartMs(day));

function formatter(locale: string, o: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  return new Intl.DateTimeFormat(locale, { ...o, timeZone: "UTC" });
}

export const dayText = (day: number, locale: string) => formatter(locale, { day: "numeric", month: "short", year: "numeric" }).format(utcDate(day));

// The distinct days of the photos in scope (rejected ones included).
export function shootingDays({ t, rows }: Scope, locale: string): { count: number; text: string } {
  const days = new Set<number>();
  const cap = t.columns.captured;
  for (let k = 0; k < rows.length; k++) {
    const v = cap[rows[k]];
    if (!Number.isNaN(v)) days.add(dayOf(v));
  }
  if (!days.size) return { count: 0, text: "no dates" };
  const sorted = [...days].sort((a, b) => a - b);
  const first = dayText(sorted[0], locale);
  return { count: days.size, text: sorted.length === 1 ? first : `${first} – ${dayText(sorted.at(-1)!, locale)}` };
}

// A bucket: its start (a UTC day number for days, else year × 12 + month
// for months, or the year), its photos and how many of them are edited.
export interface Bucket {
  key: number;
  total: number;
  edited: number;
}

export interface CalendarDay {
  day: number; // UTC day number
  total: number;
  edited: number;
  level: number;
  inRange: boolean;
}

export interface Calendar {
  weeks: CalendarDay[][];
}

export interface Timeline {
  unit: Unit;
  buckets: Bucket[];
  undated: number;
  calendar: Calendar | null;
  days: Bucket[]; // the days with photos (for the table with a calendar)
}

function bucketKey(seconds: number, unit: Unit): number {
  const d = new Date(seconds * 1000);
  if (unit === "day") return dayOf(seconds);
  if (unit === "month") return d.getUTCFullYear() * 12 + d.getUTCMonth();
  return d.getUTCFullYear();
}

export function timeline({ t, rows }: Scope): Timeline | null {
  const c = t.columns;
  // The dated rows kept, a typed list at most the scope's length.
  const keptDated = new Int32Array(rows.length);
  let nDated = 0;
  let undated = 0;
  let lo = Infinity;
  let hi = -Infinity;
  for (let k = 0; k < rows.length; k++) {
    const i = rows[k];
    if (c.grade[i] === REJECT) continue;
    const v = c.captured[i];
    if (Number.isNaN(v)) {
      undated++;
      continue;
    }
    keptDated[nDated++] = i;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (!nDated) return null;
  const dated = keptDated.subarray(0, nDated);
  const span = (hi - lo) / DAY;
  const unit: Unit = span <= 45 ? "day" : span <= 3 * 365 ? "month" : "year";
  const counts = new Map<number, Bucket>();
  const byDay = new Map<number, Bucket>();
  const add = (m: Map<number, Bucket>, key: number, edited: boolean) => {
    let b = m.get(key);
    if (!b) m.set(key, (b = { key, total: 0, edited: 0 }));
    b.total++;
    if (edited) b.edited++;
  };
  // One bucket key per distinct day: a day's month and year are the same
  // for all its photos, so the date is worked out once a day.
  const keyOfDay = new Map<number, number>();
  for (let k = 0; k < dated.length; k++) {
    const i = dated[k];
    const v = c.captured[i];
    const day = dayOf(v);
    let key = keyOfDay.get(day);
    if (key === undefined) keyOfDay.set(day, (key = bucketKey(v, unit)));
    const edited = (c.flags[i] & HAS_EDIT) !== 0;
    add(counts, key, edited);
    add(byDay, day, edited);
  }
  const first = bucketKey(lo, unit);
  const last = bucketKey(hi, unit);
  const buckets: Bucket[] = [];
  for (let k = first; k <= last; k++) buckets.push(counts.get(k) ?? { key: k, total: 0, edited: 0 });
  const days = [...byDay.values()].sort((a, b) => a.key - b.key);
  return { unit, buckets, undated, calendar: unit === "day" ? null : calendar(byDay, dayOf(lo), dayOf(hi)), days };
}

// Monday = 0 … Sunday = 6 of a UTC day number (day 0 was a Thursday).
const weekday = (day: number) => (((day + 3) % 7) + 7) % 7;

export function heatThresholds(totals: readonly number[]): [number, number, number] {
  const s = [...totals].sort((a, b) => a - b);
  const q = (p: number) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return [q(0.25), q(0.5), q(0.75)];
}

export const heatLevel = (total: number, t: readonly number[]) => (total === 0 ? 0 : 1 + t.filter((x) => total > x).length);

export const calendarMaxWeeks = 107;

export function calendar(byDay: ReadonlyMap<number, Bucket>, firstDay: number, lastDay: number): Calendar | null {
  const start = firstDay - weekday(firstDay);
  const weekStarts: number[] = [];
  for (let w = start; ; w += 7) {
    weekStarts.push(w);
    if (w + 6 >= lastDay) break;
    if (weekStarts.length > calendarMaxWeeks - 1) return null;
  }
  const t = heatThresholds([...byDay.values()].map((b) => b.total));
  const weeks = weekStarts.map((w) => Array.from({ length: 7 }, (_, i) => {
    const day = w + i;
    const b = byDay.get(day);
    return { day, total: b?.total ?? 0, edited: b?.edited ?? 0, level: heatLevel(b?.total ?? 0, t), inRange: day >= firstDay && day <= lastDay };
  }));
  return { weeks };
}

// The month names over the calendar's weeks, in the locale.
export function calendarMonths(c: Calendar, locale: string): string[] {
  const f = formatter(locale, { month: "short" });
  return c.weeks.map((week, i) => {
    const firstOfMonth = week.find((d) => utcDate(d.day).getUTCDate() === 1);
    if (firstOfMonth) return f.format(utcDate(firstOfMonth.day));
    return i === 0 ? f.format(utcDate(week[0].day)) : "";
  });
}

export const weekdayLabels = ["Mon", "", "Wed", "", "Fri", "", ""];

// The top of the chart's axis: the first of 1, 2, 2.5, 5 and 10 times the
// power of ten below the largest total that reaches it.
export function axisTop(largest: number): number {
  const p = 10 ** Math.floor(Math.log10(Math.max(largest, 1)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= largest) return m * p;
  return 10 * p;
}

export type LabelUse = "axis" | "tip";

export function bucketLabel(key: number, unit: Unit, locale: string, use: LabelUse): string {
  if (unit === "year") return String(key);
  if (unit === "month") {
    const d = new Date(Date.UTC(Math.floor(key / 12), key % 12, 1));
    return formatter(locale, { month: "short", year: use === "axis" ? "2-digit" : "numeric" }).format(d);
  }
  return formatter(locale, use === "axis" ? { day: "numeric", month: "short" } : { day: "numeric", month: "short", year: "numeric" })
    .format(utcDate(key));
}

export const photosWord = (n: number) => counted(n, "photo");

export function legendSuffix(undated: number): string {
  return undated > 0 ? ` · ${undated} with no date` : "";
}

// ---- grades and bar lists ----

export interface Bar {
  label: string;
  count: number;
  width: number; // per cent of the largest
}

export function gradeColumns({ t, rows }: Scope): { columns: Bar[]; label: string } {
  const names: [string, PhotoRow["grade"]][] = [["Perfect", "perfect"], ["Good", "good"], ["Poor", "poor"], ["Reject", "reject"], ["Not graded", null]];
  const per = new Array<number>(gradeCodes.length).fill(0);
  for (let k = 0; k < rows.length; k++) per[t.columns.grade[rows[k]]]++;
  const counts = names.map(([label, grade]) => ({ label, count: per[gradeCodes.indexOf(grade)] }));
  const max = Math.max(1, ...counts.map((c) => c.count));
  return {
    columns: counts.map((c) => ({ ...c, width: (c.count / max) * 100 })),
    label: counts.map((c) => `${c.count} ${c.label}`).join(", "),
  };
}

function bars(entries: [string, number][]): Bar[] {
  const max = Math.max(1, ...entries.map(([, n]) => n));
  return entries.map(([label, count]) => ({ label, count, width: (count / max) * 100 }));
}

// Photos per trimmed value, most first (ties in first-seen order), six
// bars and one for the others.
export function valueBars({ t, rows }: Scope, field: "camera" | "lens"): Bar[] {
  const unknown = field === "camera" ? "Unknown camera" : "Unknown lens";
  // Counted per stored text in the order first seen, then merged by their
  // trimmed value in that order.
  const col = t.columns[field];
  const per = new Map<number, number>();
  for (let k = 0; k < rows.length; k++) {
    const x = col[rows[k]];
    per.set(x, (per.get(x) ?? 0) + 1);
  }
  const counts = new Map<string, number>();
  for (const [x, n] of per) {
    const v = (t.text(x) ?? "").trim() || unknown;
    counts.set(v, (counts.get(v) ?? 0) + n);
  }
  const sorted = [...counts].sort((a, b) => b[1] - a[1]);
  const top = sorted.slice(0, 6);
  const rest = sorted.slice(6);
  if (rest.length) top.push([`${rest.length} others`, rest.reduce((n, [, c]) => n + c, 0)]);
  return bars(top);
}

export function labelBars({ t, rows }: Scope, library: readonly PhotoLabel[]): Bar[] {
  const perList = new Map<number, number>();
  for (let k = 0; k < rows.length; k++) {
    const x = t.columns.labels[rows[k]];
    perList.set(x, (perList.get(x) ?? 0) + 1);
  }
  const count = (id: number) => {
    let n = 0;
    for (const [x, c] of perList) if (t.list<number>(x).includes(id)) n += c;
    return n;
  };
  const counts = library.map((l) => [l.name, count(l.id)] as [string, number]);
  return bars(counts.filter(([, n]) => n > 0).sort((a, b) => b[1] - a[1]));
}

// ---- by folder ----

export interface FolderRow {
  path: string | null; // null: the photos in the folder itself
  label: string;
  hasChildren: boolean;
  tally: Tally;
}

export function folderTable(scope: Scope, selected: string | null, locale: string): { heading: string; rows: FolderRow[] } {
  const { t, rows: list } = scope;
  // The tally of each distinct folder text, in one pass over the rows and
  // with no list of them.
  const folder = t.columns.folder;
  const perText = new Map<number, Tally>();
  for (let k = 0; k < list.length; k++) {
    const x = folder[list[k]];
    let v = perText.get(x);
    if (!v) perText.set(x, (v = emptyTally()));
    count(v, t, list[k]);
  }
  // Texts that name one folder (a trailing slash, say) count as one.
  const byPath = new Map<string, Tally>();
  for (const [x, v] of perText) {
    const path = normalise(t.text(x) ?? "");
    const had = byPath.get(path);
    if (had) addTally(had, v);
    else byPath.set(path, { ...v });
  }
  const own = new Map<string, number>();
  for (const [path, v] of byPath) if (path) own.set(path, v.photos);
  const tree = buildTreeOf(own, locale);
  // A node's tally is its own folder's and those of every node under it:
  // the rows shown are siblings, so their subtrees are apart and each
  // folder is added once, however many there are.
  const under = (n: FolderNode): Tally => {
    const out = { ...(byPath.get(n.path) ?? emptyTally()) };
    for (const c of n.children) addTally(out, under(c));
    return out;
  };
  let node: FolderNode | null = selected !== null ? findNode(tree, selected) : null;
  let level: FolderNode[];
  if (node) level = node.children;
  else {
    level = tree;
    while (level.length === 1 && level[0].own === 0 && level[0].children.length) {
      node = level[0];
      level = node.children;
    }
  }
  const rows: FolderRow[] = level.map((n) => ({ path: n.path, label: n.label, hasChildren: n.children.length > 0, tally: under(n) }));
  if (node && node.own > 0 && rows.length)
    rows.unshift({ path: null, label: "In this folder itself", hasChildren: false, tally: { ...(byPath.get(node.path) ?? emptyTally()) } });
  return { heading: selected === null ? "By folder" : "Subfolders", rows };
}

// ---- texts of the tiles ----

export const rejectedLine = (rejected: number, photos: number, byUser: number) =>
  `${percentText(rejected, photos)} of photos · ${byUser} grade${byUser === 1 ? "" : "s"} set by you`;
