// The shared harness of the real-window tests: the real program under Xvfb,
// driven by WebKitWebDriver over plain W3C WebDriver HTTP. One display per
// test process; one driver and one program (with its own home folder) per
// flow, so flows cannot see each other's libraries or settings.
//
//   import { runFlows } from "./harness.mjs";
//   await runFlows({ binary, artifacts }, [["start-up", async (app, t) => { ... }], ...]);
//
// Each flow gets an App (below) and a checker t(name, ok, detail). A flow
// keeps a screenshot with app.screenshot("name"), written under the
// artifacts folder. The runner prints "N passed, N failed" and a line every
// ten seconds while a flow runs, and exits non-zero on any failure.

import { spawn, spawnSync } from "node:child_process";
import { chmodSync, closeSync, copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it answers something other than undefined or null
// (a page script's undefined arrives as null), for at most `ms`; a broken
// program ends the flow instead of hanging it.
// The shortest wait for something a flow expects to happen.
export const PATIENCE = 15_000;

// How long a WebDriver command may go unanswered (beyond a running script's
// own timeout): far beyond any command on a loaded machine, short of the
// flows' test limits, so a hang ends with the program's stacks.
const COMMAND_PATIENCE = 150_000;

// The WebDriver commands waiting for their answer, which the heartbeat names.
const waiting = new Set();

export async function until(probe, ms = 20_000, pause = 50) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await probe();
      if (v !== undefined && v !== null) return v;
    } catch {}
    if (Date.now() > end) return undefined;
    await sleep(pause);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

let display = null;
const children = new Set();

function track(child) {
  children.add(child);
  child.once("exit", () => children.delete(child));
  return child;
}

// The screen is 1600 × 1000 unless QUILLMERE_E2E_SCREEN names another size
// ("3200x1800"): a benchmark of a large display sets it.
// Xvfb's own messages (a refused client says why there) go to a file in the
// artifacts, never to an unread pipe, which would stop the server once full.
// One server serves every flow of a file in turn, so it does not reset each
// time its last client leaves: a reset costs some 30 ms at this screen size,
// and it closes every connection it finds, so a program starting while the
// previous flow's one is still leaving could be dropped with it (seen now and
// then as "could not open a window on the graphical session").
function startXvfb(artifacts) {
  const screen = `${process.env.QUILLMERE_E2E_SCREEN ?? "1600x1000"}x24`;
  mkdirSync(artifacts, { recursive: true });
  const log = openSync(join(artifacts, `xvfb-${process.pid}.log`), "a");
  return new Promise((resolve, reject) => {
    const x = track(spawn("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"], {
      stdio: ["ignore", "ignore", log, "pipe"],
    }));
    closeSync(log);
    let text = "";
    x.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    x.once("error", reject);
    x.once("exit", (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
}

// The display's own session bus, as a desktop session has one. Without it
// every start makes GIO autolaunch one through dbus-launch, and that spawn
// now and then never returns: the window then waits in its first page load
// for a bus that never comes (seen as "no WebDriver session").
// The session's own runtime folder too, which the services the bus starts
// (the accessibility bus, the key store) keep their sockets in: without it
// they fall back to one path under ~/.cache shared by every test running on
// the machine, and a program was handed the accessibility bus of another
// test's session, gone once that test ended.
let sessionBus = null;
let runtimeDir = null;
function startSessionBus() {
  runtimeDir = mkdtempSync(join(tmpdir(), "quillmere-e2e-run-"));
  return new Promise((resolve, reject) => {
    const bus = track(spawn("dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=3"], {
      env: { ...process.env, XDG_RUNTIME_DIR: runtimeDir }, stdio: ["ignore", "ignore", "ignore", "pipe"],
    }));
    let text = "";
    bus.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.trim());
    });
    bus.once("error", reject);
    bus.once("exit", (code) => reject(new Error(`dbus-daemon ended (${code})`)));
  });
}

// W3C key values of the modifier and named keys.
export const Key = {
  Control: "\uE009", Shift: "\uE008", Alt: "\uE00A", Meta: "\uE03D", Escape: "\uE00C", Enter: "\uE007",
  Tab: "\uE004", Delete: "\uE017", Backspace: "\uE003", ArrowDown: "\uE015", ArrowUp: "\uE013",
  ArrowLeft: "\uE012", ArrowRight: "\uE014", Home: "\uE011", End: "\uE010", PageUp: "\uE00E", PageDown: "\uE00F", F1: "\uE031", F10: "\uE03A", Space: "\uE00D",
};

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
// An element as a script argument.
export const ref = (id) => ({ [ELEMENT]: id });
// WebKitWebDriver names elements "node-" and a UUID.
const isElementId = (s) => /^node-[0-9A-F-]{36}$/i.test(s);

