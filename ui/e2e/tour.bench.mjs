// The rest of the window at archive scale, tried as a photographer would in
// the real window on a seeded library: the release build driven through
// WebKitWebDriver, every time read on the page's own clock from the input
// (stamped as the page takes it) to the first frame painted with its
// result, and the web process's memory after each screen. Run by hand, not
// by the tests:
//   node ui/e2e/tour.bench.mjs <quillmere binary> <quillmere_seed_library> [photos]
// What it measures (three runs each, the median printed):
// - the folder tree: a year collapsed and expanded, a shoot's folder picked
//   (until the grid's count shows it), all photos again, the tree scrolled
//   to its end;
// - the label filter: opened, "No label" ticked and its tick taken off
//   (until the grid's count follows), keystrokes in its "Label name" field;
// - the sort and show menu: opened with its counts, each sort key and
//   direction, a "Show only" choice and a camera (until the grid follows);
// - the viewer opened from a tile, ten steps along its strip, closed;
// - the editor opened from the grid, ten steps along its filmstrip, the
//   library again;
// - the settings screen opened and closed; the developer log opened and
//   closed;
// - the window made narrower and wider again (until the grid has laid its
//   columns out anew);
// - the inspector on a photograph while the list reloads (a grade written
//   to another photograph from outside the page): the longest the page's
//   main thread was held, and whether the inspector kept its photograph;
// - the merge dialog for a large selection (a whole year of shoots),
//   last, since a page that cannot open it would hold the runs after it.
// The seeded library (seeded.mjs) is made once and copied into each run's
// home; the machine's load is printed with the figures; a screenshot of
// each screen goes to build/bench-artifacts.
import { loadavg } from "node:os";
import { join } from "node:path";
import { Key, closeApp, openApp, ref, shownCount, sleep, stopAll, until } from "./harness.mjs";
import { HEARTBEAT, INPUT_CLOCK, inputToPainted, median, ms } from "./pageclock.mjs";
import { appProcesses, memoryOf, seededLibrary } from "./seeded.mjs";

const [binary, seeder, count = "50000"] = process.argv.slice(2);
if (!binary || !seeder) {
  console.error("usage: node tour.bench.mjs <quillmere binary> <quillmere_seed_library> [photos]");
  process.exit(2);
}
const photos = Number(count);
const seed = seededLibrary(seeder, photos);
const artifacts = join(process.cwd(), "build", "bench-artifacts");
const grouped = (n) => n.toLocaleString("en-GB");
const mb = (x) => `${x.toFixed(0)} MB`;
const t = (x) => (x === null || x === undefined ? "never" : ms(x));
const med = (xs) => t(median(xs.filter((x) => x !== null)));
const all = (xs) => xs.map(t).join(", ");

// A page expression: the grid's count of shown photographs.
const shownText = `(document.querySelector(".toolbar .shown")?.textContent.trim() ?? "")`;
const shownIs = (n) => `${shownText} === ${JSON.stringify(`${grouped(n)} shown`)}`;

const app = await openApp(binary, artifacts, `tour-bench-${photos}`, { prepare: seed, settings: { auto_analyze: false } });
const results = { memory: {} };
let procs = null;
const remember = (name) => (results.memory[name] = { web: memoryOf(procs.web), backEnd: memoryOf(procs.backEnd) });
// Each phase on its own: a phase that fails is reported, the later ones
// run. QUILLMERE_TOUR_ONLY (names, comma-separated) runs only those.
const only = process.env.QUILLMERE_TOUR_ONLY?.split(",");
async function phase(name, body) {
  if (only && !only.includes(name)) return;
  const started = Date.now();
  try {
    results[name] = await body();
  } catch (e) {
    results[name] = { failed: String(e?.message ?? e).slice(0, 400) };
    await app.screenshot(`tour-${photos}-${name}-failed`).catch(() => {});
    // Whatever the phase left open is closed before the next.
    await app.press(Key.Escape).catch(() => {});
  }
  remember(name);
  console.log(name, `${((Date.now() - started) / 1000).toFixed(0)} s`, JSON.stringify(results[name]));
}
const shot = (name) => app.screenshot(`tour-${photos}-${name}`);
const backToGrid = async () => {
  await app.exec(`document.querySelector(".area .viewport").scrollTop = 0;`).catch(() => {});
  await sleep(400);
};

