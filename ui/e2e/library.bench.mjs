// The library's speed in the real window, timed with the page's own clock
// (performance.now and animation-frame stamps), on a large seeded library.
// Run by hand, not by the tests:
//   node ui/e2e/library.bench.mjs <quillmere binary> <quillmere_seed_library> [photos]
// The seeded library (seeded.mjs) is made once and copied into each run's
// home. Each figure is the median of five runs; the machine's load is
// printed beside them.
import { loadavg } from "node:os";
import { join } from "node:path";
import { Key, closeApp, dismissModelsGate, openApp, shownCount, sleep, stopAll, until } from "./harness.mjs";
import { median, ms } from "./pageclock.mjs";
import { seededLibrary } from "./seeded.mjs";

const [binary, seeder, count = "50000"] = process.argv.slice(2);
if (!binary || !seeder) {
  console.error("usage: node library.bench.mjs <quillmere binary> <quillmere_seed_library> [photos]");
  process.exit(2);
}
const photos = Number(count);
const prepare = seededLibrary(seeder, photos);

const artifacts = join(process.cwd(), "build", "bench-artifacts");
const app = await openApp(binary, artifacts, "library-bench", { prepare, settings: { auto_analyze: false } });
const results = {};
try {
  const shown = await until(async () => ((await shownCount(app)) === photos ? true : undefined), 120_000, 200);
  if (!shown) throw new Error("the seeded library never showed");
  // Count the pictures the lazy loader starts: its probes are images that
  // are not in the document when their source is set.
  const countProbes = `if (!window.__probes) { window.__probes = 0;
      const d = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "src");
      Object.defineProperty(HTMLImageElement.prototype, "src", { configurable: true, get() { return d.get.call(this); },
        set(v) { if (!this.isConnected && String(v).startsWith("photo://thumb")) window.__probes++; d.set.call(this, v); } }); }`;

  // 1. From the list's arrival to the first painted tiles (the page reloads
  //    for each run; the first is a cold start of the page).
  const firstTiles = [];
  for (let run = 0; run < 5; run++) {
    if (run > 0) {
      // Reloaded from a timer, so the script returns before the page goes:
      // WebDriver takes a page that unloads under a running script for a
      // crashed one.
      await app.exec("setTimeout(() => location.reload(), 0);");
      await sleep(500);
    }
    const d = await until(() => app.exec(`const a = performance.getEntriesByName("library:list-arrived").at(-1);
      const b = performance.getEntriesByName("library:first-tiles-painted").at(-1);
      return a && b && b.startTime > a.startTime ? b.startTime - a.startTime : null;`), 60_000, 50);
    firstTiles.push(d);
  }
  // Each start of the page greets with the models gate: answered, and the
  // error of a command not built yet closed, so nothing stands over the grid.
  await dismissModelsGate(app);
  for (const close of await app.findAll('.error-bar [aria-label="Clear the error"]')) await app.click(close).catch(() => {});
  results.firstTiles = firstTiles;
  console.log("first tiles", firstTiles.map(ms).join(", "));

  // 2. Scrolling at a steady 3,000 px/s for 5 s: frame times from
  //    animation-frame stamps. The same scroll of a plain layer of coloured
  //    squares over the whole window, in the same page, is the yardstick:
  //    what this machine's compositing costs a frame before any photograph.
  // A run the driver fails to read back (it has answered "Could not parse
  // script result" now and then on a busy machine) is run again, once.
  const steadyScroll = (scroller, from) => once(scroller, from).catch((e) => {
    console.log(`run again: ${e.message.slice(0, 120)}`);
    return once(scroller, from);
  });
  const once = (scroller, from) => app.execAsync(`const [from, done] = arguments; const v = ${scroller};
      const speed = 3000, span = 5000, stamps = []; let t0 = null;
      const frame = (t) => { if (t0 === null) t0 = t; stamps.push(t); v.scrollTop = from + speed * (t - t0) / 1000;
        if (t - t0 < span) requestAnimationFrame(frame);
        else { const d = stamps.slice(1).map((x, i) => x - stamps[i]).sort((a, b) => a - b);
               done({ p95: d[Math.min(d.length - 1, Math.floor(0.95 * d.length))], over33: d.filter((x) => x > 33.4).length / d.length, frames: d.length }); } };
      requestAnimationFrame(frame);`, from);
  await app.exec(countProbes);
  const scrolls = [];
  for (let run = 0; run < 5; run++) {
    await app.exec(`document.querySelector(".viewport").scrollTop = arguments[0];`, run * 20_000);
    await sleep(1500);
    scrolls.push(await steadyScroll(`document.querySelector(".viewport")`, run * 20_000));
  }
  results.scroll = scrolls;
  console.log("scrolls", JSON.stringify(scrolls));
  await app.exec(`const d = document.createElement("div"); d.id = "bench-plain";
    d.style.cssText = "position:fixed;inset:0;overflow-y:auto;z-index:99999;background:#222";
    const c = document.createElement("div"); c.style.cssText = "position:relative;height:" + (5 * 20000 + 20000) + "px"; d.append(c);
    const cols = Math.max(1, Math.floor((innerWidth + 8) / 184));
    for (let i = 0; i < cols * Math.ceil(c.offsetHeight / 184); i++) { const b = document.createElement("div");
      b.style.cssText = "position:absolute;width:176px;height:176px;background:hsl(" + (i * 37 % 360) + ",50%,50%);left:" + (i % cols) * 184 + "px;top:" + Math.floor(i / cols) * 184 + "px";
      c.append(b); }
    document.body.append(d);`);
  const floor = [];
  for (let run = 0; run < 5; run++) {
    await sleep(500);
    floor.push(await steadyScroll(`document.getElementById("bench-plain")`, run * 20_000));
  }
  await app.exec(`document.getElementById("bench-plain").remove();`);
  results.floor = floor;
  console.log("plain layer", JSON.stringify(floor));

  // A fast fling: 40,000 px/s for one second; how many pictures it starts.
  const flings = [];
  for (let run = 0; run < 5; run++) {
    await app.exec(`document.querySelector(".viewport").scrollTop = arguments[0];`, 200_000 + run * 50_000);
    await sleep(2000);
    flings.push(await app.execAsync(`const [from, done] = arguments; const v = document.querySelector(".viewport");
      const before = window.__probes; let t0 = null;
      const frame = (t) => { if (t0 === null) t0 = t; v.scrollTop = from + 40000 * (t - t0) / 1000;
        if (t - t0 < 1000) requestAnimationFrame(frame); else setTimeout(() => done({ started: window.__probes - before,
          rows: Math.round(40000 / 184) }), 1500); };
      requestAnimationFrame(frame);`, 200_000 + run * 50_000));
  }
  results.fling = flings;
  console.log("flings", JSON.stringify(flings));

  // 3. A viewer step to a neighbour whose proxy was preloaded: from the key
  //    press to the painted picture.
  await app.exec(`document.querySelector(".viewport").scrollTop = 0;`);
  await sleep(800);
  await app.exec(`const t = document.querySelector(".area .tile"); t.click(); t.focus();`);
  await app.press(Key.Enter);
  await app.waitFor(".viewer", 5000);
  await sleep(3000);
  const steps = [];
  for (let run = 0; run < 5; run++) {
    const before = await app.exec(`return performance.getEntriesByName("viewer:painted").length;`);
    await app.press(Key.ArrowRight);
    const d = await until(() => app.exec(`const p = performance.getEntriesByName("viewer:painted");
      if (p.length <= arguments[0]) return null; const k = performance.getEntriesByName("viewer:key").at(-1);
      return p.at(-1).startTime - k.startTime;`, before), 10_000, 20);
    steps.push(d);
    await sleep(2500);
  }
  results.viewerStep = steps;
  await app.screenshot("library-bench-viewer");
} finally {
  await closeApp(app);
  await stopAll();
}

