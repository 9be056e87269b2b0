// Every URL of the "photo" scheme the page loads. A URL is the route and
// the photo id ("photo://thumb/12") followed by its query keys in a fixed
// order; "lib" names the library the page believes is open, so a picture
// asked for just before a library switch cannot come from the other one.

import { garmentKinds } from "./vocab";
import { roundHalfAway } from "./numbers";

let activeLibrary = "";

// The active library id: empty until the first list_libraries reply, then
// replaced by every library change.
export function setActiveLibrary(id: string): void {
  activeLibrary = id;
}

export function activeLibraryId(): string {
  return activeLibrary;
}

export interface DepthBand {
  near: number;
  far: number;
}

type Query = [string, string | number][];

function url(route: string, id: number, query: Query, libFirst: boolean): string {
  const keys: Query = [];
  const lib: Query = activeLibrary ? [["lib", encodeURIComponent(activeLibrary)]] : [];
  if (libFirst) keys.push(...lib, ...query);
  else keys.push(...query, ...lib);
  const q = keys.map(([k, v]) => `${k}=${v}`).join("&");
  return `photo://${route}/${id}${q ? `?${q}` : ""}`;
}

function depth(band?: DepthBand | null): Query {
  return band ? [["depth", `${roundHalfAway(band.near)},${roundHalfAway(band.far)}`]] : [];
}

// `px`, when given, asks for the picture at that long edge (never larger
// than the cached file): a tile's own size, which the web view then draws
// pixel for pixel.
const sized = (px: number): Query => (px > 0 ? [["px", Math.round(px)]] : []);
export const thumbUrl = (id: number, px = 0) => url("thumb", id, sized(px), true);
export const midUrl = (id: number, px = 0) => url("mid", id, sized(px), true);
export const proxyUrl = (id: number) => url("proxy", id, [], true);

export function previewUrl(id: number, version: number, clip = false, size = 0): string {
  const q: Query = [["v", version]];
  if (clip) q.push(["clip", 1]);
  if (size > 0) q.push(["px", size]);
  return url("preview", id, q, false);
}

// The quick preview of the working edit the panel holds, carried in the
// request as its JSON text (painted masks left out: the stored ones are
// taken), before it is saved; at `size` on its long edge (0: the proxy's).
export function workingUrl(id: number, version: number, editText: string, clip = false, size = 0): string {
  const q: Query = [["v", version]];
  if (clip) q.push(["clip", 1]);
  if (size > 0) q.push(["px", size]);
  q.push(["edit", encodeURIComponent(editText)]);
  return url("preview", id, q, false);
}

// The two originals, each framed as the edit of `version` frames the
// edited picture: the develop of the starting edit, and the camera's own
// rendering.
export const baseUrl = (id: number, version: number) => url("preview", id, [["base", 1], ["v", version]], false);
export const cameraUrl = (id: number, version: number) => url("preview", id, [["base", "camera"], ["v", version]], false);

export function maskUrl(id: number, classes: number[], painted: number[], version: number, band?: DepthBand | null) {
  return url("mask", id, [["classes", classes.join(",")], ["painted", painted.join(",")], ...depth(band), ["v", version]], false);
}

export function layerMaskUrl(id: number, layer: number, version: number, band?: DepthBand | null) {
  return url("mask", id, [["layer", layer], ...depth(band), ["v", version]], false);
}

export const labelsUrl = (id: number, version: number) => url("labels", id, [["v", version]], false);

export function garmentUrl(id: number, kind: string, version: number): string {
  const n = garmentKinds.findIndex((k) => k.id === kind) + 1;
  return url("garment", id, [["kind", n], ["v", version]], false);
}

export const workUrl = (id: number, version: number) => url("work", id, [["v", version]], false);

export function renderUrl(id: number, version: number, size: number, clip = false, viewer?: "show" | "ahead"): string {
  const q: Query = [["v", version], ["px", roundHalfAway(size)]];
  if (clip) q.push(["clip", 1]);
  if (viewer) q.push(["viewer", viewer]);
  return url("render", id, q, false);
}
