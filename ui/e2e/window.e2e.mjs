// End-to-end: the shell itself in a real window — commands and their
// refusals, the developer log, the photo scheme, and a photograph ingested
// from the page shown in an <img>.
//   node window.e2e.mjs <quillmere binary> <artifacts folder>
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { makeCard, runFlows, sleep, until } from "./harness.mjs";

// The keys the page's reply shapes name. Compared as sets: the command
// channel hands a reply over as a script value whose member order it does
// not keep.
const replyKeys = JSON.parse(readFileSync(new URL("../src/lib/reply-keys.json", import.meta.url), "utf8"));
const sameKeys = (value, keys) => JSON.stringify(Object.keys(value ?? {}).sort()) === JSON.stringify([...keys].sort());

// The icon the X server holds for the window titled "Quillmere", as a
// window manager or task bar reads it: [width, height, ARGB pixels...].
function windowIcon(display) {
  const env = { ...process.env, DISPLAY: display };
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { env, encoding: "utf8" });
  const id = tree.split("\n").map((l) => l.match(/^\s*(0x[0-9a-f]+) "Quillmere": .*\s(\d+)x(\d+)\+/))
    .find((m) => m && Number(m[2]) > 100)?.[1];
  if (!id) return undefined;
  const prop = execFileSync("xprop", ["-id", id, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"], { env, encoding: "utf8" });
  const values = prop.split("=")[1]?.split(",").map((v) => Number(v.trim()));
  return values?.every((v) => Number.isInteger(v)) ? values : undefined;
}

const [binary, artifacts] = process.argv.slice(2);
if (!binary || !artifacts) {
  console.error("usage: node window.e2e.mjs <quillmere binary> <artifacts folder>");
  process.exit(2);
}

await runFlows({ binary, artifacts }, [["window", async (app, t) => {
  const named = await until(async () => ((await app.text(".topbar .trigger")) === "Default" ? true : undefined));
  t("the top bar names the open library", named === true, await app.text(".topbar .trigger"));

  const libraries = await app.call("list_libraries");
  t("the libraries reply has the keys the page reads",
    sameKeys(libraries.ok, replyKeys.libraries) && sameKeys(libraries.ok?.active, replyKeys.libraryInfo) &&
    libraries.ok.libraries.every((l) => sameKeys(l, replyKeys.libraryInfo)), libraries);

  const visible = await until(async () => ((await app.call("plugin:window|is_visible")).ok === true ? true : undefined));
  t("the window is shown", visible === true);

  // 32 x 32: the tile in the window's ground with six clear pixels in each
  // corner, bearing the mark in orange.
  const icon = windowIcon(app.display);
  const pixels = icon?.slice(2) ?? [];
  const clear = pixels.map((p, i) => [p, i % 32, Math.floor(i / 32)]).filter(([p]) => p === 0)
    .map(([, x, y]) => [Math.min(x, 31 - x), Math.min(y, 31 - y)]);
  const tile = 0xff1b1917, mark = 0xffe07a52;
  t("the window carries its own icon: the tile with rounded corners bearing the mark",
    icon?.[0] === 32 && icon?.[1] === 32 && pixels.length === 1024 && clear.length === 24 && clear.every(([x, y]) => x + y < 3) &&
    pixels.every((p) => p === 0 || p === tile || p === mark) && pixels.filter((p) => p === mark).length > 100,
    JSON.stringify(icon?.slice(0, 40)));

  const missing = await app.call("no_such_command");
  t("a command error reaches the page as its text", missing.err === "Command no_such_command not found", missing);

  const refused = await app.call("plugin:window|set_title", { value: "x" });
  t("a built-in command the page may not call is refused", refused.err === "Command plugin:window|set_title not allowed by ACL", refused);

  const zoom = await app.call("plugin:webview|set_webview_zoom", { value: 1 });
  t("a granted built-in command runs", "ok" in zoom && zoom.ok === null, zoom);

  const log = await app.call("dev_log", { after: 0 });
  const startLine = (log.ok ?? []).find((r) => r.message.startsWith("Quillmere 0.6.0 on linux x86_64, data at "));
  t("the developer log holds the start-up line", startLine?.level === "info" && startLine?.target === "quillmere_lib", JSON.stringify(log).slice(0, 300));

  t("the window's page is Quillmere's", (await app.wd("GET", "/title")) === "Quillmere");

  const photo = await app.execAsync(`const done = arguments[0];
    fetch("photo://thumb/1").then(async (r) => done({ status: r.status, type: r.headers.get("content-type"),
      cache: r.headers.get("cache-control"), body: await r.text() }), (e) => done({ err: String(e) }));`);
  // The new library is empty: the image service refuses the photo, uncached.
  t("the photo scheme answers the page asynchronously",
    photo.status === 404 && photo.type === "text/plain" && photo.cache === "no-store" && photo.body === "no photo 1", photo);

  // A photograph taken in through the page, then its thumbnail in an <img>.
  const card = await makeCard(app, "card", 1);
  await app.exec(`window.__e2eJobs = []; const q = window.__QUILLMERE__; const next = q.event;
    q.event = (name, payload) => { if (name === "job") window.__e2eJobs.push(JSON.stringify(payload)); return next(name, payload); };`);
  const started = await app.call("start_ingest", { dir: card });
  t("the page starts an ingest and gets its job id", Number.isInteger(started.ok), started);
  const jobEvents = await until(async () => {
    const events = (await app.exec("return window.__e2eJobs;")).map((e) => JSON.parse(e)).filter((e) => e.job_id === started.ok);
    return events.some((e) => ["done", "error", "cancelled"].includes(e.phase)) ? events : undefined;
  });
  const last = jobEvents?.[jobEvents.length - 1];
  t("every job event has the keys the page reads", jobEvents?.every((e) => sameKeys(e, replyKeys.jobEvent)), jobEvents?.[0]);
  // In the order sent: one start first, one end last, and within a stage
  // the count never goes back (the back end paces a job's progress, it
  // never reorders it).
  const phases = (jobEvents ?? []).map((e) => e.phase);
  const ends = phases.filter((p) => ["done", "error", "cancelled"].includes(p)).length;
  const backwards = (jobEvents ?? []).some((e, i, all) => i > 0 && e.phase === "progress" && all[i - 1].phase === "progress" &&
    e.stage === all[i - 1].stage && e.done < all[i - 1].done);
  t("the ingest's job events arrive in order: its start first, its end last, no count going back",
    phases[0] === "started" && phases.lastIndexOf("started") === 0 && ends === 1 && !backwards, JSON.stringify(jobEvents ?? []).slice(0, 400));
  t("the ingest's job events reach the page, ending done",
    jobEvents?.[0]?.phase === "started" && jobEvents?.[0]?.job_kind === "ingest" && last?.phase === "done", JSON.stringify(jobEvents ?? []).slice(0, 400));
  // Default settings analyse every photograph, with no model installed too.
  t("the ingest analyses the photograph on its way",
    (jobEvents ?? []).some((e) => e.stage === "analysing" && e.phase === "progress"), JSON.stringify(jobEvents ?? []).slice(0, 400));
  const listed = await app.call("list_photos");
  const row = (listed.ok ?? [])[0];
  t("a photo row has the keys the page reads", sameKeys(row, replyKeys.photoRow), row);
  t("the photo list holds the photograph with its previews built and analysed",
    listed.ok?.length === 1 && (row.ingest_state & 6) === 6 && row.formats?.[0] === "JPG", JSON.stringify(listed).slice(0, 400));
  const thumb = await app.execAsync(`const [src, done] = arguments; const img = document.createElement("img");
    img.alt = "the ingested photograph"; img.style.cssText = "position: fixed; right: 24px; bottom: 24px; z-index: 300";
    img.onload = () => done({ width: img.naturalWidth, height: img.naturalHeight });
    img.onerror = () => done({ err: "the image did not load" });
    img.src = src; document.body.appendChild(img);`, `photo://thumb/${row?.id}`);
  t("the photograph's thumbnail loads in an <img>", thumb.width > 0 && thumb.height > 0, thumb);
  await app.screenshot("window");

  // A page that is not the window's own hears no event: while an ingest of
  // large photographs runs (heard before and after), the window shows a
  // blank page with a listener of its own, then its page again.
  const big = await makeCard(app, "big", 12, { large: true });
  const own = await app.wd("GET", "/url");
  const record = `window.__e2eJobs = []; const q = window.__QUILLMERE__; const next = q.event;
    q.event = (name, payload) => { if (name === "job") window.__e2eJobs.push(JSON.stringify(payload)); return next(name, payload); };`;
  await app.exec(record);
  const second = await app.call("start_ingest", { dir: big });
  const heard = async () => (await app.exec("return window.__e2eJobs ?? [];")).map((e) => JSON.parse(e)).filter((e) => e.job_id === second.ok);
  const before = await until(async () => ((await heard()).some((e) => e.phase === "progress") ? heard() : undefined));
  await app.wd("POST", "/url", { url: "about:blank" });
  await app.exec(`window.__foreign = []; window.__QUILLMERE__ = { event: (name) => window.__foreign.push(name) };`);
  await sleep(1500);
  const foreign = await app.exec("return window.__foreign;");
  await app.wd("POST", "/url", { url: own });
  await until(() => app.exec("return window.__QUILLMERE__?.event ? true : undefined;"));
  await app.exec(record);
  const after = await until(async () => ((await heard()).length ? heard() : undefined), 60_000);
  t("a page that is not the window's own hears no event while a job runs",
    before?.length > 0 && after?.length > 0 && foreign.length === 0 && !before.some((e) => e.phase !== "started" && e.phase !== "progress"),
    { before: before?.length, foreign, after: after?.map((e) => `${e.phase} ${e.stage} ${e.done}`) });
}]]);