// A pixel in the window's bottom right corner, its alpha 1/255 or 2/255 by
// turns: a change the page must paint that no one sees.
const NUDGE = `let el = document.getElementById("e2e-nudge");
  if (!el) { el = document.createElement("div"); el.id = "e2e-nudge"; el.setAttribute("aria-hidden", "true");
    el.style.cssText = "position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
    document.body.append(el); }
  el.style.background = "rgb(0 0 0 / " + ((arguments[0] % 2) + 1) / 255 + ")";`;

export class App {
  constructor(base, session, home, artifacts, flow) {
    this.base = base;
    this.session = session;
    this.home = home;
    this.artifacts = artifacts;
    this.flow = flow;
  }

  async wd(method, path, body) {
    const what = { command: `${method} ${path || "/"}`, since: Date.now() };
    // A script may rightly run as long as the session's script timeout.
    const patience = Math.max(COMMAND_PATIENCE, (this.scriptTimeout ?? 30_000) + 60_000);
    waiting.add(what);
    let r, json;
    try {
      r = await fetch(`${this.base}/session/${this.session}${path}`, {
        method,
        headers: { "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(patience),
      });
      json = await r.json();
    } catch (e) {
      if (e.name !== "TimeoutError") throw e;
      // A command the driver never answers is a hang worth seeing, not a
      // flow cut off by its test's limit with nothing said.
      const where = dumpStacks(this.home, this.artifacts, this.flow, this.driver?.pid);
      throw new Error(`WebDriver did not answer ${what.command} within ${patience / 1000} s${where ? `; the stacks are in ${where}` : ""}`);
    } finally {
      waiting.delete(what);
    }
    if (method === "POST" && path === "/timeouts" && r.ok && typeof body?.script === "number") this.scriptTimeout = body.script;
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value).slice(0, 400)}`);
    return json.value;
  }

  // Runs `script` (a function body; its arguments as `arguments`) in the page.
  exec(script, ...args) {
    return this.wd("POST", "/execute/sync", { script, args });
  }

  // Runs an asynchronous function body whose last argument is its `done`.
  execAsync(script, ...args) {
    return this.wd("POST", "/execute/async", { script, args });
  }

  // Calls a command from inside the page: {ok} or {err}.
  call(cmd, args = {}) {
    return this.execAsync(`
      const [cmd, args, done] = arguments;
      window.webkit.messageHandlers.quillmere.postMessage({ cmd, args }).then(
        (ok) => done({ ok: typeof ok === "string" ? JSON.parse(ok) : ok }), (e) => done({ err: typeof e === "string" ? e : e && e.message }));`, cmd, args);
  }

  // An element id as found, or the first element matching a CSS selector.
  async resolve(target) {
    return typeof target === "string" && !isElementId(target) ? this.waitFor(target) : target;
  }

  async findAll(css) {
    const found = await this.wd("POST", "/elements", { using: "css selector", value: css });
    return found.map((f) => f[ELEMENT] ?? Object.values(f)[0]);
  }

  async find(css) {
    return (await this.findAll(css))[0];
  }

  // The first element matching `css` once it is there (and visible, unless asked otherwise).
  // Never less than PATIENCE: on a loaded machine a shorter wait fails a
  // flow that is only slow, and a wait that succeeds ends at once anyway.
  async waitFor(css, ms = PATIENCE, visible = true) {
    return until(async () => {
      for (const id of await this.findAll(css)) {
        if (!visible || (await this.wd("GET", `/element/${id}/displayed`))) return id;
      }
      return undefined;
    }, Math.max(ms, PATIENCE));
  }

  async waitGone(css, ms = PATIENCE) {
    return until(async () => ((await this.findAll(css)).length === 0 ? true : undefined), Math.max(ms, PATIENCE));
  }

  // The element a page script answers (`return … ?? null`), once it answers one.
  async element(script, ...args) {
    return until(async () => {
      const el = await this.exec(script, ...args);
      return el ? Object.values(el)[0] : undefined;
    }, PATIENCE);
  }

  // Clicks an element once it stands still: a menu still being placed
  // would otherwise take the click at its old place.
  // A target given by selector is found again when the page replaced the
  // element between finding and clicking it (a list re-rendered by an event).
  async click(target) {
    const again = typeof target === "string" && !isElementId(target);
    for (let attempt = 1; ; ++attempt) {
      const id = await this.resolve(target);
      if (!id) throw new Error(`nothing to click at ${target}`);
      try {
        await until(() => this.execAsync(`const [el, done] = arguments; const a = JSON.stringify(el.getBoundingClientRect());
          requestAnimationFrame(() => requestAnimationFrame(() => done(JSON.stringify(el.getBoundingClientRect()) === a ? true : undefined)));`,
          ref(id)).then((v) => v ?? undefined), 3000, 0);
        await this.wd("POST", `/element/${id}/click`, {});
        return;
      } catch (e) {
        if (!again || attempt === 3 || !/stale element|was not found/.test(String(e.message))) throw e;
      }
    }
  }

  // Clicks an element with a modifier key held (Key.Control, Key.Shift).
  async clickWith(modifier, target) {
    const id = await this.resolve(target);
    if (!id) throw new Error(`nothing to click at ${target}`);
    await this.wd("POST", "/actions", { actions: [
      { type: "key", id: "keyboard", actions: [{ type: "keyDown", value: modifier }, { type: "pause", duration: 0 }, { type: "pause", duration: 0 },
        { type: "pause", duration: 0 }, { type: "keyUp", value: modifier }] },
      { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pause", duration: 0 },
        { type: "pointerMove", origin: ref(id), x: 0, y: 0 }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }, { type: "pause", duration: 0 }] },
    ] });
    await this.wd("DELETE", "/actions").catch(() => {});
  }

  // From now on, every state a job toast shows, as it shows it: a finished
  // job's toast lingers for seconds only, which a poll on a busy machine can miss.
  // With each ended state, the message its toast showed beside it.
  watchJobStates() {
    return this.exec(`window.__jobStates = new Set(); window.__jobEndWords = {};
      const seen = () => { for (const s of document.querySelectorAll(".toast .state")) {
        window.__jobStates.add(s.textContent);
        if (/^(done|failed|cancelled)$/.test(s.textContent))
          window.__jobEndWords[s.textContent] = s.closest(".toast")?.querySelector(".message")?.textContent ?? null;
      } };
      seen(); new MutationObserver(seen).observe(document.body, { childList: true, subtree: true, characterData: true });`);
  }

  // The message the toast of an ended job showed beside `state` (null: none).
  jobEndWord(state) {
    return this.exec("return window.__jobEndWords?.[arguments[0]] ?? null;", state);
  }

  // The first of `states` a toast has shown since watchJobStates, once one has.
  jobStateSeen(states, ms) {
    return until(async () => {
      const seen = await this.exec("return window.__jobStates ? [...window.__jobStates] : [];");
      return states.find((s) => seen.includes(s));
    }, ms, 200);
  }

  // The element's rendered text. WebDriver's own text reading answers ""
  // inside an element laid out with display: contents, as the docks are.
  async text(target) {
    const id = await this.resolve(target);
    return id ? this.exec("return arguments[0].innerText.trim();", ref(id)) : undefined;
  }

  async type(target, text) {
    const id = await this.resolve(target);
    await this.wd("POST", `/element/${id}/value`, { text });
  }

  // Presses keys together: press(Key.Control, Key.Shift, "`") holds the
  // first ones down while the last goes down and up.
  async press(...keys) {
    const down = keys.map((value) => ({ type: "keyDown", value }));
    const up = [...keys].reverse().map((value) => ({ type: "keyUp", value }));
    await this.wd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
    await this.wd("DELETE", "/actions").catch(() => {});
  }

