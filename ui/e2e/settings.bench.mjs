// The back office's speed in the real window, timed with the page's own
// clock. Run by hand, not by the tests:
//   node ui/e2e/settings.bench.mjs <quillmere binary>
// Reported, as medians of 5 runs, each run's figure being the longest
// main-thread gap the heartbeat saw (pageclock.mjs), against 50 ms:
//   - the developer log opened over 900 held lines (to 500 ms after they
//     show), then left polling for 3 s while the page adds 10 lines every
//     100 ms (the oldest dropping), beside a plain list doing the same by
//     hand (the floor for that work on this machine at that moment);
//   - the style panel opened on "What it knows" over a knowledge of 5,000
//     pairs, a 5,000-keyword vocabulary and library counts for 2,000 of
//     them, then its scope switched to "Everything";
// each beside the same heartbeat over the idle page (the machine's floor
// under its load at the time); and the settings dialog: from the click on the top bar's button to the
// frame that paints its first pane, against 150 ms.
// The knowledge and the keyword lists are the page's own fakes of
// `style_sessions`, `tag_vocabulary` and `tag_counts`, answered in the
// page: what is timed is the page's work on them, not the back end's.
import { loadavg } from "node:os";
import { join } from "node:path";
import { Key, closeApp, openApp, sleep, stopAll, until } from "./harness.mjs";
import { HEARTBEAT, median, ms } from "./pageclock.mjs";

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error("usage: node settings.bench.mjs <quillmere binary>");
  process.exit(2);
}
const artifacts = join(process.cwd(), "build", "bench-artifacts");
const runs = 5;
const report = (label, xs, target) =>
  console.log(`${label}: median ${ms(median(xs))} (runs ${xs.map(ms).join(", ")}; target under ${target} ms)`);

// Answers three commands in the page with a knowledge of `pairs` pairs
// spread over 10 folders, each pair carrying 3 of the first 600 keywords.
const FAKE_STYLE = `const [pairs, words] = arguments;
  const handler = window.webkit.messageHandlers.quillmere;
  // Held from the window: WebKit makes the handler's object anew once a
  // collection has taken it, and the fake would go with the old one.
  window.__styleHandler = handler;
  if (!handler.__real) {
    handler.__real = handler.postMessage.bind(handler);
    let seed = 7;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const vocabulary = Array.from({ length: words }, (_, i) => "keyword " + String(i).padStart(4, "0"));
    const counts = vocabulary.slice(0, 2000).map((tag) => ({ tag, photos: 1 + Math.floor(rnd() * 400) }));
    const dial = (spread) => Math.round((rnd() - 0.5) * spread * 100) / 100;
    const list = Array.from({ length: pairs }, (_, i) => ({
      id: i + 1, session_id: 1 + (i % 10), source: "/shoots/s" + (i % 10) + "/IMG_" + i + ".CR3", finished: "/finals/s" + (i % 10) + "/IMG_" + i + ".jpg",
      reliable: rnd() > 0.1, rmse: 1 + rnd() * 8, tags: [0, 1, 2].map(() => vocabulary[Math.floor(rnd() * 600)]),
      crop_pct: rnd() > 0.7 ? rnd() * 20 : null, angle_deg: dial(3), peak_correlation: 0.8 + rnd() * 0.2,
      fitted_edit: { ev: dial(2), contrast: dial(40), highlights: dial(60), shadows: dial(60), whites: dial(30), blacks: dial(30),
        midtones: dial(20), clarity: dial(30), dehaze: dial(10), saturation: dial(30), vibrance: dial(30), wb_tint: dial(10), wb_temp: 4500 + rnd() * 2000 } }));
    const sessions = Array.from({ length: 10 }, (_, s) => ({ id: s + 1, name: "Shoot " + (s + 1), source_dir: "/shoots/s" + s,
      learned_at: 1765000000 + s * 86400, pairs: pairs / 10, reliable: Math.round(pairs / 10 * 0.9), median_rmse: 3.2, tags: vocabulary.slice(s * 3, s * 3 + 3),
      elements: true, enabled: true, library: false, stale: 0 }));
    const knowledge = { summary: { pairs_total: pairs, pairs_used: list.filter((p) => p.reliable).length, median_rmse: 3.4,
      cropped: list.filter((p) => p.crop_pct !== null).length, stale: 0, rejected: [] }, sessions, pairs: list };
    const text = { style_sessions: JSON.stringify(knowledge), tag_vocabulary: JSON.stringify(vocabulary), tag_counts: JSON.stringify(counts) };
    // The page posts each command as the JSON text of {cmd, args}.
    const name = (m) => (typeof m === "string" && m.startsWith('{"cmd":"') ? m.slice(8, m.indexOf('"', 8)) : m && m.cmd);
    // Answered in a task of its own, as the program's reply arrives: an
    // answer in the asking task would lump the page's reaction to it into
    // the click that opened the panel.
    handler.postMessage = (m) => (name(m) in text ? new Promise((r) => setTimeout(() => r(text[name(m)]), 0)) : handler.__real(m));
  }`;

