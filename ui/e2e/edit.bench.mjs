// The editing screen's speed in the real window, timed with the page's own
// clock, on an ingested 24 MP JPEG (derived at run time from the shared
// large photograph with vips) and its 2560-px proxy. Run by hand, not by
// the tests:
//   node ui/e2e/edit.bench.mjs <quillmere binary>
// Exposure is dragged by real pointer input, as medians of 5 drags:
//   - continuously for 3 s: the new pictures painted per second while the
//     hand moves (the working edit's live pictures, at the proxy's 2560 px),
//     the time from the release to the first frame painted with the last
//     value, and the saves sent while moving and after;
//   - for 5 s in bursts with pauses that each send one set_edit: the saves
//     per drag, from the set_edit carrying a change to the first frame
//     painted after it that was not on show before it, input lag
//     (performance.now() − event.timeStamp of the slider's input events),
//     and the longest main-thread gap seen by a MessageChannel heartbeat
//     (WebKitGTK has no Long Tasks API);
// the continuous drag again in the default 1440 × 900 window, whose canvas
// asks for its pictures at its own size; then both series again with an
// edit holding 20 painted masks of 50 strokes.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { closeApp, fixturesDir, openApp, stopAll, until } from "./harness.mjs";
import { median, ms } from "./pageclock.mjs";

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error("usage: node edit.bench.mjs <quillmere binary>");
  process.exit(2);
}
const source = join(fixturesDir(), "large", "Kleiber_by_Lukas_Baubkus.jpg");
if (!existsSync(source)) {
  console.log(`skipped: ${source} is not here`);
  process.exit(0);
}


const artifacts = join(process.cwd(), "build", "bench-artifacts");

// A large display: the canvas is over 2560 pixels wide (the scenes list
// hidden), so the pictures while a dial moves come at the proxy's full
// 2560 px, as they would on a 1440p or 4K screen.
process.env.QUILLMERE_E2E_SCREEN = "3200x1800";

// The page's clock: set_edit posts, the canvas picture's loads and the
// frame painted after each, the slider's input events, and the heartbeat's gaps.
const HOOKS = `if (!window.__bench) {
    const b = window.__bench = { sets: [], loads: [], inputs: [], lags: [], gap: 0, up: 0 };
    document.addEventListener("pointerup", () => { b.up = performance.now(); }, true);
    // Held from the window, or a collection takes the wrapped handler away.
    const handler = b.handler = window.webkit.messageHandlers.quillmere;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (m) => { if (typeof m === "string" ? m.startsWith('{"cmd":"set_edit"') : m && m.cmd === "set_edit") b.sets.push(performance.now()); return post(m); };
    document.addEventListener("load", (e) => {
      const t = e.target;
      if (t instanceof HTMLImageElement && t.classList.contains("edited")) {
        const at = performance.now(); const src = t.getAttribute("src");
        const width = t.naturalWidth;
        requestAnimationFrame((painted) => b.loads.push({ at, painted, src, width }));
      }
    }, true);
    document.addEventListener("input", (e) => { if (e.target.getAttribute("aria-label") === "Exposure") {
      b.inputs.push(performance.now()); b.lags.push(performance.now() - e.timeStamp); } }, true);
    const ch = new MessageChannel(); let last = performance.now();
    ch.port1.onmessage = () => { const now = performance.now(); if (b.beat) b.gap = Math.max(b.gap, now - last); last = now; setTimeout(() => ch.port2.postMessage(0), 0); };
    ch.port2.postMessage(0);
  }`;