  // What the element with the focus is: its tag, role and accessible name.
  focused() {
    return this.exec(`const el = document.activeElement;
      return el ? { tag: el.tagName, role: el.getAttribute("role"), name: window.__accessibleName ? window.__accessibleName(el) : "",
                    text: (el.textContent || "").trim(), cls: el.className && el.className.baseVal === undefined ? el.className : "" } : null;`);
  }

  // Two animation frames, so a screenshot shows what was last drawn.
  frames() {
    return this.execAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  }

  // WebKitGTK's driver takes a screenshot only after the page's next painted
  // update. A page drawn without the compositor (the window's choice where
  // GL is a software one) sends no update while nothing on it changes, and
  // the screenshot of a still page waited for good; so while it waits, one
  // corner pixel's alpha is nudged by a level every 50 ms.
  async screenshot(name) {
    await this.frames().catch(() => {});
    let waiting = true;
    const taken = this.wd("GET", "/screenshot").finally(() => (waiting = false));
    for (let k = 0; waiting; k++) {
      await Promise.race([taken.catch(() => {}), sleep(50)]);
      if (waiting) await this.exec(NUDGE, k).catch(() => {});
    }
    const png = await taken;
    await this.exec("document.getElementById('e2e-nudge')?.remove();").catch(() => {});
    mkdirSync(this.artifacts, { recursive: true });
    const path = join(this.artifacts, `${name}.png`);
    writeFileSync(path, Buffer.from(png, "base64"));
    return path;
  }

