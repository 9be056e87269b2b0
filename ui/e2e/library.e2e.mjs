// End-to-end flows of the library screens, on one program and one real
// ingest of a shoot the test makes: JPEGs drawn in the page, their capture
// times, exposures and cameras set with exiftool, in two folders (a burst
// of near-identical frames 0.5 s apart on a beach; a town with an exposure
// bracket, and a night subfolder).
//   node library.e2e.mjs <quillmere binary> <artifacts folder>
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Key, ref, runFlows, sleep, until } from "./harness.mjs";
import { install, unnamed } from "./a11y.mjs";

const [binary, artifacts] = process.argv.slice(2);
if (!binary || !artifacts) {
  console.error("usage: node library.e2e.mjs <quillmere binary> <artifacts folder>");
  process.exit(2);
}

// A scene drawn on a canvas: sky, ground and a few shapes from a seed;
// `gain` scales the brightness (an exposure bracket), `noise` adds a little
// grain of its own to each frame (near-identical frames of a burst).
function drawScene(app, { seed, gain = 1, noise = 0, tone = 0 }) {
  return app.exec(`const [seed, gain, noise, tone] = arguments;
    const w = 960, h = 640, c = document.createElement("canvas"); c.width = w; c.height = h;
    const g = c.getContext("2d");
    let s = seed * 9301 + 49297;
    const rnd = () => ((s = (s * 9301 + 49297) % 233280) / 233280);
    const sky = g.createLinearGradient(0, 0, 0, h * 0.6);
    sky.addColorStop(0, "hsl(" + (200 + tone) + ", 60%, 55%)"); sky.addColorStop(1, "hsl(" + (30 + tone) + ", 70%, 80%)");
    g.fillStyle = sky; g.fillRect(0, 0, w, h * 0.6);
    g.fillStyle = "hsl(" + (90 + tone) + ", 35%, 35%)"; g.fillRect(0, h * 0.6, w, h * 0.4);
    for (let i = 0; i < 14; i++) {
      g.fillStyle = "hsl(" + Math.floor(rnd() * 360) + ", 55%, " + Math.floor(25 + rnd() * 50) + "%)";
      g.beginPath(); g.arc(rnd() * w, h * 0.35 + rnd() * h * 0.55, 12 + rnd() * 70, 0, Math.PI * 2); g.fill();
    }
    g.strokeStyle = "rgba(20,20,20,.8)"; g.lineWidth = 3;
    for (let i = 0; i < 24; i++) { g.beginPath(); const x = rnd() * w, y = rnd() * h; g.moveTo(x, y); g.lineTo(x + 40 * rnd(), y + 40 * rnd()); g.stroke(); }
    const img = g.getImageData(0, 0, w, h);
    for (let p = 0; p < img.data.length; p += 4) for (let k = 0; k < 3; k++) {
      const v = img.data[p + k] * gain + (noise ? (Math.random() - 0.5) * noise : 0);
      img.data[p + k] = Math.max(0, Math.min(255, v));
    }
    g.putImageData(img, 0, 0);
    return c.toDataURL("image/jpeg", 0.88).split(",")[1];`, seed, gain, noise, tone);
}

function exif(file, tags) {
  const args = ["-overwrite_original", "-q", ...Object.entries(tags).map(([k, v]) => `-${k}=${v}`), file];
  const r = spawnSync("exiftool", args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`exiftool ${args.join(" ")}: ${r.stderr || r.error}`);
}

