// Culling a whole archive in the real window: a seeded library of tens or
// hundreds of thousands of photographs, the release build driven through
// WebKitWebDriver, every time read on the page's own clock (performance.now
// and animation-frame stamps taken in the page). Run by hand, not by the tests:
//   node ui/e2e/archive.bench.mjs <quillmere binary> <quillmere_seed_library> [photos]
// QUILLMERE_ARCHIVE_ONLY=cull stops after the cull review and the memory
// read after it (the grade keys before it still run, so the review is in
// the same state as in a whole run): two builds compared in turn in half
// the time.
// What it measures, each against the target it is held to:
// - a grade key to its changed badge painted (20 keys, one photograph each);
// - twenty keys 150 ms apart on twenty photographs: when the last badge
//   shows after the last key, that none is stale a second later, that they
//   equal the catalogue's verdicts, and how many reloads the burst cost;
// - opening the cull review, and going back to the grid;
// - wheel scrolling of the grid, 200 notches: frame times;
// - the web process's memory and the back end's;
// - the overview opened, a folder of its table picked, and left;
// - the export screen visited, and an export of its whole plan started
//   and stopped.
// The seeded library (seeded.mjs) is made once and copied into each run's
// home; the machine's load is printed with the figures.
import { loadavg } from "node:os";
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Key, closeApp, openApp, shownCount, sleep, stopAll, until } from "./harness.mjs";
import { median, ms } from "./pageclock.mjs";
import { appProcesses, memoryOf, seededLibrary, settledMemory, watchWebMemory } from "./seeded.mjs";
import { XInput } from "./xinput.mjs";

const [binary, seeder, count = "50000"] = process.argv.slice(2);
if (!binary || !seeder) {
  console.error("usage: node archive.bench.mjs <quillmere binary> <quillmere_seed_library> [photos]");
  process.exit(2);
}
const photos = Number(count);
const only = process.env.QUILLMERE_ARCHIVE_ONLY;
if (only !== undefined && only !== "cull" && only !== "export" && only !== "loading") {
  console.error(`QUILLMERE_ARCHIVE_ONLY: "${only}" is not a part of the run (loading, cull and export are)`);
  process.exit(2);
}
const seed = seededLibrary(seeder, photos);
// QUILLMERE_ARCHIVE_TRACE=<folder>: the web process's smaps kept at the
// export phase's moments, named by moment, with the time of each, to see
// which mappings grow (with JSC_logGC=1 in the environment the script
// heap's collections are printed beside them).
const traceDir = process.env.QUILLMERE_ARCHIVE_TRACE;
let traced = null;
const trace = (moment) => {
  if (!traceDir || !traced) return;
  mkdirSync(traceDir, { recursive: true });
  try {
    // A file of /proc tells no size, so it is read, not copied.
    writeFileSync(join(traceDir, `smaps.${moment}`), readFileSync(`/proc/${traced}/smaps`));
    appendFileSync(join(traceDir, "moments"), `${Date.now()} ${moment} ${JSON.stringify(memoryOf(traced))}\n`);
  } catch {}
};
// The web process's memory every 100 ms from the start until 20 s after the
// grid showed the whole list: the first list's arrival is the page's peak.
let loading = null;
const prepare = (home) => {
  seed(home);
  loading = watchWebMemory(home);
};
const quantile = (xs, q) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : NaN;
};
const mb = (x) => `${x.toFixed(0)} MB`;
const fine = (x) => `${x.toFixed(2)} ms`;
const gradeKeys = { perfect: "1", good: "2", poor: "3", reject: "4" };
const gradeWords = { perfect: "Perfect", good: "Good", poor: "Poor", reject: "Reject" };

// The page's instruments: when each key went down (and on which photo),
// when each grade key's badge first showed its grade, and frame stamps.
// Reloads of the photo list are the page's own "photos:reload" marks.
// A badge is looked at in the first frame after the page changed while a
// grade key waits for its badge, never at every frame throughout: a script
// run at every frame keeps the web process from giving memory back, even
// after it stops (at 500,000 photographs it held some 250 MB more at the
// end, which the page alone does not).
const INSTRUMENTS = `if (!window.__bench) {
  const b = window.__bench = { keys: [], frames: null };
  const words = { 1: "Perfect", 2: "Good", 3: "Poor", 4: "Reject" };
  b.badge = (id) => document.querySelector('.area .tile[data-photo-id="' + id + '"] .badge.grade')?.textContent ?? null;
  let frame = 0;
  const look = () => { frame = 0; for (const k of b.keys) if (k.word && !k.shown && b.badge(k.id)?.startsWith(k.word)) k.shown = performance.now();
    if (!b.keys.some((k) => k.word && !k.shown)) changes.disconnect(); };
  const changes = new MutationObserver(() => { if (!frame) frame = requestAnimationFrame(look); });
  addEventListener("keydown", (e) => {
    const word = words[e.key];
    b.keys.push({ key: e.key, at: performance.now(), word, id: Number(document.querySelector(".area .tile.selected")?.dataset.photoId ?? NaN) });
    if (!word) return;
    changes.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    if (!frame) frame = requestAnimationFrame(look);
  }, true);
  addEventListener("click", (e) => (b.clickAt = performance.now()), true);
  b.reloads = () => performance.getEntriesByName("photos:reload").length;
  // What the top bar's status said while the page was watched: a job's
  // progress reloads the list on its own.
  b.statuses = new Set();
  b.statusTimer = setInterval(() => b.statuses.add(document.querySelector(".topbar .status")?.textContent?.trim() ?? ""), 250);
  // Resolves at the first painted frame after test() holds.
  b.paintedWhen = (test, ms) => new Promise((done) => {
    const end = performance.now() + ms;
    const look = () => { if (test()) requestAnimationFrame(() => done(performance.now()));
      else if (performance.now() > end) done(null); else requestAnimationFrame(look); };
    look();
  });
}`;

const app = await openApp(binary, join(process.cwd(), "build", "bench-artifacts"), "archive-bench",
  { prepare, settings: { auto_analyze: false } });
