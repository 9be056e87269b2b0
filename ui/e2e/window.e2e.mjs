// End-to-end: the real program in a real window under Xvfb, driven by
// WebKitWebDriver over plain W3C WebDriver HTTP.
//   node window.e2e.mjs <quillmere binary> <screenshot .png>
// Prints "N passed, N failed" and exits non-zero on any failure.
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

const [binary, screenshot] = process.argv.slice(2);
if (!binary || !screenshot) {
  console.error("usage: node window.e2e.mjs <quillmere binary> <screenshot .png>");
  process.exit(2);
}

const children = [];
const home = mkdtempSync(join(tmpdir(), "quillmere-e2e-"));
let passed = 0;
let failed = 0;

function check(name, ok, detail = "") {
  if (ok) passed++;
  else failed++;
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok || !detail ? "" : `: ${detail}`}`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it answers something other than undefined; bounded
// by attempts, so a broken program ends the test instead of hanging it.
async function until(probe, attempts = 300, pause = 100) {
  for (let i = 0; i < attempts; i++) {
    try {
      const v = await probe();
      if (v !== undefined) return v;
    } catch {}
    await sleep(pause);
  }
  return undefined;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    children.push(x);
    let text = "";
    x.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    x.once("error", reject);
    x.once("exit", (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
}

async function wd(method, path, body) {
  const r = await fetch(`${base}${path}`, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await r.json();
  if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

// Calls a command of the page from inside the page and reports {ok} or {err}.
const callScript = `
  const [cmd, args, done] = arguments;
  window.webkit.messageHandlers.quillmere.postMessage({ cmd, args }).then(
    (ok) => done({ ok }), (e) => done({ err: typeof e === "string" ? e : e && e.message }));`;

let base = "";
let session = "";
try {
  const display = await startXvfb();
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    NO_COLOR: "1",
    ASAN_OPTIONS: "detect_leaks=0",
  };
  // Analysis needs models the test does not have; the ingest below is
  // about photographs and previews, so it is switched off for this run.
  mkdirSync(join(home, "data", "Quillmere"), { recursive: true });
  writeFileSync(join(home, "data", "Quillmere", "settings.json"), JSON.stringify({ auto_analyze: false }));
  delete env.WAYLAND_DISPLAY;
  delete env.GDK_BACKEND;
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "inherit", "inherit"] });
  children.push(driver);
  const ready = await until(async () => ((await wd("GET", "/status")).ready ? true : undefined));
  check("WebKitWebDriver answers", ready === true);

  const created = await wd("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } },
  });
  session = created.sessionId;
  const s = `/session/${session}`;

  const items = await until(async () => {
    const found = await wd("POST", `${s}/elements`, { using: "css selector", value: "[data-testid=libraries] li" });
    return found.length ? found : undefined;
  });
  check("the page lists the libraries", items?.length === 1, `found ${items?.length}`);
  if (items?.length) {
    const id = Object.values(items[0])[0];
    const text = await wd("GET", `${s}/element/${id}/text`);
    check("the default library is listed", text === "Default", text);
  }

  const visible = await until(async () => {
    const r = await wd("POST", `${s}/execute/async`, { script: callScript, args: ["plugin:window|is_visible", {}] });
    return r.ok === true ? true : undefined;
  });
  check("the window is shown", visible === true);

  const missing = await wd("POST", `${s}/execute/async`, { script: callScript, args: ["no_such_command", {}] });
  check("a command error reaches the page as its text", missing.err === "Command no_such_command not found", JSON.stringify(missing));

  const refused = await wd("POST", `${s}/execute/async`, { script: callScript, args: ["plugin:window|set_title", { value: "x" }] });
  check("a built-in command the page may not call is refused", refused.err === "Command plugin:window|set_title not allowed by ACL", JSON.stringify(refused));

  const zoom = await wd("POST", `${s}/execute/async`, { script: callScript, args: ["plugin:webview|set_webview_zoom", { value: 1 }] });
  check("a granted built-in command runs", "ok" in zoom && zoom.ok === null, JSON.stringify(zoom));

  const log = await wd("POST", `${s}/execute/async`, { script: callScript, args: ["dev_log", { after: 0 }] });
  const startLine = (log.ok ?? []).find((r) => r.message.startsWith("Quillmere 0.6.0 on linux x86_64, data at "));
  check("the developer log holds the start-up line", startLine?.level === "info" && startLine?.target === "quillmere_lib", JSON.stringify(log).slice(0, 300));

  const title = await wd("GET", `${s}/title`);
  check("the window's page is Quillmere's", title === "Quillmere", title);

  const photo = await wd("POST", `${s}/execute/async`, {
    script: `const done = arguments[0];
      fetch("photo://thumb/1").then(async (r) => done({ status: r.status, type: r.headers.get("content-type"),
                                                        cache: r.headers.get("cache-control"), body: await r.text() }),
                                    (e) => done({ err: String(e) }));`,
    args: [],
  });
  // The new library is empty: the image service refuses the photo, uncached.
  check("the photo scheme answers the page asynchronously",
        photo.status === 404 && photo.type === "text/plain" && photo.cache === "no-store" && photo.body === "no photo 1",
        JSON.stringify(photo));

  // A photograph taken in through the page, then its thumbnail in an <img>.
  const card = join(home, "card");
  mkdirSync(card);
  const fixtures = join(process.env.QUILLMERE_FIXTURES ?? "/work/shared/fixtures", "photos", "orientation");
  const fixture = existsSync(fixtures) ? readdirSync(fixtures).filter((n) => n.endsWith(".jpg")).sort()[0] : undefined;
  if (fixture) {
    copyFileSync(join(fixtures, fixture), join(card, fixture));
  } else {
    // No fixtures here: the page's canvas makes a small JPEG instead.
    const made = await wd("POST", `${s}/execute/sync`, {
      script: `const c = document.createElement("canvas"); c.width = 48; c.height = 32;
        const g = c.getContext("2d"); const r = g.createLinearGradient(0, 0, 48, 32);
        r.addColorStop(0, "#c33"); r.addColorStop(1, "#33c"); g.fillStyle = r; g.fillRect(0, 0, 48, 32);
        return c.toDataURL("image/jpeg", 0.9).split(",")[1];`,
      args: [],
    });
    writeFileSync(join(card, "made.jpg"), Buffer.from(made, "base64"));
  }
  // Job events as the page receives them.
  await wd("POST", `${s}/execute/sync`, {
    script: `window.__e2eJobs = []; const q = window.__QUILLMERE__; const next = q.event;
      q.event = (name, payload) => { if (name === "job") window.__e2eJobs.push(payload); return next(name, payload); };`,
    args: [],
  });
  const started = await wd("POST", `${s}/execute/async`, { script: callScript, args: ["start_ingest", { dir: card }] });
  check("the page starts an ingest and gets its job id", Number.isInteger(started.ok), JSON.stringify(started));
  const jobEvents = await until(async () => {
    const events = await wd("POST", `${s}/execute/sync`, {
      script: "return window.__e2eJobs.filter((e) => e.job_id === arguments[0]);",
      args: [started.ok],
    });
    return events.some((e) => ["done", "error", "cancelled"].includes(e.phase)) ? events : undefined;
  });
  const last = jobEvents?.[jobEvents.length - 1];
  check("the ingest's job events reach the page, ending done",
        jobEvents?.[0]?.phase === "started" && jobEvents?.[0]?.job_kind === "ingest" && last?.phase === "done",
        JSON.stringify(jobEvents ?? []).slice(0, 400));
  const listed = await wd("POST", `${s}/execute/async`, { script: callScript, args: ["list_photos", {}] });
  const photoRow = (listed.ok ?? [])[0];
  check("the photo list holds the photograph with its previews built",
        listed.ok?.length === 1 && (photoRow.ingest_state & 2) === 2 && photoRow.formats?.[0] === "JPG",
        JSON.stringify(listed).slice(0, 400));
  const thumb = await wd("POST", `${s}/execute/async`, {
    script: `const [src, done] = arguments; const img = document.createElement("img");
      img.dataset.testid = "thumb";
      img.style.cssText = "position: fixed; right: 24px; bottom: 24px; z-index: 10";
      img.onload = () => done({ width: img.naturalWidth, height: img.naturalHeight });
      img.onerror = () => done({ err: "the image did not load" });
      img.src = src; document.body.appendChild(img);`,
    args: [`photo://thumb/${photoRow?.id}`],
  });
  check("the photograph's thumbnail loads in an <img>", thumb.width > 0 && thumb.height > 0, JSON.stringify(thumb));

  // The screenshot shows what was last painted: wait for two frames first.
  await wd("POST", `${s}/execute/async`, {
    script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
    args: [],
  });
  const png = await wd("GET", `${s}/screenshot`);
  mkdirSync(dirname(screenshot), { recursive: true });
  writeFileSync(screenshot, Buffer.from(png, "base64"));
  check("a screenshot is kept", png.length > 1000, `${png.length} bytes of base64`);
} catch (e) {
  check("the end-to-end run", false, e.stack ?? String(e));
} finally {
  if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
  for (const c of children.reverse()) c.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