  // Queues answers for the file dialogs the page will open (a path, a list
  // of paths, or null) and returns the dialogs opened since the last call.
  async dialogs(...answers) {
    const r = await this.call("automation_dialog_answers", { answers });
    if (r.err) throw new Error(r.err);
    return r.ok.asked;
  }

  // The page's store is not reachable from outside; the DOM is what the
  // photographer sees, and what the flows read.
  async photoCount() {
    return (await this.findAll("[data-photo-id]")).length;
  }
}

// The shared fixtures: QUILLMERE_FIXTURES, else the folder "shared/fixtures"
// beside the project's checkout (where CI keeps it).
export function fixturesDir() {
  return process.env.QUILLMERE_FIXTURES ?? fileURLToPath(new URL("../../../shared/fixtures", import.meta.url));
}

// A folder of photographs to ingest: `n` real camera JPEGs when the
// fixtures are here (copies of them with `copies`, copies of the 20 MP
// photograph with `large`, so previews take a while), else JPEGs the page
// draws on a canvas (large ones with `large`). With `links` every copy is a
// hard link to the first file, so a card of hundreds costs no disk.
export async function makeCard(app, name, n = 3, { copies = false, large = false, links = false } = {}) {
  const card = join(app.home, name);
  mkdirSync(card, { recursive: true });
  const root = fixturesDir();
  const fixtures = large ? join(root, "large") : join(root, "photos", "orientation");
  const files = existsSync(fixtures)
    ? readdirSync(fixtures).filter((f) => (large || f.startsWith("landscape_")) && f.endsWith(".jpg")).sort() : [];
  let drawn = null;
  let first = null;
  for (let i = 0; i < n; i++) {
    if (files.length && (files[i] || copies || large)) {
      const f = files[i % files.length];
      const to = join(card, i < files.length ? f : `copy${i}_${f}`);
      if (links && first) linkSync(first, to);
      else copyFileSync(join(fixtures, f), to);
      first ??= to;
      continue;
    }
    if (links && first) {
      linkSync(first, join(card, `made_${i}.jpg`));
      continue;
    }
    drawn ??= await app.exec(`const [w, h] = arguments; const c = document.createElement("canvas"); c.width = w; c.height = h;
      const g = c.getContext("2d"); const img = g.createImageData(w, h);
      for (let p = 0; p < img.data.length; p += 4) { img.data[p] = (p * 7) & 255; img.data[p + 1] = (p >> 9) & 255; img.data[p + 2] = 90; img.data[p + 3] = 255; }
      g.putImageData(img, 0, 0); return c.toDataURL("image/jpeg", 0.9).split(",")[1];`, large ? 4000 : 48, large ? 3000 : 32);
    writeFileSync(join(card, `made_${i}.jpg`), Buffer.from(drawn, "base64"));
    first ??= join(card, `made_${i}.jpg`);
  }
  return card;
}

// A large library without an ingest, for openApp's `prepare(home)`:
//   openApp(binary, artifacts, flow, { prepare: (home) => seedLibrary(binary, home, 3000) })
// The seeding tool is built beside the program in every build that has the
// tests (build/<build>/bench/quillmere_seed_library); its library has shoots
// over three years, analysis, grades, bursts and scenes, and `previews`
// distinct pictures (each a generated 6 MP source, the slow part) shared by
// every photo. A few thousand photographs take a few seconds, even in the
// sanitized build. Answers the seeder's folder of source photographs.
export function seedLibrary(binary, home, photos, previews = 6) {
  const seeder = join(dirname(binary), "..", "bench", "quillmere_seed_library");
  if (!existsSync(seeder)) throw new Error(`no seeding tool at ${seeder}: build the target quillmere_seed_library`);
  const r = spawnSync(seeder, [join(home, "data", "Quillmere"), String(photos), String(previews)], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`seeding ${photos} photographs failed: ${r.stderr || r.error?.message || r.status}`);
  return join(home, "data", "photos");
}

