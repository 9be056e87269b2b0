// End-to-end flows of the settings dialog in the real window: staged
// theme and scale with the Close prompt, Discard and Save; a key captured
// for Good and grading with it after a reload; labels added and reordered
// by the keyboard, the first label key following the new order; the edit
// panel's layout changed on the Editing pane; the developer log with a
// failed command, cleared, and its Status tab; an add-on file switched off
// and removed; a style taught from JPEGs and their edited copies, then its
// folder switched off and forgotten.
//   node settings.e2e.mjs <quillmere binary> <artifacts folder>
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Key, MODELS_GATE, makeCard, runFlows, sleep, until } from "./harness.mjs";
import { install, unnamed } from "./a11y.mjs";

const [binary, artifacts] = process.argv.slice(2);
if (!binary || !artifacts) {
  console.error("usage: node settings.e2e.mjs <quillmere binary> <artifacts folder>");
  process.exit(2);
}

const SETTINGS = '[role="dialog"][aria-label="Settings"]';
const PROMPT = '[role="dialog"][aria-label="Save your changes?"]';

// A button of `scope` by its whole text, once there is one.
const buttonNamed = (app, scope, text) =>
  app.element(`return [...document.querySelectorAll(arguments[0] + " button")].find((b) => b.textContent.trim() === arguments[1]) ?? null;`, scope, text);

async function openSettings(app, pane = null) {
  await app.click('.topbar [aria-label="Settings"]');
  await app.waitFor(`${SETTINGS} nav`);
  if (pane) {
    await app.click(await buttonNamed(app, `${SETTINGS} nav`, pane));
    await app.waitFor(`${SETTINGS} [role="region"][aria-label="${pane} settings"]`);
  }
}

// Puts the keyboard focus on an element, as Tab would.
const focus = (app, css) => until(() => app.exec(`const el = document.querySelector(arguments[0]);
  if (!el) return null; el.focus(); return document.activeElement === el || null;`, css));

async function save(app) {
  await app.click(await buttonNamed(app, `${SETTINGS} .foot`, "Save"));
  return until(async () => ((await app.text(`${SETTINGS} .saved`)) === "Saved." ? true : undefined));
}

async function closeSettings(app) {
  await app.click(await buttonNamed(app, `${SETTINGS} .foot`, "Close"));
  return app.waitGone(SETTINGS);
}

// Small JPEGs of a made-up scene, different for each seed: a sky graded in
// its own hue over a ground, with a sun. With `gain` every channel is lifted
// as an edit would (v × gain + 8), so a copy reads as the finished version.
async function drawScenes(app, dir, names, gain = 1) {
  mkdirSync(dir, { recursive: true });
  const shots = await app.exec(`const [names, gain] = arguments;
    return names.map((_, seed) => {
      const c = document.createElement("canvas"); c.width = 120; c.height = 80;
      const g = c.getContext("2d");
      g.scale(0.5, 0.5);
      const sky = g.createLinearGradient(0, 0, 0, 100);
      sky.addColorStop(0, "hsl(" + (200 + seed * 23) + ", 60%, 35%)"); sky.addColorStop(1, "hsl(" + (180 + seed * 17) + ", 40%, 70%)");
      g.fillStyle = sky; g.fillRect(0, 0, 240, 100);
      g.fillStyle = "hsl(" + (90 + seed * 11) + ", 45%, 28%)"; g.fillRect(0, 100, 240, 60);
      g.fillStyle = "#f3d27a"; g.beginPath(); g.arc(40 + seed * 37, 40, 14, 0, 7); g.fill();
      g.fillStyle = "#3a2e28"; g.fillRect(120 + seed * 9, 70, 30, 60);
      if (gain !== 1) {
        const img = g.getImageData(0, 0, 120, 80);
        for (let p = 0; p < img.data.length; p++) if (p % 4 !== 3) img.data[p] = Math.min(255, img.data[p] * gain + 8);
        g.putImageData(img, 0, 0);
      }
      return c.toDataURL("image/jpeg", 0.92).split(",")[1];
    });`, names, gain);
  shots.forEach((b64, i) => writeFileSync(join(dir, names[i]), Buffer.from(b64, "base64")));
  return dir;
}

