// A large seeded library for the by-hand real-window benchmarks: made once
// by bench/seed under $QUILLMERE_BENCH_SEED (default
// /tmp/quillmere-bench-seed-<photos>) and copied into each run's home (the
// catalogue copied, the previews hard-linked), so a run may change it.
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { sleep } from "./harness.mjs";

const library = join("libraries", "default");

// Seeds the library when it is not there yet; answers the run's `prepare`.
export function seededLibrary(seeder, photos) {
  const seed = process.env.QUILLMERE_BENCH_SEED ?? `/tmp/quillmere-bench-seed-${photos}`;
  const seededData = join(seed, "data", "Quillmere");
  if (!existsSync(join(seededData, library, "catalog.db"))) {
    console.log(`seeding ${photos} photographs into ${seed} …`);
    const r = spawnSync(seeder, [seededData, String(photos)], { stdio: "inherit" });
    if (r.status !== 0) process.exit(1);
  }
  return (home) => {
    const data = join(home, "data", "Quillmere");
    mkdirSync(join(data, library), { recursive: true });
    copyFileSync(join(seededData, library, "catalog.db"), join(data, library, "catalog.db"));
    const r = spawnSync("cp", ["-al", join(seededData, library, "cache"), join(data, library, "cache")]);
    if (r.status !== 0) throw new Error(`linking the previews: ${r.stderr}`);
  };
}

// ---- processes ----

function parentOf(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, "utf8");
    return Number(s.slice(s.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return -1;
  }
}

// Every process under `pid`, itself first.
export function processTree(pid) {
  const all = [pid];
  const pids = readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number);
  for (let k = 0; k < all.length; k++) for (const p of pids) if (parentOf(p) === all[k]) all.push(p);
  return all;
}

export function processName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
}

// Resident, anonymous and private (dirty and clean pages no other process
// shares) memory in MB, and the peak resident.
export function memoryOf(pid) {
  try {
    const roll = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    const kb = (text, key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(text)?.[1] ?? NaN) / 1024;
    return { rss: kb(roll, "Rss"), anon: kb(roll, "Anonymous"), private: kb(roll, "Private_Dirty") + kb(roll, "Private_Clean"),
      peak: kb(status, "VmHWM") };
  } catch {
    return { rss: NaN, anon: NaN, private: NaN, peak: NaN };
  }
}

// Samples the memory of the web process of the program started with this
// home every `ms` from before it exists (it is found by its HOME), so a
// start's peak is seen; `stop` ends it and answers the samples, each with
// its time in ms since the watch began.
export function watchWebMemory(home, ms = 100) {
  const began = Date.now();
  const samples = [];
  let pid = null;
  const find = () => {
    for (const d of readdirSync("/proc")) {
      if (!/^\d+$/.test(d) || !processName(d).startsWith("WebKitWebProces")) continue;
      try {
        if (readFileSync(`/proc/${d}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) return Number(d);
      } catch {}
    }
    return null;
  };
  const timer = setInterval(() => {
    pid ??= find();
    if (pid === null) return;
    const m = memoryOf(pid);
    if (Number.isFinite(m.rss)) samples.push({ at: Date.now() - began, ...m });
  }, ms);
  return { began, stop: () => (clearInterval(timer), samples) };
}

// The program (the driver's child) and its web process.
export function appProcesses(app) {
  const tree = processTree(app.driver.pid);
  return {
    backEnd: tree.find((p) => processName(p) === "quillmere"),
    web: tree.find((p) => processName(p).startsWith("WebKitWebProces")),
  };
}

// The memory while the page stands still, read every 5 s for 90 s: the
// web process collects its garbage on its own timers, which may take more
// than half a minute to run after the last scroll, so the series shows when
// it did; the settled reading is the last.
export async function settledMemory(procs) {
  const started = Date.now();
  const series = [];
  while (Date.now() - started < 90_000) {
    await sleep(5000);
    series.push(Math.round(memoryOf(procs.web).private));
  }
  return { web: memoryOf(procs.web), backEnd: memoryOf(procs.backEnd), seconds: (Date.now() - started) / 1000, series };
}