// A page of bytes that is no SQLite database.
// How many photographs the library's toolbar says it shows (the count is
// grouped in the user's locale: "3,000 shown"), or null before it says.
export async function shownCount(app) {
  const text = await app.exec(`return document.querySelector(".toolbar .shown")?.textContent ?? null;`);
  const m = /^([\d.,\s\u00a0\u202f']+) shown$/.exec(text ?? "");
  return m ? Number(m[1].replace(/\D/g, "")) : null;
}

export const DAMAGED_CATALOG = Buffer.concat([Buffer.from("this was a catalogue once "), Buffer.alloc(4070, 0x5a)]);

// The catalogue file of the library `id` in a flow's home.
export const catalogOf = (home, id) => join(home, "data", "Quillmere", "libraries", id, "catalog.db");

// For a flow's prepare: the registry naming `libraries`, the first one
// active, with a damaged catalogue for the active one unless `damaged` is
// false.
export function libraryRegistry(home, libraries, { damaged = true } = {}) {
  const data = join(home, "data", "Quillmere");
  writeFileSync(join(data, "libraries.json"), JSON.stringify({ active: libraries[0].id, libraries, retired: [] }));
  mkdirSync(join(data, "libraries", libraries[0].id), { recursive: true });
  if (damaged) writeFileSync(catalogOf(home, libraries[0].id), DAMAGED_CATALOG);
}

// How long a new program may take to open its window for the driver: far
// beyond a start on a loaded machine (half a minute), short of Node's own
// five-minute limit on an answer.
const SESSION_PATIENCE = 240_000;

// The processes running with this home (the program and its web process),
// but for the driver, which has the same environment.
function processesOf(home, driverPid) {
  const pids = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    if (Number(pid) === driverPid) continue;
    try {
      if (readFileSync(`/proc/${pid}/environ`, "latin1").split("\0").includes(`HOME=${home}`)) pids.push(pid);
    } catch {}
  }
  return pids;
}

// The driver starts the program through this script, which notes the
// program's process id (it then becomes the program, so the driver's
// signals reach it as before).
function starter(home, target) {
  const script = join(home, "start-program.sh");
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  writeFileSync(script, `#!/bin/sh\necho $$ > ${quote(join(home, "program.pid"))}\nexec ${quote(target)} "$@"\n`);
  chmodSync(script, 0o755);
  return script;
}

// Resolves once the program the driver started has ended (or is a zombie
// its parent has not reaped): a program that ends before it hands its
// window over would otherwise keep the flow waiting for the whole
// session patience. `stop` ends the watch.
function programEnded(home) {
  let timer;
  const ended = new Promise((resolve) => {
    timer = setInterval(() => {
      let pid;
      try {
        pid = readFileSync(join(home, "program.pid"), "utf8").trim();
      } catch {
        return;  // not started yet
      }
      if (!pid) return;
      try {
        if (/^\S+ \(.*\) Z/s.test(readFileSync(`/proc/${pid}/stat`, "latin1"))) resolve();
      } catch {
        resolve();
      }
    }, 200);
  });
  return { ended, stop: () => clearInterval(timer) };
}

// Writes the stacks of every thread of the processes running with this home
// (the program and its web process) into the artifacts; answers the file,
// or null when there was nothing to write or no gdb.
function dumpStacks(home, artifacts, flow, driverPid) {
  const pids = processesOf(home, driverPid);
  if (!pids.length) return null;
  const parts = [];
  for (const pid of pids) {
    let cmd = "";
    try {
      cmd = readFileSync(`/proc/${pid}/cmdline`, "latin1").replaceAll("\0", " ");
    } catch {}
    const gdb = spawnSync("gdb", ["-batch", "-p", pid, "-ex", "thread apply all bt"], { encoding: "utf8", timeout: 60_000 });
    parts.push(`=== ${pid}: ${cmd}\n${gdb.error ? `gdb: ${gdb.error.message}` : gdb.stdout}`);
  }
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, `${flow}-stacks.txt`);
  writeFileSync(file, parts.join("\n"));
  return file;
}

