// End-to-end flows of the page frame, each in its own window and home:
// start-up, theme, keys, the library menu and its quick edit, ingest with the
// curtain and the toasts, removal, interface zoom, relocation, and what may
// leave the page.
//   node frame.e2e.mjs <quillmere binary> <artifacts folder>
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { Key, makeCard, ref, runFlows, seedLibrary, shownCount, sleep, until } from "./harness.mjs";
import { install, unnamed } from "./a11y.mjs";

const [binary, artifacts] = process.argv.slice(2);
if (!binary || !artifacts) {
  console.error("usage: node frame.e2e.mjs <quillmere binary> <artifacts folder>");
  process.exit(2);
}

// Ingests `n` photographs through the command and waits for them to show.
async function ingestQuietly(app, n = 2) {
  const card = await makeCard(app, "card", n);
  const started = await app.call("start_ingest", { dir: card });
  if (!Number.isInteger(started.ok)) throw new Error(`no ingest: ${JSON.stringify(started)}`);
  const shown = await until(async () => ((await app.photoCount()) === n ? true : undefined), 20_000);
  if (!shown) throw new Error(`the ${n} photographs never showed`);
  await app.waitGone(".scrim", 10_000);
  return card;
}

// A flow whose commands the back end does not have yet says so and stops.
async function notBuilt(app, command) {
  const r = await app.call(command, {});
  if (r.err !== "not built yet") return false;
  console.log(`skip ${app.flow}: ${command} is not built yet`);
  return true;
}

const ENDED = ["done", "failed", "cancelled"];

// How many photographs the library shows (an empty one has no toolbar).
const shown = async (app) => (await shownCount(app)) ?? (await app.photoCount());

// The ended state a job toast has shown since watchJobStates, if one has.
const endedNow = (app) => app.jobStateSeen(ENDED, 0);

// Waits for `probe` to answer or for the watched job's end, whichever comes
// first: { found } or { ended }.
async function unlessEnded(app, probe, what) {
  const next = await until(async () => {
    const found = await probe();
    if (found) return { found };
    const ended = await endedNow(app);
    return ended ? { ended } : undefined;
  }, 60_000);
  if (!next) throw new Error(`neither ${what} nor the job's end showed`);
  return next;
}

// Clicks `css` once it is there, unless the job ends first (its controls
// go with it). Answers null once clicked, else the ended state.
async function clickUnlessEnded(app, css) {
  const { found, ended } = await unlessEnded(app, () => app.find(css), css);
  if (ended) return ended;
  try {
    await app.click(found);
    return null;
  } catch (e) {
    const end = await app.jobStateSeen(ENDED, 5000);
    if (!end) throw e;
    return end;
  }
}

// The Stop question's title and text, read at once (it goes by itself
// when the job ends), unless the job ended first: { found } or { ended }.
const stopQuestion = (app) => unlessEnded(app, () => app.exec(`const card = document.querySelector(".card .confirm")?.closest(".card");
  return card ? { title: card.querySelector("h2")?.innerText.trim(), body: card.querySelector(".body")?.innerText.trim() } : null;`), "the Stop question");

const asksFirst = (q) => q.title === "Stop import?" && /are done|is left/.test(q.body ?? "");

