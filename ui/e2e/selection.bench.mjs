// A whole archive selected and acted on in the real window: a seeded
// library of tens or hundreds of thousands of photographs, the release
// build driven through WebKitWebDriver, every time read on the page's own
// clock. Run by hand, not by the tests:
//   node ui/e2e/selection.bench.mjs <quillmere binary> <quillmere_seed_library> [photos]
// What it measures:
// - Shift+End from the first photograph (the whole list selected) to the
//   selection painted;
// - a grade key on the whole selection: to the first tile's badge painted,
//   the longest the page's main thread was held, and to the reload that
//   follows once every photograph's command has answered (and the longest
//   hold while they went);
// - the undo of it, the same way;
// - with QUILLMERE_SELECTION_PHASES=label (or grade,label), the first label
//   given to the whole selection by its key and its undo, measured as the
//   grade is (the first tile's label badge, the reload, the final syncs and
//   the web process's memory);
// - the final syncs of the grade and of the undo: the photo list's
//   replies read after the key, their size and the time JSON.parse took
//   over them (the longest and the sum);
// - the web process's memory before, after the grade and after the undo,
//   its peak from the grade key until the undo's reload (read every 100 ms)
//   and that of each phase in it (the grade's commands, its final sync, the
//   wait before the undo, the undo's commands, its final sync), and
//   settled: read every 5 s for 90 s after the undo, the last reading.
// The seeded library (seeded.mjs) is made once and copied into each run's
// home; the machine's load is printed with the figures.
import { loadavg } from "node:os";
import { join } from "node:path";
import { Key, closeApp, openApp, shownCount, sleep, stopAll, until } from "./harness.mjs";
import { HEARTBEAT, ms } from "./pageclock.mjs";
import { appProcesses, memoryOf, seededLibrary, settledMemory, watchWebMemory } from "./seeded.mjs";

const [binary, seeder, count = "50000"] = process.argv.slice(2);
if (!binary || !seeder) {
  console.error("usage: node selection.bench.mjs <quillmere binary> <quillmere_seed_library> [photos]");
  process.exit(2);
}
const photos = Number(count);
// QUILLMERE_SELECTION_PHASES (comma-separated) names the actions run on the
// whole selection: "grade" (the default), "label", or both in that order.
const phases = (process.env.QUILLMERE_SELECTION_PHASES ?? "grade").split(",");
for (const p of phases) {
  if (p !== "grade" && p !== "label") {
    console.error(`QUILLMERE_SELECTION_PHASES: "${p}" is not a part of the run (grade and label are)`);
    process.exit(2);
  }
}
const LABEL = "Picked";
const seed = seededLibrary(seeder, photos);
let home = null;
const mb = (m) => `${m.private.toFixed(0)} MB private, ${m.rss.toFixed(0)} MB resident`;

// The page's instruments: the last key or click, the first tile's badge,
// the photo list's reloads, and a wait for a painted frame after a test holds.
const INSTRUMENTS = `if (!window.__sel) {
  const b = window.__sel = {};
  addEventListener("keydown", () => (b.inputAt = performance.now()), true);
  addEventListener("click", () => (b.inputAt = performance.now()), true);
  b.firstId = () => Number(document.querySelector(".area .tile")?.dataset.photoId ?? NaN);
  b.badge = (id) => document.querySelector('.area .tile[data-photo-id="' + id + '"] .badge.grade')?.textContent ?? "";
  b.labels = (id) => [...document.querySelectorAll('.area .tile[data-photo-id="' + id + '"] .badge.label')].map((e) => e.textContent);
  b.reloads = () => performance.getEntriesByName("photos:reload").length;
  // Each photo list reply parsed (a windowed reply is an object whose first
  // member is its version): its length in characters, its parse time, and
  // the length of its app grades' part (the last member).
  b.replies = [];
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    if (typeof text !== "string" || !text.startsWith('{"version"')) return parse.call(JSON, text, reviver);
    const from = performance.now();
    const value = parse.call(JSON, text, reviver);
    const took = performance.now() - from;
    const at = text.lastIndexOf('"app_grades":');
    b.replies.push({ chars: text.length, ms: took, appGrades: at < 0 ? 0 : text.length - at, more: value?.more === true });
    return value;
  };
  b.syncEnded = () => b.replies.length > 0 && !b.replies[b.replies.length - 1].more;
  b.takeReplies = () => {
    const r = b.replies;
    b.replies = [];
    return { count: r.length, mb: r.reduce((s, x) => s + x.chars, 0) / 1e6, appGradesMb: r.reduce((s, x) => s + x.appGrades, 0) / 1e6,
      parseMs: r.reduce((s, x) => s + x.ms, 0), longestParseMs: r.reduce((s, x) => Math.max(s, x.ms), 0) };
  };
  b.paintedWhen = (test, ms) => new Promise((done) => {
    const end = performance.now() + ms;
    const look = () => { if (test()) requestAnimationFrame(() => done(performance.now() - b.inputAt));
      else if (performance.now() > end) done(null); else requestAnimationFrame(look); };
    look();
  });
}
${HEARTBEAT}`;