// Starts one program under its own driver and home. Options: `settings`
// (written to settings.json first), `env` (added to the program's
// environment), `localStorage` (set before the page loads its module, by
// reloading once), `prepare(home)` before the start, `launch(binary, home)`
// (the program the driver starts instead, such as a script that runs the
// binary in a changed world), `keepModelsGate` (the models gate is
// otherwise answered "Continue without them").
export async function openApp(binary, artifacts, flow, options = {}) {
  display ??= await startXvfb(artifacts);
  sessionBus ??= await startSessionBus();
  const home = mkdtempSync(join(tmpdir(), "quillmere-e2e-"));
  const dataDir = join(home, "data", "Quillmere");
  mkdirSync(dataDir, { recursive: true });
  if (options.settings) writeFileSync(join(dataDir, "settings.json"), JSON.stringify(options.settings));
  options.prepare?.(home);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const env = {
    ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"), NO_COLOR: "1", ASAN_OPTIONS: "detect_leaks=0", MESA_SHADER_CACHE_DISABLE: "true",
    // Xvfb has only Mesa's software GL, on which WebKit's GPU painting
    // threads crash now and then (a segfault in swrast_dri.so, which ends
    // the WebDriver session "because of page crash"); WebKit's own CPU
    // painting is the sound path on a display without a GPU.
    WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
    DBUS_SESSION_BUS_ADDRESS: sessionBus, XDG_RUNTIME_DIR: runtimeDir,
    ...(options.env ?? {}),
  };
  delete env.WAYLAND_DISPLAY;
  delete env.GDK_BACKEND;
  const driver = track(spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "ignore", "inherit"] }));
  const ready = await until(async () => {
    const r = await fetch(`${base}/status`);
    return (await r.json()).value.ready ? true : undefined;
  }, 10_000);
  if (!ready) throw new Error("WebKitWebDriver did not answer");
  let r;
  const watch = programEnded(home);
  const ended = new AbortController();
  watch.ended.then(() => ended.abort(new Error("the program ended before it handed its window to the driver")));
  const starting = { command: "POST /session (the program's start)", since: Date.now() };
  waiting.add(starting);
  try {
    r = await fetch(`${base}/session`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ capabilities: { alwaysMatch: { "webkitgtk:browserOptions": {
        binary: starter(home, options.launch ? options.launch(binary, home) : binary), args: ["--automation"] } } } }),
      signal: AbortSignal.any([AbortSignal.timeout(SESSION_PATIENCE), ended.signal]),
    });
  } catch (e) {
    if (ended.signal.aborted) throw new Error(`no WebDriver session: ${ended.signal.reason.message} (its output is above)`);
    // A start that never hands the window to the driver is a hang worth
    // seeing: keep every thread's stack of the program and its web process.
    const where = dumpStacks(home, artifacts, flow, driver.pid);
    throw new Error(`no WebDriver session after ${SESSION_PATIENCE / 1000} s (${e.message})${where ? `; the stacks are in ${where}` : ""}`);
  } finally {
    watch.stop();
    waiting.delete(starting);
  }
  const created = (await r.json()).value;
  if (!created.sessionId) throw new Error(`no WebDriver session: ${JSON.stringify(created).slice(0, 300)}`);
  const app = new App(base, created.sessionId, home, artifacts, flow);
  app.driver = driver;
  app.display = display;  // the X display the window is on, for the X tools
  // An asynchronous script lost to a page reload ends in a few seconds, not WebDriver's default half minute.
  await app.wd("POST", "/timeouts", { script: 8000 });
  if (options.localStorage) {
    await app.exec(`for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);`, options.localStorage);
    await reloadPage(app);
  }
  if (!options.keepModelsGate) await dismissModelsGate(app);
  return app;
}

async function reloadPage(app) {
  await app.exec("location.reload();");
  await sleep(100);
  await until(() => app.exec("return document.readyState === 'complete' && !!document.querySelector('.topbar') || undefined;"));
}

// The page loaded again, as the next start shows it; the models gate is
// answered again.
App.prototype.reload = async function reload() {
  await reloadPage(this);
  await dismissModelsGate(this);
};

// A program without its models greets the photographer with the models gate,
// which holds the page's keys; flows about something else press "Continue
// without them", as the photographer would.
export const MODELS_GATE = '[role="dialog"][aria-label="Download ML models"]';