// An ingest of `card` from the top bar to the toast's Stop question, as a
// photographer goes: the folder picked, the curtain sent to the corner,
// Stop pressed. How far it gets is the build's speed, not the flow's: a
// quick build may end the ingest before any step. Answers what it saw:
// `found`, the question, once it is open (the ingest may still end before
// it is answered), else `ended`, the state the toast showed instead; and
// on the way the folder dialog `asked`, the `curtain`'s title, and the
// `toast`'s title and whether a curtain was there once it was sent away.
async function towardsStop(app, card) {
  // A toast left by an earlier job would read as this one's end.
  if (!(await app.waitGone(".toast", 30_000))) throw new Error("an earlier job's toast stayed");
  await app.dialogs(card);
  await app.watchJobStates();
  await app.click(".topbar .ingest");
  const seen = {};
  const curtain = await unlessEnded(app, () => app.exec(`const h = document.querySelector(".scrim .card h2"); return h ? { title: h.innerText.trim() } : null;`), "the curtain");
  seen.asked = (await app.dialogs())[0]?.options;
  if (curtain.ended) return { ...seen, ended: curtain.ended };
  seen.curtain = curtain.found;
  await app.screenshot(`${app.flow}-curtain`);
  const sent = await clickUnlessEnded(app, ".scrim .btn.primary");
  if (sent) return { ...seen, ended: sent };
  // An ended job's toast stays a while, with its title.
  seen.toast = await until(() => app.exec(`const s = document.querySelector(".toast strong"); return s ? { title: s.textContent.trim(),
    curtain: !!document.querySelector(".scrim") } : null;`), 5000);
  const stopped = await clickUnlessEnded(app, '.toast [aria-label="Stop import"]');
  return { ...seen, ...(stopped ? { ended: stopped } : await stopQuestion(app)) };
}

// What an ingest of the `n` photographs of `card` that ended as `ended`
// must have left: done, the whole card; cancelled, what was taken in before
// the stop ("What is already done stays done") and nothing more. Either
// way the page shows what the catalogue holds. Answers how many came in.
async function checkIngestEnd(app, t, ended, card, n) {
  const listed = await until(async () => {
    const rows = (await app.call("list_photos")).ok;
    return Array.isArray(rows) && (await shown(app)) === rows.length ? rows : undefined;
  }, 30_000);
  t(`once ${ended}, the page shows what the catalogue holds`, !!listed, { shown: await shown(app), listed: (await app.call("list_photos")).ok?.length });
  const files = new Set(readdirSync(card));
  const mine = (listed ?? []).filter((p) => p.folder === card);
  const alien = mine.filter((p) => !files.has(`${p.name}.jpg`)).map((p) => p.name);
  t("every photograph it took in is a file of its card", alien.length === 0, alien);
  if (ended === "done") t("done, it took in the whole card", mine.length === n, { in: mine.length, n });
  else t("stopped, it keeps what it took in and no more", ended === "cancelled" && mine.length <= n, { ended, in: mine.length, n });
  return mine.length;
}

const libraryNames = (app) => app.exec(`return [...document.querySelectorAll(".panel .lib-name")].map((e) => e.textContent);`);