const results = {};
try {
  // The phases in order; QUILLMERE_ARCHIVE_ONLY=cull leaves after the cull review's.
  phases: {
  // A slow screen (the old cull review took most of a minute) is measured, not cut off.
  await app.wd("POST", "/timeouts", { script: 300_000 });
  const shown = await until(async () => ((await shownCount(app)) === photos ? true : undefined), 900_000, 250);
  if (!shown) throw new Error("the seeded library never showed");
  const shownAt = Date.now() - loading.began;
  // On the page's clock: from the page's start to the list's arrival.
  results.loadSeconds = (await app.exec(`return performance.getEntriesByName("library:list-arrived").at(-1)?.startTime ?? NaN;`)) / 1000;
  for (const close of await app.findAll('.error-bar [aria-label="Clear the error"]')) await app.click(close).catch(() => {});
  const procs = appProcesses(app);
  traced = procs.web;
  // Memory once the loading's leftovers were collected.
  await sleep(20_000);
  results.memoryLoaded = { web: memoryOf(procs.web), backEnd: memoryOf(procs.backEnd) };
  {
    const samples = loading.stop();
    // The page's marks on the samples' clock.
    const marks = await app.exec(`return Object.fromEntries(["photos:reload", "photos:listed", "library:list-arrived", "library:first-tiles-painted"]
      .map((n) => [n, performance.timeOrigin + (performance.getEntriesByName(n)[0]?.startTime ?? NaN)]));`);
    const upTo = samples.filter((x) => x.at <= shownAt);
    const top = (xs, key) => xs.reduce((a, x) => (x[key] > a[key] ? x : a), { [key]: -Infinity, at: NaN });
    // Each second's highest private reading, to see what the rise follows.
    const perSecond = [];
    for (const x of samples) perSecond[Math.floor(x.at / 1000)] = Math.max(perSecond[Math.floor(x.at / 1000)] ?? 0, Math.round(x.private));
    results.loading = { shownAt, samples: samples.length, first: samples[0]?.at ?? NaN,
      marks: Object.fromEntries(Object.entries(marks).map(([n, t]) => [n, t - loading.began])),
      peakPrivate: top(upTo, "private"), peakResident: top(upTo, "rss"), peakAnon: top(upTo, "anon"), after: top(samples.filter((x) => x.at > shownAt), "private"),
      perSecond: perSecond.map((x) => x ?? "-") };
    // The listing's own part: until the list read in windows was put in place.
    const listed = results.loading.marks["photos:listed"];
    results.loading.peakListing = top(samples.filter((x) => x.at <= listed), "private");
    // The first listing's windows on the page's clock (ms from the samples'
    // start): each asked, answered (its reply parsed) and merged, and how
    // long each reply's parse took of that.
    results.loading.windows = await app.exec(`const [began] = arguments; const at = (n) => performance.getEntriesByName(n).map((m) => performance.timeOrigin + m.startTime - began);
      const asked = at("photos:window-asked"), answered = at("photos:window-answered"), merged = at("photos:window-merged");
      const parses = performance.getEntriesByName("ipc:parse list_photos").map((m) => m.duration);
      return asked.map((a, k) => ({ asked: a, answered: answered[k], merged: merged[k], parse: parses[k] }));`, loading.began);
    // The back end's own account of the listing (its developer log, on its
    // clock: milliseconds since it started).
    results.loading.backEnd = await app.execAsync(`const done = arguments[0];
      window.webkit.messageHandlers.quillmere.postMessage(JSON.stringify({ cmd: "dev_log", args: { after: 0 } })).then(
        (t) => done(JSON.parse(t).filter((r) => /list_photos/.test(r.message)).map((r) => r.at_ms + " ms: " + r.message)), (e) => done([String(e)]));`);
    writeFileSync(join(process.cwd(), "build", "bench-artifacts", `archive-bench-loading-${photos}.json`), JSON.stringify({ shownAt, marks: results.loading.marks, windows: results.loading.windows, samples }));
  }
  // QUILLMERE_ARCHIVE_ONLY=loading ends with the first list's arrival.
  if (only === "loading") break phases;
  await app.exec(INSTRUMENTS);

  // QUILLMERE_ARCHIVE_ONLY=export goes from the loaded grid straight to
  // the export screen and the export run (6. and 7.), for two builds
  // compared in turn around the export screen in a third of the time.
  earlier: {
  if (only === "export") break earlier;
  // 1. One key, one photograph: key down to the changed badge painted.

  // The click opens the inspector; the first key, like every later one,
  // comes 400 ms after the selection moved, not into the inspector's
  // first drawing.
  await app.click(".area .tile");
  await sleep(400);
  const single = [];
  for (let k = 0; k < 20; k++) {
    const id = await app.exec(`return Number(document.querySelector(".area .tile.selected").dataset.photoId);`);
    const now = await app.exec(`return window.__bench.badge(arguments[0]);`, id);
    const grade = ["perfect", "good", "poor", "reject"].find((g) => !now?.startsWith(gradeWords[g]));
    const before = await app.exec("return window.__bench.keys.length;");
    const wait = app.execAsync(`const [id, word, before, done] = arguments; const b = window.__bench;
      b.paintedWhen(() => b.keys.length > before && b.badge(id)?.startsWith(word), 10000).then((t) => done(t === null ? null : t - b.keys[before].at));`,
      id, gradeWords[grade], before);
    await app.press(gradeKeys[grade]);
    single.push(await wait);
    await app.press(Key.ArrowRight);
    await sleep(400);
  }
  results.single = single;
  console.log("key to badge", single.map((x) => (x === null ? "never" : ms(x))).join(", "));
  await sleep(1500);

  // 2. Twenty keys 150 ms apart on twenty photographs, from the first tile.
  await app.exec(`document.querySelector(".area .viewport").scrollTop = 0;`);
  await sleep(500);
  await app.click(".area .tile");
  // Each key changes its photograph's grade: the first twenty photographs
  // were graded by hand in step 1, and a key giving the grade a photograph
  // already holds writes nothing, so the burst would have gaps that rightly
  // cost a reload each.
  const held = await app.exec(`return [...document.querySelectorAll(".area .cell:not([hidden]) .tile")]
    .map((t) => ({ t, r: t.getBoundingClientRect() })).sort((a, b) => a.r.top - b.r.top || a.r.left - b.r.left)
    .slice(0, 20).map(({ t }) => t.querySelector(".badge.grade")?.textContent ?? "");`);
  const cycle = ["poor", "good", "perfect", "reject"];
  const plan = held.map((badge, k) => [0, 1, 2, 3].map((d) => cycle[(k + d) % 4]).find((g) => badge !== `${gradeWords[g]} ·`));
  const listsBefore = await app.exec("return window.__bench.reloads();");
  const keysBefore = await app.exec("return window.__bench.keys.length;");
  // The driver takes some 50 ms to send a photograph's four key events, so
  // a 100 ms pause after them puts the grade keys some 150 ms apart on the
  // page's clock (the gaps measured there are printed).
  const actions = [];
  for (const g of plan) {
    actions.push({ type: "keyDown", value: gradeKeys[g] }, { type: "keyUp", value: gradeKeys[g] });
    actions.push({ type: "keyDown", value: Key.ArrowRight }, { type: "keyUp", value: Key.ArrowRight }, { type: "pause", duration: 100 });
  }
  await app.wd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await app.wd("DELETE", "/actions").catch(() => {});
  // Each badge as it first showed its key's grade; the last of them after
  // the last key; a second later, whether every photograph shows its last.
  const burst = await app.execAsync(`const [before, plan, done] = arguments; const b = window.__bench;
    const graded = b.keys.slice(before).filter((k) => k.word);
    const want = new Map();
    for (const k of graded) want.set(k.id, k.word);
    const last = graded.at(-1)?.at ?? performance.now();
    const gaps = graded.slice(1).map((k, i) => k.at - graded[i].at);
    setTimeout(() => done({
      keys: graded.length, photos: want.size, perKey: graded.map((k) => (k.shown ? k.shown - k.at : null)),
      allShownAfterLast: graded.some((k) => !k.shown) ? null : Math.max(...graded.map((k) => k.shown)) - last,
      staleAfterOneSecond: [...want].filter(([id, word]) => !b.badge(id)?.startsWith(word)).length,
      want: [...want], gapMedian: gaps.sort((a, c) => a - c)[gaps.length >> 1] }), Math.max(0, last + 1000 - performance.now()));`, keysBefore, plan);
  await sleep(500);
  burst.listsDuring = (await app.exec("return window.__bench.reloads();")) - listsBefore;
  // When each reload started, from the burst's first grade key (ms).
  burst.reloadsAt = await app.exec(`const [from, keys] = arguments; const b = window.__bench;
    const first = b.keys.slice(keys).find((k) => k.word)?.at ?? 0;
    return performance.getEntriesByName("photos:reload").slice(from).map((m) => Math.round(m.startTime - first));`, listsBefore, keysBefore);
  // The catalogue's verdicts of the same photographs.
  let agree = 0;
  for (const [id, word] of burst.want) {
    const r = await app.call("photo_metadata", { photoId: id });
    if (r.ok && r.ok.graded_by_user && gradeWords[r.ok.grade] === word) agree++;
  }
  burst.catalogueAgrees = agree;
  results.burst = burst;
  burst.statuses = await app.exec("return [...window.__bench.statuses];");
  console.log("burst", JSON.stringify({ ...burst, want: undefined }));
  await app.screenshot("archive-bench-burst");

  // 3. The cull review, opened and left.
  const cullOpen = [];
  const cullBack = [];
  for (let run = 0; run < 3; run++) {
    const wait = app.execAsync(`const done = arguments[0]; const b = window.__bench; b.clickAt = null;
      b.paintedWhen(() => b.clickAt !== null && document.querySelector(".cull .cell, .cull .empty"), 240000).then((t) => done(t === null ? null : t - b.clickAt));`);
    await app.click(".toolbar .modes .btn:nth-of-type(2)");
    cullOpen.push(await wait);
    if (run === 0) await app.screenshot("archive-bench-cull");
    await sleep(800);
    const back = app.execAsync(`const done = arguments[0]; const b = window.__bench; b.clickAt = null;
      b.paintedWhen(() => b.clickAt !== null && document.querySelector(".area .viewport .tile"), 240000).then((t) => done(t === null ? null : t - b.clickAt));`);
    await app.click(".toolbar .modes .btn:nth-of-type(1)");
    cullBack.push(await back);
    await sleep(800);
  }
  results.cullOpen = cullOpen;
  results.cullBack = cullBack;
  console.log("cull review open", cullOpen.map(ms).join(", "), "back", cullBack.map(ms).join(", "));

  // 3b. The cull review scrolled: 200 notches of the X wheel over it, the
  // cells its scroll put into or took out of the page counted (every cell
  // of a pile, wherever it is in the review), frame stamps throughout.
  {
    await app.click(".toolbar .modes .btn:nth-of-type(2)");
    await until(() => app.exec(`return !!document.querySelector(".cull .cell") || undefined;`));
    const at = await app.exec(`const r = document.querySelector(".cull").getBoundingClientRect();
      return { x: r.left + r.width / 2, y: (Math.max(r.top, 0) + Math.min(r.bottom, innerHeight)) / 2 };`);
    const pointer = await XInput.open(app.display);
    await pointer.moveTo(at.x, at.y);
    await sleep(1000);
    // The script's work per scroll event is taken as for the grid (4.
    // below): what is left of a frame is the page's style, layout and paint.
    await app.exec(`const b = window.__bench; b.frames = []; b.cells = 0; b.work = []; b.scrollAt = null;
      const f = (t) => { if (b.frames) { b.frames.push(t); requestAnimationFrame(f); } };
      requestAnimationFrame(f);
      const cells = (nodes) => { let n = 0; for (const x of nodes) if (x.nodeType === 1) n += (x.matches(".cell") ? 1 : 0) + x.querySelectorAll(".cell").length; return n; };
      b.cellWatch = new MutationObserver((ms) => { for (const m of ms) b.cells += cells(m.addedNodes) + cells(m.removedNodes); });
      b.cellWatch.observe(document.querySelector(".cull"), { childList: true, subtree: true });
      b.review = document.querySelector(".cull");
      b.onCullScroll = (e) => { if (b.frames && e.target === b.review) b.scrollAt = performance.now(); };
      b.onCullScrolled = () => { if (b.scrollAt !== null) b.work.push(performance.now() - b.scrollAt); b.scrollAt = null; };
      addEventListener("scroll", b.onCullScroll, true);
      b.review.addEventListener("scroll", b.onCullScrolled);`);
    for (let k = 0; k < 200; k++) {
      await pointer.wheel(1);
      await sleep(16);
    }
    await sleep(300);
    pointer.close();
    const w = await app.exec(`const b = window.__bench; const s = b.frames; b.frames = null; b.cellWatch.disconnect();
      removeEventListener("scroll", b.onCullScroll, true); b.review.removeEventListener("scroll", b.onCullScrolled);
      return { frames: s.slice(1).map((x, i) => x - s[i]), scrolled: document.querySelector(".cull").scrollTop, cells: b.cells,
        inPage: document.querySelectorAll(".cull .cell").length, work: b.work };`);
    results.cullWheel = { p50: quantile(w.frames, 0.5), p90: quantile(w.frames, 0.9), worst: Math.max(...w.frames), scrolled: w.scrolled, cells: w.cells, inPage: w.inPage,
      scrolls: w.work.length, workMean: w.work.reduce((a, x) => a + x, 0) / Math.max(1, w.work.length), workWorst: Math.max(...w.work) };
    console.log("cull review wheel", JSON.stringify(results.cullWheel));
    await app.click(".toolbar .modes .btn:nth-of-type(1)");
    await until(() => app.exec(`return !!document.querySelector(".area .viewport .tile") || undefined;`));
    await sleep(800);
  }
  results.memoryCull = { web: memoryOf(procs.web), backEnd: memoryOf(procs.backEnd) };
  if (only === "cull") break phases;

  // 4. Wheel scrolling: 200 notches over the grid, frame stamps throughout.
  // The notches are the X server's wheel button (xinput.mjs): the driver's
  // own wheel action scrolls nothing. Each run starts at another place and
  // reports how far it went.
  const box = await app.exec(`const r = document.querySelector(".area .viewport").getBoundingClientRect();
    return { x: r.left + r.width / 2, y: (Math.max(r.top, 0) + Math.min(r.bottom, innerHeight)) / 2 };`);
  const pointer = await XInput.open(app.display);
  await pointer.moveTo(box.x, box.y);
  const wheel = [];
  for (let run = 0; run < 3; run++) {
    await app.exec(`document.querySelector(".area .viewport").scrollTop = arguments[0];`, run * 30_000);
    await sleep(1500);
    const from = await app.exec(`return document.querySelector(".area .viewport").scrollTop;`);
    // Frame stamps; the script's work per scroll event: from the event's
    // first listener (the window's, capturing) to one on the grid added
    // after the grid's own, which runs once the grid's handler and the
    // update it queued (microtasks run as each listener returns) are done;
    // the cells the grid put into or took out of the page.
    await app.exec(`const b = window.__bench; b.frames = []; b.work = []; b.cells = 0; b.scrollAt = null;
      const f = (t) => { if (b.frames) { b.frames.push(t); requestAnimationFrame(f); } };
      requestAnimationFrame(f);
      b.onScroll ??= (e) => { if (b.frames && e.target === b.grid) b.scrollAt = performance.now(); };
      b.onScrolled ??= () => { if (b.scrollAt !== null) b.work.push(performance.now() - b.scrollAt); b.scrollAt = null; };
      b.grid = document.querySelector(".area .viewport");
      addEventListener("scroll", b.onScroll, true);
      b.grid.addEventListener("scroll", b.onScrolled);
      b.cellWatch = new MutationObserver((ms) => { for (const m of ms) b.cells += m.addedNodes.length + m.removedNodes.length; });
      b.cellWatch.observe(document.querySelector(".area .viewport .content"), { childList: true });`);
    for (let k = 0; k < 200; k++) {
      await pointer.wheel(1);
      await sleep(16);
    }
    await sleep(300);
    wheel.push(await app.exec(`const b = window.__bench; const s = b.frames; b.frames = null;
      removeEventListener("scroll", b.onScroll, true); b.grid.removeEventListener("scroll", b.onScrolled); b.cellWatch.disconnect();
      const d = s.slice(1).map((x, i) => x - s[i]); const top = b.grid.scrollTop;
      return { frames: d, scrolled: top - arguments[0], work: b.work, cells: b.cells };`, from));
  }
  pointer.close();
  results.wheel = wheel.map((w) => ({ p50: quantile(w.frames, 0.5), p90: quantile(w.frames, 0.9), worst: Math.max(...w.frames), frames: w.frames.length, scrolled: w.scrolled,
    scrolls: w.work.length, workMean: w.work.reduce((a, x) => a + x, 0) / Math.max(1, w.work.length), workWorst: Math.max(...w.work), cellsMadeOrDropped: w.cells }));
  console.log("wheel", JSON.stringify(results.wheel));
  results.memoryEnd = { web: memoryOf(procs.web), backEnd: memoryOf(procs.backEnd) };
  // The same once the page has stood still, the benchmark's status watcher
  // stopped: the garbage is collected in the web process's own time.
  await app.exec("clearInterval(window.__bench.statusTimer);");
  results.memorySettled = await settledMemory(procs);
  await app.screenshot("archive-bench-scrolled");

  // 5. The overview, after the memory figures: opened, the first folder of
  // its table picked (a year of the seeded library: a hundred photographs a
  // shoot, a folder a shoot, the shoots by year), and the whole library
  // again, each to the first frame painted with its folder table.
  {
    const overview = { open: [], pick: [], whole: [], rows: 0, folderRows: 0 };
    // Until the overview names this scope and shows its folder table.
    const painted = (scope) => app.execAsync(`const [scope, done] = arguments; const b = window.__bench; b.clickAt = null;
      b.paintedWhen(() => b.clickAt !== null && document.querySelector(".overview .scope b")?.textContent === scope &&
        !!document.querySelector(".overview .folders tbody tr"), 240000).then((t) => done(t === null ? null : t - b.clickAt));`, scope);
    for (let run = 0; run < 3; run++) {
      let wait = painted("Whole library");
      await app.click(".side .overview-btn");
      overview.open.push(await wait);
      const first = await app.exec(`const l = document.querySelector(".overview .folders .link"); return l ? { path: l.title, label: l.textContent.replace(/ ›$/, "") } : null;`);
      if (!first) break;
      if (run === 0) {
        overview.rows = await app.exec(`return document.querySelectorAll(".overview .folders tbody tr:not(.spacer)").length;`);
        await app.screenshot("archive-bench-overview");
      }
      await sleep(500);
      wait = painted(first.label);
      await app.click(".overview .folders .link");
      overview.pick.push(await wait);
      if (run === 0) {
        overview.folderRows = await app.exec(`return document.querySelectorAll(".overview .folders tbody tr:not(.spacer)").length;`);
        overview.picked = first.path;
        await app.screenshot("archive-bench-overview-folder");
      }
      await sleep(500);
      wait = painted("Whole library");
      await app.click(".overview .scope .link");
      overview.whole.push(await wait);
      await sleep(500);
      await app.click(".overview header .btn");
      await until(() => app.exec(`return !document.querySelector(".overview") || undefined;`));
      await sleep(800);
    }
    results.overview = overview;
    console.log("overview", JSON.stringify(overview));
  }

  }
  // 6. The export screen, after everything above so the figures before it
  // stay comparable with earlier runs: opened from the top bar (its plan's
  // count painted) and left again, three times; opened again after a grade
  // key in the grid (keepers counted, so the count moves by one); its
  // Include filter changed to Everything; its folders
  // laid out as in the library (a subfolder per photograph's folder); and
  // the web process's memory after it. A failure here is reported with the
  // figures above rather than losing them.
  try {
    // A rejected wait is handled where it is awaited, not left to end the run.
    const held = (p) => (p.catch(() => {}), p);
    const countText = `(document.querySelector(".export .count")?.textContent.trim() ?? null)`;
    // The photograph the grade key will go to: the grid's first, selected.
    await app.exec(`document.querySelector(".area .viewport").scrollTop = 0;`);
    await sleep(800);
    await app.click(".area .tile");
    await sleep(400);
    const selected = await app.exec(`return Number(document.querySelector(".area .tile.selected")?.dataset.photoId ?? NaN) || null;`);
    const opened = [];
    const closed = [];
    for (let run = 0; run < 3; run++) {
      const wait = held(app.execAsync(`const done = arguments[0]; const b = window.__bench; b.clickAt = null;
        b.paintedWhen(() => b.clickAt !== null && ${countText} !== null, 240000).then((t) => done(t === null ? null : t - b.clickAt));`));
      await app.click('.topbar .views button[aria-label="Export"]');
      opened.push(await wait);
      await sleep(1500);
      trace(`visit${run}`);
      if (run === 2) break;
      const back = held(app.execAsync(`const done = arguments[0]; const b = window.__bench; b.clickAt = null;
        b.paintedWhen(() => b.clickAt !== null && document.querySelector(".area .viewport .tile"), 240000).then((t) => done(t === null ? null : t - b.clickAt));`));
      await app.click('.topbar .views button[aria-label="Library"]');
      closed.push(await back);
      await sleep(800);
      trace(`grid${run}`);
    }
    // The screen does not take grade keys (they go to the library's
    // photographs), so the grade is made just before it opens: the
    // selected photograph to Reject when it is a keeper, else to Perfect,
    // in the grid; then the screen opened, timed until its count shows
    // the grade.
    const before = await app.exec(`return ${countText};`);
    const meta = selected === null ? null : await app.call("photo_metadata", { photoId: selected });
    const keeper = meta?.ok && meta.ok.grade && meta.ok.grade !== "reject";
    const backFirst = held(app.execAsync(`const done = arguments[0]; const b = window.__bench; b.clickAt = null;
      b.paintedWhen(() => b.clickAt !== null && document.querySelector(".area .viewport .tile"), 240000).then((t) => done(t === null ? null : t - b.clickAt));`));
    await app.click('.topbar .views button[aria-label="Library"]');
    closed.push(await backFirst);
    await sleep(800);
    await app.press(keeper ? gradeKeys.reject : gradeKeys.perfect);
    await sleep(100);
    const gradeWait = held(app.execAsync(`const [before, done] = arguments; const b = window.__bench; b.clickAt = null;
      b.paintedWhen(() => b.clickAt !== null && ${countText} !== null && ${countText} !== before, 240000).then((t) => done(t === null ? null : t - b.clickAt));`, before));
    await app.click('.topbar .views button[aria-label="Export"]');
    const grade = await gradeWait;
    const afterGrade = await app.exec(`return ${countText};`);
    await sleep(1500);
    trace("graded");
    // A choice of a Select, timed from the click on its option to the
    // first frame painted after `changed` holds.
    const choice = async (label, option, changed) => {
      await app.click(`.export button[aria-label^="${label}:"]`);
      const el = await app.element(`return [...document.querySelectorAll(arguments[0])].find((b) => b.textContent.trim().startsWith(arguments[1])) ?? null;`,
        `[role="listbox"][aria-label="${label}"] [role="option"]`, option);
      const wait = held(app.execAsync(`const done = arguments[0]; const b = window.__bench; b.clickAt = null; const before = (() => ${changed})();
        b.paintedWhen(() => b.clickAt !== null && (() => ${changed})() !== before, 240000).then((t) => done(t === null ? null : t - b.clickAt));`));
      await app.click(el);
      return wait;
    };
    const filter = await choice("Which photographs to export", "Everything", countText);
    const afterFilter = await app.exec(`return ${countText};`);
    await sleep(1500);
    const planText = `(document.querySelector(".export .plan")?.textContent.replace(/\\s+/g, " ").trim() ?? null)`;
    const layout = await choice("How to lay out the exported folders", "Same as current folder structure", planText);
    const planShown = await app.exec(`return ${planText};`);
    await sleep(1500);
    trace("library-layout");
    // The folder chooser (every folder of the library) opened: from the
    // click to its list painted, and how many options it put in the page.
    const folderLabel = "Which folder of the library, with everything inside it";
    const folderWait = held(app.execAsync(`const [label, done] = arguments; const b = window.__bench; b.clickAt = null;
      const list = () => document.querySelector('[role="listbox"][aria-label="' + label + '"] [role="option"]');
      b.paintedWhen(() => b.clickAt !== null && list(), 240000).then((t) => done(t === null ? null : t - b.clickAt));`, folderLabel));
    await app.click(`.export button[aria-label^="${folderLabel}:"]`);
    const folders = await folderWait;
    const folderOptions = await app.exec(`return document.querySelectorAll('[role="listbox"] [role="option"]').length;`);
    await app.press(Key.Escape);
    await sleep(800);
    // The web process every 100 ms from here until 20 s after the grid is
    // back: its highest reading, and when, on the screen and after it.
    const around = watchWebMemory(app.home);
    trace("before-screenshot");
    await app.screenshot("archive-bench-export");
    // On the screen still, before the grid comes back.
    const memoryOnScreen = { web: memoryOf(procs.web), backEnd: memoryOf(procs.backEnd) };
    trace("on-screen");
    const back = held(app.execAsync(`const done = arguments[0]; const b = window.__bench; b.clickAt = null;
      b.paintedWhen(() => b.clickAt !== null && document.querySelector(".area .viewport .tile"), 240000).then((t) => done(t === null ? null : t - b.clickAt));`));
    const leftAt = Date.now() - around.began;
    await app.click('.topbar .views button[aria-label="Library"]');
    closed.push(await back);
    results.exportScreen = { opened, closed, grade, filter, layout, folders, folderOptions, counts: [before, afterGrade, afterFilter], plan: planShown,
      memoryOnScreen, memoryBack: { web: memoryOf(procs.web), backEnd: memoryOf(procs.backEnd) } };
    trace("back");
    await sleep(20_000);
    results.exportScreen.memoryLater = { web: memoryOf(procs.web), backEnd: memoryOf(procs.backEnd) };
    trace("later");
    {
      const samples = around.stop();
      const top = (xs) => xs.reduce((a, x) => (x.private > a.private ? x : a), { private: -Infinity, anon: NaN, at: NaN });
      const perSecond = [];
      for (const x of samples.filter((x) => x.at >= leftAt)) {
        const k = Math.floor((x.at - leftAt) / 1000);
        perSecond[k] = Math.max(perSecond[k] ?? 0, Math.round(x.private));
      }
      results.exportScreen.around = { onScreen: top(samples.filter((x) => x.at < leftAt)), after: top(samples.filter((x) => x.at >= leftAt)), leftAt,
        perSecond: perSecond.map((x) => x ?? "-") };
    }
    console.log("export screen", JSON.stringify({ ...results.exportScreen, memoryOnScreen: undefined, memoryBack: undefined, memoryLater: undefined }));
  } catch (e) {
    results.exportScreenFailed = String(e?.stack ?? e);
    await app.screenshot("archive-bench-export-failed").catch(() => {});
  }

  // 7. An export of the screen's whole plan started and stopped, after
  // every figure above (it loads the machine): from the click on Export to
  // the job's first count in its toast, the page's frames meanwhile, and
  // from the confirmed Stop to "cancelled".
  try {
    const held = (p) => (p.catch(() => {}), p);
    await app.click('.topbar .views button[aria-label="Export"]');
    await until(() => app.exec(`return !!document.querySelector(".export button.go:not([disabled])") || undefined;`), 60_000);
    await sleep(1500);
    const out = join(app.home, "exported");
    mkdirSync(out);
    await app.watchJobStates();
    await app.dialogs(out);
    await app.exec(`const b = window.__bench; b.gaps = []; b.framing = true; let last = performance.now();
      const tick = (t) => { b.gaps.push(t - last); last = t; if (b.framing) requestAnimationFrame(tick); }; requestAnimationFrame(tick);`);
    // Each job event's cost to the page: from its delivery to the end of
    // the work it set off (the store's effects run in the microtasks after).
    // When each came and its phase give how many a second the page gets,
    // of which kinds.
    await app.exec(`const b = window.__bench; const q = window.__QUILLMERE__; b.jobEvents = []; b.jobEventsAt = []; b.jobPhases = {};
      if (!b.deliver) { b.deliver = q.event; q.event = (name, payload) => { const t0 = performance.now(); b.deliver(name, payload);
        if (name === "job" && b.jobEvents) { if (payload.phase === "progress") b.jobEventsAt.push(t0); b.jobPhases[payload.phase] = (b.jobPhases[payload.phase] ?? 0) + 1;
          queueMicrotask(() => b.jobEvents.push(performance.now() - t0)); } }; }`);
    const button = await app.exec(`return document.querySelector(".export button.go")?.textContent.replace(/\\s+/g, " ").trim();`);
    // On the page's clock, from the click to the first frame painted with it.
    const painted = (test) => held(app.execAsync(`const done = arguments[0]; const b = window.__bench; b.clickAt = null;
      b.paintedWhen(() => b.clickAt !== null && (${test}), 290000).then((t) => done(t === null ? null : t - b.clickAt));`));
    const state = `(document.querySelector(".toast .state")?.textContent ?? "")`;
    const counting = painted(`/\\d/.test(${state})`);
    await app.click(".export button.go");
    const firstCount = await counting;
    const backEndAtFirst = memoryOf(procs.backEnd);
    const webAtFirst = memoryOf(procs.web);
    trace("first-count");
    // The page's steps on its clock, from the click: its handler, the
    // destination known, the request made, written out and posted, its answer, the
    // job's first event (the toast's first count painted is firstCount).
    const steps = await app.exec(`const at = (n) => (performance.getEntriesByName(n).at(-1)?.startTime ?? NaN) - window.__bench.clickAt;
      return Object.fromEntries(["export:clicked", "export:asked", "export:sent", "export:posted", "export:answered", "job:first-event"].map((n) => [n.split(":")[1], at(n)]));`);
    await sleep(3000);
    const toast = await app.exec(`return document.querySelector(".toast")?.innerText.replace(/\\s+/g, " ").trim() ?? null;`);
    await app.screenshot("archive-bench-export-running");
    await app.click('.toast button[aria-label="Stop export"]');
    const stop = await app.element(`return [...document.querySelectorAll('[role="dialog"] button, [role="alertdialog"] button')].find((b) => b.textContent.trim() === "Stop") ?? null;`);
    const ending = painted(`/^(done|failed|cancelled)$/.test(${state})`);
    await app.click(stop);
    const endedAfter = await ending;
    const ended = await app.jobStateSeen(["done", "failed", "cancelled"], 10_000);
    const frames = await app.exec(`const b = window.__bench; b.framing = false; const g = b.gaps.slice().sort((x, y) => x - y);
      return { count: g.length, p90: g[Math.floor(0.9 * g.length)] ?? null, worst: g.at(-1) ?? null, over100: g.filter((x) => x > 100).length };`);
    const backEndAfter = memoryOf(procs.backEnd);
    const webAfter = memoryOf(procs.web);
    trace("stopped");
    const jobEvents = await app.exec(`const g = window.__bench.jobEvents.slice(); window.__bench.jobEvents = null; const s = g.slice().sort((x, y) => x - y);
      const at = window.__bench.jobEventsAt; const progressAt = at.length > 1 ? at.at(-1) - at[0] : 0;
      return { count: g.length, seconds: progressAt / 1000, phases: window.__bench.jobPhases, mean: g.reduce((a, x) => a + x, 0) / Math.max(1, g.length), median: s[s.length >> 1] ?? null, worst: s.at(-1) ?? null,
        firstHalf: g.slice(0, g.length >> 1).reduce((a, x) => a + x, 0) / Math.max(1, g.length >> 1),
        secondHalf: g.slice(g.length >> 1).reduce((a, x) => a + x, 0) / Math.max(1, g.length - (g.length >> 1)) };`);
    results.exportRun = { button, firstCount, steps, jobEvents, toast, ended, endedAfter, frames, backEndAtFirst, backEndAfter, webAtFirst, webAfter };
    console.log("export run", JSON.stringify(results.exportRun));
  } catch (e) {
    results.exportRunFailed = String(e?.stack ?? e);
    await app.screenshot("archive-bench-export-run-failed").catch(() => {});
  }
  }
} finally {
  await closeApp(app);
  await stopAll();
}

