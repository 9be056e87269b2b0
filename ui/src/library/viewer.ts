// The viewer's rules, shared with the edit view: stepping through the walk
// list, the preload orders (neighbours in the direction of travel, and the
// editor's scene order), the preload queue, zoom and pan (fit, clamping,
// zooming about a point, the wheel).

import { wheelZoomFactor } from "../lib/input";

// ---- walking ----

export interface Plan {
  ahead: number;
  behind: number;
  parallel: number;
}

export const defaultPlan = (): Plan => ({ ahead: 5, behind: 1, parallel: 1 });

// A viewer_plan reply, or null when it does not read as one.
export function readPlan(reply: unknown): Plan | null {
  const r = reply as Partial<Plan> | null;
  if (!r || typeof r !== "object") return null;
  const ok = (v: unknown) => typeof v === "number" && Number.isFinite(v) && v >= 0;
  return ok(r.ahead) && ok(r.behind) && ok(r.parallel) ? { ahead: r.ahead!, behind: r.behind!, parallel: r.parallel! } : null;
}

// The step by n from `index`: the new index clamped to the list and the
// direction (the sign of n); null when there is nowhere to step from.
export function step(length: number, index: number, n: number): { index: number; direction: 1 | -1 } | null {
  if (index < 0 || length === 0 || n === 0) return null;
  return { index: Math.min(length - 1, Math.max(0, index + n)), direction: n < 0 ? -1 : 1 };
}

// The direction of going from one photo to another of the list (+1 when
// either is not in it).
export function directionTo(list: readonly number[], from: number | null, to: number): 1 | -1 {
  const a = from === null ? -1 : list.indexOf(from);
  const b = list.indexOf(to);
  return a >= 0 && b >= 0 && b < a ? -1 : 1;
}

export function neighbourOrder(list: readonly number[], index: number, d: 1 | -1, counts: { ahead: number; behind: number }): number[] {
  const out: number[] = [];
  const at = (i: number) => {
    if (i >= 0 && i < list.length) out.push(list[i]);
  };
  for (let i = 1; i <= counts.ahead; i++) at(index + i * d);
  for (let i = 1; i <= counts.behind; i++) at(index - i * d);
  return out;
}

export interface SceneLike {
  members: number[];
  key?: number | null;
}

// The edit view's preload order across scenes: the first neighbour in the
// scene, the next scene's key photo, the other neighbours, that scene's
// members up to plan.ahead ids, then the neighbours behind.
export function sceneOrder(scenes: readonly SceneLike[], sceneIndex: number, photo: number, d: 1 | -1, sceneStep: number, plan: Plan): number[] {
  if (sceneIndex < 0 || sceneIndex >= scenes.length) return [];
  const scene = scenes[sceneIndex].members;
  const pos = Math.max(0, scene.indexOf(photo));
  const ahead = neighbourOrder(scene, pos, d, { ahead: plan.ahead, behind: 0 });
  const out: number[] = [];
  const add = (id: number | undefined | null) => {
    if (id === undefined || id === null || id === photo || out.includes(id)) return;
    out.push(id);
  };
  add(ahead[0]);
  const next = scenes[sceneIndex + sceneStep];
  if (next) add(next.key ?? next.members[0]);
  for (const id of ahead.slice(1)) add(id);
  if (next) for (const id of next.members) {
    if (out.length >= plan.ahead) break;
    add(id);
  }
  for (const id of neighbourOrder(scene, pos, d, { ahead: 0, behind: plan.behind })) add(id);
  return out;
}

// ---- the preload queue ----

export interface Loadable {
  onload: (() => void) | null;
  onerror: (() => void) | null;
  src: string;
  removeAttribute?(name: string): void;
}

// The addresses asked for ahead lately, the newest kept: a queue made
// anew at every step asks again only for what is new in the neighbourhood,
// since the back end holds what it made for the others (a failed one is
// forgotten, so it is asked again).
export class RecentlyAsked {
  private urls = new Set<string>();

  constructor(private capacity: number) {}

  has(url: string): boolean {
    return this.urls.has(url);
  }

  add(url: string): void {
    this.urls.delete(url);
    this.urls.add(url);
    if (this.urls.size > this.capacity) this.urls.delete(this.urls.values().next().value!);
  }