// Runs `act`, then answers on the page's clock when `test` (a script
// expression) first held in a painted frame, and the longest main-thread gap
// from the input until `settle` ms after it painted.
async function timed(app, act, test, patience, settle = 1000) {
  await app.exec("window.__sel.inputAt = Infinity; window.__heartbeat.start();");
  const wait = app.execAsync(`const [done] = arguments; window.__sel.paintedWhen(() => ${test}, ${patience}).then(done);`);
  await act();
  const painted = await wait;
  await sleep(settle);
  const held = await app.exec("return window.__heartbeat.stop();");
  return { painted, held };
}

// The replies of the sync that `reloaded` saw start, once its last has come.
async function finalSync(app) {
  await until(async () => ((await app.exec("return window.__sel.syncEnded();")) ? true : undefined), 300_000, 200);
  return app.exec("return window.__sel.takeReplies();");
}

// Waits until the page has reloaded the list after `before` reloads and the
// list has been still for a while: the batch's commands have all answered.
// Also answers the longest main-thread gap from the call until 2 s after.
async function reloaded(app, before, patience) {
  const from = Date.now();
  await app.exec("window.__heartbeat.start();");
  const done = await until(async () => ((await app.exec("return window.__sel.reloads();")) > before ? true : undefined), patience, 200);
  const seconds = done ? (Date.now() - from) / 1000 : null;
  await sleep(2000);
  return { seconds, held: await app.exec("return window.__heartbeat.stop();") };
}

// An action on the whole selection and its undo (Ctrl+Z): from the key to
// the first tile showing it (`shown`, `unshown`) and to the reload once
// every photograph's command has answered, each final sync, and the web
// process's memory: after each, and its peak from the key until the undo's
// sync has come, by phase. `words` name the action and its undo in the
// lines printed.
async function roundTrip(app, words, press, shown, unshown) {
  const watch = watchWebMemory(home);
  const phases = [];
  // One key: to `test` painted, to the reload, and the final sync.
  const step = async (name, line, key, test) => {
    const before = await app.exec("return window.__sel.reloads();");
    const started = Date.now();
    const s = await timed(app, key, test, 120_000);
    const waits = Date.now();
    s.stored = await reloaded(app, before, 900_000);
    phases.push([`${name}'s commands`, Date.now()]);
    s.storedFromKey = (waits - started) / 1000 + (s.stored.seconds ?? NaN);
    const memory = memoryOf(procs.web);
    s.sync = await finalSync(app);
    phases.push([`${name}'s sync`, Date.now()]);
    results.load.push(loadavg()[0]);
    console.log(`${line} to the first badge`, s.painted === null ? "never" : ms(s.painted), "held", ms(s.held),
      "all stored and reloaded after", `${s.storedFromKey.toFixed(1)} s, held meanwhile`, ms(s.stored.held), "; web process", mb(memory));
    console.log(`${name}'s final sync:`, fmtReplies(s.sync));
    return [s, memory];
  };
  const r = {};
  await app.exec("window.__sel.takeReplies();");
  [r.act, r.memoryActed] = await step(words.act, `${words.act} key`, press, shown);
  await sleep(3000);
  await app.exec("window.__sel.takeReplies();");
  phases.push(["before the undo", Date.now()]);
  [r.undo, r.memoryUndone] = await step(words.undo, words.undo, () => app.press(Key.Control, "z"), unshown);
  const samples = watch.stop();
  r.memoryPeak = peakOf(samples);
  r.memoryPeakByPhase = phasePeaks(samples, watch.began, phases);
  console.log(`web process peak from the ${words.act} key to the ${words.undo}'s reload`, mb(r.memoryPeak), "; private MB by phase:",
    Object.entries(r.memoryPeakByPhase).map(([k, v]) => `${k} ${v ?? "-"}`).join(", "));
  return r;
}