// The shoot: 6 burst frames 0.5 s apart on the beach; a bracket of three
// and two others in town; two at night in a subfolder of town.
async function makeShoot(app) {
  const root = join(app.home, "shoot");
  const beach = join(root, "beach");
  const town = join(root, "town");
  const night = join(town, "night");
  for (const d of [beach, town, night]) mkdirSync(d, { recursive: true });
  const put = async (dir, name, scene, tags) => {
    const file = join(dir, name);
    writeFileSync(file, Buffer.from(await drawScene(app, scene), "base64"));
    exif(file, { Make: "Quillmere", Model: "Test Camera A", FNumber: 8, ISO: 100, ExposureTime: "0.01", ...tags });
  };
  for (let i = 0; i < 6; i++) {
    const half = i * 5; // tenths of a second
    await put(beach, `burst_${i + 1}.jpg`, { seed: 7, noise: 3 }, {
      DateTimeOriginal: `2024:05:01 10:00:${String(Math.floor(half / 10)).padStart(2, "0")}`, SubSecTimeOriginal: String(half % 10),
      Model: "Test Camera B",
    });
  }
  const shutters = ["0.01", "0.04", "0.0025"];
  for (let i = 0; i < 3; i++) {
    await put(town, `bracket_${i + 1}.jpg`, { seed: 21, gain: [1, 1.6, 0.45][i], tone: 20 }, {
      DateTimeOriginal: `2024:05:03 15:00:0${i}`, ExposureTime: shutters[i],
    });
  }
  await put(town, "street_1.jpg", { seed: 33, tone: 60 }, { DateTimeOriginal: "2024:05:03 16:20:00" });
  await put(town, "street_2.jpg", { seed: 45, tone: 120 }, { DateTimeOriginal: "2024:05:03 17:45:00" });
  await put(night, "night_1.jpg", { seed: 58, gain: 0.5, tone: 200 }, { DateTimeOriginal: "2024:05:04 00:30:00" });
  await put(night, "night_2.jpg", { seed: 71, gain: 0.5, tone: 240 }, { DateTimeOriginal: "2024:05:04 01:10:00" });
  return root;
}

const total = 13;

// An element's text read in the page (the driver waits for an element it
// finds "displayed", which the toolbar's items inside a dock are not always).
const textOf = (app, css) => app.exec(`return document.querySelector(arguments[0])?.textContent.trim() ?? null;`, css);

// What the page shows, read in the page.
const tiles = (app) => app.exec(`return [...document.querySelectorAll(".area .tile")].map((t) => ({
    id: Number(t.dataset.photoId), title: t.getAttribute("title") ?? t.dataset.tip ?? "", grade: t.querySelector(".badge.grade")?.textContent ?? "",
    selected: t.classList.contains("selected") }));`);
const shownCount = async (app) => Number(((await textOf(app, ".toolbar .shown")) ?? "").split(" ")[0]);
// An element found by a page script, as the id the driver's calls take.
const found = (el) => (el ? Object.values(el)[0] : null);
const chip = async (app, word) =>
  app.element(`return [...document.querySelectorAll(".toolbar .chips .chip")].find((c) => c.textContent.trim().startsWith(arguments[0] + " ")) ?? null;`, word);

// Back to the plain grid, whatever the flow before left open.
async function backToGrid(app) {
  if ((await app.findAll(".viewer")).length) await app.press(Key.Escape);
  if ((await app.findAll(".merge")).length) await app.press(Key.Escape);
  const back = await app.find(".overview header .btn");
  if (back) await app.click(back);
  if ((await app.findAll(".cull")).length) await app.click(".toolbar .modes .btn:nth-of-type(1)");
  const folderChip = await app.find(".toolbar .folder-chip");
  if (folderChip) await app.click(folderChip);
  const labels = ".toolbar .trigger[aria-haspopup='dialog']:not([title^='Sorted by'])";
  if ((await textOf(app, `${labels} .summary`)) !== "Labels") {
    await app.click(labels);
    const clear = found(await app.exec(`return [...document.querySelectorAll(".popover .row")].find((b) => b.textContent.trim() === "Clear") ?? null;`));
    if (clear) await app.click(clear);
    await app.press(Key.Escape);
  }
  const all = await chip(app, "all");
  if (all) await app.click(all);
  await until(async () => ((await shownCount(app)) === total ? true : undefined), 5000);
}

// Waits until every picture in the part of the page named loaded.
const picturesIn = (app, css) => until(() => app.exec(`const imgs = [...document.querySelectorAll(arguments[0])];
  return imgs.length && imgs.every((i) => i.complete && i.naturalWidth > 1) ? true : undefined;`, css), 20_000);