  forget(url: string): void {
    this.urls.delete(url);
  }
}

// Loads addresses a few at a time: each finished or failed load starts the
// next; cancelling starts nothing more and forgets the loads in flight.
// With `release`, a finished load's element lets its picture go at once
// (its source removed): the load was only asked for so that the back end
// makes and caches the picture ahead, and an element left holding it keeps
// its bytes in the web process until the script heap's next collection.
// With `asked`, an address asked for lately (by this queue or an earlier
// one) is passed over; one still loading when its queue is cancelled is
// forgotten, since the back end may drop it for the newer step.
export class PreloadQueue {
  private next = 0;
  private live = new Map<Loadable, string>();
  private cancelled = false;

  constructor(private urls: readonly string[], parallel: number, private make: () => Loadable, private release = false,
              private asked: RecentlyAsked | null = null) {
    for (let i = 0; i < Math.max(1, parallel); i++) this.start();
  }

  private start(): void {
    // Passed over, an address still wanted counts as asked just now.
    while (this.asked && this.next < this.urls.length && this.asked.has(this.urls[this.next])) this.asked.add(this.urls[this.next++]);
    if (this.cancelled || this.next >= this.urls.length) return;
    const img = this.make();
    const url = this.urls[this.next++];
    this.live.set(img, url);
    this.asked?.add(url);
    const done = (ok: boolean) => () => {
      this.live.delete(img);
      img.onload = img.onerror = null;
      if (!ok) this.asked?.forget(url);
      if (this.release) img.removeAttribute?.("src");
      this.start();
    };
    img.onload = done(true);
    img.onerror = done(false);
    img.src = url;
  }

  get started(): number {
    return this.next;
  }

  cancel(): void {
    this.cancelled = true;
    for (const [img, url] of this.live) {
      img.onload = img.onerror = null;
      this.asked?.forget(url);
    }
    this.live.clear();
  }
}

// ---- held pictures ----

export interface Holdable extends Loadable {
  decode(): Promise<void>;
  removeAttribute(name: string): void;
}

// The viewer's own hold on the pictures around the shown photograph. The
// web view need not keep a picture that no element holds (with the
// document-viewer cache model it keeps none), so a neighbour loaded and let
// go could be fetched and decoded again when stepped to. The shelf holds one
// element per address of the neighbourhood, loaded and, for the nearest,
// decoded ahead; the viewer shows the shelf's element itself. An address
// that leaves the neighbourhood is let go at once (its source removed, so
// its picture is freed without waiting for the script heap's collection);
// an element whose load failed is made afresh the next time it is asked
// for, so the visit asks the back end again.
export class PictureShelf<P extends Holdable> {
  private held = new Map<string, { picture: P; failed: boolean; decoding: boolean }>();

  constructor(private make: () => P) {}

  // Holds exactly these addresses; `decode` marks those to decode now.
  hold(wanted: readonly { url: string; decode: boolean }[]): void {
    const keep = new Set(wanted.map((w) => w.url));
    for (const [url, entry] of this.held) if (!keep.has(url)) this.drop(url, entry.picture);
    for (const w of wanted) {
      const entry = this.entry(w.url, false);
      if (w.decode && !entry.decoding) {
        entry.decoding = true;
        entry.picture.decode().catch(() => {});
      }
    }
  }

  // The element of an address: the held one, or a new one held from now on
  // (also in place of one whose load failed).
  picture(url: string): P {
    return this.entry(url, true).picture;
  }

  get size(): number {
    return this.held.size;
  }

  clear(): void {
    for (const [url, entry] of this.held) this.drop(url, entry.picture);
  }

  private entry(url: string, renewFailed: boolean) {
    const had = this.held.get(url);
    if (had && !(renewFailed && had.failed)) return had;
    if (had) had.picture.onload = had.picture.onerror = null;
    const entry = { picture: this.make(), failed: false, decoding: false };
    entry.picture.onload = () => (entry.failed = false);
    entry.picture.onerror = () => (entry.failed = true);
    entry.picture.src = url;
    this.held.set(url, entry);
    return entry;
  }