const load = loadavg().map((x) => x.toFixed(1)).join(", ");
console.log(`\n${photos} photographs; load average ${load}`);
console.log(`list arrival to first painted tiles: median ${ms(median(results.firstTiles))} (runs ${results.firstTiles.map(ms).join(", ")}; target under 500 ms)`);
console.log(`steady scroll at 3,000 px/s for 5 s: 95th-percentile frame ${ms(median(results.scroll.map((s) => s.p95)))} ` +
  `(runs ${results.scroll.map((s) => ms(s.p95)).join(", ")}; target at most 16.7 ms), frames over 33 ms ` +
  `${(100 * median(results.scroll.map((s) => s.over33))).toFixed(1)} %`);
console.log(`the same scroll of a plain layer of squares (this machine's floor): 95th-percentile frame ${ms(median(results.floor.map((s) => s.p95)))} ` +
  `(runs ${results.floor.map((s) => ms(s.p95)).join(", ")}); the grid's over the floor: ` +
  `${(median(results.scroll.map((s) => s.p95)) / median(results.floor.map((s) => s.p95))).toFixed(2)}×`);
console.log(`fast fling (40,000 px/s for 1 s, about ${results.fling[0].rows} rows): pictures started median ${median(results.fling.map((f) => f.started))} ` +
  `(runs ${results.fling.map((f) => f.started).join(", ")})`);
console.log(`viewer step to a preloaded neighbour, key to painted: median ${ms(median(results.viewerStep))} ` +
  `(runs ${results.viewerStep.map(ms).join(", ")}; target under 50 ms)`);
process.exit(0);