// From now on, every text the given element has shown, as it showed it: a
// short job's progress row can come and go between two polls.
const watchTexts = (app, css) => app.exec(`window.__seen = new Set(); const css = arguments[0];
  const look = () => { for (const el of document.querySelectorAll(css)) window.__seen.add(el.innerText.trim()); };
  look(); new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });`, css);
const textsSeen = (app) => app.exec("return [...(window.__seen ?? [])];");

const photoIds = (app) => app.exec(`return [...document.querySelectorAll(".area .tile")].map((t) => Number(t.dataset.photoId));`);

const shoot = {
  options: { settings: { auto_analyze: false } },
  async setup(app, t) {
    await install(app);
    const card = await makeCard(app, "card", 2);
    const started = await app.call("start_ingest", { dir: card });
    t("the shoot's ingest starts", Number.isInteger(started.ok), started);
    const shown = await until(async () => ((await photoIds(app)).length === 2 ? true : undefined), 60_000, 200);
    t("its two photographs show", shown === true);
    await app.waitGone(".scrim", 20_000);
  },
};

await runFlows({ binary, artifacts }, [
  ["models gate at start", { keepModelsGate: true }, async (app, t) => {
    const status = await until(async () => (await app.call("models_status")).ok);
    if (!status?.using_fallback_embedder) {
      console.log("skip models gate at start: this program has its models");
      return;
    }
    t("without the models the gate opens at start", !!(await app.waitFor(MODELS_GATE)));
    t("it names what is missing", (await app.text(MODELS_GATE)).includes("Smart features are not set up"));
    const fullScreen = '.topbar [aria-label="Leave full screen"]';
    await app.press("f");
    t("it holds the page's keys: F does not go full screen behind it", (await app.findAll(fullScreen)).length === 0);
    await install(app);
    t("every control of the gate has a name", (await unnamed(app, MODELS_GATE)).length === 0, await unnamed(app, MODELS_GATE));
    await app.screenshot("models-gate");
    // A build without a download address offers none: it says where the
    // files go, and a file put there that does not load is named with why.
    const folder = join(app.home, "data", "Quillmere", "models");
    const card = await app.text(MODELS_GATE);
    if (status.downloadable === false) {
      t("it offers no download", !card.includes("Download models") && !card.includes("Downloading them here"), card);
      t("it says where the model files go", card.includes(`This build does not download them: put the model files in ${folder}, then press Look again.`), card);
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, "clip_vit_b32_image_fp16.onnx"), "<html>404 Not Found</html>");
      await app.click(await app.element(`return [...document.querySelectorAll(arguments[0] + " button")].find((b) => b.textContent.trim() === "Look again") ?? null;`, MODELS_GATE));
      const alert = await until(() => app.exec(`return document.querySelector(arguments[0] + ' [role="alert"]')?.textContent || undefined;`, MODELS_GATE), 30_000);
      t("looking again says it still does not load", alert === "the model file above still does not load", alert);
      const file = join(folder, "clip_vit_b32_image_fp16.onnx");
      const named = await app.exec(`return [...document.querySelectorAll(arguments[0] + " .broken .failure")].map((p) => p.textContent);`, MODELS_GATE);
      t("the card names the file as there but broken, with its reason", named.length === 1 && named[0].startsWith(`${file} is there but does not load: onnx runtime error: `), named);
      const after = (await app.call("models_status")).ok;
      t("models_status reports it broken, not downloaded", after?.broken?.[0]?.file === file && !after.downloaded.includes("clip-vit-b32-image"), after?.broken);
      await app.screenshot("models-gate-broken");
    }
    await app.click(`${MODELS_GATE} .continue`);
    t("Continue without them closes it", await app.waitGone(MODELS_GATE));
    await app.press("f");
    t("and gives the keys back: F goes full screen", !!(await app.waitFor(fullScreen, 15_000, false)));
    await app.press("f");
  }],

  ["theme and scale", async (app, t) => {
    await install(app);
    await app.waitFor(".topbar");
    const themeBefore = await app.exec("return document.documentElement.dataset.theme ?? null;");
    const storedBefore = await app.exec("return localStorage.getItem('lx.theme');");
    await openSettings(app);
    t("the dialog opens on Appearance", (await app.text(`${SETTINGS} nav [aria-current="page"]`)) === "Appearance");
    await app.click(await app.element(`return [...document.querySelectorAll(arguments[0] + " .themes button")].find((b) => b.textContent.includes("Light")) ?? null;`, SETTINGS));
    await focus(app, `${SETTINGS} input[aria-label="Interface scale"]`);
    await app.press(Key.ArrowRight);
    t("the scale slider shows 110%", (await until(async () => ((await app.text(`${SETTINGS} .slider .value`)) === "110%" ? true : undefined))) === true);
    t("nothing changes before Save", (await app.exec("return document.documentElement.dataset.theme ?? null;")) === themeBefore);
    t("every control of the pane has a name", (await unnamed(app, SETTINGS)).length === 0, await unnamed(app, SETTINGS));
    await app.screenshot("settings-appearance-staged");

    await app.click(await buttonNamed(app, `${SETTINGS} .foot`, "Close"));
    t("Close asks about the changes", !!(await app.waitFor(PROMPT)));
    await app.screenshot("settings-close-prompt");
    await app.click(await buttonNamed(app, PROMPT, "Discard"));
    t("Discard closes the dialog", await app.waitGone(SETTINGS));
    const after = await app.exec("return [document.documentElement.dataset.theme ?? null, localStorage.getItem('lx.theme')];");
    t("and leaves the page's theme", after[0] === themeBefore && after[1] === storedBefore, { themeBefore, storedBefore, after });
    const zoom = (await app.call("zoom_report")).ok;
    t("and its scale", zoom?.wanted === 1, zoom);

    await openSettings(app);
    await app.click(await app.element(`return [...document.querySelectorAll(arguments[0] + " .themes button")].find((b) => b.textContent.includes("Light")) ?? null;`, SETTINGS));
    await focus(app, `${SETTINGS} input[aria-label="Interface scale"]`);
    await app.press(Key.ArrowRight);
    // Every zoom the page asks of the back end from here on.
    // Held from the window: WebKit makes the handler's object anew once a
    // collection has taken it, and the count would go with the old one.
    const counting = await app.exec(`const h = window.__zoomHandler = window.webkit.messageHandlers.quillmere; const post = h.postMessage.bind(h);
      window.__zoomCalls = 0;
      h.postMessage = (m) => { if (String(m).includes('"cmd":"set_interface_zoom"')) window.__zoomCalls++; return post(m); };
      return h.postMessage !== post;`);
    t("Save says Saved.", (await save(app)) === true);
    t("the theme is applied and stored", (await app.exec("return [document.documentElement.dataset.theme, localStorage.getItem('lx.theme')];"))
      .join() === "linen,linen");
    const held = await until(async () => {
      const r = (await app.call("zoom_report")).ok;
      return r?.wanted === 1.1 && r?.actual === 1.1 ? r : undefined;
    });
    t("the scale is applied: zoom_report's actual equals the factor", !!held, (await app.call("zoom_report")).ok);
    if (counting) {
      // The new zoom resizes the page, whose settled resize must not apply it again.
      await sleep(1000);
      const calls = await app.exec("return window.__zoomCalls;");
      t("and applied once", calls === 1, calls);
    } else console.log("skip the count of zoom calls: the message handler cannot be wrapped here");
    await app.screenshot("settings-saved");
    // Saved, nothing left to ask about.
    await app.press(Key.Escape);
    t("Escape then closes without a prompt", await app.waitGone(SETTINGS));
  }],

  ["a key for Good", { shared: shoot }, async (app, t) => {
    await openSettings(app, "Keybinds");
    const good = `${SETTINGS} [role="group"][aria-label="Good"]`;
    await app.click(await buttonNamed(app, good, "Add key"));
    await app.waitFor(`${good} .capturing`);
    await app.press("1");
    const note = await until(async () => ((await app.text(`${SETTINGS} .conflict`)) === "1 was Perfect - it has been taken off that." ? true : undefined));
    t("the key is taken from Perfect, and the note says so", note === true, await app.text(`${SETTINGS} .conflict`).catch(() => null));
    const pills = await app.exec(`return [...document.querySelectorAll(arguments[0] + " .pill")].map((p) => p.firstChild.textContent.trim());`, good);
    t("Good lists it after its own keys", pills.join() === "2,Num 2,1", pills);
    await app.screenshot("settings-key-captured");
    t("Save stores it", (await save(app)) === true);
    await closeSettings(app);
    await app.reload();
    const kept = await app.exec(`return JSON.parse(localStorage.getItem("lx.keybinds") || "{}")["grade.good"]?.map((b) => b.code) ?? null;`);
    t("the binding outlives a reload", JSON.stringify(kept) === JSON.stringify(["Digit2", "Numpad2", "Digit1"]), kept);
    const [id] = await photoIds(app);
    await app.click(`.area .tile[data-photo-id="${id}"]`);
    await app.press("1");
    const graded = await until(async () => {
      const r = await app.call("list_photos");
      return r.ok?.find((p) => p.id === id)?.grade === "good" ? true : undefined;
    });
    t("1 now grades the selected photograph Good", graded === true);
  }],

  ["labels reordered", { shared: shoot }, async (app, t) => {
    await install(app);
    await openSettings(app, "Labels");
    for (const [i, name] of ["Client", "Print"].entries()) {
      await app.click(await buttonNamed(app, SETTINGS, "Add label"));
      await app.type(await app.waitFor(`${SETTINGS} input[aria-label="Label ${i + 1} name"]`), name);
    }
    // The keyboard's way to the grip: back one step from the name just typed.
    await app.press(Key.Shift, Key.Tab);
    t("Shift+Tab from the name reaches its grip", /Reorder Print/.test((await app.focused())?.name ?? ""), await app.focused());
    await app.press(Key.ArrowUp);
    const order = await until(async () => {
      const names = await app.exec(`return [...document.querySelectorAll(arguments[0] + " li.row input")].map((i) => i.value);`, SETTINGS);
      return names.join() === "Print,Client" ? names : undefined;
    });
    t("the arrow key on the grip moves Print up", !!order);
    const focused = await app.focused();
    t("the grip keeps the focus", /Reorder Print/.test(focused?.name ?? ""), focused);
    t("the first row carries F1", (await app.text(`${SETTINGS} li.row .key`)) === "F1");
    await app.screenshot("settings-labels");
    t("Save stores the labels", (await save(app)) === true);
    await closeSettings(app);
    const labels = (await app.call("get_app_settings")).ok.labels;
    const print = labels.find((l) => l.name === "Print");
    t("the back end holds them in the new order", labels.map((l) => l.name).join() === "Print,Client", labels);
    const [id] = await photoIds(app);
    await app.click(`.area .tile[data-photo-id="${id}"]`);
    await app.press(Key.F1);
    const labelled = await until(async () => {
      const r = await app.call("list_photos");
      return r.ok?.find((p) => p.id === id)?.labels.includes(print?.id) ? true : undefined;
    });
    t("F1 puts the first label of the new order on the photograph", labelled === true);
  }],

  ["editing layout", { shared: shoot }, async (app, t) => {
    await openSettings(app, "Editing");
    await app.click(`${SETTINGS} input[aria-label="show Exposure"]`);
    await focus(app, `${SETTINGS} [aria-label="Reorder Lens correction - drag, or arrow keys"]`);
    await app.press(Key.ArrowUp);
    const order = await until(async () => {
      const ids = await app.exec(`return [...document.querySelectorAll(arguments[0] + " li.group")].map((g) => g.dataset.group);`, SETTINGS);
      return ids.indexOf("lens") === ids.indexOf("vignette") - 1 ? ids : undefined;
    });
    t("the arrow key moves Lens correction above Vignette", !!order);
    await app.screenshot("settings-editing");
    t("Save stores the layout", (await save(app)) === true);
    await closeSettings(app);
    const [id] = await photoIds(app);
    await app.click(`.area .tile[data-photo-id="${id}"]`);
    await app.press("e");
    await app.waitFor(".edit-view .edit-panel");
    await app.waitFor('.edit-panel input[type="range"][aria-label="Contrast"]');
    const panel = await app.exec(`const p = document.querySelector(".edit-panel");
      const lens = [...p.querySelectorAll(".tool-section .name")].find((n) => n.textContent.trim() === "Lens correction");
      const vignette = [...p.querySelectorAll(".tool-section .name")].find((n) => n.textContent.trim() === "Vignette");
      return { exposure: !!p.querySelector('input[aria-label="Exposure"]'),
               lensFirst: !!lens && !!vignette && !!(lens.compareDocumentPosition(vignette) & Node.DOCUMENT_POSITION_FOLLOWING) };`);
    t("the edit panel hides Exposure", panel.exposure === false, panel);
    t("and shows Lens correction before Vignette", panel.lensFirst === true, panel);
    await app.screenshot("settings-edit-panel-follows");
  }],

  ["slim side panel: every summary shows whole", { shared: shoot }, async (app, t) => {
    await openSettings(app);
    const slim = await app.element(`return [...document.querySelectorAll(arguments[0] + " label")].find((l) => l.textContent.includes("Slim side panel"))?.querySelector("input") ?? null;`, SETTINGS);
    await app.click(slim);
    t("Save stores the slim panel", (await save(app)) === true);
    await closeSettings(app);
    if (!(await app.findAll(".edit-view .edit-panel")).length) {
      const [id] = await photoIds(app);
      await app.click(`.area .tile[data-photo-id="${id}"]`);
      await app.press("e");
    }
    await app.waitFor(".edit-view .edit-panel");
    await app.waitFor('.edit-panel input[type="range"][aria-label="Contrast"]');
    const seen = await app.exec(`return [...document.querySelectorAll(".edit-panel .tool-section")].map((s) => {
      const sum = s.querySelector(".summary"); const head = s.querySelector(".section-head");
      // A word broken across lines is as unreadable as one cut short.
      const text = sum?.firstChild;
      const broken = [];
      if (text && text.nodeType === Node.TEXT_NODE)
        for (const m of text.textContent.matchAll(/\S+/g)) {
          const r = document.createRange(); r.setStart(text, m.index); r.setEnd(text, m.index + m[0].length);
          if (r.getClientRects().length > 1) broken.push(m[0]);
        }
      return { name: s.querySelector(".name")?.textContent.trim(), summary: sum?.textContent.trim() ?? "", broken,
        cut: !!sum && sum.scrollWidth > sum.clientWidth + 1 || broken.length > 0, overflows: head.scrollWidth > head.clientWidth + 1 };
    });`);
    const width = await app.exec(`return document.querySelector(".edit-panel").getBoundingClientRect().width;`);
    t("the panel is slim", width < 300, width);
    const wb = seen.find((s) => s.name === "White balance");
    t("white balance says as shot in full", wb?.summary === "as shot" && !wb.cut, wb);
    const cut = seen.filter((s) => s.cut || s.overflows);
    t("no summary is cut or runs out of its head", cut.length === 0, cut);
    await app.screenshot("edit-panel-slim");
    await app.exec(`localStorage.removeItem("lx.slim-panel");`);
  }],

  ["developer log", async (app, t) => {
    await install(app);
    await app.waitFor(".topbar .ingest");
    // A folder that is not there: the ingest command fails, as it would
    // for a card pulled out between choosing and starting.
    const gone = join(app.home, "pulled-card");
    await app.dialogs(gone);
    await app.click(".topbar .ingest");
    const bar = await until(async () => ((await app.findAll(".error-bar")).length ? app.text(".error-bar") : undefined));
    t("the failed ingest shows in the error bar", !!bar, bar);
    await app.press(Key.Control, Key.Shift, "`");
    const panel = '[aria-label="Developer log"]';
    t("Ctrl+Shift+` opens the developer log", !!(await app.waitFor(panel)));
    const failed = await until(() => app.exec(`return [...document.querySelectorAll(".devlog .line.error")]
      .map((l) => l.innerText).find((x) => x.includes("start_ingest")) ?? null;`));
    t("it shows the failed command as an error line of the page", /\bui\b.*start_ingest/.test(failed ?? ""), failed);
    t("every control of the panel has a name", (await unnamed(app, panel)).length === 0, await unnamed(app, panel));
    const clear = await until(() => app.exec(`const bar = document.querySelector(".error-bar").getBoundingClientRect();
      const log = document.querySelector(".devlog").getBoundingClientRect();
      return bar.bottom <= log.top || null;`));
    t("the error bar stands above the open log, leaving its lines and footer readable", clear === true);
    await app.screenshot("devlog-failed-command");

    await app.click(await buttonNamed(app, `${panel} header`, "clear"));
    const cleared = await until(async () => ((await app.findAll(".devlog .line.error")).length === 0 ? true : undefined));
    t("clear empties the list", cleared === true);
    // Several polls later the old records stay away.
    await sleep(1500);
    const back = await app.exec(`return [...document.querySelectorAll(".devlog .line")].map((l) => l.innerText).filter((x) => x.includes("start_ingest"));`);
    t("and no cleared line comes back with the next polls", back.length === 0, back);
    await app.screenshot("devlog-cleared");

    await app.click(await buttonNamed(app, `${panel} .tabs`, "Status"));
    const zoom = await until(async () => {
      const text = await app.text(".devlog .status");
      return /asked for 1\.00 · webview is at 1\.00/.test(text ?? "") ? text : undefined;
    });
    t("the Status tab reports the interface zoom asked for and held", !!zoom, await app.text(".devlog .status"));
    const footer = await until(async () => {
      const f = await app.text(".devlog footer");
      return /^\d+ findings?$/.test(f ?? "") ? f : undefined;
    });
    t("and counts what start-up found", !!footer, await app.text(".devlog footer"));
    await app.screenshot("devlog-status");
    await app.press(Key.Control, Key.Shift, "`");
    t("the same keys close it", await app.waitGone(panel));
  }],

  ["an add-on switched off and removed", {
    // The depth add-on's model file, as a finished download leaves it.
    prepare: (home) => {
      const dir = join(home, "data", "Quillmere", "addons", "depth");
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, "depth-anything-v2-small-1.onnx"), "not a real model");
    },
  }, async (app, t) => {
    const folder = join(app.home, "data", "Quillmere", "addons", "depth");
    await install(app);
    await openSettings(app, "Add-ons");
    const card = `${SETTINGS} article[aria-label="Depth"]`;
    const state = () => app.text(`${card} .state`).catch(() => null);
    t("the placed add-on shows On", (await until(async () => ((await state()) === "On" ? true : undefined))) === true, await state());
    const others = await app.exec(`return [...document.querySelectorAll(arguments[0] + " article")].filter((a) => a.getAttribute("aria-label") !== "Depth")
      .map((a) => [...a.querySelectorAll("button")].some((b) => b.textContent.trim() === "Allow and download"));`, SETTINGS);
    t("the two absent ones offer Allow and download", others.join() === "true,true", others);
    t("every control of the pane has a name", (await unnamed(app, SETTINGS)).length === 0, await unnamed(app, SETTINGS));
    await app.screenshot("addons-on");

    await app.click(`${card} .switch input`);
    t("Use it switched off shows Off", (await until(async () => ((await state()) === "Off" ? true : undefined))) === true, await state());
    t("and writes its off marker beside the model", existsSync(join(folder, "off")) && existsSync(join(folder, "depth-anything-v2-small-1.onnx")));
    await app.screenshot("addons-off");

    await app.click(await buttonNamed(app, card, "Remove"));
    const confirm = '[role="dialog"][aria-label="Remove the Depth add-on?"]';
    t("Remove asks first", !!(await app.waitFor(confirm)));
    t("naming its size", (await app.text(confirm)).includes("Its 47 MB are deleted from this device"), await app.text(confirm));
    await app.screenshot("addons-remove-asked");
    await app.click(await buttonNamed(app, confirm, "Remove"));
    t("the confirmation closes", await app.waitGone(confirm));
    const offered = await until(async () => ((await app.findAll(`${card} .state`)).length === 0
      && (await buttonNamed(app, card, "Allow and download")) ? true : undefined));
    t("the add-on is offered for download again", offered === true);
    t("its folder is gone", !existsSync(folder));
    await app.screenshot("addons-removed");
  }],

  ["a style taught and forgotten", async (app, t) => {
    await install(app);
    const names = ["beach.jpg", "harbour.jpg", "ridge.jpg"];
    const source = await drawScenes(app, join(app.home, "shoot"), names);
    const finals = await drawScenes(app, join(app.home, "finals"), names, 1.25);
    await app.click(".topbar .my-style");
    const DIALOG = '[role="dialog"][aria-label="Learn my editing style"]';
    await app.waitFor(DIALOG);
    await app.dialogs(source);
    await app.click(await buttonNamed(app, DIALOG, "Choose folder…"));
    await app.dialogs(finals);
    await app.click(await buttonNamed(app, DIALOG, "Same folder as the RAWs"));
    const found = await until(async () => {
      const line = await app.text(`${DIALOG} section[aria-label="The folders"] [role="status"]`).catch(() => null);
      return line?.startsWith("Found") ? line : undefined;
    });
    t("both folders searched: three pairs, each from a JPEG without a camera JPEG beside it",
      found === "Found 3 pairs · 3 start from a JPEG because there is no RAW for that frame · 3 have no camera JPEG beside them", found);
    await app.type(`${DIALOG} input[type="text"]`, "Seaside");
    await app.click(`${DIALOG} input[type="checkbox"]`);
    t("every control of the dialog has a name", (await unnamed(app, DIALOG)).length === 0, await unnamed(app, DIALOG));
    await app.screenshot("style-pairs-found");

    await watchTexts(app, `${DIALOG} .progress`);
    await app.click(await buttonNamed(app, DIALOG, "Analyse 3 pairs"));
    const row = await until(async () => (await textsSeen(app)).find((x) => /stop$/.test(x)), 30_000);
    t("a progress row follows the run, with its stop link", !!row, await textsSeen(app));
    if ((await app.findAll(`${DIALOG} .progress`)).length) await app.screenshot("style-learning");
    const knows = await until(async () => ((await app.text(`${DIALOG} .tabs [aria-pressed="true"]`))?.startsWith("What it knows") ? true : undefined), 120_000, 200);
    t("when it ends the panel turns to What it knows", knows === true);
    const facts = await until(async () => {
      const text = await app.text(`${DIALOG} .body`);
      return /3\/3 pairs explained/.test(text ?? "") ? text : undefined;
    });
    t("which says all three pairs were explained", !!facts, await app.text(`${DIALOG} .body`));
    t("the footer counts what taught it", (await app.text(`${DIALOG} .foot .hint`)).startsWith("3 pairs taught it, across 1 folder."), await app.text(`${DIALOG} .foot .hint`));
    await app.screenshot("style-what-it-knows");

    await app.click(await app.element(`return [...document.querySelectorAll(arguments[0] + " .tabs button")]
      .find((b) => b.textContent.trim().startsWith("Folders")) ?? null;`, DIALOG));
    const session = `${DIALOG} ul.sessions li`;
    t("the Folders tab lists the run by its name", (await app.text(`${session} .sname`))?.endsWith("Seaside"), await app.text(`${session} .sname`));
    await app.click(await buttonNamed(app, session, "switch off"));
    const off = await until(async () => ((await app.text(`${session} .meta`))?.startsWith("switched off ·") ? true : undefined));
    t("switch off marks the folder switched off", off === true, await app.text(`${session} .meta`));
    const stored = (await app.call("style_sessions")).ok?.sessions ?? [];
    t("and the back end holds it off", stored.length === 1 && stored[0].enabled === false, stored);
    await app.screenshot("style-folder-off");

    await app.click(`${session} [aria-label="forget Seaside"]`);
    const confirm = '[role="dialog"][aria-label="Forget “Seaside”?"]';
    t("forget asks first", !!(await app.waitFor(confirm)));
    await app.click(await buttonNamed(app, confirm, "Forget this session"));
    const empty = await until(async () => ((await app.text(`${DIALOG} .body`))?.startsWith("No folders read yet.") ? true : undefined));
    t("the folder is forgotten", empty === true, await app.text(`${DIALOG} .body`));
    t("and the back end holds nothing learned", ((await app.call("style_sessions")).ok?.sessions ?? [null]).length === 0);
    await app.screenshot("style-forgotten");
    await app.press(Key.Escape);
    t("Escape closes the panel", await app.waitGone(DIALOG));
  }],
]);