try {
  await app.wd("POST", "/timeouts", { script: 300_000 });
  const shown = await until(async () => ((await shownCount(app)) === photos ? true : undefined), 900_000, 250);
  if (!shown) throw new Error("the seeded library never showed");
  for (const close of await app.findAll('.error-bar [aria-label="Clear the error"]')) await app.click(close).catch(() => {});
  procs = appProcesses(app);
  await sleep(15_000);
  remember("loaded");
  await app.exec(HEARTBEAT);
  await shot("grid");

  // ---- the folder tree ----
  await phase("folders", async () => {
    const r = { collapse: [], expand: [], pick: [], all: [], toEnd: [], rowsInPage: 0 };
    const twist = `document.querySelector(".folders .twist")`;
    for (let run = 0; run < 3; run++) {
      const was = await app.exec(`return ${twist}?.getAttribute("aria-expanded") ?? null;`);
      if (was === null) break;
      const flipped = (v) => `${twist}?.getAttribute("aria-expanded") === "${v}"`;
      r.collapse.push(await inputToPainted(app, () => app.click(".folders .twist"), flipped(was === "true" ? "false" : "true")));
      await sleep(300);
      r.expand.push(await inputToPainted(app, () => app.click(".folders .twist"), flipped(was)));
      await sleep(300);
      // A shoot's folder: the first row with no rows under it.
      const leaf = await app.element(`return [...document.querySelectorAll(".folders .line")].find((l) => l.querySelector(".twist-space") && l.querySelector(".row[title]"))?.querySelector(".row") ?? null;`);
      const n = Number((await app.exec(`return arguments[0].querySelector(".count").textContent;`, ref(leaf))).replace(/\D/g, ""));
      r.pick.push(await inputToPainted(app, () => app.click(leaf), shownIs(n)));
      if (run === 0) await shot("folder-picked");
      await sleep(300);
      r.all.push(await inputToPainted(app, () => app.click(".folders .row:not([title])"), shownIs(photos)));
      await sleep(300);
    }
    // The side panel scrolled to its end and back: until the last row is in the page.
    for (let run = 0; run < 3; run++) {
      const wait = app.execAsync(`const done = arguments[0]; const side = document.querySelector(".side"); const start = performance.now();
        side.scrollTop = side.scrollHeight;
        const rows = () => [...document.querySelectorAll(".folders .line")];
        const look = () => { const last = rows().at(-1); const b = last?.getBoundingClientRect(); const s = side.getBoundingClientRect();
          if (b && b.bottom <= s.bottom + 1 && b.top >= s.top) requestAnimationFrame(() => done(performance.now() - start));
          else if (performance.now() - start > 30000) done(null); else requestAnimationFrame(look); };
        requestAnimationFrame(look);`);
      r.toEnd.push(await wait);
      if (run === 0) r.rowsInPage = await app.exec(`return document.querySelectorAll(".folders .line").length;`);
      await app.exec(`document.querySelector(".side").scrollTop = 0;`);
      await sleep(400);
    }
    return r;
  });

  // ---- the label filter ----
  await phase("labels", async () => {
    const r = { open: [], tick: [], untick: [], keystrokes: [], labels: 0 };
    // The label filter's button is the toolbar's menu button with a summary of the labels.
    const button = () => app.element(`return document.querySelector(".toolbar .trigger .summary")?.closest("button") ?? null;`);
    const popover = `document.querySelector('.popover[aria-label="Labels"]')`;
    // Keystrokes in the new label's name: each to its letter painted in the field.
    r.open.push(await inputToPainted(app, async () => app.click(await button()), popover));
    await app.click(await app.element(`return [...document.querySelectorAll('.popover[aria-label="Labels"] .row')].find((b) => b.textContent.includes("New label")) ?? null;`));
    await app.waitFor('input[aria-label="Label name"]');
    const word = "Portfolio";
    for (let k = 0; k < word.length; k++) {
      r.keystrokes.push(await inputToPainted(app, () => app.press(word[k]),
        `document.querySelector('input[aria-label="Label name"]')?.value === ${JSON.stringify(word.slice(0, k + 1))}`));
    }
    await app.press(Key.Enter);
    await until(() => app.exec(`return !document.querySelector('input[aria-label="Label name"]') || undefined;`));
    r.labels = await app.exec(`return document.querySelectorAll('.popover[aria-label="Labels"] .row .name').length;`);
    await shot("labels");
    await app.press(Key.Escape);
    await sleep(400);
    for (let run = 0; run < 3; run++) {
      r.open.push(await inputToPainted(app, async () => app.click(await button()), popover));
      await sleep(300);
      const noLabel = `[...document.querySelectorAll('.popover[aria-label="Labels"] .row')].find((b) => b.querySelector(".name")?.textContent === "No label")`;
      // Every seeded photograph has no label: ticking it leaves the count, so the tick itself is the result.
      r.tick.push(await inputToPainted(app, async () => app.click(await app.element(`return ${noLabel} ?? null;`)),
        `document.querySelector('.popover[aria-label="Labels"] .split') && ${shownIs(photos)}`));
      await sleep(300);
      const drop = `document.querySelector('.popover[aria-label="Labels"] .split .row:not(.tick-button)')`;
      r.untick.push(await inputToPainted(app, async () => app.click(await app.element(`return ${drop};`)),
        `!document.querySelector('.popover[aria-label="Labels"] .split')`));
      await sleep(300);
      await app.press(Key.Escape);
      await sleep(300);
    }
    return r;
  });

  // ---- the sort and show menu ----
  await phase("sort", async () => {
    const r = { open: [], choices: {} };
    const trigger = `.toolbar .trigger[title^="Sorted by"]`;
    const menu = `document.querySelector('.popover[aria-label="Sort and show"]')`;
    const rows = `[...${menu}.querySelectorAll(".row")]`;
    const sortTitle = `(document.querySelector(${JSON.stringify(trigger)})?.title ?? "")`;
    // The menu's row at `at`, clicked: until it shows the other state and
    // the grid followed (the sort's title for a sort, the count for a choice
    // of what is shown).
    const choose = async (at, name, narrowing) => {
      const before = await app.exec(`const row = ${rows}[arguments[0]]; return { pressed: row.getAttribute("aria-pressed"), grid: ${narrowing ? shownText : sortTitle} };`, at);
      const shows = `${rows}[${at}]?.getAttribute("aria-pressed") !== ${JSON.stringify(before.pressed)} && ${narrowing ? shownText : sortTitle} !== ${JSON.stringify(before.grid)}`;
      const el = await app.exec(`return ${rows}[arguments[0]];`, at);
      const time = await inputToPainted(app, () => app.click(Object.values(el)[0]), shows, 120_000);
      (r.choices[name] ??= []).push(time);
      await sleep(400);
    };
    for (let run = 0; run < 3; run++) {
      r.open.push(await inputToPainted(app, () => app.click(trigger), `${menu}?.querySelector(".count")`, 120_000));
      await sleep(400);
      // The rows: sort keys and directions before "Show only", then the choices.
      const layout = await app.exec(`const kids = [...${menu}.children]; const all = kids.filter((e) => e.classList.contains("row"));
        const stop = kids.findIndex((e) => e.classList.contains("heading") && e.textContent.trim() === "Show only");
        const camera = kids.findIndex((e) => e.classList.contains("heading") && e.textContent.trim() === "Camera");
        const sorting = kids.slice(0, stop).filter((e) => e.classList.contains("row")).length;
        return { rows: all.length, sorting, names: all.map((e) => (e.querySelector(".name")?.textContent ?? e.textContent).replace(/^✓/, "").trim()),
                 camera: camera < 0 ? -1 : all.indexOf(kids[camera + 1]) };`);
      if (run === 0) {
        await shot("sort-menu");
        r.rows = layout.rows;
      }
      // The sort keys are the first rows, the directions the next two.
      const keys = layout.sorting - 2;
      for (let k = 1; k < keys; k++) await choose(k, `sort by ${layout.names[k]}`, false);
      await choose(keys + 1, `${layout.names[keys + 1]} (last key)`, false);
      await choose(keys, `${layout.names[keys]} (last key)`, false);
      await choose(0, `sort by ${layout.names[0]}`, false);
      const people = layout.names.indexOf("Has people in it");
      if (people >= 0) {
        await choose(people, "Has people in it", true);
        await choose(people, "Has people in it, off", true);
      }
      if (layout.camera >= 0) {
        await choose(layout.camera, "a camera", true);
        if (run === 0) await shot("sort-camera");
        await choose(layout.camera, "a camera, off", true);
      }
      await app.press(Key.Escape);
      await sleep(400);
    }
    return r;
  });

  // ---- the viewer and its strip ----
  await phase("viewer", async () => {
    const r = { open: [], step: [], close: [] };
    await backToGrid();
    for (let run = 0; run < 3; run++) {
      const tile = await app.find(".area .tile");
      r.open.push(await inputToPainted(app, () => app.wd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
        { type: "pointerMove", origin: ref(tile), x: 0, y: 0 },
        { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }] }] }),
        `document.querySelector(".viewer .stage img, .viewer .proxy-frame canvas, .viewer .proxy-frame img")`));
      await app.wd("DELETE", "/actions").catch(() => {});
      await sleep(600);
      // The strip of the library's photographs along the viewer: shown by its button.
      if (!(await app.exec(`return !!document.querySelector(".viewer .strip");`))) {
        const strip = await app.element(`return [...document.querySelectorAll(".viewer button")].find((b) => b.textContent.trim().endsWith("Strip")) ?? null;`);
        r.strip = (r.strip ?? []).concat(await inputToPainted(app, () => app.click(strip), `document.querySelector(".viewer .strip .tile.selected")`));
        await sleep(600);
      }
      if (run === 0) await shot("viewer");
      for (let k = 0; k < 10; k++) {
        const name = await app.exec(`return document.querySelector(".viewer")?.getAttribute("aria-label") ?? null;`);
        r.step.push(await inputToPainted(app, () => app.click(".viewer .arrow.next"),
          `document.querySelector(".viewer")?.getAttribute("aria-label") !== ${JSON.stringify(name)} && document.querySelector(".viewer .strip .tile.selected")`, 15_000));
        await sleep(250);
      }
      r.close.push(await inputToPainted(app, () => app.click(".viewer .close"), `!document.querySelector(".viewer") && document.querySelector(".area .tile")`, 15_000));
      await sleep(500);
    }
    return r;
  });

  // ---- the editor and its filmstrip ----
  await phase("editor", async () => {
    const r = { open: [], step: [], back: [], scenesInPage: 0, framesInPage: 0 };
    await backToGrid();
    for (let run = 0; run < 3; run++) {
      await app.click(".area .tile");
      await sleep(400);
      r.open.push(await inputToPainted(app, () => app.press("e"), `document.querySelector('.edit-view [aria-label="Filmstrip"] [aria-selected="true"]')`, 120_000));
      await sleep(1500);
      if (run === 0) {
        await shot("editor");
        r.scenesInPage = await app.exec(`return document.querySelectorAll(".edit-view .scenes .scene").length;`);
        r.framesInPage = await app.exec(`return document.querySelectorAll('.edit-view [aria-label="Filmstrip"] .frame').length;`);
      }
      for (let k = 0; k < 10; k++) {
        const at = await app.exec(`return document.querySelector('.edit-view [aria-label="Filmstrip"] [aria-selected="true"]')?.getAttribute("aria-label") ?? null;`);
        const selected = `document.querySelector('.edit-view [aria-label="Filmstrip"] [aria-selected="true"]')`;
        r.step.push(await inputToPainted(app, () => app.press(Key.ArrowRight), `${selected} && ${selected}.getAttribute("aria-label") !== ${JSON.stringify(at)}`, 15_000));
        await sleep(300);
      }
      r.back.push(await inputToPainted(app, () => app.click('.topbar .views button[aria-label="Library"]'), `document.querySelector(".area .viewport .tile")`, 120_000));
      await sleep(800);
    }
    return r;
  });

  // ---- settings and the developer log ----
  await phase("settings", async () => {
    const r = { open: [], close: [] };
    for (let run = 0; run < 3; run++) {
      r.open.push(await inputToPainted(app, () => app.click('.topbar button[aria-label="Settings"]'), `document.querySelector('[role="dialog"][aria-label="Settings"]')`));
      await sleep(600);
      if (run === 0) await shot("settings");
      r.close.push(await inputToPainted(app, () => app.press(Key.Escape), `!document.querySelector('[role="dialog"][aria-label="Settings"]') && document.querySelector(".area .tile")`));
      await sleep(600);
    }
    return r;
  });
  await phase("devlog", async () => {
    const r = { open: [], close: [] };
    for (let run = 0; run < 3; run++) {
      r.open.push(await inputToPainted(app, () => app.press(Key.Control, Key.Shift, "`"), `document.querySelector('.devlog[aria-label="Developer log"]')`));
      await sleep(800);
      if (run === 0) await shot("devlog");
      r.close.push(await inputToPainted(app, () => app.press(Key.Control, Key.Shift, "`"), `!document.querySelector('.devlog[aria-label="Developer log"]')`));
      await sleep(600);
    }
    return r;
  });

  // ---- the window resized ----
  await phase("resize", async () => {
    const r = { narrower: [], wider: [], gap: [] };
    const rect = await app.wd("GET", "/window/rect");
    const columns = `(() => { const tops = new Map(); for (const c of document.querySelectorAll(".area .cell:not([hidden])")) { const y = Math.round(c.getBoundingClientRect().top); tops.set(y, (tops.get(y) ?? 0) + 1); } return Math.max(0, ...tops.values()); })()`;
    for (let run = 0; run < 3; run++) {
      for (const [name, width] of [["narrower", Math.round(rect.width * 0.7)], ["wider", rect.width]]) {
        const before = await app.exec(`return ${columns};`);
        await app.exec("window.__heartbeat.start();");
        r[name].push(await inputToPainted(app, () => app.wd("POST", "/window/rect", { width, height: rect.height }), `${columns} !== ${before}`));
        await sleep(600);
        r.gap.push(await app.exec("return window.__heartbeat.stop();"));
      }
    }
    return r;
  });

  // ---- the inspector while the list reloads ----
  // A grade key on the photograph the inspector shows: its badge and the
  // inspector's pressed grade button change at once, and the list is
  // reloaded behind them. The longest the page's main thread was held in
  // the two seconds after the key, and whether the inspector and the tile
  // agree with the catalogue then.
  await phase("inspector", async () => {
    const r = { shown: [], held: [], agree: 0, runs: 0, reloads: 0 };
    await backToGrid();
    await app.click(".area .tile");
    await sleep(800);
    const id = Number(await app.exec(`return document.querySelector(".area .tile.selected")?.dataset.photoId ?? NaN;`));
    const reloads = () => app.exec(`return performance.getEntriesByName("photos:reload").length;`);
    // Lists read whole again (the back end no longer honouring the page's version).
    const anew = () => app.exec(`return performance.getEntriesByName("photos:listed").length;`);
    const before = await reloads();
    const anewBefore = await anew();
    const words = { 1: "perfect", 2: "good", 3: "poor" };
    for (let run = 0; run < 3; run++) {
      const key = String(1 + ((run + 1) % 3));
      const word = words[key];
      await app.exec("window.__heartbeat.start();");
      r.shown.push(await inputToPainted(app, () => app.press(key),
        `document.querySelector('.inspector .gbtn.${word}')?.getAttribute("aria-pressed") === "true" && document.querySelector('.area .tile[data-photo-id="${id}"] .badge.grade')?.textContent.toLowerCase().startsWith("${word}")`, 15_000));
      await sleep(2000);
      r.held.push(await app.exec("return window.__heartbeat.stop();"));
      const meta = await app.call("photo_metadata", { photoId: id });
      const pressed = await app.exec(`return [...document.querySelectorAll(".inspector .gbtn")].find((b) => b.getAttribute("aria-pressed") === "true")?.classList[1] ?? null;`);
      const badge = await app.exec(`return document.querySelector('.area .tile[data-photo-id="${id}"] .badge.grade')?.textContent.toLowerCase() ?? "";`);
      if (meta.ok?.grade === word && pressed === word && badge.startsWith(word)) r.agree++;
      r.runs++;
    }
    r.reloads = (await reloads()) - before;
    r.anew = (await anew()) - anewBefore;
    await shot("inspector");
    return r;
  });

  // ---- the merge dialog with a large selection ----
  await phase("merge", async () => {
    const r = { selected: 0, menu: [], dialog: [], next: [], framesInPage: 0 };
    // A year of shoots: the tree's first folder that holds others.
    const year = await app.element(`const open = [...document.querySelectorAll(".folders .line")].filter((l) => l.querySelector(".twist"));
      return (open[1] ?? open[0])?.querySelector(".row") ?? null;`);
    const n = Number((await app.exec(`return arguments[0].querySelector(".count").textContent;`, ref(year))).replace(/\D/g, ""));
    await app.click(year);
    await until(() => app.exec(`return ${shownIs(n)} || undefined;`), 60_000);
    await backToGrid();
    // The first tile clicked, the last shift-clicked at the grid's end.
    await app.click(".area .tile");
    await sleep(300);
    await app.exec(`const v = document.querySelector(".area .viewport"); v.scrollTop = v.scrollHeight;`);
    await sleep(1500);
    const end = await app.element(`const v = document.querySelector(".area .viewport").getBoundingClientRect();
      const inView = [...document.querySelectorAll(".area .cell:not([hidden]) .tile")].filter((t) => { const b = t.getBoundingClientRect(); return b.top >= v.top && b.bottom <= v.bottom; });
      return inView.sort((a, b) => Number(a.closest(".cell").getAttribute("aria-posinset")) - Number(b.closest(".cell").getAttribute("aria-posinset"))).at(-1) ?? null;`);
    await app.clickWith(Key.Shift, end);
    await sleep(1500);
    r.selected = n;
    // The web process along the way, to tell the selection, the dialog, its
    // second step and what stays once it closed apart.
    const web = () => memoryOf(procs.web).private;
    r.web = { selected: web() };
    // The menu of a selected photograph acts on the whole selection. It is
    // opened by its event: WebKitWebDriver ends a right button's release
    // with a left click, which a real right click does not send and which
    // would leave the last photograph alone selected.
    r.menu.push(await inputToPainted(app, () => app.exec(`const r = arguments[0].getBoundingClientRect();
      arguments[0].dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }));`, ref(end)),
      `[...document.querySelectorAll('[role="menuitem"], .menu button')].some((b) => b.textContent.startsWith("Merge "))`));
    const item = await app.element(`return [...document.querySelectorAll('[role="menuitem"], .menu button')].find((b) => b.textContent.startsWith("Merge ")) ?? null;`);
    r.menuText = await app.exec(`return [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent.startsWith("Merge "))?.textContent.trim() ?? null;`);
    r.dialog.push(await inputToPainted(app, () => app.click(item), `document.querySelector(".merge .next")`, 240_000));
    await sleep(1000);
    await shot("merge");
    r.web.open = web();
    // The preview of the merge is made by the back end: its memory is
    // watched, and past a ceiling the program is ended rather than let it
    // take the shared machine's memory (a preview of a thousand frames
    // held some 20 GB).
    const ceiling = 8192;
    let peak = 0;
    const watch = setInterval(() => {
      peak = Math.max(peak, memoryOf(procs.backEnd).rss || 0);
      if (peak > ceiling && !r.backEndEnded) {
        r.backEndEnded = `the back end passed ${mb(ceiling)} resident making the preview`;
        process.kill(procs.backEnd, "SIGKILL");
      }
    }, 100);
    try {
      // The page's script part of Next: from the click until its handler
      // and the updates it queued are done (a listener on the window, after
      // the page's own, then the microtasks queued behind them; a task
      // posted after the click may come only after the frame was painted),
      // the rest being style, layout and paint.
      await app.exec(`${INPUT_CLOCK}; const c = window.__clock; c.scriptDone = null;
        addEventListener("click", () => { let k = 0; const hop = () => (++k < 50 ? queueMicrotask(hop) : (c.scriptDone = performance.now())); queueMicrotask(hop); },
          { once: true });
        // Where the focus went on the way, and whether the grid behind moved.
        c.focusPath = []; c.gridTop = document.querySelector(".area .viewport")?.scrollTop ?? null;
        c.onFocus = (e) => c.focusPath.push((e.target.className || e.target.tagName) + "");
        addEventListener("focusin", c.onFocus, true);`);
      r.next.push(await inputToPainted(app, () => app.click(".merge .next"), `document.querySelector(".merge .go") && document.querySelector('.merge [aria-label="Photos in the merge"] .frame')`, 240_000));
      r.nextScript = await app.exec(`const c = window.__clock; return c.scriptDone === null ? null : c.scriptDone - c.input;`);
      r.nextFocus = await app.exec(`const c = window.__clock; removeEventListener("focusin", c.onFocus, true);
        return { path: c.focusPath, gridMoved: (document.querySelector(".area .viewport")?.scrollTop ?? null) !== c.gridTop };`);
      // The preview made (or refused), for at most two minutes.
      const started = Date.now();
      const settled = await until(() => (r.backEndEnded ? true : app.exec(`return (document.querySelector('.merge img[alt="Preview of the merge"]') || document.querySelector(".merge .problem")) && !document.querySelector(".merge .working") ? true : undefined;`)), 120_000, 200);
      r.preview = settled && !r.backEndEnded ? Date.now() - started : null;
      r.previewText = r.backEndEnded ? null : await app.exec(`return document.querySelector(".merge .problem")?.textContent.trim() ??
        (document.querySelector('.merge img[alt="Preview of the merge"]') ? "shown" : "still working after two minutes");`);
    } finally {
      clearInterval(watch);
      r.backEndPeak = peak;
    }
    if (r.backEndEnded) return r;
    r.framesInPage = await app.exec(`return document.querySelectorAll('.merge [aria-label="Photos in the merge"] .frame').length;`);
    await shot("merge-frames");
    r.web.step2 = web();
    await app.press(Key.Escape);
    await sleep(1000);
    r.web.closed = web();
    return r;
  });
  await sleep(10_000);
  remember("end");
} finally {
  await closeApp(app);
  await stopAll();
}