const app = await openApp(binary, join(process.cwd(), "build", "bench-artifacts"), "selection-bench",
  { prepare: (h) => (seed(h), (home = h)), settings: { auto_analyze: false, labels: [{ id: 1, name: LABEL }], label_seq: 1 } });
const fmtReplies = (r) => `${r.count} replies, ${r.mb.toFixed(1)} MB (app grades ${r.appGradesMb.toFixed(1)} MB), parsed in ${r.parseMs.toFixed(0)} ms (longest ${r.longestParseMs.toFixed(0)} ms)`;
const peakOf = (samples) => ({ private: Math.max(...samples.map((s) => s.private)), rss: Math.max(...samples.map((s) => s.rss)) });
// The peak private memory of each phase, its ends as times of the watch.
const phasePeaks = (samples, began, ends) => {
  const out = {};
  let from = 0;
  for (const [name, at] of ends) {
    const to = at - began;
    const inPhase = samples.filter((s) => s.at >= from && s.at < to);
    out[name] = inPhase.length ? Math.round(Math.max(...inPhase.map((s) => s.private))) : null;
    from = to;
  }
  return out;
};
const results = { photos, load: [] };
let procs = null;
try {
  await app.wd("POST", "/timeouts", { script: 600_000 });
  const shown = await until(async () => ((await shownCount(app)) === photos ? true : undefined), 900_000, 250);
  if (!shown) throw new Error("the seeded library never showed");
  for (const close of await app.findAll('.error-bar [aria-label="Clear the error"]')) await app.click(close).catch(() => {});
  procs = appProcesses(app);
  await app.exec(INSTRUMENTS);
  await sleep(15_000);
  results.memoryBefore = memoryOf(procs.web);
  results.load.push(loadavg()[0]);

  // Everything selected as the keyboard does it: the first photograph, then
  // Shift+End (a range to the last, the whole list).
  await app.click(".area .tile");
  await app.press(Key.Home);
  await sleep(1000);
  results.selectAll = await timed(app, () => app.press(Key.Shift, Key.End), `document.querySelectorAll(".area .tile.selected").length > 1`, 120_000);
  console.log("Shift+End to the selection painted", results.selectAll.painted === null ? "never" : ms(results.selectAll.painted), "held", ms(results.selectAll.held));
  await sleep(2000);

  // A grade key on the whole selection: Perfect, unless the first tile has it.
  if (phases.includes("grade")) {
    const first = await app.exec("return window.__sel.firstId();");
    const was = await app.exec("return window.__sel.badge(arguments[0]);", first);
    const [key, word] = was.startsWith("Perfect") ? ["2", "Good"] : ["1", "Perfect"];
    const r = await roundTrip(app, { act: "grade", undo: "undo" }, () => app.press(key),
      `window.__sel.badge(${first}).startsWith("${word}")`, `!window.__sel.badge(${first}).startsWith("${word}")`);
    r.undo.badge = await app.exec("return window.__sel.badge(arguments[0]);", first);
    r.undo.badgeBefore = was;
    Object.assign(results, { grade: r.act, undo: r.undo, memoryGraded: r.memoryActed, memoryUndone: r.memoryUndone,
      memoryPeak: r.memoryPeak, memoryPeakByPhase: r.memoryPeakByPhase });
  }
  // The first label (F1) given to the whole selection, and its undo; the
  // settings define it and no seeded photograph carries it.
  if (phases.includes("label")) {
    if (phases.includes("grade")) await sleep(3000);
    const first = await app.exec("return window.__sel.firstId();");
    results.label = await roundTrip(app, { act: "label", undo: "label's undo" }, () => app.press(Key.F1),
      `window.__sel.labels(${first}).includes("${LABEL}")`, `!window.__sel.labels(${first}).includes("${LABEL}")`);
  }
  results.memorySettled = await settledMemory(procs);
  results.load.push(loadavg()[0]);
  results.backEnd = results.memorySettled.backEnd;
  // The memory after the last action run and after its undo.
  const [acted, undone] = results.label ? [results.label.memoryActed, results.label.memoryUndone] : [results.memoryGraded, results.memoryUndone];
  console.log("web process", mb(results.memoryBefore), "->", mb(acted), "->", mb(undone),
    `-> settled ${results.memorySettled.seconds.toFixed(0)} s later`, mb(results.memorySettled.web), "; back end", mb(results.backEnd));
  console.log("settled series, private MB every 5 s:", results.memorySettled.series.join(" "), "; load", results.load.map((l) => l.toFixed(1)).join(" "));
  console.log(JSON.stringify(results));
} finally {
  await closeApp(app).catch(() => {});
  await stopAll();
}
