// End-to-end flows of culling a library of a few thousand photographs,
// seeded (not ingested) so that they fit the test run: grade keys in a
// burst never leave a stale grade on screen, the cull review puts only
// what is on screen into the page and takes a click at once, and a tile
// whose picture could not be made at first shows it once it can be.
//   node archive.e2e.mjs <quillmere binary> <artifacts folder>
import { readdirSync, renameSync, rmSync } from "node:fs";
import { join } from "node:path";
import { Key, runFlows, seedLibrary, shownCount, sleep, until } from "./harness.mjs";
import { install, unnamed } from "./a11y.mjs";

const [binary, artifacts] = process.argv.slice(2);
if (!binary || !artifacts) {
  console.error("usage: node archive.e2e.mjs <quillmere binary> <artifacts folder>");
  process.exit(2);
}

const total = 3000;
// Photographs whose pictures cannot be made when the program starts: their
// previews are gone and their files moved aside (the seeder's ids follow
// the capture times, so these are among the first tiles).
const unmade = [2, 5, 9];
const moved = new Map();

// The seeder's source file of that name, under year and shoot folders.
function findFile(dir, name) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory() && e.name !== "templates") {
      const found = findFile(p, name);
      if (found) return found;
    }
  }
  return null;
}

const archive = {
  options: {
    settings: { auto_analyze: false },
    prepare(home) {
      const photos = seedLibrary(binary, home, total);
      const cache = join(home, "data", "Quillmere", "libraries", "default", "cache");
      for (const id of unmade) {
        for (const kind of ["thumb", "mid", "proxy"]) rmSync(join(cache, kind, `${id}.jpg`), { force: true });
        const file = findFile(photos, `IMG_${String(id).padStart(5, "0")}.jpg`);
        renameSync(file, `${file}.away`);
        moved.set(file, `${file}.away`);
      }
    },
  },
  async setup(app) {
    await install(app);
    await until(async () => ((await shownCount(app)) === total ? true : undefined), 60_000, 200);
  },
};

const badge = (app, id) => app.exec(`return document.querySelector('.area .tile[data-photo-id="' + arguments[0] + '"] .badge.grade')?.textContent ?? null;`, id);
const reloads = (app) => app.exec(`return performance.getEntriesByName("photos:reload").length;`);
const words = { 1: "Perfect", 2: "Good", 3: "Poor", 4: "Reject" };
const grades = { Perfect: "perfect", Good: "good", Poor: "poor", Reject: "reject" };