const load = loadavg().map((x) => x.toFixed(1)).join(", ");
const r = results;
const fmt = (m) => (m ? `web ${mb(m.web.private)} private (${mb(m.web.rss)} resident, peak ${mb(m.web.peak)}), back end ${mb(m.backEnd.rss)}` : "-");
const line = (name, text) => r[name] && console.log(r[name].failed ? `${name}: failed: ${r[name].failed}` : `${name}: ${text(r[name])}; memory after: ${fmt(r.memory[name])}`);
console.log(`\n${grouped(photos)} photographs; load average ${load}; memory once loaded: ${fmt(r.memory.loaded)}`);
line("folders", (f) => `collapse ${med(f.collapse)}, expand ${med(f.expand)}, a shoot picked ${med(f.pick)}, all photos ${med(f.all)}, ` +
  `scrolled to the end ${med(f.toEnd)} (${f.rowsInPage} rows in the page)`);
line("labels", (l) => `opens ${med(l.open)}, "No label" ticked ${med(l.tick)}, unticked ${med(l.untick)}, keystrokes median ${med(l.keystrokes)} worst ${t(Math.max(...l.keystrokes))}`);
line("sort", (s) => `menu opens ${med(s.open)} (${s.rows} rows); ` + Object.entries(s.choices).map(([k, v]) => `${k} ${med(v)} (worst ${t(Math.max(...v))})`).join(", "));
line("viewer", (v) => `opens ${med(v.open)}, its strip shown ${med(v.strip ?? [])}, a step ${med(v.step)} (worst ${t(Math.max(...v.step))}), closes ${med(v.close)}`);
line("editor", (e) => `opens ${med(e.open)} (${e.scenesInPage} scenes and ${e.framesInPage} frames in the page), a filmstrip step ${med(e.step)} (worst ${t(Math.max(...e.step))}), back ${med(e.back)}`);
line("settings", (s) => `opens ${med(s.open)}, closes ${med(s.close)}`);
line("devlog", (d) => `opens ${med(d.open)}, closes ${med(d.close)}`);
line("resize", (z) => `narrower ${med(z.narrower)}, wider ${med(z.wider)}, main thread held at most ${t(Math.max(...z.gap))}`);
line("inspector", (i) => `a grade key to the inspector and the tile ${med(i.shown)}; main thread held at most ${all(i.held)} in the 2 s after (${i.reloads} reloads of the list, ${i.anew} of them whole); inspector, tile and catalogue agree ${i.agree} of ${i.runs}`);
line("merge", (m) => `${grouped(m.selected)} selected: menu ${med(m.menu)}, "${m.menuText}" to the dialog ${med(m.dialog)}, Next ${med(m.next)} (its script ${m.nextScript === undefined || m.nextScript === null ? "-" : t(m.nextScript)}; the focus through ${JSON.stringify(m.nextFocus?.path ?? [])}, the grid behind ${m.nextFocus?.gridMoved ? "moved" : "still"}; ${m.framesInPage} frames in the page), its preview ${m.preview === null ? "never" : `${(m.preview / 1000).toFixed(1)} s`} (${m.previewText ?? "-"}; the back end at most ${mb(m.backEndPeak)} while it made the preview${m.backEndEnded ? `: ${m.backEndEnded}, so it was ended` : ""}); ` +
  `web private ${mb(m.web.selected)} once selected, ${mb(m.web.open)} with the dialog open, ${m.web.step2 ? mb(m.web.step2) : "-"} at its second step, ${m.web.closed ? mb(m.web.closed) : "-"} a second after it closed`);
console.log(`memory at the end: ${fmt(r.memory.end)}`);
process.exit(0);