const shoot = {
  options: { env: { TZ: "America/New_York" } },
  async setup(app, t) {
    await install(app);
    await app.waitFor(".topbar .ingest");
    const root = await makeShoot(app);
    await app.dialogs(root);
    t("the empty library's list is not marked as arrived",
      (await app.exec(`return performance.getEntriesByName("library:list-arrived").length;`)) === 0);
    // Every state a job toast shows, as it shows it: a finished job's toast
    // lingers for seconds only, which a busy machine can let a poll miss.
    await app.exec(`window.__jobStates = new Set();
      const seen = () => { for (const s of document.querySelectorAll(".toast .state")) window.__jobStates.add(s.textContent); };
      new MutationObserver(seen).observe(document.body, { childList: true, subtree: true, characterData: true });`);
    await app.click(".topbar .ingest");
    const done = await until(async () => {
      const state = await app.exec("return [...window.__jobStates];");
      return state.includes("done") ? true : state.includes("failed") ? false : undefined;
    }, 180_000, 500);
    t("the shoot is ingested, analysed and organised", done === true);
    await app.waitGone(".scrim", 10_000);
    await until(async () => ((await shownCount(app)) === total ? true : undefined), 20_000);
    // The finished import's notice, and any error a command not built yet
    // left, would stand over the viewer's bar: the photographer closes them.
    for (const close of await app.findAll('.toast [aria-label^="Close the"], .error-bar [aria-label="Clear the error"]')) {
      await app.click(close).catch(() => {});
    }
  },
};