  private drop(url: string, picture: P): void {
    this.held.delete(url);
    picture.onload = picture.onerror = null;
    picture.removeAttribute("src");
  }
}

// ---- zoom and pan ----

export interface Size {
  w: number;
  h: number;
}

export interface Point {
  x: number;
  y: number;
}

export const minZoomOfFit = 0.1;
export const maxZoom = 8;

// The render's size once loaded, else the proxy's, else the record's; a
// size with a zero or missing side counts as none.
export function contentSize(render: Size | null, proxy: Size | null, record: Size | null): Size {
  for (const s of [render, proxy, record]) if (s && s.w > 0 && s.h > 0) return s;
  return { w: 0, h: 0 };
}

export const fitScale = (stage: Size, content: Size) => (content.w <= 0 ? 1 : Math.min(stage.w / content.w, stage.h / content.h));

export const pannable = (content: Size, scale: number, stage: Size) =>
  content.w > 0 && (content.w * scale > stage.w + 0.5 || content.h * scale > stage.h + 0.5);

function clampAxis(t: number, stage: number, content: number): number {
  if (content <= stage) return (stage - content) / 2;
  return Math.min(0, Math.max(stage - content, t));
}

export function clampTranslation(t: Point, scale: number, content: Size, stage: Size): Point {
  return { x: clampAxis(t.x, stage.w, content.w * scale), y: clampAxis(t.y, stage.h, content.h * scale) };
}

// Zooms about a stage point: the point stays over the same spot of the photo.
export function zoomAbout(p: Point, t: Point, oldScale: number, wanted: number, fit: number, content: Size, stage: Size): { zoom: number; t: Point } {
  const zoom = Math.min(maxZoom, Math.max(fit * minZoomOfFit, wanted));
  const moved = { x: p.x - ((p.x - t.x) / oldScale) * zoom, y: p.y - ((p.y - t.y) / oldScale) * zoom };
  return { zoom, t: clampTranslation(moved, zoom, content, stage) };
}

// The zoom factor of a wheel event, or null when it does nothing: with
// Ctrl (also a touchpad pinch) smooth, else a step of 1.25 per notch;
// nothing without Ctrl while pretending touch.
export function wheelFactor(deltaY: number, ctrl: boolean, pretendTouch: boolean): number | null {
  if (ctrl) return wheelZoomFactor(deltaY);
  if (pretendTouch) return null;
  return deltaY < 0 ? 1.25 : 1 / 1.25;
}

// The read-out: the scale as a share of the fit, so fit reads 100 %.
export const readout = (scale: number, fit: number) => `${Math.round((scale / fit) * 100)}%`;

// A render replacing a smaller picture keeps the zoomed picture its size on screen.
export function carryZoom(zoom: number | null, currentScale: number, oldWidth: number, newWidth: number): number | null {
  if (zoom === null || oldWidth <= 0 || newWidth <= 0 || oldWidth === newWidth) return zoom;
  return (currentScale * oldWidth) / newWidth;
}

// The long edge to ask the full-quality render for: the view's long side
// in device pixels, rounded up to a step so that small resizes keep the
// picture they have, while the picture is shown no larger than that; 0 (the
// whole frame) once the picture is shown larger, or when the frame is no
// larger anyway. Decoding and painting a whole 24 MP frame to show it at
// the view's size holds the page for a visible moment.
export const renderEdgeStep = 256;
export function renderEdge(view: Size, dpr: number, frameLong: number, shownLong: number): number {
  const edge = Math.ceil((Math.max(view.w, view.h) * dpr) / renderEdgeStep) * renderEdgeStep;
  if (edge <= 0 || frameLong <= 0 || edge >= frameLong) return 0;
  return shownLong * dpr > edge ? 0 : edge;
}

export function stageToPhoto(p: Point, t: Point, scale: number, content: Size): Point {
  if (content.w <= 0 || content.h <= 0 || scale <= 0) return { x: 0, y: 0 };
  return { x: (p.x - t.x) / (scale * content.w), y: (p.y - t.y) / (scale * content.h) };
}

// A middle-button release this close to its press goes back to fit.
export const middleClickFits = (down: Point, up: Point) => Math.abs(up.x - down.x) <= 4 && Math.abs(up.y - down.y) <= 4;