const load = loadavg().map((x) => x.toFixed(1)).join(", ");
const r = results;
const fmt = (m) => `web process ${mb(m.web.rss)} resident (${mb(m.web.anon)} anonymous, ${mb(m.web.private)} private, peak ${mb(m.web.peak)}); back end ${mb(m.backEnd.rss)} (peak ${mb(m.backEnd.peak)})`;
console.log(`\n${photos} photographs; load average ${load}; the list arrived ${r.loadSeconds.toFixed(1)} s after the page started`);
// The grid's parts, when they were run.
if (r.burst) {
  console.log(`grade key to changed badge: median ${ms(median(r.single))}, 95th percentile ${ms(quantile(r.single, 0.95))} (targets 50 ms and 100 ms)`);
  console.log(`twenty keys ${ms(r.burst.gapMedian)} apart on ${r.burst.photos} photographs: all shown ${r.burst.allShownAfterLast === null ? "never" : ms(r.burst.allShownAfterLast)} after the last key (target 200 ms); ` +
    `${r.burst.staleAfterOneSecond} stale after one second; ${r.burst.catalogueAgrees} of ${r.burst.photos} equal the catalogue; ${r.burst.listsDuring} reload(s) of the list`);
  console.log(`cull review opens in median ${ms(median(r.cullOpen))} (target ${photos > 100_000 ? 1000 : 500} ms); back to the grid ${ms(median(r.cullBack))} (target 300 ms)`);
  {
    const c = r.cullWheel;
    console.log(`cull review, 200 notches of the wheel: scrolled ${c.scrolled.toFixed(0)} px; p90 frame ${ms(c.p90)}, worst ${ms(c.worst)}; ` +
      `cells put into or taken out of the page ${c.cells} (${c.inPage} in the page at the end); ` +
      `script work per scroll event: mean ${fine(c.workMean)}, worst ${ms(c.workWorst)} over ${c.scrolls} scroll events`);
  }
}
if (r.wheel) {
  console.log(`wheel scrolling, 200 notches: p90 frame ${r.wheel.map((w) => ms(w.p90)).join(", ")}, worst ${r.wheel.map((w) => ms(w.worst)).join(", ")} (targets 20 ms and 50 ms); ` +
    `scrolled ${r.wheel.map((w) => `${w.scrolled.toFixed(0)} px`).join(", ")}`);
  // The page's clock counts whole milliseconds: the mean over a run's events
  // is the figure, the worst only a bound.
  console.log(`script work per scroll event: mean ${r.wheel.map((w) => fine(w.workMean)).join(", ")}, worst ${r.wheel.map((w) => ms(w.workWorst)).join(", ")}; ` +
    `cells put into or taken out of the page ${r.wheel.map((w) => w.cellsMadeOrDropped).join(", ")} over ${r.wheel.map((w) => w.scrolls).join(", ")} scroll events`);
}
{
  const l = r.loading;
  const at = (x) => `${(x.at / 1000).toFixed(1)} s`;
  console.log(`memory while the first list arrived (every 100 ms from ${(l.first / 1000).toFixed(1)} s to the grid showing it at ${(l.shownAt / 1000).toFixed(1)} s, ${l.samples} samples): ` +
    `peak private ${mb(l.peakPrivate.private)} at ${at(l.peakPrivate)} (anonymous ${mb(l.peakAnon.anon)}), peak resident ${mb(l.peakResident.rss)} at ${at(l.peakResident)}; ` +
    `after it showed, peak private ${mb(l.after.private)} at ${at(l.after)}; highest private MB each second: ${l.perSecond.join(" ")}; ` +
    `the page's first reload started at ${at({ at: l.marks["photos:reload"] })}, the list arrived at ${at({ at: l.marks["library:list-arrived"] })}, ` +
    `its first tiles painted at ${at({ at: l.marks["library:first-tiles-painted"] })}; ` +
    `the windows read and the table in place at ${at({ at: l.marks["photos:listed"] })}, peak private until then ${mb(l.peakListing.private)} at ${at(l.peakListing)}`);
  // Where the listing's time went: waiting for each reply (the back end's
  // reading, the crossing, the parse), the parse alone, the merge, and the
  // page's own gaps between a merge and the next ask.
  const w = (l.windows ?? []).slice(0, 60);
  const sum = (f) => w.reduce((a, x, k) => a + (Number.isFinite(f(x, k)) ? f(x, k) : 0), 0);
  if (w.length) {
    console.log(`the first listing's ${w.length} windows (first asked at ${at({ at: w[0].asked })}, last merged at ${at({ at: w.at(-1).merged })}): ` +
      `waiting for replies ${ms(sum((x) => x.answered - x.asked))}, of which parsing ${ms(sum((x) => x.parse))}; merging ${ms(sum((x) => x.merged - x.answered))}; ` +
      `between a merge and the next ask ${ms(sum((x, k) => (k ? x.asked - w[k - 1].merged : NaN)))}; each window waited ` +
      w.map((x) => (x.answered - x.asked).toFixed(0)).join(" ") + " ms");
  }
  if (l.backEnd?.length) console.log(`the back end's log of the listing:\n  ${l.backEnd.slice(0, 120).join("\n  ")}`);
}
if (r.overview) {
  const o = r.overview;
  console.log(`overview opens in median ${ms(median(o.open))}; its first folder (${o.picked}, ${o.folderRows} rows in the page) in ${ms(median(o.pick))}; ` +
    `the whole library again in ${ms(median(o.whole))}`);
}
console.log(`memory 20 s after the list arrived: ${fmt(r.memoryLoaded)}`);
if (r.memoryCull) console.log(`memory after the cull review (three visits and a scroll of it): ${fmt(r.memoryCull)}`);
if (r.memoryEnd) {
  console.log(`memory at the end: ${fmt(r.memoryEnd)}`);
  console.log(`memory at the end, settled ${r.memorySettled.seconds.toFixed(0)} s later: ${fmt(r.memorySettled)}; private MB every 5 s: ${r.memorySettled.series.join(" ")}`);
}
if (only === "cull" || only === "loading") {
  // The later parts were not run.
} else if (r.exportScreenFailed) console.log(`export screen: the phase failed: ${r.exportScreenFailed}`);
else {
  const e = r.exportScreen;
  const t = (x) => (x === null ? "never" : ms(x));
  console.log(`export screen: opens in ${e.opened.map(t).join(", ")}, back to the grid in ${e.closed.map(t).join(", ")}; ` +
    `opened after a grade key in the grid, until its count shows it ${t(e.grade)} (${e.counts[0]} to ${e.counts[1]}); Include to Everything ${t(e.filter)} (${e.counts[2]}); ` +
    `folders as in the library ${t(e.layout)} (${e.plan}); the folder chooser opens in ${t(e.folders)} (${e.folderOptions} options in the page)`);
  console.log(`memory on the export screen before leaving it: ${fmt(e.memoryOnScreen)}; after it: ${fmt(e.memoryBack)}; 20 s later: ${fmt(e.memoryLater)}`);
  const a = e.around;
  console.log(`the web process every 100 ms from the screen's last second to 20 s after leaving it: highest on the screen ${mb(a.onScreen.private)} private (${mb(a.onScreen.anon)} anonymous), ` +
    `after leaving it ${mb(a.after.private)} (${mb(a.after.anon)} anonymous) ${((a.after.at - a.leftAt) / 1000).toFixed(1)} s after the click; highest private MB each second after it: ${a.perSecond.join(" ")}`);
}
if (r.exportRunFailed) console.log(`export started and stopped: failed: ${r.exportRunFailed}`);
else if (r.exportRun) {
  const x = r.exportRun;
  console.log(`export started and stopped (${x.button}): the toast's first count ${x.firstCount === null ? "never" : ms(x.firstCount)} after the click (${x.toast}); ` +
    `frames meanwhile p90 ${ms(x.frames.p90)}, worst ${ms(x.frames.worst)}, ${x.frames.over100} over 100 ms; ${x.ended ?? "no end"} ${x.endedAfter === null ? "never" : ms(x.endedAfter)} after Stop was confirmed; ` +
    `back end ${mb(x.backEndAtFirst.rss)} at the first count, ${mb(x.backEndAfter.rss)} after the Stop (peak so far ${mb(x.backEndAfter.peak)}); ` +
    `web process ${mb(x.webAtFirst.private)} private at the first count, ${mb(x.webAfter.private)} after the Stop`);
  // A build without the marks answers none (null through the driver).
  const mark = (v) => (typeof v === "number" && Number.isFinite(v) ? ms(v) : "-");
  const s = x.steps;
  console.log(`the click to the first count on the page's clock: handler ${mark(s.clicked)}, destination known ${mark(s.asked)}, request made ${mark(s.sent)}, written out and posted ${mark(s.posted)}, ` +
    `answered ${mark(s.answered)}, the job's first event ${mark(s["first-event"])}, its count painted ${mark(x.firstCount)}`);
  const j = x.jobEvents;
  console.log(`each job event's cost to the page while it ran: ${j.count} events, mean ${fine(j.mean)} (first half ${fine(j.firstHalf)}, second ${fine(j.secondHalf)}), ` +
    `median ${mark(j.median)}, worst ${mark(j.worst)}`);
  if (j.seconds > 0) console.log(`progress events reaching the page: ${((j.phases.progress - 1) / j.seconds).toFixed(0)} a second over the ${j.seconds.toFixed(1)} s from the first to the last; events by phase ${JSON.stringify(j.phases)}`);
}
process.exit(0);