await runFlows({ binary, artifacts }, [
  ["grid", { shared: shoot }, async (app, t) => {
    t("every photograph of the shoot is shown", (await shownCount(app)) === total, await shownCount(app));
    const painted = await until(() => app.exec(`const imgs = [...document.querySelectorAll(".area .tile img")];
      return imgs.length && imgs.every((i) => i.complete && i.naturalWidth > 1) ? true : undefined;`), 30_000);
    t("the tiles show their thumbnails", painted === true);
    const marks = await app.exec(`return performance.getEntriesByType("mark").map((m) => m.name);`);
    t("the page marks the list's arrival and the first painted tiles", marks.includes("library:list-arrived") && marks.includes("library:first-tiles-painted"), marks);
    const burst = (await tiles(app)).filter((x) => x.title.startsWith("burst_"));
    t("the burst's duplicates were culled by the app", burst.length === 6 && burst.some((x) => x.grade.startsWith("Reject")), await tiles(app));
    await app.screenshot("library-grid");

    // The reject chip counts and narrows.
    const rejects = await chip(app, "reject");
    const count = Number((await app.exec("return arguments[0].querySelector('.n').textContent;", ref(rejects))));
    await app.click(rejects);
    t("the reject chip shows the rejected photographs alone", (await shownCount(app)) === count && count > 0, { count, shown: await shownCount(app) });
    await app.click(await chip(app, "all"));

    // Sort by file name, newest first.
    await app.click(".toolbar .trigger[title^='Sorted by']");
    await app.click(".popover .row:nth-of-type(2)"); // "File name"
    const names = (await tiles(app)).map((x) => x.title.split(" · ")[0]);
    t("sorting by file name puts bracket_1 first", names[0] === "bracket_1", names.slice(0, 4));
    await app.press(Key.Escape);
    t("the sort is kept for the next start", (await app.exec(`return localStorage.getItem("lx-sort");`)) === '{"key":"name","dir":"asc"}');
    await app.screenshot("library-sorted");
  }],
  ["viewer", { shared: shoot }, async (app, t) => {
    await backToGrid(app);
    // Open the first shown photo with the keyboard: select it, then Enter.
    const first = (await tiles(app))[0];
    await app.click(`.area .tile[data-photo-id="${first.id}"]`);
    await app.press(Key.Enter);
    const viewer = await app.waitFor(".viewer", 5000);
    t("Enter on a selected tile opens the viewer", !!viewer);
    t("the bar says where it is in the walk", (await app.text(".viewer .position")) === `1 of ${total}`, await app.text(".viewer .position"));
    t("the first photo has no previous arrow", (await app.findAll(".viewer .arrow.prev")).length === 0);
    await app.press(Key.ArrowRight);
    await app.press(Key.ArrowRight);
    t("arrow keys step through what the grid shows", (await app.text(".viewer .position")) === `3 of ${total}`, await app.text(".viewer .position"));
    await app.press(Key.ArrowLeft);
    t("and back", (await app.text(".viewer .position")) === `2 of ${total}`);
    // The photograph behind (the third) is held by the viewer already: the
    // step to it shows that very picture and asks for it nowhere again.
    const third = (await tiles(app))[2].id;
    await app.exec(`if (!window.__proxyAsks) {
        const asks = window.__proxyAsks = [];
        const d = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "src");
        Object.defineProperty(HTMLImageElement.prototype, "src", { configurable: true, get() { return d.get.call(this); },
          set(v) { asks.push(String(v)); d.set.call(this, v); } });
        const set = Element.prototype.setAttribute;
        Element.prototype.setAttribute = function (name, v) { if (this instanceof HTMLImageElement && name === "src") asks.push(String(v)); return set.call(this, name, v); };
      }
      window.__proxyAsks.length = 0;`);
    await app.press(Key.ArrowRight);
    const held = await until(() => app.exec(`const img = document.querySelectorAll(".viewer img.proxy");
      const its = (u) => u === "photo://proxy/" + arguments[0] || u.startsWith("photo://proxy/" + arguments[0] + "?");
      if (img.length !== 1 || !its(img[0].src) || !img[0].complete) return undefined;
      return { loaded: img[0].naturalWidth > 0, asked: window.__proxyAsks.filter(its).length };`, third), 5000);
    t("a step to a held neighbour shows its loaded picture without asking for it again", held?.loaded === true && held.asked === 0, held);
    await app.press(Key.ArrowLeft);
    t("and back again", (await app.text(".viewer .position")) === `2 of ${total}`);
    const painted = await until(() => app.exec(`const m = performance.getEntriesByType("mark").map((x) => x.name);
      return m.includes("viewer:key") && m.includes("viewer:painted") ? true : undefined;`), 5000);
    t("the page marks the key press and the new photo painted", painted === true);
    const developed = await until(async () => ((await app.findAll(".viewer .developing")).length === 0 ? true : undefined), 20_000);
    t("the render of the current edit replaces the proxy", developed === true);
    await app.press("2");
    const graded = await until(async () => ((await app.text(".viewer .grade"))?.startsWith("Good ·") ? true : undefined), 5000);
    t("the number key 2 grades the viewed photo Good, by the photographer", graded === true, await app.text(".viewer .grade"));
    await app.press("1");
    const perfect = await until(async () => ((await app.text(".viewer .grade"))?.startsWith("Perfect ·") ? true : undefined), 5000);
    t("and 1 Perfect", perfect === true, await app.text(".viewer .grade"));
    // The render shown at the stage's size, actual pixels wait for the whole frame.
    await app.click(".viewer .zoom .btn:nth-of-type(2)");
    const actual = await until(async () => {
      const r = await app.text(".viewer .readout");
      return /^\d+%$/.test(r) && r !== "100%" ? r : undefined;
    }, 10_000);
    const whole = await app.exec(`const i = document.querySelector(".viewer .render.ready");
      const frame = Number(document.querySelector(".viewer .bar .name + .dim")?.textContent.split("×")[0]);
      return i ? [i.naturalWidth, Math.round(i.getBoundingClientRect().width), frame] : null;`);
    t("100% shows actual pixels: the whole frame, pixel for pixel", actual !== undefined && whole !== null && Math.abs(whole[0] - whole[1]) <= 1 && whole[0] === whole[2],
      { readout: await app.text(".viewer .readout"), whole });
    await app.screenshot("library-viewer");
    await app.click(".viewer .zoom .btn:nth-of-type(1)");
    t("Fit goes back to the whole photo", (await app.text(".viewer .readout")) === "100%");
    await app.press(Key.Escape);
    t("Escape closes the viewer", await app.waitGone(".viewer", 3000));
    const back = (await tiles(app)).find((x) => x.selected);
    t("the grid has the photo the viewer ended on selected", back?.id === (await tiles(app))[1].id && back.grade.startsWith("Perfect"), back);
  }],

  ["cull review", { shared: shoot }, async (app, t) => {
    await backToGrid(app);
    await app.click(".toolbar .modes .btn:nth-of-type(2)");
    const section = await app.waitFor(".cull section h2", 5000);
    t("the cull review opens", !!section);
    const tally = await textOf(app, ".toolbar .tally");
    t("the toolbar tallies the piles", /^\d+ culled/.test(tally), tally);
    const dupes = async () => app.exec(`const s = [...document.querySelectorAll(".cull section")].find((x) => x.querySelector("h2").textContent.startsWith("burst duplicates"));
      return s ? [...s.querySelectorAll(".cell:not([hidden]) .tile")].map((x) => Number(x.dataset.photoId)) : [];`);
    const pile = async (name) => app.exec(`const s = [...document.querySelectorAll(".cull section")].find((x) => x.querySelector("h2").textContent.startsWith(arguments[0]));
      return s ? [...s.querySelectorAll(".cell:not([hidden]) .tile")].map((x) => Number(x.dataset.photoId)) : [];`, name);
    const before = await dupes();
    t("the burst's duplicates have a strip of their own", before.length >= 1, before);
    await picturesIn(app, ".cull .cell:not([hidden]) .tile img");
    await app.screenshot("library-cull-review");
    const id = before[0];
    await app.click(`.cull .tile[data-photo-id="${id}"]`);
    const rescued = await until(async () => ((await pile("graded by you as keepers")).includes(id) ? true : undefined), 5000);
    t("a click rescues a burst duplicate as a keeper of the photographer's", rescued === true);
    await picturesIn(app, ".cull .cell:not([hidden]) .tile img");
    await app.screenshot("library-cull-rescued");
    await app.click(`.cull .tile[data-photo-id="${id}"]`);
    const rejected = await until(async () => ((await pile("rejected by you")).includes(id) ? true : undefined), 5000);
    t("a second click rejects it again, by the photographer", rejected === true);
    t("the tally counts it", (await textOf(app, ".toolbar .tally")).includes("1 you rejected"), await textOf(app, ".toolbar .tally"));
    await app.click(".toolbar .modes .btn:nth-of-type(1)");
    await app.waitGone(".cull", 3000);
  }],

  ["folders and keywords", { shared: shoot }, async (app, t) => {
    await backToGrid(app);
    const row = async (label) => app.element(`return [...document.querySelectorAll(".folders .row")].find((r) => r.querySelector(".label").textContent === arguments[0]) ?? null;`, label);
    await app.click(await row("town"));
    t("picking town with its subfolders shows its seven", (await shownCount(app)) === 7, await shownCount(app));
    t("a chip names the picked folder", (await app.exec(`return document.querySelector(".toolbar .folder-chip")?.textContent.trim();`)) === "town ×",
      await app.exec(`const c = document.querySelector(".toolbar .folder-chip"); return c ? [c.textContent, c.getBoundingClientRect().width, getComputedStyle(c).display] : null;`));
    await app.click(".folders .sub input");
    t("without subfolders only the five in town itself", (await shownCount(app)) === 5, await shownCount(app));
    t("the tree counts follow the switch", (await app.text(`.folders .row.active .count`)) === "5");
    await picturesIn(app, ".area .tile img");
    await app.screenshot("library-folder-town");
    await app.click(".folders .sub input");
    await app.click(await row("night"));
    t("night holds two", (await shownCount(app)) === 2);
    await app.click(await app.find(".toolbar .folder-chip"));
    t("the chip clears the folder", (await shownCount(app)) === total && (await app.findAll(".toolbar .folder-chip")).length === 0);
    const tags = await app.call("tag_counts");
    const counted = tags.ok ? (Array.isArray(tags.ok) ? tags.ok.length : Object.keys(tags.ok).length) : 0;
    if (counted === 0) {
      // Keywords come from the keyword model, which this test machine does not have.
      console.log(`     (keyword narrowing not tried: no keywords here, ${tags.err ?? "none counted"})`);
      t("without keywords the list says they arrive with the analysis", (await app.text(".tag-list .empty")) === "No keywords yet - they arrive with the analysis.");
    } else {
      const first = await app.waitFor(".tag-list li:nth-child(2) .row", 5000);
      const n = Number(await app.text(".tag-list li:nth-child(2) .count"));
      await app.click(first);
      const narrowed = await until(async () => ((await shownCount(app)) === n ? true : undefined), 5000);
      t("a keyword narrows the grid to the photos that carry it", narrowed === true, { n, shown: await shownCount(app) });
      await app.screenshot("library-keyword");
      await app.click(".tag-list li:first-child .row");
    }
  }],

  ["overview", { shared: shoot }, async (app, t) => {
    await backToGrid(app);
    await app.click(".side .overview-btn");
    await app.waitFor(".overview", 5000);
    t("the overview counts the photos", (await app.text(".overview .card:nth-child(4) .big")) === String(total));
    t("the shooting days are the camera's own days, even in New York", (await app.text(".overview .card:nth-child(5) .dim")) === "1 May 2024 – 4 May 2024",
      await app.text(".overview .card:nth-child(5) .dim"));
    t("the folder table starts inside the shoot", (await app.exec(`return [...document.querySelectorAll(".overview .folders tbody tr td:first-child")].map((c) => c.textContent.trim());`)).join("|") === "beach|town ›",
      await app.exec(`return [...document.querySelectorAll(".overview .folders tbody tr td:first-child")].map((c) => c.textContent.trim());`));
    await app.click(".overview .folders .link[title$='town']");
    t("a folder link narrows the scope", (await app.text(".overview .scope b")) === "town");
    t("its own photos come first, then its subfolders", (await app.exec(`return [...document.querySelectorAll(".overview .folders tbody tr td:first-child")].map((c) => c.textContent.trim());`)).join("|") === "In this folder itself|night");
    t("the overview's controls have names", (await unnamed(app, ".overview")).length === 0, await unnamed(app, ".overview"));
    await app.screenshot("library-overview-town");
    await app.click(".overview header .btn");
    await app.waitGone(".overview", 3000);
    await app.click(await app.find(".toolbar .folder-chip"));
  }],

  ["inspector", { shared: shoot }, async (app, t) => {
    await backToGrid(app);
    const ids = (await tiles(app)).slice(6, 9).map((x) => x.id);
    await app.click(`.area .tile[data-photo-id="${ids[0]}"]`);
    await app.waitFor(".inspector", 5000);
    await app.clickWith(Key.Control, `.area .tile[data-photo-id="${ids[1]}"]`);
    await app.clickWith(Key.Control, `.area .tile[data-photo-id="${ids[2]}"]`);
    const note = await until(async () => ((await app.text(".inspector .note")) === "3 selected - a grade goes on all of them." ? true : undefined), 3000);
    t("three selected: the note says a grade goes on all of them", note === true, await app.text(".inspector .note"));
    await app.click(".inspector .gbtn.good");
    const good = await until(async () => {
      const g = (await tiles(app)).filter((x) => ids.includes(x.id)).map((x) => x.grade);
      return g.every((x) => x === "Good ·") ? true : undefined;
    }, 5000);
    t("Good goes on all three, as the photographer's grade", good === true, (await tiles(app)).filter((x) => ids.includes(x.id)));
    t("the inspector's controls have names", (await unnamed(app, ".inspector")).length === 0, await unnamed(app, ".inspector"));
    await picturesIn(app, ".inspector img, .area .tile img");
    await app.screenshot("library-inspector-three");
    // A label made from the filter, put on all three with the adder; a
    // chip takes it off one; the filter shows the two that keep it.
    const labelTrigger = ".toolbar .trigger[aria-haspopup='dialog']:not([title^='Sorted by'])";
    await app.click(labelTrigger);
    await app.click(await app.element(`return [...document.querySelectorAll(".popover .row")].find((b) => b.textContent.includes("New label")) ?? null;`));
    await app.type(".popover .create input", "Client");
    await app.press(Key.Enter);
    await app.waitGone(".popover .create", 5000);
    await app.press(Key.Escape);
    await app.click(await app.waitFor(".inspector .adder .btn", 5000));
    await app.click(await app.waitFor(".popover .row", 15_000));
    const carried = async () => app.exec(`return [...document.querySelectorAll(".area .tile")].filter((t) => t.querySelector(".labels")).map((t) => Number(t.dataset.photoId));`);
    const all3 = await until(async () => ((await carried()).filter((id) => ids.includes(id)).length === 3 ? true : undefined), 5000);
    t("a label from the adder goes on all three", all3 === true, await carried());
    t("the inspected photo shows it as a chip", (await app.text(".inspector .chips .chip"))?.startsWith("Client"), await app.text(".inspector .chips"));
    await app.click(".inspector .chips .chip");
    t("a click on the chip takes it off the inspected photo", await app.waitGone(".inspector .chips", 15_000));
    await app.click(labelTrigger);
    await app.click(await app.element(`return [...document.querySelectorAll(".popover .row")].find((b) => b.textContent.startsWith("Client")) ?? null;`));
    const two = await until(async () => ((await shownCount(app)) === 2 ? true : undefined), 15_000);
    t("the label filter shows the two that keep the label", two === true, await shownCount(app));
    t("its trigger names the label", (await textOf(app, `${labelTrigger} .summary`)) === "Client");
    await app.press(Key.Escape);
    await picturesIn(app, ".area .tile img");
    await app.screenshot("library-label-filter");
    await app.click(labelTrigger);
    await app.click(await app.element(`return [...document.querySelectorAll(".popover .row")].find((b) => b.textContent.trim() === "Clear") ?? null;`));
    await app.press(Key.Escape);
    t("Clear empties the label filter", (await shownCount(app)) === total);
    await app.click(`.area .tile[data-photo-id="${ids[0]}"]`);
    await app.waitFor(".inspector", 3000);
    await app.press(Key.Escape);
    t("Escape closes the inspector", await app.waitGone(".inspector", 3000));
  }],

  ["photo details", { shared: shoot }, async (app, t) => {
    await backToGrid(app);
    const bracket = (await tiles(app)).find((x) => x.title.startsWith("bracket_1 "));
    await app.click(`.area .tile[data-photo-id="${bracket.id}"]`);
    await app.waitFor(".details .facts", 5000);
    const fact = (name) => app.exec(`const f = [...document.querySelectorAll(".details .fact")].find((x) => x.querySelector(".k").textContent === arguments[0]);
      return f ? f.querySelector(".v").textContent.trim() : null;`, name);
    t("Taken reads the camera's clock", (await fact("Taken")) === "2024-05-03 15:00:00", await fact("Taken"));
    t("the camera and the exposure are there", (await fact("Camera")) === "Test Camera A" && (await fact("Shutter")) === "1/100 s" &&
      (await fact("Aperture")) === "ƒ/8.0" && (await fact("ISO")) === "100", [await fact("Camera"), await fact("Shutter"), await fact("Aperture")]);
    t("the analysis gives the grade with its score", /^(Poor|Good|Perfect|Reject) · /.test(await fact("Grade")), await fact("Grade"));
    t("the score's credits are broken down", (await app.findAll(".details .block .meter-row")).length >= 2);
    await picturesIn(app, ".inspector img");
    await app.screenshot("library-photo-details");
  }],

  ["merge dialog", { shared: shoot }, async (app, t) => {
    await backToGrid(app);
    const bracket = (await tiles(app)).filter((x) => x.title.startsWith("bracket_")).map((x) => x.id);
    await app.click(`.area .tile[data-photo-id="${bracket[0]}"]`);
    await app.clickWith(Key.Shift, `.area .tile[data-photo-id="${bracket[2]}"]`);
    // The menu by its event: WebKitWebDriver ends a right button's release
    // with a left click (mouseup and click with button 0), which a real
    // right click does not send.
    await app.exec(`const t = document.querySelector(arguments[0]); const r = t.getBoundingClientRect();
      t.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }));`,
      `.area .tile[data-photo-id="${bracket[1]}"]`);
    const merge = await app.waitFor(".menu [role='menuitem']:nth-child(5)", 3000);
    t("the photo menu offers to merge the three", (await app.text(merge)) === "Merge 3 photos into one…", await app.text(merge));
    await app.click(merge);
    const reason = await until(async () => (await app.text(".merge .kind[aria-checked='true'] .reason")) || undefined, 8000);
    t("the dialog suggests an exposure bracket of four stops", (await app.text(".merge .kind[aria-checked='true'] .label"))?.startsWith("Exposure bracket") &&
      reason === "4 stops from darkest to brightest", reason);
    t("Next has the focus", (await app.focused())?.text === "Next");
    await app.screenshot("library-merge-suggestion");
    await app.press(Key.Enter);
    await app.waitFor(".merge .card.wide", 3000);
    // The merge of the previews ends in their picture, or in a sentence saying why not.
    const stage = await until(async () => (await app.findAll(".merge .stage img")).length ? "a picture"
      : (await app.text(".merge .stage .problem")) || undefined, 120_000);
    t("the preview's stage shows the merge or says why not", !!stage, stage);
    await app.screenshot("library-merge-preview");
    await app.press(Key.Escape);
    t("Escape closes the dialog without merging", await app.waitGone(".merge", 3000));
  }],
]);