const app = await openApp(binary, artifacts, "settings-bench", { settings: { auto_analyze: false } });
try {
  await until(() => app.exec("return !!document.querySelector('.topbar') || undefined;"));
  await app.exec(HEARTBEAT);

  // ---- the floor: the same heartbeat over an idle page, 3 s a run ----
  const idleGaps = [];
  for (let r = 0; r < runs; r++) {
    await app.exec("window.__heartbeat.start();");
    await sleep(3000);
    idleGaps.push(await app.exec("return window.__heartbeat.stop();"));
  }
  report("idle page, longest main-thread gap (this machine's floor now)", idleGaps, 50);

  // ---- the knowledge view ----
  await app.exec(FAKE_STYLE, 5000, 5000);
  const DIALOG = '[role="dialog"][aria-label="Learn my editing style"]';
  const openGaps = [];
  const scopeGaps = [];
  for (let r = 0; r < runs; r++) {
    await app.exec("window.__heartbeat.start();");
    await app.click(".topbar .my-style");
    await app.waitFor(DIALOG);
    if (r === 0) {
      await app.exec(`const b = [...document.querySelectorAll(arguments[0] + " .tabs button")].find((x) => x.textContent.trim().startsWith("What it knows"));
        b.click();`, DIALOG);
    }
    const shown = await until(() => app.exec(`const d = document.querySelector(arguments[0]);
      return d && /It has 2 or more pairs for/.test(d.innerText) || undefined;`, DIALOG), 60_000, 20);
    if (!shown) {
      await app.screenshot("bench-knowledge-failure");
      console.log("failed on run", r, await app.exec("return [typeof window.__heartbeat, !!window.webkit.messageHandlers.quillmere.__real, performance.now()]"));
      throw new Error("the knowledge view did not show its coverage");
    }
    await sleep(1000);
    openGaps.push(await app.exec("return window.__heartbeat.stop();"));
    if (r === 0) await app.screenshot("bench-knowledge-5000");
    await app.exec("window.__heartbeat.start();");
    await app.click(`${DIALOG} [aria-label="Which keywords"] button:nth-child(3)`);
    await until(() => app.exec(`return /Coverage across every keyword/.test(document.querySelector(arguments[0]).innerText) || undefined;`, DIALOG));
    await sleep(1000);
    scopeGaps.push(await app.exec("return window.__heartbeat.stop();"));
    await app.click(`${DIALOG} [aria-label="Which keywords"] button:nth-child(1)`);
    await sleep(300);
    await app.press(Key.Escape);
    await app.waitGone(DIALOG);
  }
  report("style panel opened on What it knows (5,000 pairs, 5,000 keywords), longest main-thread gap", openGaps, 50);
  report("its scope switched to Everything, longest main-thread gap", scopeGaps, 50);

  // ---- the developer log ----
  // Lines of the page's own, as uncaught errors bring them (a dispatched
  // event reaches the page's handler without WebKit printing each one).
  const addLines = (n, prefix) => app.exec(`for (let i = 0; i < arguments[0]; i++)
    window.dispatchEvent(new ErrorEvent("error", { message: arguments[1] + " " + i, filename: "bench.js", lineno: i }));`, n, prefix);
  await addLines(950, "bench line");
  const openGapsLog = [];
  const pollGaps = [];
  for (let r = 0; r < runs; r++) {
    await app.exec("window.__heartbeat.start();");
    await app.press(Key.Control, Key.Shift, "`");
    const held = await until(() => app.exec(`const f = document.querySelector(".devlog footer span");
      return f && /of 900 shown$/.test(f.textContent) ? f.textContent : undefined;`), 30_000, 20);
    if (!held) throw new Error("the developer log did not show its 900 lines");
    await sleep(500);
    openGapsLog.push(await app.exec("return window.__heartbeat.stop();"));
    await app.exec(`window.__heartbeat.start(); let n = 0;
      const t = setInterval(() => { for (let i = 0; i < 10; i++) window.dispatchEvent(new ErrorEvent("error", { message: "more " + n++, filename: "bench.js", lineno: n })); }, 100);
      setTimeout(() => clearInterval(t), 3000);`);
    await sleep(3200);
    pollGaps.push(await app.exec("return window.__heartbeat.stop();"));
    if (r === 0) await app.screenshot("bench-devlog-900");
    await app.press(Key.Control, Key.Shift, "`");
    await app.waitGone(".devlog");
  }
  // The floor for the same work: a plain list of 900 lines written by hand
  // in the same place, taking 10 lines every 100 ms (the oldest dropping)
  // and kept scrolled to its end, without the page's framework or store.
  const plainGaps = [];
  for (let r = 0; r < runs; r++) {
    await app.exec(`const box = document.createElement("div"); box.id = "bench-plain";
      box.style.cssText = "position:fixed;left:0;right:0;bottom:0;height:38vh;overflow:auto;z-index:200;background:#222;color:#ddd;font:12px/1.45 monospace;padding:6px 10px";
      const line = (i) => { const d = document.createElement("div"); d.textContent = (i / 100).toFixed(2) + " ui bench.js:" + i + " plain line " + i; return d; };
      for (let i = 0; i < 900; i++) box.appendChild(line(i));
      document.body.appendChild(box); box.scrollTop = box.scrollHeight;
      window.__heartbeat.start(); let n = 900;
      const t = setInterval(() => { for (let i = 0; i < 10; i++) { box.firstChild.remove(); box.appendChild(line(n++)); } box.scrollTop = box.scrollHeight; }, 100);
      setTimeout(() => clearInterval(t), 3000);`);
    await sleep(3200);
    plainGaps.push(await app.exec(`document.getElementById("bench-plain").remove(); return window.__heartbeat.stop();`));
  }
  report("developer log opened over 900 held lines, longest main-thread gap", openGapsLog, 50);
  report("the same log polling for 3 s while 100 lines a second arrive, longest main-thread gap", pollGaps, 50);
  report("a plain list doing the same by hand (the floor for that), longest main-thread gap", plainGaps, 50);
  console.log(`the log over its floor: ${(median(pollGaps) / median(plainGaps)).toFixed(2)}×`);

  // ---- the settings dialog's first pane ----
  await app.exec(`window.__open = null;
    document.addEventListener("click", (e) => {
      if (!e.target.closest('.topbar [aria-label="Settings"]')) return;
      const at = e.timeStamp;
      const look = () => {
        if (document.querySelector('[role="dialog"][aria-label="Settings"] [role="region"] section, [role="dialog"][aria-label="Settings"] [role="region"] h3')) {
          requestAnimationFrame((painted) => (window.__open = painted - at));
          return true;
        }
        return false;
      };
      if (look()) return;
      const o = new MutationObserver(() => { if (look()) o.disconnect(); });
      o.observe(document.body, { childList: true, subtree: true });
    }, true);`);
  const paneTimes = [];
  for (let r = 0; r < runs; r++) {
    await app.exec("window.__open = null;");
    await app.click('.topbar [aria-label="Settings"]');
    const t = await until(() => app.exec("return window.__open;"), 10_000, 20);
    if (t === undefined) throw new Error("the settings dialog painted no pane");
    paneTimes.push(t);
    if (r === 0) await app.screenshot("bench-settings-open");
    await app.press(Key.Escape);
    await app.waitGone('[role="dialog"][aria-label="Settings"]');
    await sleep(300);
  }
  report("settings dialog, click to its first pane painted", paneTimes, 150);
  console.log(`machine load (1, 5, 15 min): ${loadavg().map((x) => x.toFixed(1)).join(", ")}`);
} finally {
  await closeApp(app);
  await stopAll();
}