export async function dismissModelsGate(app) {
  const status = await until(async () => {
    const r = await app.call("models_status");
    return "ok" in r ? r.ok : undefined;
  });
  if (!status?.using_fallback_embedder) return;
  await app.waitGone("#boot");
  if (!(await app.waitFor(MODELS_GATE))) throw new Error("the models gate did not show");
  // By key: under an interface zoom other than 1, WebKitWebDriver's clicks
  // land off their element.
  const focused = await until(() => app.exec(`const b = document.querySelector(arguments[0] + " .continue");
    if (!b) return null; b.focus(); return document.activeElement === b || null;`, MODELS_GATE));
  if (!focused) throw new Error("the models gate offers no way on without the models");
  await app.press(Key.Enter);
  if (!(await app.waitGone(MODELS_GATE))) throw new Error("the models gate stayed after Continue without them");
}

export async function closeApp(app) {
  await app.wd("DELETE", "").catch(() => {});
  const gone = new Promise((r) => (app.driver.exitCode !== null ? r() : app.driver.once("exit", r)));
  app.driver.kill("SIGTERM");
  await Promise.race([gone, sleep(3000)]);
  leftovers.push(app.home);
}

// Homes are removed at the end: a closing program may still write into one
// for a moment (its web process outlives the session by a little).
const leftovers = [];
function removeHomes() {
  for (const home of leftovers.splice(0)) {
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
    } catch (e) {
      console.log(`could not remove ${home}: ${e.message}`);
    }
  }
}

// Runs the flows one after another and reports. `flows`: [name, fn] pairs;
// fn(app, t) or, with an options object in between, [name, options, fn].
// Flows whose options carry the same `shared` object run in one program:
// it starts (with `shared.options`) and runs `shared.setup(app, t)` before
// the first of them, and closes after the last, so several screens can be
// tried on one start and one ingest.
// Stops what the harness started (the display and any driver still up) and
// removes the homes of the closed programs; a script that opens programs
// itself calls it before it exits, so no display outlives it.
export async function stopAll() {
  for (const c of children) c.kill("SIGTERM");
  await sleep(300);
  if (runtimeDir) leftovers.push(runtimeDir);
  removeHomes();
}

export async function runFlows({ binary, artifacts }, flows, only = process.env.QUILLMERE_E2E_ONLY) {
  let passed = 0;
  let failed = 0;
  const started = Date.now();
  let current = "";
  let held = null; // the program of the shared flows running now
  const beat = setInterval(() => {
    const oldest = [...waiting].reduce((a, w) => (a && a.since <= w.since ? a : w), null);
    const on = oldest && Date.now() - oldest.since >= 5_000 ? `; ${oldest.command} unanswered for ${Math.round((Date.now() - oldest.since) / 1000)} s` : "";
    console.log(`… ${current} still running (${Math.round((Date.now() - started) / 1000)} s in all${on})`);
  }, 10_000);
  for (const entry of flows) {
    const [name, options, fn] = entry.length === 3 ? entry : [entry[0], {}, entry[1]];
    if (only && !name.includes(only)) continue;
    current = name;
    const t0 = Date.now();
    const t = (what, ok, detail = "") => {
      if (ok) passed++;
      else failed++;
      console.log(`${ok ? "ok  " : "FAIL"} ${name}: ${what}${ok || detail === "" ? "" : `: ${typeof detail === "string" ? detail : String(JSON.stringify(detail))}`}`);
      return ok;
    };
    let app = null;
    try {
      if (held && held.shared !== options.shared) {
        await closeApp(held.app);
        held = null;
      }
      if (options.shared && !held) {
        app = await openApp(binary, artifacts, name, options.shared.options ?? {});
        held = { shared: options.shared, app };
        await options.shared.setup?.(app, t);
      }
      app = held ? held.app : await openApp(binary, artifacts, name, options);
      await fn(app, t);
    } catch (e) {
      t("the flow ran to its end", false, e.stack ?? String(e));
      if (app) await app.screenshot(`${name}-failure`).catch(() => {});
    } finally {
      if (app && !held) await closeApp(app);
    }
    console.log(`     ${name} took ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  }
  if (held) await closeApp(held.app);
  clearInterval(beat);
  await stopAll();
  console.log(`${passed} passed, ${failed} failed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  process.exit(failed ? 1 : 0);
}