await runFlows({ binary, artifacts }, [
  // The flow watches the page from its first moment: the models gate is left alone.
  // The state's delay runs from the page's first call that finds no state,
  // so however long a busy machine takes to load the page, it meets the
  // back end still starting.
  ["start-up", { env: { QUILLMERE_AUTOMATION_STATE_DELAY_MS: "5000" }, keepModelsGate: true }, async (app, t) => {
    // Every appearance and disappearance of the error bar, as it happens.
    await app.exec(`window.__bar = []; const seen = () => {
        const bar = document.querySelector(".error-bar .text"); const text = bar ? bar.textContent : null;
        if (window.__bar.length === 0 || window.__bar[window.__bar.length - 1].text !== text) window.__bar.push({ text, at: performance.now() });
      };
      seen(); new MutationObserver(seen).observe(document.body, { childList: true, subtree: true, characterData: true });`);
    const named = await until(async () => ((await app.text(".topbar .trigger")) === "Default" ? true : undefined), 15_000);
    t("the page gets its data once the back end has registered its state", named === true);
    const bar = await app.exec("return window.__bar;");
    const texts = bar.map((b) => b.text);
    const waiting = texts.filter((x) => x && /not managed/.test(x));
    t("meanwhile the error bar said the back end was still starting", waiting.length >= 1, texts);
    const first = texts.findIndex((x) => x && /not managed/.test(x));
    const clearedBetween = first >= 0 && texts.slice(first + 1).includes(null);
    t("and was cleared before a retry", clearedBetween, texts);
    t("nothing says so once the data is there", !/not managed/.test((await app.text(".error-bar .text").catch(() => "")) ?? ""));
    t("the curtain lifted", await app.waitGone("#boot", 5000));
    await app.screenshot("start-up-late-state");
  }],

  ["no-network", async (app, t) => {
    // A listener on the loopback: nothing the page does may reach it.
    const hits = [];
    const server = createServer((req, res) => {
      hits.push(`${req.method} ${req.url}`);
      res.end("x");
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const origin = `http://127.0.0.1:${server.address().port}`;
    try {
      await app.waitFor(".topbar");
      const tried = await app.execAsync(`const [origin, done] = arguments; const out = {};
        fetch(origin + "/fetch").then(() => (out.fetch = "answered"), () => (out.fetch = "refused"));
        const img = document.createElement("img"); img.alt = ""; img.src = origin + "/img"; document.body.appendChild(img);
        const link = document.createElement("link"); link.rel = "stylesheet"; link.href = origin + "/link.css"; document.head.appendChild(link);
        const pre = document.createElement("link"); pre.rel = "prefetch"; pre.href = origin + "/prefetch"; document.head.appendChild(pre);
        const probe = new Image(); probe.src = origin + "/image";
        const photo = fetch("photo://thumb/1").then((r) => (out.photo = r.status), () => (out.photo = "refused"));
        setTimeout(() => done(out), 1500);`, origin);
      t("the page's own scheme still answers", tried.photo === 404, tried);
      t("a fetch to the loopback is refused", tried.fetch === "refused", tried);
      await sleep(300);
      t("the loopback listener received nothing from a fetch, an img, a link or a new Image", hits.length === 0, hits);
    } finally {
      server.close();
    }
  }],

  ["theme", { localStorage: { "lx.theme": "linen" } }, async (app, t) => {
    await app.waitFor(".topbar");
    const theme = await app.exec(`return { theme: document.documentElement.dataset.theme,
      bg: getComputedStyle(document.documentElement).getPropertyValue("--bg").trim(),
      body: getComputedStyle(document.body).backgroundColor };`);
    t("the stored light theme paints the page", theme.theme === "linen" && theme.bg === "#eee7db" && theme.body === "rgb(238, 231, 219)", theme);
    t("the curtain is gone once the first loads settled", await app.waitGone("#boot", 5000));
    const ground = join(app.home, "data", "Quillmere", "window-ground");
    // The harness's first load, before the stored theme was put in place,
    // may have remembered the dark ground: wait for the light one.
    const readGround = () => (existsSync(ground) ? readFileSync(ground, "utf8") : undefined);
    const remembered = (await until(() => (readGround() === "#eee7db" ? "#eee7db" : undefined), 15_000)) ?? readGround();
    t("the light ground is remembered for the next start", remembered === "#eee7db", remembered);
    // WebKit's storage lives inside the application's own folders, never in
    // a second, lower-case folder beside them.
    const webkitData = join(app.home, "data", "Quillmere", "webkit");
    const webkitCache = join(app.home, "cache", "Quillmere", "webkit");
    t("WebKit keeps its data and cache inside the application's folders",
      (await until(() => (existsSync(webkitData) && existsSync(webkitCache)) || undefined, 5000)) === true, { webkitData, webkitCache });
    const beside = ["data", "cache"].map((kind) => join(app.home, kind, "quillmere")).filter((p) => existsSync(p));
    t("no lower-case folder beside the application's data and cache folders", beside.length === 0, beside);
    await app.screenshot("theme-linen");
  }],

  ["keys", async (app, t) => {
    await install(app);
    await ingestQuietly(app, 2);
    await app.click("[data-photo-id]");
    t("a click selects a photograph", (await app.findAll(".tile.selected")).length === 1);
    // A text field: the new-library form.
    await app.click(".topbar .trigger");
    await app.click(".panel .item");
    const field = await app.waitFor(".create input");
    await app.type(field, "Trip");
    await app.press(Key.Delete);
    await sleep(200);
    t("Delete inside a text field does nothing to the photographs", (await app.findAll('[role="dialog"][aria-modal="true"]')).length === 0);
    await app.press(Key.Control, Key.Shift, "`");
    t("Ctrl+Shift+` opens the developer log even inside a text field", !!(await app.waitFor(".devlog", 3000)));
    await app.screenshot("keys-devlog");
    await app.press(Key.Control, Key.Shift, "`");
    t("the same key closes it", await app.waitGone(".devlog", 3000));
    await app.press(Key.Escape);
    t("Escape closes the form", await app.waitGone(".create", 3000));
    await app.click(".tile.selected");
    await app.press(Key.Delete);
    const dialog = await app.waitFor('[role="dialog"][aria-modal="true"]', 5000);
    t("Delete on a selected photograph asks before removing it", !!dialog);
    if (dialog) {
      const title = await app.text(".card h2");
      t("the question names the photograph", /^Remove (landscape|made)_\d from the library\?$/.test(title), title);
      await app.press(Key.Escape);
      t("Escape cancels the question", await app.waitGone('[role="dialog"]', 3000));
      t("and the photograph stays", (await app.photoCount()) === 2);
    }
    // Xvfb runs no window manager, so the window itself never turns full
    // screen here: the page's side is what this checks.
    await app.press("f");
    t("F takes the page to full screen, the top bar sliding away", !!(await app.waitFor(".edge.full", 3000, false)));
    await app.screenshot("keys-full-screen");
    await app.press(Key.Escape);
    const left = await app.waitGone(".edge.full", 3000);
    t("Escape leaves it", left === true);
  }],

  ["ingest", async (app, t) => {
    await install(app);
    await app.waitFor(".topbar .ingest");
    // The curtain, the toast, Stop and Keep going need a running ingest:
    // a build quick enough to end it first meets a card four times larger
    // next, each end checked.
    let n = 24;
    let card = await makeCard(app, "session", n, { large: true });
    let seen = await towardsStop(app, card);
    while (seen.ended && n < 384) {
      console.log(`     an ingest of ${n} ended (${seen.ended}) before its Stop question`);
      await checkIngestEnd(app, t, seen.ended, card, n);
      n *= 4;
      card = await makeCard(app, `session-${n}`, n, { large: true, links: true });
      seen = await towardsStop(app, card);
    }
    t("the folder was asked for with its title", seen.asked?.title === "Select a session folder" && seen.asked?.directory === true, seen.asked);
    t("an ingest from the top bar raises the curtain, saying what it does",
      /^(Looking through the folder|Reading the photographs|Building previews|Measuring your photographs|Sorting into scenes|Working out what they are of|Working)$/
        .test(seen.curtain?.title ?? ""), seen.curtain);
    t("sending it to the corner makes it a toast, and the curtain does not come back by itself", seen.toast?.title === "Import" && !seen.toast.curtain, seen.toast);
    t("stopping asks first", !!seen.found && asksFirst(seen.found), seen);
    await app.screenshot("ingest-stop-question");
    // Keep going; the question goes by itself if the job ends first.
    if (!seen.ended && !(await clickUnlessEnded(app, ".card .cancel")) &&
        !(await clickUnlessEnded(app, '.toast [aria-label="Show the progress again"]'))) {
      const back = await until(async () => ((await app.find(".scrim .card")) ? "curtain" : await endedNow(app)), 5000);
      t("the toast's button brings the curtain back while the ingest runs", back !== undefined, back);
    }
    const ended = seen.ended ?? (await app.jobStateSeen(ENDED, 180_000));
    t("the ingest runs on to its end", ended === "done", ended);
    await checkIngestEnd(app, t, ended, card, n);
    const word = await app.jobEndWord("done");
    t("its finished toast says done and no step it was in", !/organi[sz]ing|analy[sz]ing|previews/i.test(word ?? ""), word);
    // The tiles on screen: those the grid keeps beyond it wait to be seen.
    const unshown = `const v = document.querySelector(".area .viewport").getBoundingClientRect();
      const imgs = [...document.querySelectorAll(".tile img")].filter((i) => { const b = i.getBoundingClientRect(); return b.bottom > v.top && b.top < v.bottom; });
      return { on: imgs.length, unshown: imgs.filter((i) => !(i.complete && i.naturalWidth > 1)).map((i) => i.getAttribute("src").slice(0, 40)) };`;
    const shown = await until(async () => {
      const r = await app.exec(unshown);
      return r.on > 0 && r.unshown.length === 0 ? true : undefined;
    }, 30_000);
    t("and their thumbnails show", shown === true, shown === true ? "" : await app.exec(unshown));
    await app.screenshot("ingest-done");
  }],

  ["a C locale groups the counts", { env: { LANG: "C", LC_ALL: "C", LANGUAGE: "" }, prepare: (home) => seedLibrary(binary, home, 3000) },
    async (app, t) => {
      const counts = await until(async () => {
        const text = await app.exec(`return document.querySelector(".topbar .counts")?.textContent.trim() ?? null;`);
        return text && /photo/.test(text) && !text.startsWith("0 ") ? text : undefined;
      }, 30_000);
      t("the top bar groups 3,000 photographs under LANG=C", /^3,000 photos · [\d,]+ keepers?$/.test(counts ?? ""), counts);
      const lists = await app.exec(`return { all: document.querySelector(".chips .chip .n")?.textContent, shown: document.querySelector(".shown")?.textContent,
        tree: document.querySelector(".count")?.textContent };`);
      t("and so do the grade chips, the shown count and the folder tree", lists.all === "3,000" && lists.shown === "3,000 shown" && lists.tree === "3,000", lists);
      await app.screenshot("c-locale-counts");
    }],

  ["zoom", { localStorage: { "lx.scale": "120" } }, async (app, t) => {
    await app.waitFor(".topbar");
    const held = await until(async () => {
      const r = await app.call("zoom_report");
      return r.ok?.wanted === 1.2 && r.ok?.actual === 1.2 ? r.ok : undefined;
    }, 5000);
    t("the stored interface scale is held by the back end: zoom_report's actual equals the factor", !!held,
      (await app.call("zoom_report")));
    t("and no CSS zoom stands in for it", (await app.exec("return document.documentElement.style.zoom;")) === "");
    // The scale is applied again 220 ms after a run of window resizes ends.
    await app.exec("localStorage.setItem('lx.scale', '90'); for (let i = 0; i < 5; i++) window.dispatchEvent(new Event('resize'));");
    const followed = await until(async () => ((await app.call("zoom_report")).ok?.actual === 0.9 ? true : undefined), 5000);
    t("a resize applies the stored scale again", followed === true);
    await app.screenshot("zoom-90");
  }],

  ["stop", async (app, t) => {
    await app.waitFor(".topbar .ingest");
    // Stop must meet a running ingest. A build quick enough to end one
    // first meets a card four times larger next, each end checked.
    let stopped = null;
    for (let n = 24; n <= 1536 && !stopped; n *= 4) {
      const card = await makeCard(app, `session-${n}`, n, { large: true, links: true });
      const question = await towardsStop(app, card);
      let ended = question.ended;
      if (!ended) {
        t("stopping asks first", asksFirst(question.found), question.found);
        await app.screenshot("stop-question");
        ended = (await clickUnlessEnded(app, ".card .confirm")) ?? (await app.jobStateSeen(ENDED, 180_000));
        if (ended === "cancelled") stopped = card;
      }
      const kept = await checkIngestEnd(app, t, ended, card, n);
      console.log(stopped ? `     Stop met an ingest of ${n}: ${kept} kept` : `     an ingest of ${n} ended (${ended}) before its Stop reached it`);
    }
    t("stopping an ingest from its toast cancels it", !!stopped);
    await app.screenshot("stop-cancelled");
  }],

  ["removal", async (app, t) => {
    if (await notBuilt(app, "removal_preview")) return;
    const card = await ingestQuietly(app, 3);
    // A tile's photograph by its own name, as the back end lists it.
    const listed = (await app.call("list_photos")).ok ?? [];
    const nameOf = async (tile) => {
      const id = Number(await app.exec("return arguments[0].dataset.photoId;", ref(tile)));
      return listed.find((p) => p.id === id)?.name ?? "";
    };
    const tiles = await app.findAll("[data-photo-id]");
    await app.click(tiles[0]);
    const name = await nameOf(tiles[0]);
    const file = `${name}.jpg`;
    await app.press(Key.Delete);
    await app.waitFor(".card .confirm", 5000);
    t("Delete asks to remove the photograph, by its file's name", (await app.text(".card h2")) === `Remove ${name} from the library?`,
      [await app.text(".card h2"), name]);
    t("and says that its one file stays on disk", (await app.text(".card .body")) ===
      "Quillmere forgets this photo - its grade, labels, edit and scene. The file on disk is left exactly where it is.", await app.text(".card .body"));
    t("in the normal style, confirmed by Remove", (await app.text(".card .confirm")) === "Remove" &&
      (await app.exec(`return document.querySelector(".card .confirm").classList.contains("danger");`)) === false);
    await app.screenshot("removal-remove");
    await app.click(".card .confirm");
    const removed = await until(async () => ((await app.photoCount()) === 2 ? true : undefined), 10_000);
    t("confirmed, the photograph leaves the library", removed === true, await app.photoCount());
    t("and its file is still on disk", readdirSync(card).includes(file), readdirSync(card));

    // Two at once: a click and a Ctrl-click.
    const left = await app.findAll("[data-photo-id]");
    await app.click(left[0]);
    await app.clickWith(Key.Control, left[1]);
    const names = [`${await nameOf(left[0])}.jpg`, `${await nameOf(left[1])}.jpg`];
    const bytes = names.reduce((sum, n) => sum + statSync(join(card, n)).size, 0);
    await app.press(Key.Shift, Key.Delete);
    await app.waitFor(".card .confirm", 5000);
    t("Shift+Delete asks to delete both from disk", (await app.text(".card h2")) === "Delete 2 photos from disk?", await app.text(".card h2"));
    t("naming what goes and how much", (await app.text(".card .body")) ===
      `Erases all 2 files for these 2 photos - ${Math.round(bytes / 2 ** 20)} MB, and then removes them from the library.`, await app.text(".card .body"));
    t("warning that it cannot be undone", /^This is the one thing here that cannot be undone/.test(await app.text(".card .detail")));
    t("in the danger style, confirmed by Delete 2 from disk", (await app.text(".card .confirm")) === "Delete 2 from disk" &&
      (await app.exec(`return document.querySelector(".card .confirm").classList.contains("danger");`)) === true);
    await app.screenshot("removal-delete");
    await app.click(".card .confirm");
    const gone = await until(async () => ((await app.photoCount()) === 0 ? true : undefined), 10_000);
    t("confirmed, both leave the library", gone === true, await app.photoCount());
    t("and their files leave the disk", names.every((n) => !existsSync(join(card, n))), readdirSync(card));
  }],

  ["relocation", async (app, t) => {
    if (await notBuilt(app, "check_relocation")) return;
    const card = await ingestQuietly(app, 3);
    const moved = join(app.home, "card-moved");
    renameSync(card, moved);
    const empty = join(app.home, "elsewhere");
    mkdirSync(empty);
    // The next start finds the folder gone.
    await app.reload();
    const button = await app.waitFor('.topbar .warn[aria-haspopup="menu"]', 15_000);
    t("the top bar says the photographs have moved", (await app.text(button)) === "3 moved?", await app.text(button));
    await app.dialogs(empty, moved);
    await app.click(button);
    const item = await app.waitFor('[role="menuitem"]', 5000);
    t("its menu offers to point the folder at its new place", (await app.text(item)) === "Point “card” at its new place… (3)", await app.text(item));
    await app.click(item);
    await app.waitFor(".card .confirm", 10_000);
    t("a folder without the files is probably not the folder", (await app.text(".card .body")) ===
      `3 photographs under ${card} will be looked for in ${empty} from now on. None of the files are there. This is probably not the folder.`,
      await app.text(".card .body"));
    t("and confirming it takes the danger style", (await app.exec(`return document.querySelector(".card .confirm").classList.contains("danger");`)) === true);
    await app.click(".card .alt");
    await until(async () => ((await app.text(".card h2").catch(() => "")) === "Point the library at card-moved?" ? true : undefined), 10_000);
    const asked = await app.dialogs();
    t("each choice asked where the folder is now", asked.length === 2 && asked.every((a) => a.options?.title === "Where is card now?" && a.options?.directory === true), asked);
    t("the right folder has all its files", (await app.text(".card .body")) ===
      `3 photographs under ${card} will be looked for in ${moved} from now on. All 3 files are there.`, await app.text(".card .body"));
    await app.screenshot("relocation-check");
    await app.click(".card .confirm");
    t("once pointed there, nothing is missing", await app.waitGone('.topbar .warn[aria-haspopup="menu"]', 10_000));
    const shown = await until(() => app.exec(`const imgs = [...document.querySelectorAll(".tile img")];
      return imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth > 1) ? true : undefined;`), 20_000);
    t("and the photographs show as before", shown === true);
  }],

  ["quick-edit", async (app, t) => {
    if (await notBuilt(app, "open_quick_edit")) return;
    await app.waitFor(".topbar .trigger");
    const loose = await makeCard(app, "loose", 1);
    const file = join(loose, readdirSync(loose)[0]);
    await app.dialogs([file]);
    await app.click(".topbar .trigger");
    await app.click('.panel .item[title^="Opens the files you pick"]');
    const edited = await until(async () => ((await app.text('.topbar .view[aria-current="page"]').catch(() => "")) === "Edit" ? true : undefined), 30_000);
    const asked = (await app.dialogs())[0]?.options;
    t("the files are asked for with their title, several at once", asked?.title === "Open photographs for a quick edit" && asked?.multiple === true, asked);
    const ext = asked?.filters?.[0]?.extensions ?? [];
    t("filtered to the photographs the program reads, in both cases", asked?.filters?.length === 1 && asked.filters[0].name === "Photographs" &&
      ["jpg", "JPG", "nef", "NEF"].every((e) => ext.includes(e)), asked?.filters);
    t("one photograph arriving opens in the editor", edited === true, await app.text('.topbar .view[aria-current="page"]').catch(() => ""));
    await app.click(".topbar .trigger");
    await app.waitFor(".panel");
    const scratch = await app.exec(`return [...document.querySelectorAll(".panel [data-library-id]")].map((r) => ({
      name: r.querySelector(".lib-name")?.textContent, active: r.querySelector(".switch")?.textContent.includes("✓"), scratch: !!r.querySelector(".badge") }));`);
    t("in a scratch library of its own, now the active one", scratch.length === 2 && scratch.filter((r) => r.scratch).length === 1 &&
      scratch.find((r) => r.scratch)?.active === true, scratch);
    await app.screenshot("quick-edit");
    await app.press(Key.Escape);
  }],

  ["library-menu", async (app, t) => {
    await install(app);
    await ingestQuietly(app, 1);
    const undoable = () => app.exec(`return !document.querySelector('.topbar [aria-label="Undo"]').disabled;`);
    await app.click("[data-photo-id]");
    await app.press("1");
    t("grading by key makes it undoable", await until(async () => ((await undoable()) ? true : undefined), 5000));
    await app.click(".topbar .trigger");
    await app.waitFor(".panel");
    t("a single library shows no delete cross", (await app.findAll(".panel .delete")).length === 0);
    await app.click('.panel [aria-label="Rename Default"]');
    await app.type(".panel .rename", "   ");
    await app.press(Key.Enter);
    await sleep(300);
    t("renaming to blanks changes nothing", (await app.text(".topbar .trigger")) === "Default");
    await app.click('.panel [aria-label="Rename Default"]');
    await app.type(".panel .rename", "Home");
    await app.press(Key.Enter);
    await until(async () => ((await app.text(".topbar .trigger")) === "Home" ? true : undefined));
    t("a rename keeps the undo history", (await undoable()) === true);
    await app.click(".panel .item"); // New library…
    await app.type(".create input", "  Weddings 2024 ");
    await app.press(Key.Enter);
    const created = await until(async () => ((await app.text(".topbar .trigger")) === "Weddings 2024" ? true : undefined));
    t("a new library is created from the trimmed name and opened", created === true, await app.text(".topbar .trigger"));
    t("and the undo history is cleared", (await undoable()) === false);
    t("the new library is empty", (await app.photoCount()) === 0);

    await app.click(".topbar .trigger");
    await app.waitFor(".panel");
    t("the list holds both, the most recently opened first", JSON.stringify(await libraryNames(app)) === JSON.stringify(["Weddings 2024", "Home"]),
      await libraryNames(app));
    await app.click('.panel [aria-label="Rename Weddings 2024"]');
    const field = await app.waitFor(".panel .rename");
    const selected = await app.exec("const f = arguments[0]; return f.selectionStart === 0 && f.selectionEnd === f.value.length;", ref(field));
    t("renaming selects the name", selected === true);
    await app.type(field, "Weddings");
    await app.press(Key.Enter);
    const renamed = await until(async () => ((await app.text(".topbar .trigger")) === "Weddings" ? true : undefined));
    t("a rename shows at once, and the menu stays open", renamed === true && (await app.findAll(".panel")).length === 1);
    await app.click('.panel [data-library-id="default"] .switch');
    const switched = await until(async () => ((await app.text(".topbar .trigger")) === "Home" ? true : undefined));
    t("switching opens the other library", switched === true);
    await app.click("[data-photo-id]");
    await app.press("2");
    t("a grade there is undoable again", await until(async () => ((await undoable()) ? true : undefined), 5000));

    await app.click(".topbar .trigger");
    await app.waitFor(".panel");
    const crosses = await app.findAll(".panel .delete");
    t("with two libraries each has a delete cross", crosses.length === 2);
    await app.click('.panel [aria-label="Delete Weddings"]');
    await app.waitFor(".card");
    t("deleting asks first, naming the library", (await app.text(".card h2")) === "Delete “Weddings”?");
    t("the question's controls all have names", (await unnamed(app, ".card")).length === 0, await unnamed(app, ".card"));
    const order = [];
    for (let i = 0; i < 3; i++) {
      order.push((await app.focused())?.text);
      await app.press(Key.Tab);
    }
    t("Tab walks the question from Cancel and stays inside it", JSON.stringify(order) === JSON.stringify(["Cancel", "Delete library", "Cancel"]), order);
    await app.screenshot("library-menu-delete");
    await app.click(".card .confirm");
    await app.waitGone(".card");
    await app.click(".topbar .trigger");
    await app.waitFor(".panel");
    t("deleting a library clears the undo history", (await undoable()) === false);
    // The question closes at once and the list follows the delete's answer.
    const onlyHome = await until(async () => (JSON.stringify(await libraryNames(app)) === JSON.stringify(["Home"]) ? true : undefined));
    t("the deleted library is gone from the list", onlyHome === true, await libraryNames(app));
    await app.press(Key.Escape);
  }],

  ["focus", async (app, t) => {
    await install(app);
    await ingestQuietly(app, 1);
    const missingNames = await unnamed(app);
    t("every focusable element of the frame has an accessible name", missingNames.length === 0, missingNames);
    const expected = await app.exec(`return window.__focusables(document.querySelector(".topbar")).map((el) => window.__accessibleName(el));`);
    await app.exec("document.activeElement && document.activeElement.blur(); document.body.focus();");
    const walked = [];
    for (let i = 0; i < expected.length; i++) {
      await app.press(Key.Tab);
      walked.push((await app.focused())?.name);
    }
    t("Tab walks the top bar in its order", JSON.stringify(walked) === JSON.stringify(expected), { walked, expected });
    const ring = await app.exec("const s = getComputedStyle(document.activeElement); return s.outlineStyle + ' ' + s.outlineWidth;");
    t("the focused control shows a focus ring", /^solid [1-9]/.test(ring), ring);
    await app.screenshot("focus-top-bar");
  }],
]);