const app = await openApp(binary, artifacts, "edit-bench", { settings: { auto_analyze: false }, localStorage: { "lx-hide-scenes": "1" } });
try {
  await app.wd("POST", "/window/rect", { x: 0, y: 0, width: 3000, height: 1600 });
  // A 6000 × 4000 frame cut from the shared photograph.
  const card = join(app.home, "card");
  mkdirSync(card);
  const frame = join(card, "frame_24mp.jpg");
  const r = spawnSync("vips", ["thumbnail", source, `${frame}[Q=92]`, "6000", "--height", "4000", "--crop", "centre", "--size", "both"]);
  if (r.status !== 0) throw new Error(`vips: ${r.stderr}`);
  await app.waitFor(".topbar .ingest");
  await app.dialogs(card);
  await app.click(".topbar .ingest");
  await until(() => app.exec(`const i = document.querySelector(".area .tile img"); return i && i.complete && i.naturalWidth > 1 || undefined;`), 180_000, 300);
  await app.waitGone(".scrim", 60_000);
  await app.click(".area .tile");
  await app.press("e");
  const width = await until(() => app.exec(`const i = document.querySelector(".edit-view .canvas img.edited");
    return i && i.complete && i.naturalWidth > 0 ? i.naturalWidth : undefined;`), 120_000, 100);
  const canvas = await app.exec(`return document.querySelector(".edit-view .canvas").clientWidth;`);
  console.log(`the canvas: ${canvas} px wide, its picture ${width} px; machine load (1, 5, 15 min): ${loadavg().map((x) => x.toFixed(1)).join(", ")}`);

  const hook = () => app.exec(HOOKS);
  await hook();
  const id = (await app.call("list_photos")).ok[0].id;

  async function drag() {
    const box = await app.exec(`const el = document.querySelector('.edit-panel input[type="range"][aria-label="Exposure"]');
      el.scrollIntoView({ block: "center" }); const r = el.getBoundingClientRect(); return { x: r.left, y: r.top + r.height / 2, w: r.width };`);
    await app.exec(`const b = window.__bench; b.sets = []; b.loads = []; b.inputs = []; b.lags = []; b.gap = 0; b.beat = true;`);
    // 5 s: ten bursts of 250 ms of movement, each followed by a 250 ms pause.
    const actions = [{ type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(box.x + box.w / 2), y: Math.round(box.y) },
      { type: "pointerDown", button: 0 }];
    let k = 0;
    for (let burst = 0; burst < 10; burst++) {
      for (let i = 0; i < 15; i++) {
        k++;
        const f = 0.5 + 0.4 * Math.sin(k / 12);
        actions.push({ type: "pointerMove", duration: 16, origin: "viewport", x: Math.round(box.x + box.w * f), y: Math.round(box.y) });
      }
      actions.push({ type: "pause", duration: 250 });
    }
    actions.push({ type: "pointerUp", button: 0 });
    await app.wd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] });
    await app.wd("DELETE", "/actions").catch(() => {});
    await new Promise((res) => setTimeout(res, 1500));
    const b = await app.exec(`const b = window.__bench; b.beat = false; return b;`);
    // Each set_edit to the first picture painted after it that is not the
    // one on show before it.
    const fromSet = [];
    const fromInput = [];
    for (const s of b.sets) {
      const before = b.loads.filter((l) => l.at < s).at(-1)?.src;
      const load = b.loads.find((l) => l.at > s && l.src !== before);
      if (!load) continue;
      fromSet.push(load.painted - s);
      const input = b.inputs.filter((t) => t < s).at(-1);
      if (input !== undefined) fromInput.push(load.painted - input);
    }
    return { saves: b.sets.length, fromSet: median(fromSet), fromInput: median(fromInput), lag: median(b.lags), gap: b.gap };
  }

  // The exposure a picture's URL carries: the working edit's, for a live
  // picture; undefined for a picture of the stored edit.
  const evOf = (src) => {
    const text = new URL(src.replace(/^photo:/, "http:")).searchParams.get("edit");
    return text === null ? undefined : JSON.parse(text).ev;
  };

  // 3 s of continuous movement, a move every 16 ms, then the release.
  async function steady() {
    const box = await app.exec(`const el = document.querySelector('.edit-panel input[type="range"][aria-label="Exposure"]');
      el.scrollIntoView({ block: "center" }); const r = el.getBoundingClientRect(); return { x: r.left, y: r.top + r.height / 2, w: r.width };`);
    await app.exec(`const b = window.__bench; b.sets = []; b.loads = []; b.inputs = []; b.lags = []; b.gap = 0; b.up = 0; b.beat = true;`);
    const actions = [{ type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(box.x + box.w / 2), y: Math.round(box.y) },
      { type: "pointerDown", button: 0 }];
    for (let k = 1; k <= 188; k++) {
      const f = 0.5 + 0.4 * Math.sin(k / 15);
      actions.push({ type: "pointerMove", duration: 16, origin: "viewport", x: Math.round(box.x + box.w * f), y: Math.round(box.y) });
    }
    actions.push({ type: "pointerUp", button: 0 });
    await app.wd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] });
    await app.wd("DELETE", "/actions").catch(() => {});
    await new Promise((res) => setTimeout(res, 1500));
    const b = await app.exec(`const b = window.__bench; b.beat = false; return b;`);
    const stored = (await app.call("get_edit", { photoId: id })).ok.params.ev;
    const start = b.inputs[0];
    // New pictures painted while the hand moved.
    let before = b.loads.filter((l) => l.painted < start).at(-1)?.src;
    let fresh = 0;
    for (const l of b.loads.filter((l) => l.painted >= start && l.painted <= b.up)) {
      if (l.src !== before) fresh++;
      before = l.src;
    }
    const live = b.loads.filter((l) => evOf(l.src) !== undefined);
    // The first frame painted with the value stored at the end.
    const last = live.find((l) => Math.abs(evOf(l.src) - stored) < 1e-4 && l.painted >= b.inputs.at(-1));
    return {
      perSecond: fresh / ((b.up - start) / 1000),
      release: last ? Math.max(0, last.painted - b.up) : NaN,
      width: live.length ? Math.max(...live.map((l) => l.width)) : 0,
      movingSaves: b.sets.filter((t) => t >= start && t <= b.up).length,
      afterSaves: b.sets.filter((t) => t > b.up).length,
      gap: b.gap,
    };
  }

  async function series(label) {
    const still = [];
    for (let i = 0; i < 5; i++) still.push(await steady());
    const s = (k) => median(still.map((x) => x[k]));
    console.log(`${label}, a 3 s continuous drag: new pictures painted ${s("perSecond").toFixed(1)} per second`
      + ` (runs: ${still.map((x) => x.perSecond.toFixed(1)).join(", ")}) at ${s("width")} px; release → last value painted`
      + ` ${ms(s("release"))} (runs: ${still.map((x) => ms(x.release)).join(", ")}); saves while moving ${s("movingSaves")},`
      + ` after ${s("afterSaves")}; longest main-thread gap ${ms(s("gap"))}`);
    const runs = [];
    for (let i = 0; i < 5; i++) runs.push(await drag());
    const m = (k) => median(runs.map((x) => x[k]));
    console.log(`${label}, bursts: saves per drag ${m("saves")}; set_edit → painted ${ms(m("fromSet"))}; last input → painted ${ms(m("fromInput"))};`
      + ` input lag ${ms(m("lag"))}; longest main-thread gap ${ms(m("gap"))} (runs: ${runs.map((x) => ms(x.gap)).join(", ")})`);
  }

  await series("plain edit");

  // The same drag in the default 1440 × 900 window, whose smaller canvas asks
  // for its pictures at its own size, then back to the large one.
  await app.wd("POST", "/window/rect", { x: 0, y: 0, width: 1440, height: 900 });
  await new Promise((res) => setTimeout(res, 1000));
  const small = [];
  for (let i = 0; i < 5; i++) small.push(await steady());
  const sm = (k) => median(small.map((x) => x[k]));
  console.log(`plain edit in a 1440 × 900 window, a 3 s continuous drag: new pictures painted ${sm("perSecond").toFixed(1)} per second`
    + ` at ${sm("width")} px; release → last value painted ${ms(sm("release"))}; longest main-thread gap ${ms(sm("gap"))}`);
  await app.wd("POST", "/window/rect", { x: 0, y: 0, width: 3000, height: 1600 });
  await new Promise((res) => setTimeout(res, 1000));

  // 20 painted masks of 50 strokes each in the stored edit.
  const start = (await app.call("starting_edit")).ok;
  const painted = Array.from({ length: 20 }, (_, m) => ({
    id: m + 1, name: `mask ${m + 1}`, regions: [], gradients: [], luma: [], lassos: [],
    strokes: Array.from({ length: 50 }, (_, s) => ({
      points: Array.from({ length: 40 }, (_, p) => [0.1 + 0.8 * (p / 39), 0.1 + 0.8 * (((m * 50 + s) % 97) / 97)]),
      radius: 0.02, feather: 0.5, erase: false,
    })),
  }));
  const stored = await app.call("set_edit", { photoId: id, params: { ...start, painted } });
  if (stored.err) throw new Error(stored.err);
  await app.reload();
  await app.click(".area .tile");
  await app.press("e");
  await until(() => app.exec(`const i = document.querySelector(".edit-view .canvas img.edited"); return i && i.complete && i.naturalWidth > 0 || undefined;`), 120_000, 100);
  await hook();
  await series("20 painted masks of 50 strokes");
  console.log(`machine load (1, 5, 15 min): ${loadavg().map((x) => x.toFixed(1)).join(", ")}`);
} finally {
  await closeApp(app);
  await stopAll();
}