await runFlows({ binary, artifacts }, [
  ["grade keys 100 ms apart never leave a stale grade", { shared: archive }, async (app, t) => {
    await app.click(".area .tile");
    const first = Number(await app.exec(`return document.querySelector(".area .tile.selected").dataset.photoId;`));
    // On the first photograph 1, 2, 3 (it ends Poor); then one key on each
    // of the next ten, none of them the grade its photograph already holds
    // by hand (the seed grades the fourth Perfect): a key that changes
    // nothing writes nothing, so it holds off no reload and the burst
    // would be judged by a key the page rightly ignored.
    const plan = [["1", "2", "3"], ["2"], ["4"], ["3"], ["1"], ["2"], ["4"], ["1"], ["3"], ["2"], ["4"]];
    const actions = [];
    for (const keys of plan) {
      for (const k of keys) actions.push({ type: "keyDown", value: k }, { type: "keyUp", value: k }, { type: "pause", duration: 100 });
      actions.push({ type: "keyDown", value: Key.ArrowRight }, { type: "keyUp", value: Key.ArrowRight });
    }
    // When the page took each grade key, on its own clock: a loaded machine
    // hands the keys over further apart than they were typed.
    await app.exec(`window.__keysAt = []; addEventListener("keydown", (e) => { if (/^[1-4]$/.test(e.key)) window.__keysAt.push(performance.now()); }, true);`);
    const before = await reloads(app);
    await app.wd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await app.wd("DELETE", "/actions").catch(() => {});
    await sleep(1000);
    const ids = Array.from({ length: plan.length }, (_, k) => first + k);
    const want = plan.map((keys) => words[keys.at(-1)]);
    const shown = [];
    for (const id of ids) shown.push(await badge(app, id));
    t("a second after the last key every tile shows its last grade, as the user's",
      shown.every((b, k) => b === `${want[k]} ·`), { shown, want });
    // The commands answer in their own time on a busy machine: wait for
    // the catalogue, while the tiles (checked above) never waited for it.
    const storedNow = async () => {
      const out = [];
      for (const id of ids) {
        const r = await app.call("photo_metadata", { photoId: id });
        out.push(r.ok ? `${r.ok.grade}${r.ok.graded_by_user ? " ·" : ""}` : r.err);
      }
      return out;
    };
    const agrees = (list) => list.every((s, k) => s === `${grades[want[k]]} ·`);
    await until(async () => (agrees(await storedNow()) ? true : undefined), 30_000, 250);
    const stored = await storedNow();
    t("the catalogue holds the same grades", agrees(stored), { stored });
    await sleep(1000);
    // The store reloads once no write has been in flight for its quiet
    // time (300 ms): keys the page took less than that apart cost no
    // reload between them, and the burst at most one after its last key.
    // Keys a loaded machine handed over more than that apart are bursts
    // of their own.
    const { keysAt, reloadsAt } = await app.exec(`return { keysAt: window.__keysAt,
      reloadsAt: performance.getEntriesByName("photos:reload").slice(arguments[0]).map((m) => m.startTime) };`, before);
    // The page's clock counts whole milliseconds: a reload its quiet time
    // started as a key came in the same millisecond may have come first,
    // so only keys strictly before a reload are held against it (the last
    // key's among them).
    const lastKey = keysAt.at(-1);
    const early = reloadsAt.filter((r) => r <= lastKey && r - Math.max(...keysAt.filter((k) => k < r)) < 300);
    const afterLast = reloadsAt.filter((r) => r > lastKey);
    t("the burst cost at most one reload after it", early.length === 0 && afterLast.length <= 1,
      { reloads: reloadsAt.length, early: early.length, afterLast: afterLast.length, keysAt: keysAt.map(Math.round), reloadsAt: reloadsAt.map(Math.round) });
    t("nothing changed in the second after", (await badge(app, first)) === "Poor ·");

    // Clearing the user's grade shows the app's own at once, before the command answers.
    await app.exec(`document.querySelector('.area .tile[data-photo-id="' + arguments[0] + '"]').click();`, first);
    // Read once the page's own work is done, before any answer can arrive
    // (answers come as tasks, after every pending promise).
    const cleared = await app.execAsync(`const [id, done] = arguments; (async () => {
      dispatchEvent(new KeyboardEvent("keydown", { code: "Digit5", key: "5", bubbles: true }));
      for (let i = 0; i < 20; i++) await null;
      done({ badge: document.querySelector('.area .tile[data-photo-id="' + id + '"] .badge.grade').textContent }); })();`, first);
    t("clearing shows the app's grade before the command answers", !cleared.badge.endsWith("·"), cleared);
    const r = (await until(async () => {
      const m = await app.call("photo_metadata", { photoId: first });
      return m.ok && !m.ok.graded_by_user ? m : undefined;
    }, 30_000, 250)) ?? (await app.call("photo_metadata", { photoId: first }));
    t("and the catalogue agrees", r.ok && !r.ok.graded_by_user && `${r.ok.grade[0].toUpperCase()}${r.ok.grade.slice(1)}` === cleared.badge,
      { stored: r.ok?.grade, shown: cleared.badge });
    await app.screenshot("archive-burst");
  }],

  ["the cull review draws only what is on screen and answers a click at once", { shared: archive }, async (app, t) => {
    await app.click(".toolbar .modes .btn:nth-of-type(2)");
    await app.waitFor(".cull .cell");
    const tally = await app.exec(`return document.querySelector(".toolbar .tally").textContent;`);
    const culled = Number(/^(\d+) culled/.exec(tally)?.[1] ?? 0);
    // The cells drawn (each pile's pool holds a few more, hidden, for the rows a scroll brings in).
    const cells = (await app.findAll(".cull .cell:not([hidden])")).length;
    t("hundreds are culled, a screenful is drawn", culled > 200 && cells > 0 && cells < 150, { culled, cells });
    const missing = await unnamed(app);
    t("every control of the cull review has a name", missing.length === 0, missing);
    // A click on a rejected photograph rescues it: the tally changes in the
    // same frame, before the back end answers.
    const rescued = await app.execAsync(`const done = arguments[0]; (async () => {
      document.querySelector(".cull .cell .tile").click();
      for (let i = 0; i < 20; i++) await null;
      done(document.querySelector(".toolbar .tally").textContent); })();`);
    t("the rescued photograph leaves the culled pile before the command answers", rescued.startsWith(`${culled - 1} culled`), { tally, rescued });
    // Far down the piles: still a screenful, with pictures.
    await app.exec(`const c = document.querySelector(".cull"); c.scrollTop = c.scrollHeight / 2;`);
    await sleep(1500);
    const deep = (await app.findAll(".cull .cell:not([hidden])")).length;
    t("half way down the piles a screenful is drawn", deep > 0 && deep < 150, { deep });
    await until(() => app.exec(`const imgs = [...document.querySelectorAll(".cull .cell:not([hidden]) .tile img")];
      return imgs.length && imgs.slice(0, 6).every((i) => i.complete && i.naturalWidth > 1) ? true : undefined;`), 20_000);
    await app.screenshot("archive-cull-review");
    await app.click(".toolbar .modes .btn:nth-of-type(1)");
    t("back in the grid", !!(await app.waitFor(".area .viewport .tile")));
  }],

  ["a tile shows its picture once the back end can make it", { shared: archive }, async (app, t) => {
    await app.exec(`document.querySelector(".area .viewport").scrollTop = 0;`);
    const blank = (ids) => app.exec(`return arguments[0].filter((id) => { const i = document.querySelector('.area .tile[data-photo-id="' + id + '"] img');
      return !i || !(i.complete && i.naturalWidth > 1); });`, ids);
    t("the photographs without a picture show none yet", (await blank(unmade)).length === unmade.length, await blank(unmade));
    for (const [file, away] of moved) renameSync(away, file);
    // Any news of the list (here a grade) asks the missing pictures again.
    await app.click(".area .tile");
    await app.press("2");
    const shown = await until(async () => ((await blank(unmade)).length === 0 ? true : undefined), 20_000, 250);
    t("their tiles show their pictures, without leaving the list", shown === true, await blank(unmade));
    await app.screenshot("archive-pictures");
  }],

  ["a scroll points the grid's cells at other photographs, each with its own picture", { shared: archive }, async (app, t) => {
    // Scrolls the grid and looks at its cells in the first frame after, before it is painted: how many
    // cells there are and how many the page made since the last look, and any tile whose picture (the
    // one asked for, or the one shown) is another photograph's.
    const scrollAndLook = (y) => app.execAsync(`const [y, done] = arguments; const v = document.querySelector(".area .viewport");
      v.scrollTop = y;
      requestAnimationFrame(() => {
        const out = { top: v.scrollTop, cells: 0, made: 0, wrong: [] };
        for (const c of v.querySelectorAll(".cell")) {
          out.cells++;
          if (!c.__looked) out.made++;
          c.__looked = true;
          const tile = c.querySelector(".tile"), img = tile?.querySelector("img");
          if (c.hidden || !img) continue;
          for (const src of [img.getAttribute("src"), img.currentSrc]) {
            const m = /(?:thumb|mid)(?:\\/|%2F)(\\d+)/i.exec(src || "");
            if (m && m[1] !== tile.dataset.photoId) out.wrong.push({ tile: tile.dataset.photoId, picture: m[1] });
          }
        }
        done(out);
      });`, y);
    const inView = () => app.exec(`const v = document.querySelector(".area .viewport").getBoundingClientRect();
      return [...document.querySelectorAll(".area .cell:not([hidden]) .tile")].filter((x) => { const r = x.getBoundingClientRect(); return r.bottom > v.top && r.top < v.bottom; })
        .map((x) => { const i = x.querySelector("img"), m = /(?:thumb|mid)(?:\\/|%2F)(\\d+)/i.exec(i.currentSrc || "");
          return { id: x.dataset.photoId, own: !!m && m[1] === x.dataset.photoId && i.complete && i.naturalWidth > 1 }; });`);
    const top = await scrollAndLook(0);
    await until(async () => ((await inView()).every((x) => x.own) ? true : undefined), 30_000, 250);
    // The keyboard on a photograph in view.
    const focused = await app.exec(`const x = document.querySelector(".area .cell:not([hidden]) .tile"); x.focus(); return document.activeElement === x ? x.dataset.photoId : null;`);
    const far = await scrollAndLook(40_000);
    t("far down the grid no cell was made, and none shows another photograph's picture",
      far.top > 30_000 && far.made === 0 && far.cells === top.cells && far.wrong.length === 0, { top, far });
    const away = await app.exec(`const a = document.activeElement; return { grid: a?.classList.contains("viewport") ?? false, photo: a?.dataset?.photoId ?? null };`);
    t("the keyboard's photograph scrolled away: the grid holds the focus, no other photograph has it", away.grid && away.photo === null, away);
    const pictures = await until(async () => {
      const shown = await inView();
      return shown.length && shown.every((x) => x.own) ? shown : undefined;
    }, 30_000, 250);
    t("there, every tile in view shows its own picture", !!pictures, await inView());
    const back = await scrollAndLook(0);
    t("back at the top no cell was made, and none shows another photograph's picture", back.made === 0 && back.wrong.length === 0, back);
    const returned = await until(() => app.exec(`return document.activeElement?.dataset?.photoId ?? null;`).then((id) => (id === focused ? id : undefined)), 10_000, 100);
    t("the keyboard is back on its photograph", focused !== null && returned === focused, { focused, returned });
    await until(async () => ((await inView()).every((x) => x.own) ? true : undefined), 30_000, 250);
    await app.screenshot("archive-grid-scrolled-back");
  }],
]);
