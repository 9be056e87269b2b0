// End-to-end flows of the settings dialog in the real window: staged
// theme and scale with the Close prompt, Discard and Save; a key captured
// for Good and grading with it after a reload; labels added and reordered
// by the keyboard, the first label key following the new order; the edit
// panel's layout changed on the Editing pane.
//   node settings.e2e.mjs <quillmere binary> <artifacts folder>
import { Key, MODELS_GATE, makeCard, runFlows, until } from "./harness.mjs";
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
  await app.click(await buttonNamed(app, `${SETTINGS} footer`, "Save"));
  return until(async () => ((await app.text(`${SETTINGS} .saved`)) === "Saved." ? true : undefined));
}

async function closeSettings(app) {
  await app.click(await buttonNamed(app, `${SETTINGS} footer`, "Close"));
  return app.waitGone(SETTINGS);
}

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

    await app.click(await buttonNamed(app, `${SETTINGS} footer`, "Close"));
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
    t("Save says Saved.", (await save(app)) === true);
    t("the theme is applied and stored", (await app.exec("return [document.documentElement.dataset.theme, localStorage.getItem('lx.theme')];"))
      .join() === "linen,linen");
    const held = await until(async () => {
      const r = (await app.call("zoom_report")).ok;
      return r?.wanted === 1.1 && r?.actual === 1.1 ? r : undefined;
    });
    t("the scale is applied: zoom_report's actual equals the factor", !!held, (await app.call("zoom_report")).ok);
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
]);
