// The export view's speed in the real window on a large seeded library,
// timed with the page's own clock: from a change of the grade, label or
// folder filter to the first frame that shows the new count and plan, and
// the longest gap between animation frames meanwhile (the main thread's
// heartbeat). Run by hand, not by the tests:
//   node ui/e2e/export.bench.mjs <quillmere binary> <quillmere_seed_library> [photos]
// The seeded library is the library benchmark's ($QUILLMERE_BENCH_SEED or
// /tmp/quillmere-bench-seed-<photos>), made once. Each figure is the median
// of five runs; the machine's load is printed beside them.
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { closeApp, openApp, shownCount, until } from "./harness.mjs";
import { median, ms } from "./pageclock.mjs";

const [binary, seeder, count = "50000"] = process.argv.slice(2);
if (!binary || !seeder) {
  console.error("usage: node export.bench.mjs <quillmere binary> <quillmere_seed_library> [photos]");
  process.exit(2);
}
const photos = Number(count);
const seed = process.env.QUILLMERE_BENCH_SEED ?? `/tmp/quillmere-bench-seed-${photos}`;
const seededData = join(seed, "data", "Quillmere");
const library = join("libraries", "default");
if (!existsSync(join(seededData, library, "catalog.db"))) {
  const r = spawnSync(seeder, [seededData, String(photos)], { stdio: "inherit" });
  if (r.status !== 0) process.exit(1);
}


function prepare(home) {
  const data = join(home, "data", "Quillmere");
  mkdirSync(join(data, library), { recursive: true });
  copyFileSync(join(seededData, library, "catalog.db"), join(data, library, "catalog.db"));
  const r = spawnSync("cp", ["-al", join(seededData, library, "cache"), join(data, library, "cache")]);
  if (r.status !== 0) throw new Error(`linking the previews: ${r.stderr}`);
}

// One timed change: `act` runs inside the page at t0; the result is the
// time to the first frame whose count or plan differs, and the longest
// frame gap from t0 until 300 ms after it.
const timed = (app, act) => app.execAsync(`const done = arguments[0];
  const seen = () => (document.querySelector(".export .count")?.textContent ?? "") + "|" + (document.querySelector(".export .plan")?.textContent ?? "");
  const before = seen(); let last = 0, gap = 0, beating = true;
  const beat = (t) => { if (last) gap = Math.max(gap, t - last); last = t; if (beating) requestAnimationFrame(beat); };
  requestAnimationFrame(() => requestAnimationFrame((t) => {
    last = t; requestAnimationFrame(beat);
    const t0 = performance.now();
    ${act}
    const check = (t) => {
      if (seen() !== before) setTimeout(() => { beating = false; done({ d: t - t0, gap: Math.max(gap, performance.now() - last) }); }, 300);
      else if (t - t0 > 10000) { beating = false; done({ d: -1, gap }); }
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  }));`);

const artifacts = join(process.cwd(), "build", "bench-artifacts");
const app = await openApp(binary, artifacts, "export-bench", { prepare, settings: { auto_analyze: false, labels: [{ id: 1, name: "Client" }] } });
const results = { grade: [], label: [], folder: [] };
try {
  await until(async () => ((await shownCount(app)) === photos ? true : undefined), 120_000, 200);
  for (const close of await app.findAll('.error-bar [aria-label="Clear the error"]')) await app.click(close).catch(() => {});
  await app.exec(`[...document.querySelectorAll(".topbar button")].find((b) => b.textContent.trim().startsWith("Export")).click();`);
  await until(() => app.exec(`return document.querySelector(".export .count") ? true : null;`), 20_000);
  const open = (label) => app.exec(`document.querySelector(arguments[0]).dispatchEvent(new PointerEvent("pointerdown", { button: 0, pointerType: "mouse" }));`,
    `.export button[aria-label^="${label}:"]`);
  const pick = (text) => `[...document.querySelectorAll('[role="option"]')].find((o) => o.textContent.trim().startsWith(${JSON.stringify(text)})).click();`;
  const hasFolders = await app.exec(`return !!document.querySelector('.export button[aria-label^="Which folder of the library"]');`);
  const untimed = (js) => app.exec(js);
  await open("Which photographs to export");
  await untimed(pick("Everything"));
  for (let run = 0; run < 5; run++) {
    // Grade: from every photograph to the keepers, then back untimed.
    await open("Which photographs to export");
    results.grade.push(await timed(app, pick("All keepers")));
    await open("Which photographs to export");
    await untimed(pick("Everything"));
    // Label: a label no photograph carries (nothing passes), then cleared.
    const labelRow = (text) => `[...document.querySelectorAll(".popover .row")].find((b) => b.textContent.includes(${JSON.stringify(text)})).click();`;
    await untimed(`document.querySelector(".export .what .trigger[aria-haspopup='dialog']").click();`);
    await until(() => app.exec(`return document.querySelector(".popover .row") ? true : null;`), 5000);
    results.label.push(await timed(app, labelRow("Client")));
    await untimed(labelRow("Clear"));
    await untimed(`document.querySelector(".export .what .trigger[aria-haspopup='dialog']").click();`);
    // Folder: the last folder of the list, then every folder again untimed.
    if (hasFolders) {
      await open("Which folder of the library, with everything inside it");
      results.folder.push(await timed(app, `const os = document.querySelectorAll('[role="option"]'); os[os.length - 1].click();`));
      await open("Which folder of the library, with everything inside it");
      await untimed(`document.querySelectorAll('[role="option"]')[0].click();`);
    }
  }
} finally {
  await closeApp(app);
}
const load = loadavg().map((x) => x.toFixed(1)).join(", ");
console.log(`\n${photos} photographs; load average ${load}`);
for (const [kind, runs] of Object.entries(results)) {
  if (!runs.length) {
    console.log(`${kind}: not measured (the library has one folder)`);
    continue;
  }
  console.log(`${kind} filter change to the repainted count and plan: median ${ms(median(runs.map((r) => r.d)))} ` +
    `(runs ${runs.map((r) => ms(r.d)).join(", ")}; target within 100 ms); longest frame gap median ${ms(median(runs.map((r) => r.gap)))} ` +
    `(runs ${runs.map((r) => ms(r.gap)).join(", ")}; target at most 50 ms)`);
}
process.exit(0);
